// kovra-mkimage: packs a kernel into a boot image.
//
//   kovra-mkimage [--arch NAME] [--bss-size N] [--debug-console none|semihosting]
//                 [--lib-dir DIR] KERNEL OUTPUT
//
// The kernel (ARM ELF or raw binary) is compressed into one .xz stream by
// xz-utils, wrapped with its size word into an object and linked with the
// boot program of the chosen architecture baseline and the image's linker
// script; every layout field comes out of that link. The same inputs give the
// same bytes. On any failure: a message, exit status 2, no output file and
// no scratch files. On SIGINT, SIGTERM or SIGHUP before the image is in
// place: the helper program ended, no scratch files, OUTPUT as it was, and
// the tool dies of that signal. Host code.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kernel_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kovra::mkimage::KernelResult;

constexpr int exit_failure = 2;
constexpr const char* tool_prefix = "arm-none-eabi-";
// The UEFI road reserves 32 MiB from kernel_base + 0x3000 and decompresses
// to kernel_base + 0x8000: 32 MiB less 20 KiB for the kernel and its BSS.
constexpr uint64_t uefi_kernel_room = (32u << 20) - (20u << 10);
constexpr uint32_t image_end_offset = 0x2c;
constexpr uint32_t file_alignment = 0x200;

struct Options {
  std::string arch = KOVRA_DEFAULT_ARCH;
  std::string console = "none";
  std::string lib_dir = KOVRA_DEFAULT_LIB_DIR;
  std::optional<uint32_t> bss_size;
  std::string kernel;
  std::string output;
};

// Why the run stops. fail() throws it so that the stack unwinds to main,
// which prints it: the scratch directory's owner removes it on the way.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

// A stop signal and the helper program that runs now (0 when none), shared
// with on_stop_signal.
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t running_child = 0;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe only: notes the signal and ends the helper, if one runs.
// The run itself stops at its next check, so that the scratch directory's
// owner and install_output clean up as on a failure.
void on_stop_signal(int number) {
  stop_signal = number;
  const pid_t child = running_child;
  if (child > 0) kill(child, number);
}

// A signal ignored when the tool started (nohup, a background job) stays
// ignored.
void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (const int number : stop_signals) sigaddset(&action.sa_mask, number);
  action.sa_flags = SA_RESTART;
  for (const int number : stop_signals) {
    struct sigaction old {};
    if (sigaction(number, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(number, &action, nullptr);
  }
}

void check_stop() {
  if (stop_signal != 0) fail("stopped by signal " + std::to_string(stop_signal));
}

void usage_error(const std::string& message) {
  fail(message +
       "\nusage: kovra-mkimage [--arch NAME] [--bss-size N] [--debug-console none|semihosting]"
       " [--lib-dir DIR] KERNEL OUTPUT");
}

std::optional<uint32_t> parse_u32(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Options parse_options(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) usage_error(std::string(name) + " needs a value");
      return argv[++i];
    };
    if (arg == "--arch") {
      options.arch = value("--arch");
    } else if (arg == "--debug-console") {
      options.console = value("--debug-console");
      if (options.console != "none" && options.console != "semihosting") {
        usage_error("--debug-console takes none or semihosting, not '" + options.console + "'");
      }
    } else if (arg == "--lib-dir") {
      options.lib_dir = value("--lib-dir");
    } else if (arg == "--bss-size") {
      const std::string text = value("--bss-size");
      options.bss_size = parse_u32(text);
      if (!options.bss_size) usage_error("--bss-size takes a 32-bit number, not '" + text + "'");
    } else if (arg == "--help" || arg == "-h") {
      printf("usage: kovra-mkimage [--arch NAME] [--bss-size N] [--debug-console none|semihosting]"
             " [--lib-dir DIR] KERNEL OUTPUT\n");
      exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      usage_error("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) usage_error("expected KERNEL and OUTPUT");
  options.kernel = positional[0];
  options.output = positional[1];
  return options;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) fail("cannot read kernel '" + path + "': is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read kernel '" + path + "': " + strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read kernel '" + path + "'");
  return bytes;
}

void write_file(const fs::path& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) fail("cannot write '" + path.string() + "'");
}

// The one owner of the scratch directory: made new (mkdtemp) in TMPDIR, or
// in /tmp when TMPDIR is unset or empty, and removed with its contents when
// the owner goes out of scope, on success and on every failure. It removes
// only the directory it made.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmpdir = getenv("TMPDIR");
    const bool from_env = tmpdir != nullptr && *tmpdir != '\0';
    const std::string parent = from_env ? tmpdir : "/tmp";
    std::string pattern = parent + "/kovra-mkimage-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      const int error = errno;
      fail("cannot make a scratch directory in " + std::string(from_env ? "TMPDIR " : "") + "'" + parent +
           "': " + strerror(error));
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (ec) fprintf(stderr, "kovra-mkimage: warning: cannot remove '%s': %s\n", path_.c_str(), ec.message().c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a program found through PATH; stdout may go to a file.
void run(const std::vector<std::string>& command, const fs::path* stdout_file = nullptr) {
  check_stop();
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_file != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) fail("cannot run " + command[0] + ": " + strerror(error));
  // A signal that came before the pid was stored ended no helper: this
  // check after storing it does.
  running_child = pid;
  if (stop_signal != 0) kill(pid, stop_signal);
  // Waited for without reaping first: until running_child is cleared the pid
  // stays the helper's, so the handler never signals a reused one.
  siginfo_t info{};
  int waited = 0;
  while ((waited = waitid(P_PID, pid, &info, WEXITED | WNOWAIT)) != 0 && errno == EINTR) {
  }
  running_child = 0;
  int status = 0;
  if (waited != 0 || waitpid(pid, &status, 0) != pid) fail("lost " + command[0]);
  // A helper that died of the signal a terminal sends the whole group did
  // not fail: the run was stopped.
  check_stop();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) fail("cannot run " + command[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(command[0] + " failed");
}

std::string available_arches(const fs::path& lib_dir) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(lib_dir, ec)) {
    if (fs::exists(entry.path() / "boot.o")) names += (names.empty() ? "" : ", ") + entry.path().filename().string();
  }
  return names.empty() ? "none" : names;
}

