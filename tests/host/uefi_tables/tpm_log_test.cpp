// The TPM event log copy: measuring crypto-agile events against the log header
// event, the two log formats, the final-events table, and firmware answers
// whose sizes do not add up.
#include "tpm_log.h"

#include <string.h>

#include "efi_tcg2.h"
#include "fake_tcg2.h"
#include "stub_fixture.h"

namespace {

using fake::Service;

constexpr uint16_t sha1 = 0x0004;
constexpr uint16_t sha256 = 0x000b;
constexpr uint16_t sha384 = 0x000c;

// The size travels with the id instead of being derived from it, so a case can pair an id with a
// size that is not its own, as {sha1, 32} does.
struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};

using Bytes = std::vector<uint8_t>;

// Appends the low byte first whatever the host's byte order.
void put32(Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void put16(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
// Works at any alignment, which the tables built by place() at odd addresses and the packed fields
// need; the casts keep a high top byte out of the sign bit.
uint32_t get32(const uint8_t* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
         (uint32_t{at[3]} << 24);
}

// TCG_PCR_EVENT with event_size bytes of data (0x5e each).
Bytes tcg12_event(uint32_t type, uint32_t event_size) {
  // The fixed part takes 4 + 4 + 20 + 4 = 32 bytes, with EventSize at offset 28, so tcg12_event(8,
  // 40) is 72 bytes long. The digest of 0x11 bytes is not zero, which also keeps such an event
  // from passing as a log header event.
  Bytes out;
  put32(out, 0);
  put32(out, type);
  out.insert(out.end(), 20, 0x11);
  put32(out, event_size);
  out.insert(out.end(), event_size, 0x5e);
  return out;
}

// The first event of a crypto-agile log: a TCG_PCR_EVENT whose data is the
// Log header event listing the algorithms.
struct LogHeader {
  // The defaults describe a header event that is accepted; a case changes the one field it wants
  // refused.
  std::vector<Algorithm> algorithms;
  uint32_t pcr_index = 0;
  uint32_t type = EV_NO_ACTION;
  uint8_t digest_byte = 0;
  const char* signature = "Spec ID Event03";
  int32_t count_override = -1;      // -1: the list's length
  int32_t event_size_override = -1;  // -1: what the data takes
};
Bytes log_header_event(const LogHeader& s) {
  // The signatures used have 15 characters and fill these 16 bytes with their terminator. A longer
  // one would be copied past the end of the vector.
  Bytes data(16, 0);
  memcpy(data.data(), s.signature, strlen(s.signature) + 1);
  put32(data, 0);            // platform class
  data.push_back(0);         // version minor
  data.push_back(2);         // version major
  data.push_back(0);         // errata
  data.push_back(2);         // uintn size
  // The count sits at data offset 24 and the list starts at 28, which is where the 24, 28 + 4 and
  // 28 + 8 in EventSizes come from. Two algorithms give 28 + 8 + 1 = 37 data bytes, and an event
  // of 69.
  put32(data, s.count_override >= 0 ? static_cast<uint32_t>(s.count_override)
                                    : static_cast<uint32_t>(s.algorithms.size()));
  for (const Algorithm& a : s.algorithms) {
    put16(data, a.id);
    put16(data, a.digest_size);
  }
  data.push_back(0);         // vendor info size
  Bytes out;
  put32(out, s.pcr_index);
  put32(out, s.type);
  out.insert(out.end(), 20, s.digest_byte);
  // An override changes the claimed size alone; the data behind it is still written in full.
  put32(out, s.event_size_override >= 0 ? static_cast<uint32_t>(s.event_size_override)
                                        : static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// TCG_PCR_EVENT2 with one digest per algorithm (their sizes as given here,
// which a test may make differ from the log header event's).
Bytes event2(uint32_t type, const std::vector<Algorithm>& digests, uint32_t event_size,
             int32_t count_override = -1) {
  // The size is 12 for the three leading words, 2 plus the digest size for each digest, 4 for
  // EventSize, and the data. With SHA-1, SHA-256 and 16 data bytes that is 12 + 22 + 34 + 4 + 16 =
  // 88.
  Bytes out;
  put32(out, 7);
  put32(out, type);
  put32(out, count_override >= 0 ? static_cast<uint32_t>(count_override)
                                 : static_cast<uint32_t>(digests.size()));
  for (const Algorithm& d : digests) {
    put16(out, d.id);
    out.insert(out.end(), d.digest_size, 0xa7);
  }
  put32(out, event_size);
  out.insert(out.end(), event_size, 0x3c);
  return out;
}

// The event with its EventSize (the last four bytes before no data) replaced.
Bytes with_event_size(Bytes event, uint32_t event_size) {
  // Holds just for an event built without data; otherwise the last four bytes would be data and
  // EventSize would stay as it was.
  const size_t at = event.size() - 4;
  for (int i = 0; i < 4; ++i) event[at + i] = static_cast<uint8_t>(event_size >> (8 * i));
  return event;
}

const std::vector<Algorithm> sha1_sha256 = {{sha1, 20}, {sha256, 32}};
// Copies sha1_sha256 during start-up, so it has to stay below that definition: within one source
// file such objects are initialized in the order they are written.
const LogHeader standard_header{sha1_sha256};

class TpmLogTest : public StubTest {
 protected:
  // Copies bytes into the arena at an odd address (the log has no alignment).
  uint8_t* place(const Bytes& bytes) {
    // One byte more than the data, so that the copy shifted by one still fits.
    auto* block = static_cast<uint8_t*>(fw->arena_alloc(static_cast<uint32_t>(bytes.size()) + 1));
    uint8_t* at = block + 1;
    memcpy(at, bytes.data(), bytes.size());
    return at;
  }

  // A log of the events one after another; offsets[i] is where event i starts.
  struct Log {
    uint8_t* start;
    std::vector<uint32_t> offsets;
    // A copy outside the arena, to compare the installed table with.
    Bytes bytes;
  };
  Log place_log(const std::vector<Bytes>& events) {
    Log log;
    for (const Bytes& e : events) {
      // Taken before the event is appended, so it is the event's start. The last offset is what
      // the tests report as the firmware's last entry.
      log.offsets.push_back(static_cast<uint32_t>(log.bytes.size()));
      log.bytes.insert(log.bytes.end(), e.begin(), e.end());
    }
    log.start = place(log.bytes);
    return log;
  }

  // The count is a parameter of its own, so it can disagree with the events that follow. It is
  // written as 64 bits, low half first, after the two leading words.
  void add_final_events(uint64_t number_of_events, const std::vector<Bytes>& events) {
    Bytes table;
    put32(table, 1);
    put32(table, 0);
    put32(table, static_cast<uint32_t>(number_of_events));
    put32(table, static_cast<uint32_t>(number_of_events >> 32));
    for (const Bytes& e : events) table.insert(table.end(), e.begin(), e.end());
    fw->add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, place(table));
  }

  // The installed table, or NULL.
  const uint8_t* table() const {
    return static_cast<const uint8_t*>(fw->configuration_table(TPM_LOG_TABLE_GUID));
  }
};

TEST_F(TpmLogTest, EventSizes) {
  struct Case {
    const char* name;
    LogHeader first;
    Bytes event;
    // Expected size; 0 stands for an event that cannot be measured.
    uint32_t size;
  };
  // Digest sizes are looked up by id in the header's list, not by position, so swapped digests
  // still give 88. The digest count must equal the list's length. In the last case 72 + 0xffffffff
  // would wrap to 71 in 32 bits, and 0 is expected instead.
  const Case cases[] = {
      {"SHA-1 and SHA-256, 16 data bytes", standard_header,
       event2(13, sha1_sha256, 16), 12 + (2 + 20) + (2 + 32) + 4 + 16},
      {"digests in another order than the list", standard_header,
       event2(13, {{sha256, 32}, {sha1, 20}}, 16), 88},
      {"the same algorithm twice", standard_header,
       event2(13, {{sha256, 32}, {sha256, 32}}, 0), 12 + 34 + 34 + 4},
      {"one algorithm", LogHeader{{{sha384, 48}}}, event2(1, {{sha384, 48}}, 3), 12 + 50 + 4 + 3},
      {"the first list entry of an id counts", LogHeader{{{sha1, 20}, {sha1, 32}}},
       event2(1, {{sha1, 20}, {sha1, 20}}, 0), 12 + 22 + 22 + 4},
      {"type 0 with data", standard_header, event2(0, sha1_sha256, 5), 12 + 22 + 34 + 4 + 5},
      {"no data, type 1", standard_header, event2(1, sha1_sha256, 0), 12 + 22 + 34 + 4},
      {"type 0 and no data", standard_header, event2(0, sha1_sha256, 0), 0},
      {"algorithm missing from the list", standard_header,
       event2(13, {{sha1, 20}, {sha384, 48}}, 16), 0},
      {"fewer digests than algorithms", standard_header, event2(13, {{sha1, 20}}, 16), 0},
      {"more digests than algorithms", standard_header,
       event2(13, {{sha1, 20}, {sha256, 32}, {sha1, 20}}, 16), 0},
      {"first event in PCR 1", LogHeader{sha1_sha256, 1}, event2(13, sha1_sha256, 16), 0},
      {"first event of type 4", LogHeader{sha1_sha256, 0, 4}, event2(13, sha1_sha256, 16), 0},
      {"first event with a digest", LogHeader{sha1_sha256, 0, EV_NO_ACTION, 1},
       event2(13, sha1_sha256, 16), 0},
      {"older signature", LogHeader{sha1_sha256, 0, EV_NO_ACTION, 0, "Spec ID Event02"},
       event2(13, sha1_sha256, 16), 0},
      {"no algorithms", LogHeader{{}}, event2(13, {}, 16), 0},
      {"list longer than the log header event", LogHeader{sha1_sha256, 0, EV_NO_ACTION, 0,
                                                    "Spec ID Event03", -1, 28 + 4},
       event2(13, sha1_sha256, 16), 0},
      {"list just inside the log header event", LogHeader{sha1_sha256, 0, EV_NO_ACTION, 0,
                                                    "Spec ID Event03", -1, 28 + 8},
       event2(13, sha1_sha256, 16), 88},
      {"Log header event without room for its count",
       LogHeader{sha1_sha256, 0, EV_NO_ACTION, 0, "Spec ID Event03", -1, 24},
       event2(13, sha1_sha256, 16), 0},
      {"count of a billion algorithms", LogHeader{sha1_sha256, 0, EV_NO_ACTION, 0,
                                               "Spec ID Event03", 1000000000},
       event2(13, sha1_sha256, 16, 1000000000), 0},
      {"data size that passes 4 GiB", standard_header,
       with_event_size(event2(13, sha1_sha256, 0), 0xffffffff), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The header and the event are placed apart, as the event is measured against the header
    // through a separate pointer.
    const uint8_t* first = place(log_header_event(c.first));
    EXPECT_EQ(tpm_event_size(place(c.event), first), c.size);
  }
}

TEST_F(TpmLogTest, NoTpmLeavesNoTrace) {
  // No offer_tcg2() has been called, so the protocol lookup finds nothing, and the copy has to end
  // there without a message or an allocation.
  save_tpm_event_log();
  EXPECT_EQ(fw->calls(Service::LocateProtocol), 1);
  EXPECT_EQ(fw->calls(Service::AllocatePool), 0);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(table(), nullptr);
}

TEST_F(TpmLogTest, LogFormats) {
  const Bytes first = log_header_event(standard_header);
  const Bytes e1 = event2(13, sha1_sha256, 16);  // 88 bytes
  const Bytes e2 = event2(5, sha1_sha256, 30);   // 102 bytes
  // SHA-384 is not in the standard header's list, so this event measures 0.
  const Bytes bad = event2(13, {{sha1, 20}, {sha384, 48}}, 16);
  const Bytes not_a_header = tcg12_event(8, 40);
  const Bytes old1 = tcg12_event(8, 40);
  const Bytes old2 = tcg12_event(1, 9);

  enum class Last { none, zero, index };
  struct Case {
    const char* name;
    std::vector<Bytes> agile_events;  // empty: the crypto-agile request fails
    EFI_STATUS agile_status;
    bool agile_location_zero;
    std::vector<Bytes> legacy_events;  // empty: the TCG 1.2 request fails
    bool legacy_location_zero;
    bool last_entry_zero;
    // Format 2, the crypto-agile log, is asked for first; format 1 follows if that request fails
    // or reports location 0.
    std::vector<EFI_TCG2_EVENT_LOG_FORMAT> requests;
    bool table;
    uint8_t format;
    // The offset of the last event plus its measured size: for old1 and old2 that is 72 + 41 =
    // 113. A last event that measures 0 adds nothing, so the copy stops at its start. A last entry
    // of 0 stands for an empty log.
    uint32_t log_size;  // bytes copied from the start of the log
  };
  const Case cases[] = {
      {"crypto-agile, last of three events measured", {first, e1, e2}, EFI_SUCCESS, false, {},
       false, false, {2}, true, 2, static_cast<uint32_t>(first.size() + e1.size() + e2.size())},
      {"crypto-agile, last entry 0", {first, e1}, EFI_SUCCESS, false, {}, false, true, {2}, true,
       2, 0},
      {"crypto-agile, only the log header event", {first}, EFI_SUCCESS, false, {}, false, false, {2},
       true, 2, 0},
      {"last event does not measure: copy ends where it starts", {first, e1, bad}, EFI_SUCCESS,
       false, {}, false, false, {2}, true, 2, static_cast<uint32_t>(first.size() + e1.size())},
      {"first event is no log header event", {not_a_header, e1}, EFI_SUCCESS, false, {}, false, false,
       {2}, true, 2, static_cast<uint32_t>(not_a_header.size())},
      {"crypto-agile refused, TCG 1.2 offered", {}, EFI_INVALID_PARAMETER, false, {old1, old2},
       false, false, {2, 1}, true, 1, static_cast<uint32_t>(old1.size() + 32 + 9)},
      {"crypto-agile at location 0, TCG 1.2 offered", {first, e1}, EFI_SUCCESS, true,
       {old1, old2}, false, false, {2, 1}, true, 1,
       static_cast<uint32_t>(old1.size() + old2.size())},
      {"TCG 1.2, last entry 0", {}, EFI_UNSUPPORTED, false, {old1}, false, true, {2, 1}, true, 1,
       0},
      {"TCG 1.2 whose first event reads as a log header event: no final events", {},
       EFI_UNSUPPORTED, false, {first, old2}, false, false, {2, 1}, true, 1,
       static_cast<uint32_t>(first.size() + old2.size())},
      {"neither format", {}, EFI_UNSUPPORTED, false, {}, false, false, {2, 1}, false, 0, 0},
      {"TCG 1.2 at location 0", {}, EFI_UNSUPPORTED, false, {old1}, true, false, {2, 1}, false, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fake::Tcg2& tcg2 = fake::offer_tcg2(*fw);
    // A final-events table that a crypto-agile copy would count (one event of 88 bytes).
    add_final_events(1, {e1});
    // Ends up holding the log that should be copied. Where both formats have events, the TCG 1.2
    // log replaces the crypto-agile one, which that case reports at location 0.
    Log log{};
    if (!c.agile_events.empty()) {
      log = place_log(c.agile_events);
      tcg2.crypto_agile = {c.agile_status, c.agile_location_zero ? 0 : kovra_address(log.start),
                           c.last_entry_zero ? 0 : kovra_address(log.start) + log.offsets.back()};
    } else {
      // With a failing status the addresses are left at their defaults, as no log goes with them.
      tcg2.crypto_agile.status = c.agile_status;
    }
    if (!c.legacy_events.empty()) {
      log = place_log(c.legacy_events);
      tcg2.tcg_1_2 = {EFI_SUCCESS, c.legacy_location_zero ? 0 : kovra_address(log.start),
                      c.last_entry_zero ? 0 : kovra_address(log.start) + log.offsets.back()};
    }

    save_tpm_event_log();

    EXPECT_EQ(tcg2.requests, c.requests);
    EXPECT_EQ(console(), "");
    const uint8_t* t = table();
    // Stops the test on a mismatch, since the rest reads through t whenever a table is expected.
    ASSERT_EQ(t != nullptr, c.table);
    if (!c.table) {
      EXPECT_TRUE(fw->live_pool.empty());
      continue;
    }
    ASSERT_EQ(fw->live_pool.count(reinterpret_cast<uintptr_t>(t)), 1u);
    const fake::PoolBlock& block = fw->live_pool.at(reinterpret_cast<uintptr_t>(t));
    EXPECT_EQ(block.type, EFI_MEMORY_TYPE::EfiACPIReclaimMemory);
    // The 12 bytes are the log size, the final-events size and the format byte, 4 + 4 + 1, and
    // three zero bytes behind the log. A log of 113 bytes therefore takes a block of 125.
    EXPECT_EQ(block.size, c.log_size + 12);
    EXPECT_EQ(get32(t), c.log_size);
    // Final events count just for a crypto-agile log that begins with a real header event, as they
    // are measured against it. The format is tested first because agile_events may be empty for
    // TCG 1.2, and [0] would then read past it.
    const bool counted = c.format == 2 && c.agile_events[0] == first;
    EXPECT_EQ(get32(t + 4), counted ? e1.size() : 0u);
    EXPECT_EQ(t[8], c.format);
    // The log starts at offset 9, directly after the format byte, without alignment.
    EXPECT_EQ(Bytes(t + 9, t + 9 + c.log_size),
              Bytes(log.bytes.begin(), log.bytes.begin() + c.log_size));
    EXPECT_EQ(Bytes(t + 9 + c.log_size, t + 12 + c.log_size), Bytes(3, 0));
  }
}

TEST_F(TpmLogTest, FinalEventsSize) {
  // The names give the measured sizes. e0 takes 72 bytes in memory but measures 0, having type 0
  // and no data.
  const Bytes e88 = event2(13, sha1_sha256, 16);
  const Bytes e72 = event2(1, sha1_sha256, 0);
  const Bytes e76 = event2(4, sha1_sha256, 4);
  const Bytes e0 = event2(0, sha1_sha256, 0);
  struct Case {
    const char* name;
    bool table;
    // The low 32 bits count, taken as signed: 0x100000002 means two events, and 0x80000000 is
    // negative and gives 0.
    uint64_t number_of_events;
    std::vector<Bytes> events;
    uint32_t size;
  };
  // Adding stops at the first event that measures 0, because the start of the next one is then
  // unknown: with e88, e0 and e76 the result is 88 and e76 is not reached.
  const Case cases[] = {
      {"no table", false, 0, {}, 0},
      {"no events", true, 0, {e88}, 0},
      {"three events, the second measures 0", true, 3, {e88, e0, e76}, 88},
      {"two events", true, 2, {e88, e76}, 88 + 76},
      {"count taken from the low 32 bits", true, 0x100000002ull, {e88, e72, e76}, 88 + 72},
      {"low 32 bits zero", true, 0x100000000ull, {e88}, 0},
      {"negative count", true, 0x80000000ull, {e88, e72}, 0},
      {"first event does not measure", true, 2, {e0, e88}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fake::Tcg2& tcg2 = fake::offer_tcg2(*fw);
    // The header event has to come first, since the final events are measured with its algorithm
    // list. The last entry is the event behind it, at offset 69.
    const Log log = place_log({log_header_event(standard_header), e88});
    tcg2.crypto_agile = {EFI_SUCCESS, kovra_address(log.start),
                         kovra_address(log.start) + log.offsets[1]};
    if (c.table) add_final_events(c.number_of_events, c.events);
    save_tpm_event_log();
    ASSERT_NE(table(), nullptr);
    // The log itself is copied whole, 69 + 88 = 157 bytes, whatever the final-events table holds.
    EXPECT_EQ(get32(table()), log.bytes.size());
    EXPECT_EQ(get32(table() + 4), c.size);
  }
}

TEST_F(TpmLogTest, ServiceFailures) {
  struct Case {
    const char* name;
    Service service;
    const char* message;
    // Expected FreePool calls. A failed installation is the one case here in which a block was
    // already taken and has to go back.
    int frees;
  };
  const Case cases[] = {
      {"LocateProtocol", Service::LocateProtocol, "", 0},
      {"AllocatePool", Service::AllocatePool,
       "EFI stub: ERROR: Unable to allocate memory for event log\n", 0},
      {"InstallConfigurationTable", Service::InstallConfigurationTable, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fake::Tcg2& tcg2 = fake::offer_tcg2(*fw);
    const Log log = place_log({log_header_event(standard_header), event2(13, sha1_sha256, 16)});
    tcg2.crypto_agile = {EFI_SUCCESS, kovra_address(log.start),
                         kovra_address(log.start) + log.offsets[1]};
    fw->fail(c.service, 1, EFI_OUT_OF_RESOURCES);
    // The test learns of a failure from its traces: the console text, the absent table and the
    // pool.
    save_tpm_event_log();
    EXPECT_EQ(console(), c.message);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->calls(Service::FreePool), c.frees);
    EXPECT_EQ(fw->bad_frees, 0);
  }
}

// Sizes that do not add up are refused before anything is allocated: a
// 32-bit sum that wraps would otherwise give a short table and an overrun.
TEST_F(TpmLogTest, SizesThatDoNotFit) {
  struct Case {
    const char* name;
    EFI_TCG2_EVENT_LOG_FORMAT format;
    // Signed, so that the last entry can lie before the log's start.
    int64_t last_offset;      // from the log's start
    uint32_t last_event_size;  // EventSize of a TCG 1.2 last event
    const char* message;
  };
  const char* before = "EFI stub: ERROR: TPM event log ends before it starts\n";
  const char* larger = "EFI stub: ERROR: TPM event log does not fit in memory\n";
  // With offset 64 and the 32-byte fixed part, the third case sums to 0xfffffff8, and 12 more wrap
  // to 4. The fourth sums to 0x100000000, which is 0 in 32 bits. The fifth, 0xfff00060, fits in 32
  // bits even with the 12 bytes, so it is refused for where the log would end.
  const Case cases[] = {
      {"last entry below the location, TCG 1.2", 1, -128, 8, before},
      {"last entry below the location, crypto-agile", 2, -128, 0, before},
      {"sum plus the table's 12 bytes wraps 32 bits", 1, 64, 0xfffffff8u - 96, larger},
      {"sum of exactly 4 GiB", 1, 64, 0xffffffffu - 95, larger},
      {"log that runs past 4 GiB", 1, 64, 0xfff00000u, larger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_firmware();
    fake::Tcg2& tcg2 = fake::offer_tcg2(*fw);
    uint8_t* area = static_cast<uint8_t*>(fw->arena_alloc(4096));
    // Starting 1024 bytes in keeps a last entry at -128 inside the allocated area.
    uint8_t* start = area + 1024;
    const Bytes first = log_header_event(standard_header);
    memcpy(start, first.data(), first.size());
    uint8_t* last = start + c.last_offset;
    const Bytes event = c.format == 1 ? tcg12_event(1, 0) : event2(13, sha1_sha256, 16);
    memcpy(last, event.data(), event.size());
    // Overwrites EventSize at offset 28 after the event is in place, so the huge size is merely
    // claimed and no such data has to exist.
    if (c.format == 1) memcpy(last + 28, &c.last_event_size, 4);
    fake::Tcg2Answer answer{EFI_SUCCESS, kovra_address(start), kovra_address(last)};
    (c.format == 1 ? tcg2.tcg_1_2 : tcg2.crypto_agile) = answer;
    // The crypto-agile request comes first, so it has to be refused for the TCG 1.2 answer to be
    // used.
    if (c.format == 1) tcg2.crypto_agile.status = EFI_UNSUPPORTED;
    save_tpm_event_log();
    EXPECT_EQ(console(), c.message);
    // The refusal has to come before the allocation, so no pool call may have been made.
    EXPECT_EQ(fw->calls(Service::AllocatePool), 0);
    EXPECT_EQ(table(), nullptr);
  }
}

}  // namespace
