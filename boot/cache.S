@ Processor cache and MMU control: cache_enable, cache_disable and
@ cache_sync_range, each looking the processor up in cpu_cache_table by its
@ MIDR and running the method the matching row names.
@ Privileged mode (SVC; HYP on the UEFI road), MMU and caches in any state,
@ no stack, before or after the address-table fix-up: everything is reached
@ PC-relatively and nothing is written but the translation table.
@ Every routine keeps r4 (kernel_destination with cache_deferred_flag), r6,
@ r7, r8 and sp; any of r0-r3, r5, r9-r12 and the flags may be lost.
@ The file runs on ARMv4 (no bx, no barrier instructions); the few ARMv7
@ instructions sit under .arch inside the methods of CPUID-scheme parts.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"
#include "arch_baseline.h"
#include "cpu_table.h"
#include "section_map.h"
#include "start_regs.h"

@ Short-descriptor section entries (ARMv7 ARM B3.5.1; ARMv5 format alike)
#define SECTION_TYPE            0x2
#define SECTION_B               (1 << 2)
#define SECTION_C               (1 << 3)
@ bit 4: execute-never where the format has it, must be one before ARMv6
#define SECTION_XN              (1 << 4)
#define SECTION_AP_FULL         (3 << 10)
#define SECTION_SHIFT           20
#define SECTION_BYTES           (1 << SECTION_SHIFT)
#define SECTION_COUNT           4096
@ Attribute values of the cacheable window: C, B, section type, and bit 4
@ set for the formats where it must be one, clear where it is execute-never.
#define SECTION_ATTR_LEGACY     (SECTION_XN | SECTION_C | SECTION_B | SECTION_TYPE)
#define SECTION_ATTR_V7         (SECTION_C | SECTION_B | SECTION_TYPE)

#define DACR_ALL_MANAGER        0xffffffff
#define DACR_D0_CLIENT_REST_MANAGER 0xfffffffd

@ Protection unit: region 7 over all 4 GiB (base 0, size field 31, enabled),
@ its bit in the cacheable/bufferable masks, full access in the AP register.
#define PU_REGION_ALL_4G        0x3f
#define PU_REGION7_BIT          (1 << 7)
#define PU_REGION7_AP_FULL      (3 << 14)

@ Data-cache geometry of cache_sync_by_reading without a cache type register.
#define READ_FLUSH_BYTES        0x10000
#define READ_FLUSH_STEP         32
#define READ_FLUSH_MIN_BYTES    0x400
#define READ_FLUSH_MIN_STEP     8
#define READ_FLUSH_ALIGN        64

@ By-index clean of the ARM946E-S/ARM940T data cache: 8 segments x 64 lines.
#define MPU_V4_INDEX_SHIFT      26
#define MPU_V4_SEGMENT_SHIFT    5
#define MPU_V4_LAST_INDEX       63
#define MPU_V4_LAST_SEGMENT     7

@ skip_if_deferred: return at once while this program has not yet turned the
@ data cache on (nothing of ours can be dirty in it).
.macro skip_if_deferred
        tst     dest, #CACHE_DEFERRED_FLAG
        movne   pc, lr
.endm

@ cp15ben_on: CPUID-scheme parts may reset with the CP15 barrier operations
@ disabled; enable them, then synchronise with the barrier instruction, which
@ needs no enabling. The ARMv6 parts of this row have no barrier instructions
@ (ID_ISAR4 says so), and there bit 5 does not gate the CP15 forms, so the
@ CP15 form serves. In: nothing. Clobbers r2, r3.
.macro cp15ben_on
        mrc_reg r2, SCTLR
        tst     r2, #SCTLR_CP15BEN
        bne     .Lcp15ben_done\@
        orr     r2, r2, #SCTLR_CP15BEN
        mcr_reg r2, SCTLR
        mrc_reg r3, ID_ISAR4
        tst     r3, #ID_ISAR4_BARRIER_MASK
        beq     .Lcp15ben_v6\@
        .arch   armv7-a
        isb
        arch_baseline
        b       .Lcp15ben_done\@
