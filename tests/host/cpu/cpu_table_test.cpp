// The MIDR -> row choice of cpu_cache_table, over the rows boot/cache.S lays
// out (both include boot/cpu_table.h), searched the way cpu_method_dispatch
// searches them: first row with ((MIDR ^ id_match) & id_mask) == 0.
#include <gtest/gtest.h>
#include <stdint.h>

#include <iterator>
#include <string_view>

#include "cpu_table.h"

namespace {

struct CpuRow {
  uint32_t id_match;
  uint32_t id_mask;
  std::string_view enable;
  std::string_view disable;
  std::string_view sync;
};

#define CPU_ROW_RECORD(match, mask, enable, disable, sync) CpuRow{match, mask, #enable, #disable, #sync},
constexpr CpuRow cpu_rows[] = {CPU_CACHE_ROWS(CPU_ROW_RECORD)};
#undef CPU_ROW_RECORD

static_assert(std::size(cpu_rows) == 19);
static_assert(CPU_ROW_BYTES == 5 * 4 && CPU_SLOT_ENABLE == 8 && CPU_SLOT_DISABLE == 12 && CPU_SLOT_SYNC == 16);

// 1-based row number, as the rows are numbered in the table's comments.
uint32_t row_for(uint32_t midr) {
  for (uint32_t i = 0; i < std::size(cpu_rows); ++i) {
    if (((midr ^ cpu_rows[i].id_match) & cpu_rows[i].id_mask) == 0) {
      return i + 1;
    }
  }
  return 0;
}

struct LookupCase {
  const char* what;
  uint32_t midr;
  uint32_t row;
};

TEST(CpuCacheTable, ChoosesFirstMatchingRow) {
  const LookupCase cases[] = {
      // Identification rules the rows encode.
      {"ARM926EJ-S, variant 0", 0x41069265, 6},
      {"ARM926EJ-S, other variant and revision", 0x41f6926f, 6},
      {"ARM, architecture 7, part 0xB36", 0x4107b362, 17},
      {"architecture 0xF, part 0xB76", 0x410fb767, 18},
      {"architecture 0xF, part 0xC07", 0x410fc075, 18},
      {"ARM, architecture 0xF, bits 15-12 zero: row 1 comes first", 0x410f0120, 1},
      {"DEC part 0xA11", 0x4401a11b, 8},
      {"MIDR 0 reaches only the catch-all", 0x00000000, 19},
      {"unlisted implementer, architecture 5", 0x12054560, 15},
      {"unlisted implementer, architecture 6", 0x12064560, 16},
      {"unlisted implementer, architecture 2", 0x12024560, 14},
      {"unlisted implementer, architecture 0xF", 0x120f4560, 18},
      {"ARMv6 part outside 0xB00-0xBFF", 0x4107c000, 19},
      // The processors QEMU emulates, as they identify at run time.
      {"arm946", 0x41059461, 5},
      {"arm1026", 0x4106a262, 16},
      {"arm1136", 0x4117b363, 17},
      {"arm1136-r2", 0x4107b362, 17},
      {"arm1176", 0x410fb767, 18},
      {"arm11mpcore", 0x410fb022, 18},
      {"cortex-a7", 0x410fc075, 18},
      {"cortex-a8", 0x410fc080, 18},
      {"cortex-a9", 0x410fc090, 18},
      {"cortex-a15", 0x414fc0f0, 18},
      {"cortex-r5", 0x411fc153, 18},
      {"pxa250", 0x69052100, 15},
      {"pxa255", 0x69052d00, 15},
      {"pxa270", 0x69054110, 15},
      {"sa1100", 0x4401a11b, 8},
      {"sa1110", 0x6901b119, 9},
      {"ti925t", 0x54029252, 14},
      // The IDs the QEMU matrix presents to reach the rows no model has.
      {"pre-ARM7 ARM part", 0x41000560, 1},
      {"ARM710", 0x41007100, 2},
      {"ARM720T", 0x41807203, 3},
      {"ARM740T", 0x41807400, 4},
      {"ARM710T-like ID, row 7", 0x41807100, 7},
      {"ARM7 ID of another implementer", 0x69007000, 7},
      {"Marvell part 0x690, variant 0", 0x56056931, 10},
      {"Marvell part 0x8xx, variant 1", 0x56158040, 11},
      {"other Marvell ARMv5TE part", 0x56251310, 12},
      {"Faraday FA526", 0x66015261, 13},
      {"Faraday FA526 with revision bit 0 clear: ARMv4 row", 0x66015260, 19},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(row_for(c.midr), c.row) << std::hex << "MIDR 0x" << c.midr;
  }
}

TEST(CpuCacheTable, RowsWithoutMethodsDoNothing) {
  // Rows 1, 2, 7 and 19 name no method in any slot; every other row names an
  // enable and a disable method (the ARM720T alone has nothing to sync).
  for (uint32_t row = 1; row <= std::size(cpu_rows); ++row) {
    SCOPED_TRACE(row);
    const CpuRow& r = cpu_rows[row - 1];
    const bool no_methods = row == 1 || row == 2 || row == 7 || row == 19;
    EXPECT_EQ(r.enable == "none", no_methods);
    EXPECT_EQ(r.disable == "none", no_methods);
    EXPECT_EQ(r.sync == "none", no_methods || row == 3);
  }
  EXPECT_EQ(cpu_rows[18].id_mask, 0u) << "the last row must match every MIDR";
}

}  // namespace
