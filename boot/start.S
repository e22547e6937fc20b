@ Start code: the image's first code, hand-written because it runs before
@ anything compiled may touch a static.
@ State: entered from a boot loader (image_entry, any mode, MMU and caches as
@ the loader left them) or from the UEFI stub (firmware_reentry, the
@ firmware's mode, MMU and caches, boot services gone). No stack until it sets
@ sp to the boot_stack top; reaches everything by distance from its running
@ position until unpack_and_launch has fixed up global_address_table.
@ Working values live in registers (start_regs.h): r4 = kernel_destination
@ with bit 0 = cache_deferred_flag, r6 = relocation displacement, r7 =
@ machine_id, r8 = boot_data_address, r9 = entry CPSR until it becomes
@ recorded_entry_mode in the SPSR of the mode the start code runs in.
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"
#include "kovra/layout.h"
#include "arch_baseline.h"
#include "section_map.h"
#include "semihosting.h"
#include "start_regs.h"

#ifndef PSR_MODE_SYS
@ System mode: shares User's registers, no SPSR
#define PSR_MODE_SYS    0x1f
#endif
#define PSR_SVC_MASKED  (PSR_MODE_SVC | PSR_I | PSR_F)
@ Mode bits 0 and 1: both clear only in User mode.
#define PSR_MODE_LOW_BITS 3

@ The end of the boot_heap plus 16 KiB, above the stack top: a destination at
@ least that far up can be written without touching the running image.
#define HEAP_CLEARANCE  (KOVRA_HEAP_SIZE + 0x4000)
@ The relocated copy starts this far above the kernel's end (then rounded down
@ to 256 bytes, so 0x801-0x900 above it).
#define RELOCATION_GAP  0x900
#define RELOCATION_ALIGN_MASK 0xff
@ Reach of the cache decision above the end of the BSS: 1 MiB plus the
@ 16 KiB of the translation table, less 8 bytes.
#define CACHE_DECISION_REACH (0x100000 + 0x4000 - 8)
@ the copy moves 32-byte blocks
#define COPY_BLOCK_MASK 31

@ Offsets of the words of image_layout_words: link addresses of itself, the
@ BSS bounds and global_address_table's bounds; distances (from the block, or
@ from the cache decision for the bound) to the stack top, image_end, the
@ upper bound of the cache decision and payload_size_word.
#define LW_LINK         0
#define LW_BSS_START    4
#define LW_BSS_END      8
#define LW_TABLE_START  12
#define LW_TABLE_END    16
#define LW_STACK_TOP    20
#define LW_IMAGE_END    24
#define LW_CACHE_BOUND  28
#define LW_SIZE_WORD    32

@ running_address reg, sym: the address sym has where the image runs now,
@ from a link-time distance (works across sections and at any range).
.macro running_address reg, sym
        ldr     \reg, 2001f
2000:   add     \reg, pc, \reg
        b       2002f
2001:   .word   \sym - (2000b + 8)
2002:
.endm