.Lcp15ben_v6\@:
        mov     r3, #0
        mcr_reg r3, CP15ISB
.Lcp15ben_done\@:
.endm

        .arm

@ ---------------------------------------------------------------------------
        .section .start.20, "ax", %progbits

@ cache_enable: turn on the caches, and the MMU with a flat map, for the
@ processor in use. In: r4 = kernel_destination (flag clear), lr = return.
@ Out: caches (and MMU) on. Keeps r4, r6, r7, r8, sp.
func cache_enable
        mov     r3, #CPU_SLOT_ENABLE
        b       cpu_method_dispatch
endfunc cache_enable

@ build_section_map: the flat 1 MiB-section table 16 KiB below the destination.
@ In: r3 = attribute value of the cacheable window, r4 = kernel_destination
@ (bit 0 ignored), lr = return. Out: r0 = table address T.
@ Keeps r3-r9. Clobbers r1, r2, r10-r12 and the flags. Writes only the table.
func build_section_map
        sub     r0, dest, #TABLE_BYTES
        mov     r0, r0, lsr #TABLE_ALIGN_SHIFT
        mov     r0, r0, lsl #TABLE_ALIGN_SHIFT  @ T, flag bit gone
        window_start r10, dest                  @ W
        mov     r12, r0                         @ r12: next entry
        mov     r1, #0                          @ r1: section base, 0 .. 4095 MiB
