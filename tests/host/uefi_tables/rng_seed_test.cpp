// The random seed table: fresh bytes from the RNG protocol (raw, then the
// firmware's default), an earlier stage's seed carried or left alone, and
// failures that keep the earlier table and leave no seed bytes behind.
#include "rng_seed.h"

#include <string.h>

#include "console.h"
#include "efi_rng.h"
#include "fake_rng.h"
#include "stub_fixture.h"

namespace {

using fake::RngAlgorithm;
using fake::Service;
using Bytes = std::vector<uint8_t>;

constexpr char allocate_warning[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
constexpr char seed_warning[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n";
constexpr char retain_warning[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not reach
// the sign bit of an int. Reading byte by byte also works at any alignment: 30 00 00 00 gives 48,
// the size word when 16 seed bytes are carried.
uint32_t get32(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
         (uint32_t{at[3]} << 24);
}

// The value depends on the position, so a seed copied from the wrong offset fails the comparison.
// It wraps after 0xff: counting(0xe0, 0x200) reaches 0xff at index 31 and goes on with 0x00.
Bytes counting(uint8_t first, uint32_t length) {
  Bytes out(length);
  for (uint32_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

// The bytes of each pool block as FreePool received it (the fake scribbles
// over freed memory, so what the stub cleared is seen only here).
struct Freed {
  uintptr_t address;
  Bytes bytes;
};
// A global, because the FreePool hook is a plain function pointer with no room for a context.
// fresh() empties it, so entries belong to the current firmware.
std::vector<Freed> freed;
EFI_STATUS (*fake_free_pool)(void*) = nullptr;

// Copies the block before passing the call on, since its contents are gone afterwards. An address
// that is not a live block is not recorded but is still forwarded, so the fake sees the bad call
// too.
EFI_STATUS recording_free_pool(void* buffer) {
  const auto found = fake::current->live_pool.find(reinterpret_cast<uintptr_t>(buffer));
  if (found != fake::current->live_pool.end()) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    freed.push_back({found->first, Bytes(bytes, bytes + found->second.size)});
  }
  return fake_free_pool(buffer);
}

class RngSeedTest : public StubTest {
 protected:
  RngSeedTest() { fresh(true); }

  // Starts over with new firmware, which has its own FreePool entry, so the hook has to be put in
  // again each time. Afterwards rng is null if the protocol is not offered, and previous is null
  // until add_previous() runs.
  void fresh(bool offer) {
    fresh_firmware();
    freed.clear();
    // Saved before the entry is replaced; in the other order recording_free_pool would call itself
    // without end.
    fake_free_pool = fw->system_table()->BootServices->FreePool;
    fw->system_table()->BootServices->FreePool = recording_free_pool;
    rng = offer ? &fake::offer_rng(*fw) : nullptr;
    previous = nullptr;
  }

  // An earlier stage's table in pool memory: size word, then a seed of 0xe0, 0xe1, ...
  void add_previous(uint32_t size_word, uint32_t seed_bytes) {
    void* block = nullptr;
    // A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_EQ(fw->allocate_pool(EFI_MEMORY_TYPE::EfiACPIReclaimMemory, 4 + seed_bytes, &block),
              EFI_SUCCESS);
    previous = static_cast<uint8_t*>(block);
    // The size word is stored as given and need not match what follows: the 0x80000000 case has
    // just 0x200 seed bytes behind it.
    memcpy(previous, &size_word, 4);
    const Bytes seed = counting(0xe0, seed_bytes);
    std::copy(seed.begin(), seed.end(), previous + 4);
    // Kept as a snapshot, so that a test can tell an untouched table from a cleared one even after
    // the block is released.
    previous_bytes = Bytes(previous, previous + 4 + seed_bytes);
    fw->add_configuration_table(RNG_SEED_TABLE_GUID, previous);
  }

  const uint8_t* installed() const {
    return static_cast<const uint8_t*>(fw->configuration_table(RNG_SEED_TABLE_GUID));
  }
  // Looks the address up without reading the memory, so it may be asked after the block was freed.
  bool previous_live() const {
    return fw->live_pool.count(reinterpret_cast<uintptr_t>(previous)) == 1;
  }

  fake::Rng* rng = nullptr;
  uint8_t* previous = nullptr;
  Bytes previous_bytes;
};

TEST_F(RngSeedTest, NewTable) {
  struct Case {
    const char* name;
    bool previous;
    uint32_t previous_size;
    bool raw_supported;
    // Seed bytes expected behind the 32 fresh ones. The limit is inclusive and nothing is cut
    // short: 0x200 is carried whole, 0x201 gives 0.
    uint32_t carried;
    // Expected requests in order: the default algorithm is asked for after raw turned out to be
    // unsupported.
    std::vector<RngAlgorithm> requests;
  };
  const auto raw = RngAlgorithm::raw;
  const auto dflt = RngAlgorithm::firmware_default;
  const Case cases[] = {
      {"no previous table", false, 0, true, 0, {raw}},
      {"previous seed of 16 carried", true, 16, true, 16, {raw}},
      {"previous seed of 0x200 carried", true, 0x200, true, 0x200, {raw}},
      {"previous seed of 0x201 not carried", true, 0x201, true, 0, {raw}},
      {"previous size word of 0x80000000 not carried", true, 0x80000000u, true, 0, {raw}},
      {"empty previous table", true, 0, true, 0, {raw}},
      {"only the default algorithm", false, 0, false, 0, {raw, dflt}},
      {"only the default algorithm, seed carried", true, 16, false, 16, {raw, dflt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(true);
    rng->raw_supported = c.raw_supported;
    // The seed bytes of a table too large to carry are not there to read.
    if (c.previous) add_previous(c.previous_size, std::min<uint32_t>(c.previous_size, 0x200));

    EXPECT_EQ(install_rng_seed_table(), EFI_SUCCESS);

    EXPECT_EQ(console(), "");
    std::vector<RngAlgorithm> asked;
    for (const fake::RngRequest& r : rng->requests) {
      asked.push_back(r.algorithm);
      // A carried seed comes on top of the fresh bytes and does not shorten the request.
      EXPECT_EQ(r.length, 32u);
    }
    EXPECT_EQ(asked, c.requests);
    const uint8_t* table = installed();
    // These two must stop the test, because the lines below read through the pointer and rely on
    // it being a new block.
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table, previous);
    EXPECT_EQ(fw->system_table()->NumberOfTableEntries, 1u);  // replaced, not added
    // at() throws for an address that is not a live pool block, so a table that was already freed
    // cannot pass.
    const fake::PoolBlock& block = fw->live_pool.at(reinterpret_cast<uintptr_t>(table));
    EXPECT_EQ(block.type, EFI_MEMORY_TYPE::EfiACPIReclaimMemory);
    // With 16 bytes carried the block takes 4 + 32 + 16 = 52 bytes and its size word says 48,
    // leaving itself out.
    EXPECT_EQ(block.size, 4 + 32 + c.carried);
    EXPECT_EQ(get32(table), 32 + c.carried);
    EXPECT_EQ(Bytes(table + 4, table + 36), counting(0x40, 32));
    // The earlier seed follows the fresh bytes from offset 36. With nothing carried both sides are
    // empty and equal.
    EXPECT_EQ(Bytes(table + 36, table + 36 + c.carried), counting(0xe0, c.carried));

    if (c.carried != 0) {
      // Cleared but for its size word, then released.
      EXPECT_FALSE(previous_live());
      ASSERT_EQ(freed.size(), 1u);
      Bytes cleared = previous_bytes;
      std::fill(cleared.begin() + 4, cleared.end(), 0);
      EXPECT_EQ(freed[0].bytes, cleared);
    } else {
      // An earlier table that was not carried, whether empty or too large, loses its configuration
      // table entry but is neither cleared nor freed.
      EXPECT_TRUE(freed.empty());
      if (c.previous) {
        EXPECT_TRUE(previous_live());
        EXPECT_EQ(Bytes(previous, previous + previous_bytes.size()), previous_bytes);
      }
    }
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

TEST_F(RngSeedTest, FailuresKeepThePreviousTable) {
  enum class Inject { none, locate, allocate, install };
  struct Case {
    const char* name;
    bool offer;
    Inject inject;
    bool raw_supported;
    bool default_supported;
    // Answers by request order. In the row with two, raw_supported is false, so the leading
    // EFI_SUCCESS merely fills the raw request's place and the device error meets the default one.
    std::vector<EFI_STATUS> answers;
    EFI_STATUS status;
    const char* warning;  // the first warning; the retaining one follows with a previous table
    int rng_calls;
  };
  const Case cases[] = {
      {"no RNG protocol", false, Inject::none, true, true, {}, EFI_NOT_FOUND, "", 0},
      {"LocateProtocol fails", true, Inject::locate, true, true, {}, EFI_DEVICE_ERROR, "", 0},
      {"allocation fails", true, Inject::allocate, true, true, {}, EFI_OUT_OF_RESOURCES,
       allocate_warning, 0},
      {"raw request: device error, not retried", true, Inject::none, true, true,
       {EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, seed_warning, 1},
      {"neither algorithm", true, Inject::none, false, false, {}, EFI_UNSUPPORTED, seed_warning, 2},
      {"default algorithm: device error", true, Inject::none, false, true,
       {EFI_SUCCESS, EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, seed_warning, 2},
      {"installation fails", true, Inject::install, true, true, {}, EFI_OUT_OF_RESOURCES,
       seed_warning, 1},
  };
  for (const Case& c : cases) {
    for (const bool with_previous : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_previous ? ", previous table" : ""));
      fresh(c.offer);
      if (rng != nullptr) {
        rng->raw_supported = c.raw_supported;
        rng->default_supported = c.default_supported;
        rng->answers = c.answers;
      }
      // The earlier table goes in before a failure is armed, so its own setup cannot meet that
      // failure.
      if (with_previous) add_previous(16, 16);
      if (c.inject == Inject::locate) fw->fail(Service::LocateProtocol, 1, EFI_DEVICE_ERROR);
      if (c.inject == Inject::allocate) fw->fail(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
      if (c.inject == Inject::install) {
        fw->fail(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
      }

      EXPECT_EQ(install_rng_seed_table(), c.status);

      // An empty warning means a silent console, and then the retaining warning is absent as well,
      // even with an earlier table.
      const bool warned = c.warning[0] != '\0';
      EXPECT_EQ(console(),
                std::string(c.warning) + (warned && with_previous ? retain_warning : ""));
      EXPECT_EQ(rng != nullptr ? static_cast<int>(rng->requests.size()) : 0, c.rng_calls);
      if (with_previous) {
        EXPECT_EQ(installed(), previous);
        EXPECT_TRUE(previous_live());
        // 20 bytes are the size word and the 16 seed bytes.
        EXPECT_EQ(Bytes(previous, previous + 20), previous_bytes);
      } else {
        EXPECT_EQ(installed(), nullptr);
      }
      // A new table that was taken is cleared whole before it goes back.
      const bool allocated = c.inject != Inject::allocate && c.rng_calls > 0;
      ASSERT_EQ(freed.size(), allocated ? 1u : 0u);
      if (allocated) {
        // The size word is cleared too: 36 zero bytes, or 52 when room for 16 carried bytes was
        // included.
        EXPECT_EQ(freed[0].bytes, Bytes((with_previous ? 16 : 0) + 36, 0));
      }
      EXPECT_EQ(fw->live_pool.size(), with_previous ? 1u : 0u);
      EXPECT_EQ(fw->bad_frees, 0);
    }
  }
}

// The retaining warning has no line feed: what is printed next joins its line.
TEST_F(RngSeedTest, RetainingWarningEndsWithoutLineFeed) {
  add_previous(16, 16);
  rng->answers = {EFI_DEVICE_ERROR};
  EXPECT_EQ(install_rng_seed_table(), EFI_DEVICE_ERROR);
  print_message(MSG_INFO "Next\n");
  EXPECT_EQ(console(), std::string(seed_warning) + retain_warning + "EFI stub: Next\n");
}

TEST_F(RngSeedTest, ReadRandomBytes) {
  struct Case {
    const char* name;
    bool offer;
    bool default_supported;
    EFI_STATUS status;
  };
  const Case cases[] = {
      {"default algorithm", true, true, EFI_SUCCESS},
      {"no default algorithm", true, false, EFI_UNSUPPORTED},
      {"no RNG protocol", false, true, EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(c.offer);
    if (rng != nullptr) rng->default_supported = c.default_supported;
    // One byte more than is requested: the last 0x77 shows a write past the end.
    Bytes buffer(100, 0x77);
    EXPECT_EQ(read_random_bytes(99, buffer.data()), c.status);
    // On failure the caller's buffer must keep its old contents.
    Bytes expected = c.status == EFI_SUCCESS ? counting(0x40, 99) : Bytes(99, 0x77);
    expected.push_back(0x77);
    EXPECT_EQ(buffer, expected);
    if (rng != nullptr) {
      // Unlike the seed table, this path asks for the default algorithm at once, with no raw
      // attempt before it.
      ASSERT_EQ(rng->requests.size(), 1u);
      EXPECT_EQ(rng->requests[0].algorithm, RngAlgorithm::firmware_default);
      EXPECT_EQ(rng->requests[0].length, 99u);
    }
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw->live_pool.empty());
  }
}

}  // namespace