// A path as an assembler string literal: every byte but letters, digits and
// "/._-" as a three-digit octal escape, so that a quote, a backslash or a
// newline in TMPDIR names the same file.
std::string assembler_string(const std::string& text) {
  std::string s = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isalnum(byte) || c == '/' || c == '.' || c == '_' || c == '-') {
      s += c;
    } else {
      char escape[5];
      snprintf(escape, sizeof(escape), "\\%03o", byte);
      s += escape;
    }
  }
  return s + "\"";
}

// The payload object: the stream, then its decompressed size as a
// little-endian word, both without alignment.
std::string payload_source(const fs::path& stream, uint32_t size) {
  std::string s;
  s += "\t.section .payload, \"a\", %progbits\n\t.p2align 0\n";
  s += "\t.global kernel_payload\n\t.global payload_size_word\n\t.global payload_end\n";
  s += "kernel_payload:\n\t.incbin " + assembler_string(stream.string()) + "\n";
  s += "payload_size_word:\n\t.byte " + std::to_string(size & 0xff) + ", " + std::to_string((size >> 8) & 0xff) +
       ", " + std::to_string((size >> 16) & 0xff) + ", " + std::to_string(size >> 24) + "\n";
  s += "payload_end:\n";
  return s;
}

// Why OUTPUT cannot be replaced, or "" when it may: it must be absent, a
// regular file or a symbolic link. Decided by lstat of OUTPUT itself: a link,
// or a file with other hard links, is renamed over, never written through; a
// FIFO or a device would be swapped for a regular file under its name.
std::string output_refusal(const std::string& output) {
  struct stat status {};
  if (lstat(output.c_str(), &status) != 0) return "";  // absent, or the rename says why
  const char* kind = nullptr;
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
    case S_IFLNK: return "";
    case S_IFDIR: kind = "a folder"; break;
    case S_IFIFO: kind = "a FIFO"; break;
    case S_IFCHR: kind = "a character device"; break;
    case S_IFBLK: kind = "a block device"; break;
    case S_IFSOCK: kind = "a socket"; break;
    default: kind = "of an unknown kind"; break;
  }
  return "cannot write '" + output + "': it is " + kind + ", not a regular file or a symbolic link";
}

// Puts the image at OUTPUT in one rename, so a partial OUTPUT never exists.
// The image is first written to a new file of a unique name beside OUTPUT
// (mkstemp), never through a file that is already there; it gets the mode
// the linked image has, and it is removed again if it does not become OUTPUT.
// That name is short and does not grow with OUTPUT's, so every name the file
// system takes for OUTPUT works; OUTPUT's own folder keeps the rename on one
// file system.
void install_output(const std::vector<uint8_t>& image, const fs::path& linked, const std::string& output) {
  const fs::path folder = fs::path(output).parent_path();
  std::string partial = (folder.empty() ? fs::path(".") : folder).string() + "/kovra-mkimage.partial-XXXXXX";
  const int fd = mkstemp(partial.data());
  if (fd < 0) {
    const int error = errno;
    fail("cannot write '" + output + "': " + strerror(error));
  }
  int error = 0;
  struct stat linked_status {};
  if (stat(linked.c_str(), &linked_status) != 0 || fchmod(fd, linked_status.st_mode & 07777) != 0) error = errno;
  for (size_t done = 0; error == 0 && done < image.size();) {
    const ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 && error == 0) error = errno;
  // OUTPUT's kind again, right before the rename: a node may have appeared
  // there while the image was built. After a stop signal OUTPUT stays as it
  // was; one that comes after this check finds the image in place.
  const std::string refusal = error == 0 ? output_refusal(output) : "";
  const bool stopped = stop_signal != 0;
  if (error == 0 && refusal.empty() && !stopped && rename(partial.c_str(), output.c_str()) != 0) error = errno;
  if (error != 0 || !refusal.empty() || stopped) {
    unlink(partial.c_str());
    check_stop();
    if (!refusal.empty()) fail(refusal);
    fail("cannot write '" + output + "': " + strerror(error));
  }
}