1:      orr     r2, r1, #SECTION_AP_FULL
        window_test r11, r1, r10
        orrlo   r2, r2, r3                      @ inside the window
        orrhs   r2, r2, #SECTION_XN | SECTION_TYPE
        str     r2, [r12], #4
        adds    r1, r1, #SECTION_BYTES
        bcc     1b                              @ until the base wraps past 4 GiB

        @ The running code and the MiB after it stay cacheable and executable
        @ wherever the window lies. There is no MiB after the last one.
        adr     r1, .
        mov     r1, r1, lsr #SECTION_SHIFT      @ P
        orr     r2, r3, #SECTION_AP_FULL
        orr     r2, r2, #SECTION_B
        orr     r10, r2, r1, lsl #SECTION_SHIFT
        str     r10, [r0, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #SECTION_COUNT
        orrne   r10, r2, r1, lsl #SECTION_SHIFT
        strne   r10, [r0, r1, lsl #2]
        ret
endfunc build_section_map

@ enable_translation: load the table and switch the MMU and caches on.
@ In: r0 = SCTLR value, r1 = table address, lr = return.
@ Out: SCTLR = r0 | M | C | W. Keeps r1, r3-r12. Clobbers r0, r2.
func enable_translation
        orr     r0, r0, #SCTLR_M | SCTLR_C | SCTLR_W
        mcr_reg r1, TTBR0
        mvn     r2, #~DACR_ALL_MANAGER
        mcr_reg r2, DACR
        b       1f
        @ The switch, its read-back and the return share one 32-byte line,
        @ so that no fetch straddles the change of translation. The return
        @ address depends on the read-back (shifted out to zero), so the
        @ write has taken effect before the next instruction is fetched.
        .balign 32
1:      mcr_reg r0, SCTLR
        mrc_reg r0, SCTLR
        sub     pc, lr, r0, lsr #32
endfunc enable_translation

@ cache_enable_v6: ARM11 (ARMv6 identification): alignment faults off,
@ unaligned access on, then as cache_enable_legacy (falls through).
@ In/out and registers: as cache_enable_legacy.
func cache_enable_v6
        mrc_reg r0, SCTLR
        bic     r0, r0, #SCTLR_A
        orr     r0, r0, #SCTLR_U
        mcr_reg r0, SCTLR
endfunc cache_enable_v6

@ cache_enable_legacy: MMU parts before the CPUID scheme.
@ In: r4 = kernel_destination, lr = return. Out: MMU, caches, write buffer on.
@ Keeps r4, r6-r8, sp. Clobbers r0-r3, r5, r10-r12.
func cache_enable_legacy
        mov     r5, lr
        mov     r3, #SECTION_ATTR_LEGACY
        bl      build_section_map
        mov     r1, r0                          @ r1: T
        mov     r2, #0
        mcr_reg r2, CP15DSB
        mcr_reg r2, TLBIALL
        mrc_reg r0, SCTLR
        orr     r0, r0, #SCTLR_I | SCTLR_RR
        orr     r0, r0, #SCTLR_P | SCTLR_D
        bl      enable_translation
        mov     r2, #0
        mcr_reg r2, TLBIALL
        mov     pc, r5
endfunc cache_enable_legacy

@ cache_enable_fa526: Faraday FA526.
@ In/out and registers: as cache_enable_legacy.
func cache_enable_fa526
        mov     r5, lr
        mov     r3, #SECTION_ATTR_LEGACY
        bl      build_section_map
        mov     r1, r0
        mov     r2, #0
        mcr_reg r2, IDCIALL
        mcr_reg r2, CP15DSB
        mcr_reg r2, TLBIALL
        mrc_reg r0, SCTLR
        orr     r0, r0, #SCTLR_I
        bl      enable_translation
        mov     r2, #0
        mcr_reg r2, TLBIALL
        mov     pc, r5
endfunc cache_enable_fa526

@ cache_enable_v7: CPUID-scheme parts, with an MMU (VMSA) or without one.
@ In: r4 = kernel_destination, lr = return. Out: caches on; with VMSA the
@ MMU on over the flat table, domain 0 client so that execute-never holds.
@ Keeps r4, r6-r8, sp. Clobbers r0-r3, r5, r9-r12.
func cache_enable_v7
        mov     r5, lr
        cp15ben_on
        mrc_reg r9, ID_MMFR0
        ands    r9, r9, #ID_MMFR0_VMSA_MASK     @ r9: non-zero with an MMU
        movne   r3, #SECTION_ATTR_V7
        blne    build_section_map               @ r0: T
        mov     r1, #0
        mcr_reg r1, CP15DSB
        cmp     r9, #0
        beq     1f
        mcr_reg r1, TLBIALL
1:      mrc_reg r2, SCTLR
        bic     r2, r2, #SCTLR_TRE | SCTLR_A
        orr     r2, r2, #SCTLR_U
        orr     r2, r2, #SCTLR_RR | SCTLR_I
        orr     r2, r2, #SCTLR_CP15BEN | SCTLR_P | SCTLR_W | SCTLR_C
        cmp     r9, #0
        beq     2f
        orr     r2, r2, #SCTLR_M
        mcr_reg r0, TTBR0
        mvn     r1, #~DACR_D0_CLIENT_REST_MANAGER
        mcr_reg r1, DACR
        mrc_reg r1, TTBCR
        bic     r1, r1, #TTBCR_EAE
        bic     r1, r1, #TTBCR_PD0 | TTBCR_N_MASK
        mcr_reg r1, TTBCR
2:      mov     r1, #0
        mcr_reg r1, CP15ISB
        mcr_reg r2, SCTLR
        mrc_reg r2, SCTLR
        mcr_reg r1, CP15ISB
        mov     pc, r5
endfunc cache_enable_v7

@ cache_enable_mpu_v4: ARM940T / ARM946E-S: one region over all of memory.
@ In: lr = return. Out: protection unit, caches, write buffer on.
@ Keeps r2-r12, sp. Clobbers r0, r1.
func cache_enable_mpu_v4
        mov     r0, #PU_REGION_ALL_4G
        mcr_reg r0, PU_REGION7_DATA
        mcr_reg r0, PU_REGION7_INSN
        mov     r0, #PU_REGION7_BIT
        mcr_reg r0, PU_DCACHEABLE
        mcr_reg r0, PU_ICACHEABLE
        mcr_reg r0, PU_DBUFFERABLE
        mov     r0, #PU_REGION7_AP_FULL
        mcr_reg r0, PU_INSN_AP
        mcr_reg r0, PU_DATA_AP
        mov     r0, #0
        mcr_reg r0, CP15DSB
        mcr_reg r0, ICIALLU
        mcr_reg r0, DCIALL
        mrc_reg r1, SCTLR
        orr     r1, r1, #SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D
        orr     r1, r1, #SCTLR_I
        mcr_reg r1, SCTLR
        mcr_reg r0, ICIALLU
        mcr_reg r0, DCIALL
        ret
endfunc cache_enable_mpu_v4

@ cache_enable_mpu_v3: ARM740T, one unified cache.
@ In: lr = return. Out: protection unit, cache, write buffer on.
@ Keeps r2-r12, sp. Clobbers r0, r1.
func cache_enable_mpu_v3
        mov     r0, #PU_REGION_ALL_4G
        mcr_reg r0, PU_REGION7_DATA
        mov     r0, #PU_REGION7_BIT
        mcr_reg r0, PU_DCACHEABLE
        mcr_reg r0, PU_DBUFFERABLE
        mov     r0, #PU_REGION7_AP_FULL
        mcr_reg r0, PU_DATA_AP
        mov     r0, #0
        mcr_reg r0, CACHE_INV_740
        mrc_reg r1, SCTLR
        orr     r1, r1, #SCTLR_M | SCTLR_C | SCTLR_W
        mcr_reg r1, SCTLR
        mcr_reg r0, CACHE_INV_740
        ret
endfunc cache_enable_mpu_v3

@ ---------------------------------------------------------------------------
        .section .start.30, "ax", %progbits

@ cpu_method_dispatch: find the processor's row and enter its method word.
@ In: r3 = slot (CPU_SLOT_*), r0/r1 = the sync range (passed through),
@ lr = the entry operation's caller. Out: jumps into the row's slot with
@ r9 = MIDR; the method returns straight to lr. Keeps r0-r8.
@ Clobbers r9-r12. The last row matches every MIDR, so the walk ends.
func cpu_method_dispatch
        mrc_reg r9, MIDR
        adr     r12, cpu_cache_table
1:      ldmia   r12, {r10, r11}                 @ id_match, id_mask
        eor     r10, r10, r9
        tst     r10, r11
        addeq   pc, r12, r3
        add     r12, r12, #CPU_ROW_BYTES
        b       1b
endfunc cpu_method_dispatch

@ A method word is executed in place: a branch to the method or a return.
.macro cpu_method name
        .ifc    \name, none
        mov     pc, lr
        .else
        b       \name
        .endif
.endm

#define CPU_ROW_WORDS(match, mask, enable, disable, sync) \
        .word match, mask; cpu_method enable; cpu_method disable; cpu_method sync;

        .balign 4
        .global cpu_cache_table
        .type   cpu_cache_table, %object
cpu_cache_table:
        CPU_CACHE_ROWS(CPU_ROW_WORDS)
        .size   cpu_cache_table, . - cpu_cache_table
        .if     (. - cpu_cache_table) != 19 * CPU_ROW_BYTES
        .error  "cpu_cache_table must have 19 rows of five words"
        .endif

@ ---------------------------------------------------------------------------
        .section .start.40, "ax", %progbits

@ cache_disable: turn the MMU (or protection unit) and the data cache off;
@ the instruction cache stays as the enable method left it.
@ In: lr = return. Keeps r4, r6, r7, r8, sp. Clobbers r0-r3, r9-r12.
func cache_disable
        mov     r3, #CPU_SLOT_DISABLE
        b       cpu_method_dispatch
endfunc cache_disable

@ cache_disable_legacy: In: lr. Clobbers r0. Nothing is cleaned here: the
@ caller has synced the kernel already.
func cache_disable_legacy
        mrc_reg r0, SCTLR
        bic     r0, r0, #SCTLR_M | SCTLR_C | SCTLR_W
        mcr_reg r0, SCTLR
        mov     r0, #0
        mcr_reg r0, IDCIALL
        mcr_reg r0, TLBIALL
        ret
endfunc cache_disable_legacy

@ cache_disable_v7: In: lr. Clobbers r0, r1. TLB maintenance only with an
@ MMU: the parts of this row without one (PMSA) do not have the operation.
func cache_disable_v7
        mrc_reg r0, SCTLR
        bic     r0, r0, #SCTLR_M | SCTLR_C
        mcr_reg r0, SCTLR
        mrc_reg r1, ID_MMFR0
        mov     r0, #0
        tst     r1, #ID_MMFR0_VMSA_MASK
        beq     1f
        mcr_reg r0, TLBIALL
1:      mcr_reg r0, BPIALL
        mcr_reg r0, CP15DSB
        mcr_reg r0, CP15ISB
        ret
endfunc cache_disable_v7

@ cache_disable_mpu_v4: In: lr. Clobbers r0.
func cache_disable_mpu_v4
        mrc_reg r0, SCTLR
        bic     r0, r0, #SCTLR_M | SCTLR_C | SCTLR_W
        mcr_reg r0, SCTLR
        mov     r0, #0
        mcr_reg r0, CP15DSB
        mcr_reg r0, DCIALL
        mcr_reg r0, ICIALLU
        ret
endfunc cache_disable_mpu_v4

@ cache_disable_mpu_v3: In: lr. Clobbers r0.
func cache_disable_mpu_v3
        mrc_reg r0, SCTLR
        bic     r0, r0, #SCTLR_M | SCTLR_C | SCTLR_W
        mcr_reg r0, SCTLR
        mov     r0, #0
        mcr_reg r0, CACHE_INV_740
        ret
endfunc cache_disable_mpu_v3

@ ---------------------------------------------------------------------------
        .section .start.50, "ax", %progbits

@ cache_sync_range: bring what was written over [r0, r1) to memory and
@ invalidate the instruction cache, so that it can be run with caches off.
@ In: r0 = start, r1 = end (exclusive), r4 bit 0 = cache_deferred_flag,
@ lr = return. Keeps r4, r6, r7, r8, sp. Clobbers r0-r3, r9-r12.
func cache_sync_range
        mov     r3, #CPU_SLOT_SYNC
        b       cpu_method_dispatch
endfunc cache_sync_range

@ cache_sync_v7: by line over the range, or one whole-cache operation where
@ ID_MMFR1 offers it. The line size comes from CTR only in its ARMv7 format;
@ ARMv6 parts of this row report the older format, whose D line length field
@ sits elsewhere. In: r0, r1, r4 as cache_sync_range. Clobbers r0-r3, r10, r11.
func cache_sync_v7
        cp15ben_on
        tst     dest, #CACHE_DEFERRED_FLAG
        bne     3f
        mrc_reg r2, ID_MMFR1
        tst     r2, #ID_MMFR1_L1_DC_WHOLE_MASK
        beq     1f
        mov     r2, #0
        mcr_reg r2, DCCIALL
        b       3f
1:      mrc_reg r2, CTR
        mov     r3, r2, lsr #CTR_FORMAT_SHIFT
        cmp     r3, #CTR_FORMAT_V7
        moveq   r3, r2, lsr #CTR_V7_DMINLINE_SHIFT
        andeq   r3, r3, #CTR_V7_DMINLINE_MASK
        moveq   r10, #4                         @ DminLine counts words
        movne   r3, r2, lsr #CTR_OLD_DLEN_SHIFT
        andne   r3, r3, #CTR_OLD_DLEN_MASK
        movne   r10, #8                         @ LEN counts from two words
        mov     r10, r10, lsl r3                @ r10: line bytes
        sub     r11, r10, #1
        bic     r0, r0, r11                     @ r0: first line
        sub     r1, r1, #1
        bic     r1, r1, r11                     @ r1: last line
        cmp     r0, r1
        bhi     3f
2:      mcr_reg r0, DCCIMVAC
        cmp     r0, r1                          @ compared before the step, so
        add     r0, r0, r10                     @ the top line of memory ends
        bcc     2b                              @ the walk too
3:      mov     r2, #0
        mcr_reg r2, CP15DSB
        mcr_reg r2, ICIALLU
        mcr_reg r2, CP15DSB
        mcr_reg r2, CP15ISB
        ret
endfunc cache_sync_v7

@ cache_sync_v6: ARM11 whole-cache operations; the instruction cache and the
@ barrier even while deferred. In: r4, lr. Clobbers r2.
func cache_sync_v6
        mov     r2, #0
        tst     dest, #CACHE_DEFERRED_FLAG
        bne     1f
        mcr_reg r2, DCCIALL
1:      mcr_reg r2, ICIALLU
        tst     dest, #CACHE_DEFERRED_FLAG
        bne     2f
        mcr_reg r2, UCCIALL
2:      mcr_reg r2, CP15DSB
        ret
endfunc cache_sync_v6

@ cache_sync_fa526: In: r4, lr. Clobbers r2.
func cache_sync_fa526
        skip_if_deferred
        mov     r2, #0
        mcr_reg r2, DCCIALL
        mcr_reg r2, ICIALLU
        mcr_reg r2, CP15DSB
        ret
endfunc cache_sync_fa526

@ cache_sync_test_clean: the test-clean loop of ARM926EJ-S-like caches.
@ In: r4, lr. Clobbers r2 and the flags.
func cache_sync_test_clean
        skip_if_deferred
1:      mrc_reg APSR_nzcv, DCTCI
        bne     1b                              @ Z set: all clean
        mov     r2, #0
        mcr_reg r2, ICIALLU
        mcr_reg r2, CP15DSB
        ret
endfunc cache_sync_test_clean

@ cache_sync_by_reading: write-back caches with no clean operation are
@ emptied by reading a cache's worth of the running image. A part without a
@ cache type register returns MIDR for it.
@ In: r4, r9 = MIDR (from the dispatch), lr. Clobbers r2, r3, r10-r12.
func cache_sync_by_reading
        skip_if_deferred
        mov     r10, #READ_FLUSH_BYTES          @ r10: bytes to read
        mov     r11, #READ_FLUSH_STEP           @ r11: step
        mrc_reg r2, CTR
        teq     r2, r9
        beq     1f
        mov     r3, r2, lsr #CTR_OLD_DSIZE_SHIFT
        and     r3, r3, #CTR_OLD_DSIZE_MASK
        mov     r10, #READ_FLUSH_MIN_BYTES
        mov     r10, r10, lsl r3
        tst     r2, #CTR_OLD_DM
        addne   r10, r10, r10, lsr #1
        mov     r3, r2, lsr #CTR_OLD_DLEN_SHIFT
        and     r3, r3, #CTR_OLD_DLEN_MASK
        mov     r11, #READ_FLUSH_MIN_STEP
        mov     r11, r11, lsl r3
1:      adr     r12, .
        bic     r12, r12, #READ_FLUSH_ALIGN - 1
        add     r10, r12, r10                   @ r10: end of the block
2:      ldr     r3, [r12], r11
        cmp     r12, r10
        bcc     2b
        mov     r2, #0
        mcr_reg r2, ICIALLU
        mcr_reg r2, DCIALL
        mcr_reg r2, CP15DSB
        ret
endfunc cache_sync_by_reading

@ cache_sync_mpu_v4: clean and invalidate every line by index, segment 7 to 0,
@ line 63 to 0, then the instruction cache. In: r4, lr. Clobbers r2, r3, r10.
func cache_sync_mpu_v4
        skip_if_deferred
        mov     r2, #MPU_V4_LAST_SEGMENT << MPU_V4_SEGMENT_SHIFT
1:      mov     r3, #MPU_V4_LAST_INDEX << MPU_V4_INDEX_SHIFT
2:      orr     r10, r3, r2
        mcr_reg r10, DCCIINDEX
        subs    r3, r3, #1 << MPU_V4_INDEX_SHIFT
        bcs     2b                              @ until the index passes 0
        subs    r2, r2, #1 << MPU_V4_SEGMENT_SHIFT
        bcs     1b
        mov     r2, #0
        mcr_reg r2, ICIALLU
        mcr_reg r2, CP15DSB
        ret
endfunc cache_sync_mpu_v4

@ cache_sync_mpu_v3: In: r4, lr. Clobbers r2.
func cache_sync_mpu_v3
        skip_if_deferred
        mov     r2, #0
        mcr_reg r2, CACHE_INV_740
        ret
endfunc cache_sync_mpu_v3
