"""The probe kernel booted by QEMU's own loader, without the image: proves that
the probe reports what the machine hands over (QEMU's registers, load address,
device tree or tag list) and that each output device and the ARMv4 build work
on the boards the processor matrix uses."""
from kovra_qemu import (MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Case, Probe, cells, psr,
                        quoted)

SVC_MASKED = psr(MODE_SVC, PSR_A | PSR_I | PSR_F, exact=True)
VIRT = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"]
APPEND = "console=ttyAMA0 kovra.case=probe \"quoted words\""
VIRT_FDT = {"bootdata": "fdt", "fdt.walk": "ok", "r1": 0xFFFFFFFF, "r2": 0x48000000,
            "fdt.#address-cells": cells(2), "fdt.#size-cells": cells(2),
            "memory./memory@40000000": cells(0, 0x40000000, 0, 0x20000000),
            "chosen.bootargs": quoted(APPEND)}


def tags(machine_type, ram_base, ram_size):
    return {"r1": machine_type, "r2": ram_base + 0x100, "bootdata": "atags", "atag.walk": "ok",
            "atag.mem.0": f"{ram_base:08x} {ram_size:08x}", "address": ram_base + 0x10000,
            "cpsr": SVC_MASKED, "mode": "svc"}


CASES = [
    Case("virt", "bare probe on virt cortex-a15: QEMU's registers, tree and load address",
         VIRT + ["-kernel", "{probe}", "-append", APPEND], Probe("virt"),
         expect={**VIRT_FDT, "address": 0x40010000, "mode": "svc", "cpsr": SVC_MASKED,
                 "midr": 0x414FC0F0, "cntvct": lambda v: int(v, 16) > 0},
         absent=("hsctlr",)),
    Case("virt-hyp", "bare probe entered in HYP on virt: HYP mode and HSCTLR reported",
         ["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "512",
          "-kernel", "{probe}", "-append", APPEND], Probe("virt"),
         expect={**VIRT_FDT, "address": 0x40010000, "mode": "hyp",
                 "cpsr": psr(MODE_HYP, PSR_A | PSR_I | PSR_F, exact=True), "hsctlr": 0}),
    Case("semihosting", "bare probe printing through semihosting SYS_WRITE0",
         VIRT + ["-kernel", "{probe}", "-append", APPEND], Probe("semihosting"),
         expect={**VIRT_FDT, "address": 0x40010000, "mode": "svc"},
         checks=(lambda r: [] if "probe: begin=" not in r.serial else
                 ["report seen on the serial port, not through semihosting"],)),
    Case("large", "bare padded probe (3 MiB of ARM code) checks its CRC",
         VIRT + ["-kernel", "{probe}", "-append", APPEND], Probe("virt-large"),
         expect={**VIRT_FDT, "address": 0x40010000}),
    Case("versatilepb-arm926", "bare probe on versatilepb arm926: PL011 at 0x101f1000, tag list",
         ["-M", "versatilepb", "-m", "128", "-kernel", "{probe}"], Probe("versatilepb"),
         expect={**tags(0x183, 0, 128 << 20), "midr": 0x41069265}),
    Case("realview-eb", "bare probe on realview-eb: PL011 at 0x10009000",
         ["-M", "realview-eb", "-m", "128", "-kernel", "{probe}"], Probe("realview"),
         expect=tags(0x33B, 0, 128 << 20)),
    Case("integratorcp", "bare probe on integratorcp: PL011 at 0x16000000",
         ["-M", "integratorcp", "-m", "128", "-kernel", "{probe}"], Probe("integratorcp"),
         expect=tags(0x113, 0, 128 << 20)),
    Case("mainstone-pxa270", "bare probe on mainstone pxa270: 16550 (shift 2) at 0x40100000",
         ["-M", "mainstone", "-kernel", "{probe}"], Probe("pxa"),
         expect={**tags(0x196, 0xA0000000, 64 << 20), "midr": 0x69054117}),
    Case("collie-sa1110", "bare probe on collie sa1110 (ARMv4, no Thumb): SA-11x0 UART",
         ["-M", "collie", "-kernel", "{probe}"], Probe("sa11x0"),
         expect={**tags(0x208, 0xC0000000, 512 << 20), "midr": 0x6901B119},
         absent=("cntvct",)),
]

# Every processor of the matrix runs the ARMv4 probe: its guarded ID and
# counter reads must not trap (an undefined instruction would end the run
# without a report). versatilepb takes any A/R-profile model; cortex-a7 and
# cortex-a15 start there in HYP.
MIDRS = {"arm926": 0x41069265, "arm1026": 0x4106A262, "arm1136": 0x4117B363,
         "arm1136-r2": 0x4107B362, "arm1176": 0x410FB767, "arm11mpcore": 0x410FB022,
         "cortex-a7": 0x410FC075, "cortex-a8": 0x410FC080, "cortex-a9": 0x410FC090,
         "cortex-a15": 0x414FC0F0, "cortex-r5": 0x411FC153, "pxa250": 0x69052100,
         "pxa255": 0x69052D00, "pxa270": 0x69054110, "sa1100": 0x4401A11B,
         "sa1110": 0x6901B119, "ti925t": 0x54029252}
WITH_TIMER = {"cortex-a7", "cortex-a15"}
for cpu, midr in MIDRS.items():
    hyp = cpu in WITH_TIMER
    expect = {**tags(0x183, 0, 128 << 20), "midr": midr, "mode": "hyp" if hyp else "svc",
              "cpsr": psr(MODE_HYP if hyp else MODE_SVC, PSR_A | PSR_I | PSR_F, exact=True)}
    if hyp:
        expect["cntvct"] = lambda v: int(v, 16) > 0
    CASES.append(Case(f"cpu-{cpu}", f"bare probe on versatilepb -cpu {cpu}: ID reads guarded",
                      ["-M", "versatilepb", "-cpu", cpu, "-m", "128", "-kernel", "{probe}"],
                      Probe("versatilepb"), expect=expect, absent=() if hyp else ("cntvct",)))

CASES += [
    Case("none-arm946", "bare probe on the none machine with arm946 (protection unit, no board)",
         ["-M", "none", "-cpu", "arm946", "-m", "64",
          "-device", "loader,file={probe},addr=0x10000,force-raw=on",
          "-device", "loader,addr=0x10000,cpu-num=0"], Probe("semihosting"),
         expect={"midr": 0x41059461, "address": 0x10000, "bootdata": "none", "r1": 0, "r2": 0,
                 "mode": "svc"}),
    Case("sx1-ti925t", "bare probe on sx1 ti925t through semihosting, tag list at 0x10000100",
         ["-M", "sx1", "-kernel", "{probe}"], Probe("semihosting"),
         expect={"midr": 0x54029252, "address": 0x10010000, "r2": 0x10000100,
                 "bootdata": "atags", "mode": "svc"}),
]
