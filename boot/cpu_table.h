/* Processor cache table: one row per processor family, searched in order;   */
/* the first row with ((MIDR ^ id_match) & id_mask) == 0 names the methods.   */
/* Included by boot/cache.S, which lays the rows out as cpu_cache_table, and  */
/* by the host tests, which check the lookup over the very same rows.         */
/* `none` stands for a plain return: the operation does nothing there.       */
/* Data only: no code, no state.                                              */
#pragma once

/* Byte offsets inside a row: two match words, then three method words. */
#define CPU_ROW_BYTES 20
#define CPU_SLOT_ENABLE 8
#define CPU_SLOT_DISABLE 12
#define CPU_SLOT_SYNC 16

/* ROW(id_match, id_mask, enable, disable, sync) */
#define CPU_CACHE_ROWS(ROW)                                                                        \
  /*  1 ARM, MIDR bits 15-12 zero: before ARM7 */                                                  \
  ROW(0x41000000, 0xFF00F000, none, none, none)                                                    \
  /*  2 ARM7 without the Thumb bit: ARM700, ARM710 class */                                        \
  ROW(0x41007000, 0xFFF8FE00, none, none, none)                                                    \
  /*  3 ARM720T */                                                                                 \
  ROW(0x41807200, 0xFFFFFF00, cache_enable_legacy, cache_disable_legacy, none)                     \
  /*  4 ARM740T */                                                                                 \
  ROW(0x41007400, 0xFF00FF00, cache_enable_mpu_v3, cache_disable_mpu_v3, cache_sync_mpu_v3)        \
  /*  5 ARM940T, ARM946E-S */                                                                      \
  ROW(0x41009400, 0xFF00FF00, cache_enable_mpu_v4, cache_disable_mpu_v4, cache_sync_mpu_v4)        \
  /*  6 ARM926EJ-S, any variant and revision */                                                    \
  ROW(0x41069260, 0xFF0FFFF0, cache_enable_legacy, cache_disable_legacy, cache_sync_test_clean)    \
  /*  7 any other ARM7-generation ID, any implementer */                                           \
  ROW(0x00007000, 0x0000F000, none, none, none)                                                    \
  /*  8 DEC SA-110, SA-1100 */                                                                     \
  ROW(0x4401A100, 0xFFFFFFE0, cache_enable_legacy, cache_disable_legacy, cache_sync_by_reading)    \
  /*  9 Intel SA-1110 */                                                                           \
  ROW(0x6901B110, 0xFFFFFFF0, cache_enable_legacy, cache_disable_legacy, cache_sync_by_reading)    \
  /* 10 Marvell ARMv5TE parts 0x690-0x69F, variant 0 */                                            \
  ROW(0x56056900, 0xFFFFFF00, cache_enable_legacy, cache_disable_legacy, cache_sync_by_reading)    \
  /* 11 Marvell ARMv5TE parts 0x800-0x8FF, variant 1 */                                            \
  ROW(0x56158000, 0xFFFFF000, cache_enable_legacy, cache_disable_legacy, cache_sync_test_clean)    \
  /* 12 any other Marvell ARMv5TE part */                                                          \
  ROW(0x56050000, 0xFF0F0000, cache_enable_legacy, cache_disable_legacy, cache_sync_test_clean)    \
  /* 13 Faraday FA526 */                                                                           \
  ROW(0x66015261, 0xFF01FFF1, cache_enable_fa526, cache_disable_legacy, cache_sync_fa526)          \
  /* 14 any ARMv4T part */                                                                         \
  ROW(0x00020000, 0x000F0000, cache_enable_legacy, cache_disable_legacy, cache_sync_by_reading)    \
  /* 15 any ARMv5TE part */                                                                        \
  ROW(0x00050000, 0x000F0000, cache_enable_legacy, cache_disable_legacy, cache_sync_by_reading)    \
  /* 16 any ARMv5TEJ part */                                                                       \
  ROW(0x00060000, 0x000F0000, cache_enable_legacy, cache_disable_legacy, cache_sync_test_clean)    \
  /* 17 ARMv6 parts 0xB00-0xBFF: ARM11 */                                                          \
  ROW(0x0007B000, 0x000FF000, cache_enable_v6, cache_disable_legacy, cache_sync_v6)                \
  /* 18 CPUID scheme: ARMv7 and the ARMv6 parts that identify that way */                          \
  ROW(0x000F0000, 0x000F0000, cache_enable_v7, cache_disable_v7, cache_sync_v7)                    \
  /* 19 every other processor */                                                                   \
  ROW(0x00000000, 0x00000000, none, none, none)
