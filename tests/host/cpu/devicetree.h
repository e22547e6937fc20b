// Builds flattened device trees from source with dtc while the tests run, so
// each case reads as the tree it describes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace kovra::test {

// Compiles `source` (without the "/dts-v1/;" line) into a blob; fails the
// current test and returns an empty blob when dtc rejects it.
std::vector<uint8_t> compile_devicetree(const std::string& source);

}  // namespace kovra::test
