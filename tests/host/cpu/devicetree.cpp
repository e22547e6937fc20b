// Runs dtc on a temporary source file; the path to dtc comes from the build.
#include "devicetree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kovra::test {

std::vector<uint8_t> compile_devicetree(const std::string& source) {
  // mkdtemp writes the final name over the X's, so this must be a writable array, and dir points
  // into it.
  char dir_template[] = "/tmp/kovra-dtc-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::string dts = std::string(dir) + "/tree.dts";
  const std::string dtb = std::string(dir) + "/tree.dtb";
  const std::string log = std::string(dir) + "/dtc.log";
  {
    // The inner scope closes the stream, which flushes the source to disk before dtc reads it.
    std::ofstream out(dts);
    out << "/dts-v1/;\n" << source << "\n";
  }
  const std::string command =
      std::string(KOVRA_DTC) + " -q -I dts -O dtb -o " + dtb + " " + dts + " 2>" + log;
  const int status = std::system(command.c_str());
  std::vector<uint8_t> blob;
  // The log has to be read before the clean-up below deletes it.
  if (status != 0) {
    std::ifstream err(log);
    ADD_FAILURE() << "dtc failed on:\n" << source << "\n"
                  << std::string(std::istreambuf_iterator<char>(err), {});
  } else {
    std::ifstream in(dtb, std::ios::binary);
    blob.assign(std::istreambuf_iterator<char>(in), {});
  }
  // rmdir removes only an empty directory, so the files go first. After a failed run the blob may
  // not exist, and that remove then simply does nothing.
  std::remove(dts.c_str());
  std::remove(dtb.c_str());
  std::remove(log.c_str());
  rmdir(dir);
  return blob;
}

}  // namespace kovra::test