void make_image(const Options& options) {
  const fs::path arch_dir = fs::path(options.lib_dir) / options.arch;
  const fs::path boot_object = arch_dir / "boot.o";
  const fs::path linker_script = arch_dir / "image.ld";
  const fs::path console_object = arch_dir / ("console-" + options.console + ".o");
  for (const fs::path& needed : {boot_object, linker_script, console_object}) {
    if (!fs::exists(needed)) {
      fail("architecture '" + options.arch + "' is not built in " + options.lib_dir + " (missing " +
           needed.filename().string() + "; available: " + available_arches(options.lib_dir) + ")");
    }
  }

  // OUTPUT is replaced at the end: it must not be the kernel, by whatever
  // spelling of the path or link.
  std::error_code same_ec;
  if (fs::equivalent(options.kernel, options.output, same_ec)) {
    fail("OUTPUT '" + options.output + "' is the kernel '" + options.kernel + "' itself; it would be replaced");
  }

  const std::string refusal = output_refusal(options.output);
  if (!refusal.empty()) fail(refusal);

  std::vector<uint8_t> file = read_file(options.kernel);
  KernelResult kernel;
  if (kovra::mkimage::is_elf(file)) {
    if (options.bss_size) fail("--bss-size is for raw kernels; an ELF kernel carries its own");
    kernel = kovra::mkimage::payload_from_elf(file);
  } else {
    kernel = kovra::mkimage::payload_from_raw(std::move(file), options.bss_size.value_or(0));
  }
  if (!kernel.ok) fail("kernel '" + options.kernel + "': " + kernel.error);
  const auto size = static_cast<uint32_t>(kernel.payload.bytes.size());
  const uint32_t bss = kernel.payload.unpacked_bss_size;

  ScratchDir scratch;
  const fs::path raw = scratch.path() / "kernel.bin";
  const fs::path stream = scratch.path() / "kernel.xz";
  const fs::path source = scratch.path() / "payload.S";
  const fs::path payload_object = scratch.path() / "payload.o";
  const fs::path elf = scratch.path() / "image.elf";
  const fs::path binary = scratch.path() / "image.bin";
  write_file(raw, kernel.payload.bytes.data(), kernel.payload.bytes.size());
  kernel.payload.bytes = {};

  // One stream, CRC32 check, ARM branch filter then LZMA2 with a 32 MiB
  // dictionary; single-threaded, so one block and the same bytes every time.
  run({"xz", "--format=xz", "--check=crc32", "--arm", "--lzma2=preset=9e,dict=32MiB", "--threads=1",
       "--stdout", "--keep", raw.string()},
      &stream);
  const std::string text = payload_source(stream, size);
  write_file(source, text.data(), text.size());
  const std::string prefix = tool_prefix;
  run({prefix + "as", "-o", payload_object.string(), source.string()});
  run({prefix + "ld", "-T", linker_script.string(), "--defsym=unpacked_bss_size=" + std::to_string(bss),
       "--build-id=none", "-z", "noexecstack", "--no-warn-rwx-segments", "-o", elf.string(),
       boot_object.string(), console_object.string(), payload_object.string()});
  run({prefix + "objcopy", "-O", "binary", elf.string(), binary.string()});

  // The header's image_end must be the file's size: a last check that the
  // link produced the layout the loaders will read.
  std::vector<uint8_t> image;
  {
    std::ifstream in(binary, std::ios::binary);
    if (!in) fail("cannot read the linked image '" + binary.string() + "'");
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const size_t image_size = image.size();
  const uint8_t* word = image.data() + image_end_offset;
  const uint32_t image_end = image_size < image_end_offset + 4
                                 ? 0
                                 : word[0] | word[1] << 8 | word[2] << 16 | static_cast<uint32_t>(word[3]) << 24;
  if (image_end != image_size || image_size % file_alignment != 0) {
    fail("linked image is inconsistent (image_end " + std::to_string(image_end) + ", file " +
         std::to_string(image_size) + " bytes)");
  }

  if (static_cast<uint64_t>(size) + bss > uefi_kernel_room) {
    fprintf(stderr,
            "kovra-mkimage: warning: the kernel needs %llu bytes with its BSS, more than the %llu the "
            "UEFI road reserves; it can only boot from a boot loader\n",
            static_cast<unsigned long long>(size) + bss, static_cast<unsigned long long>(uefi_kernel_room));
  }

  install_output(image, binary, options.output);
}

}  // namespace

int main(int argc, char** argv) {
  catch_stop_signals();
  try {
    make_image(parse_options(argc, argv));
    return 0;
  } catch (const Failure& failure) {
    if (stop_signal == 0) fprintf(stderr, "kovra-mkimage: %s\n", failure.message.c_str());
  } catch (const std::exception& error) {  // from the library: out of memory, a file system error
    if (stop_signal == 0) fprintf(stderr, "kovra-mkimage: %s\n", error.what());
  }
  if (stop_signal != 0) {
    // Dies of the signal, as it would have without the handler, so that the
    // caller sees it (128 + N in a shell).
    const int number = stop_signal;
    signal(number, SIG_DFL);
    raise(number);
  }
  return exit_failure;
}