@ read_le32 dst, addr, tmp: the little-endian word at addr, byte by byte
@ (payload_size_word has no alignment).
.macro read_le32 dst, addr, tmp
        ldrb    \dst, [\addr]
        ldrb    \tmp, [\addr, #1]
        orr     \dst, \dst, \tmp, lsl #8
        ldrb    \tmp, [\addr, #2]
        orr     \dst, \dst, \tmp, lsl #16
        ldrb    \tmp, [\addr, #3]
        orr     \dst, \dst, \tmp, lsl #24
.endm

@ recorded_mode reg: the mode field of recorded_entry_mode. User and System
@ mode have no SPSR, so nothing can have been recorded there (and an entry
@ in them is no HYP entry): the answer is then 0. Sets the flags.
.macro recorded_mode reg
        mrs     \reg, cpsr
        and     \reg, \reg, #PSR_MODE_MASK
        cmp     \reg, #PSR_MODE_USR
        cmpne   \reg, #PSR_MODE_SYS
        mrsne   \reg, spsr
        andne   \reg, \reg, #PSR_MODE_MASK
        moveq   \reg, #0
        cmp     \reg, #PSR_MODE_HYP
.endm

        .arm
        .section .start.10, "ax", %progbits

@ image_entry: boot-loader entry, reached through the branch at offset 0x20.
@ In: r1 = machine type, r2 = boot data (device tree or other), any mode.
@ Out: never returns; continues in placement_check in SVC with I and F
@ masked, sp = boot_stack top, r4 = destination (bit 0 set when caching
@ waits), r7 = machine_id, r8 = boot_data_address, SPSR = entry CPSR.
func image_entry
        mrs     entry_psr, cpsr
        bl      install_hyp_monitor             @ changes only r4 and r7
        mov     machine, r1
        mov     bootdata, r2

        @ User mode (mode bits 0 and 1 clear): a semihosting debug monitor
        @ brings us to SVC.
        mrs     r0, cpsr
        tst     r0, #PSR_MODE_LOW_BITS
        moveq   r0, #SEMIHOSTING_ENTER_SVC
        svceq   #SEMIHOSTING_SVC

        mrs     r0, cpsr
        and     r1, r0, #PSR_MODE_MASK
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #PSR_SVC_MASKED
        cmp     r1, #PSR_MODE_HYP
        bne     .Lentry_not_hyp
        @ HYP: an exception return to SVC, masking asynchronous aborts too.
        .arch   armv7-a
        .arch_extension virt
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     r1, .Lentry_in_svc
        msr     elr_hyp, r1
        eret
        arch_baseline
.Lentry_not_hyp:
        msr     cpsr_c, r0                      @ A stays as it was
.Lentry_in_svc:
        msr     spsr_cxsf, entry_psr            @ recorded_entry_mode

        @ RAM-base guess from our own position; the stack for choose_ram_base.
        adr     r0, image_entry
        and     r10, r0, #KOVRA_RAM_BASE_MASK
        running_address r5, image_layout_words
        ldr     r0, [r5, #LW_STACK_TOP]
        add     sp, r5, r0
        @ libfdt reads its stack guard through its GOT before any fix-up.
        bl      relocate_library_got            @ keeps r4-r11
        mov     r0, r10
        mov     r1, bootdata
        bl      choose_ram_base                 @ AAPCS: keeps r4-r11
        add     dest, r0, #KOVRA_KERNEL_OFFSET

        @ Cache decision: while the destination lies strictly between this
        @ code and the end of the BSS plus 1 MiB + 16 KiB - 8, the translation
        @ table below it could land on the running image, so caching waits
        @ until the image has moved out of the way. Compared as distances
        @ from here, so that no sum can wrap.
.Lcache_decision:
        adr     r0, .Lcache_decision
        ldr     r1, [r5, #LW_CACHE_BOUND]
        subs    r2, dest, r0
        bls     .Lcache_now                     @ at or below the decision
        cmp     r2, r1
        bhs     .Lcache_now                     @ at or above the bound
        orr     dest, dest, #CACHE_DEFERRED_FLAG
        b       placement_check
.Lcache_now:
        bl      cache_enable
        b       placement_check
endfunc image_entry

@ placement_check: moves the image above the kernel's end unless the kernel
@ can be written where it is. Runs in place and once more in the copy.
@ In: r4 = destination (bit 0 = flag), r7, r8, SPSR as image_entry leaves
@ them. Out: continues in unpack_and_launch (here or in the copy) with the
@ same working values; sp = boot_stack top of the running copy.
@ 32-byte aligned so that the copy's source starts exactly here.
func placement_check, 5
        running_address r5, image_layout_words
        ldr     r0, [r5, #LW_STACK_TOP]
        add     sp, r5, r0
        ldr     r0, [r5, #LW_IMAGE_END]
        add     r10, r5, r0                     @ running image_end
        ldr     r0, [r5, #LW_SIZE_WORD]
        add     r0, r5, r0
        read_le32 r3, r0, r1                    @ r3 = kernel size
        bic     r2, dest, #CACHE_DEFERRED_FLAG  @ the destination as an address

        @ Destination at or above the stack top + HEAP_CLEARANCE? Tested as
        @ a distance, since the sum may pass 4 GiB.
        subs    r0, r2, sp
        blo     .Lcheck_kernel_end
        cmp     r0, #HEAP_CLEARANCE
        bhs     unpack_and_launch
.Lcheck_kernel_end:
        @ Kernel end (destination + size) at or below unpack_and_launch?
        running_address r0, unpack_and_launch
        subs    r0, r0, r2
        blo     .Lrelocate                      @ destination above it
        cmp     r0, r3
        bhs     unpack_and_launch

.Lrelocate:
        adr     r9, placement_check
        bic     r9, r9, #COPY_BLOCK_MASK        @ source
        sub     r1, r10, r9
        add     r1, r1, #COPY_BLOCK_MASK
        bic     r1, r1, #COPY_BLOCK_MASK        @ length
        adds    r11, r2, r3                     @ the kernel's end
        bcs     .Lsize_word_damaged             @ at or past 4 GiB
        adds    r11, r11, #RELOCATION_GAP
        bcs     .Lsize_word_damaged
        bic     r11, r11, #RELOCATION_ALIGN_MASK @ target

        @ A size word that puts the copy out of reach is damaged: the copy,
        @ boot_heap included, must end below 4 GiB, and its code must lie in
        @ the window that the translation table below the destination makes
        @ executable. Elsewhere its code is execute-never, or the copy wraps
        @ onto memory in use, and the boot would end in an abort loop without
        @ a word.
        add     r0, sp, #KOVRA_HEAP_SIZE
        sub     r0, r0, r9                      @ the copy's extent to its heap end
        cmn     r11, r0
        bcs     .Lsize_word_damaged             @ at or past 4 GiB
        running_address r0, extension_table     @ the code's end: the read-only
                                                @ data opens with this table
        sub     r0, r0, r9
        add     r0, r11, r0
        sub     r0, r0, #1                      @ the copy's last byte of code
        window_start r12, r2
        window_test r0, r0, r12
        bhs     .Lsize_word_damaged
        add     r10, r9, r1                     @ source end
        add     r11, r11, r1                    @ target end

        @ Entered in HYP: the monitor's vectors move with the image, so
        @ point HVBAR at the copy's before the copy overwrites anything.
        recorded_mode r0
        bne     .Lcopy
        running_address r0, hyp_monitor_vectors
        sub     r0, r0, r9
        add     r0, r0, r11
        sub     r0, r0, r1
        bl      hyp_request_vector_base         @ changes only r0, r1

        @ Last block first: the copy lies higher and may overlap.
.Lcopy:
        ldmdb   r10!, {r0-r3, r5, r6, r12, lr}
        stmdb   r11!, {r0-r3, r5, r6, r12, lr}
        cmp     r10, r9
        bhi     .Lcopy
        sub     displacement, r11, r10          @ copy minus original

        mov     r0, r11
        add     r1, sp, displacement            @ the copy's stack top
        bl      cache_sync_range                @ keeps r4, r6, r7, r8, sp
        adr     r0, placement_check
        add     r0, r0, displacement
        mov     pc, r0

        @ A damaged size word: the decoder's verdict on a stream that cannot
        @ match it. Nothing is fixed up yet; the report needs only the stack
        @ (set above) and reaches its texts PC-relatively.
.Lsize_word_damaged:
        running_address r0, corrupt_payload_message
        b       halt_with_message
endfunc placement_check

@ unpack_and_launch: fix-up, BSS clear, decompression and launch; both roads.
@ In: r4 = destination (bit 0 = flag), r7 = machine_id, r8 =
@ boot_data_address, sp = boot_stack top, SPSR = recorded_entry_mode (none in
@ System mode). Out: never returns; enters the kernel.
func unpack_and_launch
        running_address r5, image_layout_words
        ldr     r0, [r5, #LW_LINK]
        subs    displacement, r5, r0            @ load displacement
        ldr     r1, [r5, #LW_BSS_START]
        ldr     r2, [r5, #LW_BSS_END]
        add     r1, r1, displacement
        add     r2, r2, displacement
        beq     .Lclear_bss
        ldr     r3, [r5, #LW_TABLE_START]
        ldr     r9, [r5, #LW_TABLE_END]
        add     r3, r3, displacement
        add     r9, r9, displacement
.Lfix_table:
        ldr     r0, [r3]
        add     r0, r0, displacement
        str     r0, [r3], #4
        cmp     r3, r9
        blo     .Lfix_table

.Lclear_bss:
        @ 16 bytes a step; the last step may run into the (empty) stack.
        mov     r0, #0
        mov     r3, #0
        mov     r9, #0
        mov     r10, #0
.Lclear_step:
        stmia   r1!, {r0, r3, r9, r10}
        cmp     r1, r2
        blo     .Lclear_step

        tst     dest, #CACHE_DEFERRED_FLAG
        beq     .Lunpack
        bic     dest, dest, #CACHE_DEFERRED_FLAG
        bl      cache_enable

.Lunpack:
        running_address r5, image_layout_words
        ldr     r1, [r5, #LW_STACK_TOP]
        add     r1, r5, r1                      @ heap start = stack top
        add     r2, r1, #KOVRA_HEAP_SIZE        @ heap end
        mov     r0, dest
        mov     r3, machine
        bl      unpack_kernel                   @ AAPCS: keeps r4-r11

        ldr     r0, [r5, #LW_SIZE_WORD]
        add     r0, r5, r0
        read_le32 r1, r0, r2
        mov     r0, dest
        add     r1, dest, r1
        bl      cache_sync_range                @ the kernel, to memory
        bl      cache_disable

        @ From here on the code may run with the MMU and caches off; the
        @ UEFI road cleans this stretch to memory at its re-entry.
        .global launch_tail
launch_tail:
        recorded_mode r0
        bne     launch_kernel
        running_address r0, kernel_launch_vectors
        bl      hyp_request_vector_base
        .arch   armv7-a
        .arch_extension virt
        hvc     #0                              @ into launch_kernel in HYP
        arch_baseline
        b       .
        .global launch_tail_end
launch_tail_end:
endfunc unpack_and_launch

@ image_layout_words: constants from which the start code computes running
@ addresses. Link addresses are absolute; distances are added to the
@ running address of this block (or of the cache decision).
        .balign 4
        .type image_layout_words, %object
image_layout_words:
        .word   image_layout_words                              @ LW_LINK
        .word   image_end                                       @ LW_BSS_START
        .word   boot_bss_end                                    @ LW_BSS_END
        .word   global_address_table                            @ LW_TABLE_START
        .word   global_address_table_end                        @ LW_TABLE_END
        .word   boot_stack_top - image_layout_words             @ LW_STACK_TOP
        .word   image_end - image_layout_words                  @ LW_IMAGE_END
        .word   boot_bss_end + CACHE_DECISION_REACH - .Lcache_decision @ LW_CACHE_BOUND
        .word   payload_size_word - image_layout_words          @ LW_SIZE_WORD
        .size image_layout_words, . - image_layout_words

        .section .start.60, "ax", %progbits

@ kernel_launch_vectors: HYP vector table used only for the launch. An HVC
@ from HYP (slot 2) turns the HYP MMU off first; one from SVC (slot 5, Hyp
@ Trap) arrives in HYP with the MMU already off. Any other exception stops.
func kernel_launch_vectors, 5
        b       .                               @ 0 reset
        b       .                               @ 1 undefined
        b       hyp_off_and_launch              @ 2 HVC in HYP
        b       .                               @ 3 prefetch abort
        b       .                               @ 4 data abort
        b       launch_kernel                   @ 5 Hyp Trap
        b       .                               @ 6 IRQ
        b       .                               @ 7 FIQ
endfunc kernel_launch_vectors

@ launch_kernel: In: r4 = destination, r7 = machine_id, r8 =
@ boot_data_address; MMU and data cache off. Out: the kernel, with r0 = 0,
@ r1 = machine_id, r2 = boot_data_address.
func launch_kernel
        bic     r3, dest, #CACHE_DEFERRED_FLAG
        mov     r0, #0
        mov     r1, machine
        mov     r2, bootdata
        mov     pc, r3
endfunc launch_kernel

@ hyp_off_and_launch: in HYP with the firmware's HYP MMU on. In: as
@ launch_kernel. Out: HSCTLR M and C clear, then launch_kernel.
func hyp_off_and_launch
        .arch   armv7-a
        .arch_extension virt
        mrc_reg r0, HSCTLR
        bic     r0, r0, #(SCTLR_M | SCTLR_C)
        mcr_reg r0, HSCTLR
        isb
        arch_baseline
        b       launch_kernel
endfunc hyp_off_and_launch

@ firmware_reentry: the UEFI stub's hand-over, after ExitBootServices.
@ In: r0 = kernel_destination, r1 = device tree, r2 = its size; the
@ firmware's mode, MMU and caches. Out: never returns; joins
@ unpack_and_launch with r7 = 0xffffffff, r8 = the tree, sp = boot_stack
@ top, r4 bit 0 set when we must turn the caches on ourselves.
@ recorded_entry_mode goes into the SPSR only in a mode that has one; in
@ System mode there is none and the launch is the plain one.
tree_size       .req r6                 @ survives cache_sync_range and install_hyp_monitor
func firmware_reentry
        mov     dest, r0
        mov     bootdata, r1
        mov     tree_size, r2

        @ In HYP the cache methods' CP15 barrier operations are undefined
        @ while HSCTLR.CP15BEN is clear, where a processor implements the bit
        @ (ARMv7 ARM B4.1.67), and firmware may leave it so (U-Boot: 0x1005).
        @ Enable them before the first sync, on both HYP roads (with the HYP
        @ MMU off, install_hyp_monitor clears HSCTLR again just before the
        @ drop to SVC); the ISB instruction needs no enabling.
        mrs     r0, cpsr
        and     r0, r0, #PSR_MODE_MASK
        cmp     r0, #PSR_MODE_HYP
        bne     .Lreentry_barriers_on
        .arch   armv7-a
        .arch_extension virt
        mrc_reg r0, HSCTLR
        orr     r0, r0, #SCTLR_CP15BEN
        mcr_reg r0, HSCTLR
        isb
        arch_baseline
.Lreentry_barriers_on:

        @ What runs with the MMU off later must be in memory: the dispatch
        @ through the end of this routine, and the launch tail above.
        running_address r0, cpu_method_dispatch
        running_address r1, firmware_reentry_end
        bl      cache_sync_range
        running_address r0, launch_tail
        running_address r1, launch_tail_end
        bl      cache_sync_range

        mrs     r0, cpsr
        and     r1, r0, #PSR_MODE_MASK
        cmp     r1, #PSR_MODE_USR
        cmpne   r1, #PSR_MODE_SYS
        msrne   spsr_cxsf, r0                   @ recorded_entry_mode
        cmp     r1, #PSR_MODE_HYP
        bne     .Lreentry_not_hyp

        .arch   armv7-a
        .arch_extension virt
        mrc_reg r2, HSCTLR
        tst     r2, #SCTLR_M
        beq     .Lreentry_hyp_mmu_off
        @ Stay in HYP under the firmware's MMU (CP15BEN already set above);
        @ take HYP exceptions in ARM state and launch through
        @ kernel_launch_vectors' slot 2.
        bic     r2, r2, #SCTLR_TE
        mcr_reg r2, HSCTLR
        running_address r0, kernel_launch_vectors
        mcr_reg r0, HVBAR
        isb
        b       .Lreentry_settled

.Lreentry_hyp_mmu_off:
        mov     r5, dest
        bl      install_hyp_monitor             @ changes only r4 and r7
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        orr     r0, r0, #PSR_SVC_MASKED
        orr     r0, r0, #PSR_A
        msr     spsr_cxsf, r0
        adr     r1, .Lreentry_in_svc
        msr     elr_hyp, r1
        eret
.Lreentry_in_svc:
        mov     r0, #PSR_MODE_HYP
        msr     spsr_cxsf, r0                   @ only the mode number
        orr     dest, r5, #CACHE_DEFERRED_FLAG
        b       .Lreentry_settled
        arch_baseline

.Lreentry_not_hyp:
        mrc_reg r2, SCTLR
        tst     r2, #SCTLR_M
        orreq   dest, dest, #CACHE_DEFERRED_FLAG

.Lreentry_settled:
        mov     r0, bootdata
        add     r1, bootdata, tree_size
        bl      cache_sync_range                @ the whole tree
        ldr     r0, .Lreentry_stack_top
.Lreentry_anchor:
        add     r0, pc, r0
        mov     sp, r0
        mvn     machine, #0
        b       unpack_and_launch
.Lreentry_stack_top:
        .word   boot_stack_top - (.Lreentry_anchor + 8)
        .global firmware_reentry_end
firmware_reentry_end:
endfunc firmware_reentry

