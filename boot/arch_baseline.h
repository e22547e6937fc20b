@ arch_baseline: after a routine that needs a newer architecture than the
@ file is built for (.arch armv7-a for ISB, HVC, ERET, banked MSR), return the
@ assembler to the build's own architecture, so that the code around it keeps
@ being checked against the oldest processor that runs it.
#pragma once

#if __ARM_ARCH >= 7
#define KOVRA_BASELINE_ARCH armv7-a
#elif __ARM_ARCH == 6
#define KOVRA_BASELINE_ARCH armv6
#elif __ARM_ARCH == 5
#define KOVRA_BASELINE_ARCH armv5te
#elif defined(__ARM_ARCH_4T__)
#define KOVRA_BASELINE_ARCH armv4t
#else
#define KOVRA_BASELINE_ARCH armv4
#endif

.macro arch_baseline
        .arch KOVRA_BASELINE_ARCH
.endm
