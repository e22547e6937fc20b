@ Test-only boot loader stub of the processor matrix: enters the image at
@ STUB_IMAGE the way a boot loader does, with r1 = STUB_R1 and r2 = STUB_R2,
@ from user mode when STUB_USER is set. For user-mode entry it stands in for
@ a debug monitor: the image's "enter supervisor mode" semihosting call traps
@ into this stub's SVC vector (QEMU serves semihosting only from privileged
@ modes), which reports the call once and returns in SVC mode.
@ Runs from QEMU's reset (SVC or HYP), MMU and caches off, no stack; built by
@ the matrix cases for cortex-a15 on virt (VBAR, ARMv7).
#include "kovra/arm/asm.h"
#include "kovra/arm/cp15.h"

#define VBAR                    p15, 0, c12, c0, 0
#define SEMIHOSTING_SVC         0x123456
#define SEMIHOSTING_WRITE0      0x04
#define SEMIHOSTING_ENTER_SVC   0x17

        .arm
        .arch   armv7-a
        .text
        .global _start
@ _start: In: reset state. Out: jumps to the image with r1, r2 set.
_start:
#if STUB_USER
        adr     r0, stub_vectors
        mcr_reg r0, VBAR
        msr     cpsr_c, #PSR_MODE_USR | PSR_I | PSR_F
#endif
        ldr     r1, =STUB_R1
        ldr     r2, =STUB_R2
        ldr     r0, =0x5eed0000                 @ whatever r0 holds is ignored
        ldr     pc, =STUB_IMAGE
        .ltorg

        .balign 32
stub_vectors:
        b       .                               @ reset
        b       .                               @ undefined instruction
        b       stub_svc                        @ supervisor call
        b       .
        b       .
        b       .
        b       .
        b       .

@ stub_svc: in SVC mode, from the image's call in user mode.
@ In: r0 = operation, lr = the instruction after the call.
@ Out: returns to lr in SVC mode (the debug monitor's "enter SVC"), r0 = 0;
@ keeps every other register.
stub_svc:
        cmp     r0, #SEMIHOSTING_ENTER_SVC
        bne     1f
        str     r1, saved_r1
        mov     r0, #SEMIHOSTING_WRITE0
        adr     r1, enter_text
        svc     SEMIHOSTING_SVC
        ldr     r1, saved_r1
        mov     r0, #0
        mov     pc, lr
1:      mov     r0, #SEMIHOSTING_WRITE0
        adr     r1, unexpected_text
        svc     SEMIHOSTING_SVC
        b       .

saved_r1:
        .word   0
enter_text:
        .asciz  "matrix-stub: enter-svc\n"
unexpected_text:
        .asciz  "matrix-stub: unexpected svc\n"
