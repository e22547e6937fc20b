"""Processor matrix: the image boots the probe on every processor that the
cache table names and QEMU emulates, each through the table row its MIDR
selects. QEMU models no caches, but it does model the MMU and protection unit,
the mode switches and which instructions exist on which processor: a method
that is wrong for a processor ends in an undefined-instruction exception or an
abort, and the probe never reports.

Each case checks, beyond the runner's standard hand-off checks (r0 = 0, MMU
and data cache off, the kernel's bytes intact), the MIDR, the registers the
loader passed and the road the row took, read from the SCTLR bits the enable
method leaves set (the disable methods clear M, C and W but keep the rest).
Rows no emulated processor has are reached by presenting their MIDR
(-cpu NAME,midr=VALUE) to a processor that implements their methods'
instructions.
"""
import shutil
import subprocess
from pathlib import Path

from kovra_qemu import (MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Case, Context, Image, cells,
                        psr)

HERE = Path(__file__).resolve().parent

# SCTLR bits (ARMv7 ARM B4.1.130; W and RR as on the older processors).
SCTLR_M, SCTLR_C, SCTLR_W = 1 << 0, 1 << 2, 1 << 3
SCTLR_I, SCTLR_RR, SCTLR_U = 1 << 12, 1 << 14, 1 << 22


def road(name: str, must_set: int, must_clear: int):
    """SCTLR predicate for the methods a row runs."""
    def check(value: str) -> bool:
        word = int(value.split()[0], 16)
        return word & must_set == must_set and word & must_clear == 0
    check.__name__ = f"road {name} (SCTLR bits {must_set:#x} set, {must_clear:#x} clear)"
    return check


# cache_enable_legacy: I and RR on; cache_enable_v6 and _v7 add U; the
# protection-unit (v4) and FA526 methods turn on I only. Rows without methods
# leave SCTLR at QEMU's reset value, whose I and RR are clear; so does the
# ARM740T's enable/disable pair, which touches nothing the disable keeps.
ROADS = {
    "legacy": road("legacy", SCTLR_I | SCTLR_RR, SCTLR_M | SCTLR_C | SCTLR_W),
    "v6": road("v6", SCTLR_I | SCTLR_RR | SCTLR_U, SCTLR_M | SCTLR_C | SCTLR_W),
    "v7": road("v7", SCTLR_I | SCTLR_RR | SCTLR_U, SCTLR_M | SCTLR_C),
    "mpu-v4": road("mpu-v4", SCTLR_I, SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_RR),
    "mpu-v3": road("mpu-v3", 0, SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I | SCTLR_RR),
    "fa526": road("fa526", SCTLR_I, SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_RR),
    "none": road("none", 0, SCTLR_M | SCTLR_C | SCTLR_I | SCTLR_RR),
}

SVC = psr(MODE_SVC, PSR_I | PSR_F)
HYP_ALL_MASKED = psr(MODE_HYP, PSR_A | PSR_I | PSR_F, exact=True)


def hsctlr_off(value: str) -> bool:
    """HYP translation, data cache and Thumb exceptions off (M, C, TE)."""
    return int(value, 16) & ((1 << 0) | (1 << 2) | (1 << 30)) == 0


# Boards: machine arguments, probe variant, RAM base and what QEMU's loader
# passes (machine type, tag list at RAM + 0x100).
BOARDS = {
    "versatilepb": (["-M", "versatilepb", "-m", "128"], "versatilepb", 0x00000000, 0x183),
    "mainstone": (["-M", "mainstone"], "pxa", 0xA0000000, 0x196),
    "collie": (["-M", "collie"], "sa11x0", 0xC0000000, 0x208),
    "sx1": (["-M", "sx1"], "semihosting", 0x10000000, None),
}


def board_case(row: int, road_name: str, board: str, cpu: str, midr: int, arch: str | None,
               presented: bool = False, hyp: bool = False) -> Case:
    machine, probe, ram, machine_type = BOARDS[board]
    cpu_arg = f"{cpu},midr={midr:#x}" if presented else cpu
    expect = {"midr": midr, "sctlr": ROADS[road_name], "r2": ram + 0x100, "bootdata": "atags",
              "address": ram + 0x8000}
    if machine_type is not None:
        expect["r1"] = machine_type
    if hyp:
        expect.update({"mode": "hyp", "cpsr": HYP_ALL_MASKED, "hsctlr": hsctlr_off})
    else:
        expect.update({"mode": "svc", "cpsr": SVC})
    how = f"presented MIDR {midr:#010x} on {cpu}" if presented else cpu
    name = f"row{row:02d}-{cpu}" + ("-presented" if presented else "") + (
        f"-{board}" if board != "versatilepb" else "")
    return Case(name, f"row {row} ({road_name}) on {board}, {how}",
                machine + ["-cpu", cpu_arg, "-kernel", "{image}"], Image(probe, arch=arch),
                expect=expect, timeout=30)


def none_machine_case(row: int, road_name: str, cpu_arg: str, midr: int, name: str,
                      summary: str) -> Case:
    """The none machine: RAM at 0, the image placed by the generic loader, no boot data."""
    return Case(name, summary,
                ["-M", "none", "-cpu", cpu_arg, "-m", "64",
                 "-device", "loader,file={image},addr=0x10000,force-raw=on",
                 "-device", "loader,addr=0x10000,cpu-num=0"],
                Image("semihosting", arch="armv4"),
                expect={"midr": midr, "sctlr": ROADS[road_name], "r1": 0, "r2": 0,
                        "bootdata": "none", "address": 0x8000, "mode": "svc", "cpsr": SVC},
                timeout=30)


V4, V7 = "armv4", None  # the ARMv4 baseline runs on every processor; ARMv7 on ARMv7 only

CASES = [
    # Rows with an emulated processor.
    none_machine_case(5, "mpu-v4", "arm946", 0x41059461, "row05-arm946",
                      "row 5 (mpu-v4) on the none machine, arm946 (protection unit)"),
    board_case(6, "legacy", "versatilepb", "arm926", 0x41069265, V4),
    board_case(8, "legacy", "versatilepb", "sa1100", 0x4401A11B, V4),
    board_case(9, "legacy", "collie", "sa1110", 0x6901B119, V4),
    board_case(14, "legacy", "sx1", "ti925t", 0x54029252, V4),
    board_case(15, "legacy", "versatilepb", "pxa250", 0x69052100, V4),
    board_case(15, "legacy", "versatilepb", "pxa255", 0x69052D00, V4),
    board_case(15, "legacy", "mainstone", "pxa270", 0x69054110, V4),
    board_case(16, "legacy", "versatilepb", "arm1026", 0x4106A262, V4),
    board_case(17, "v6", "versatilepb", "arm1136", 0x4117B363, V4),
    board_case(17, "v6", "versatilepb", "arm1136-r2", 0x4107B362, V4),
    board_case(18, "v7", "versatilepb", "arm1176", 0x410FB767, V4),
    board_case(18, "v7", "versatilepb", "arm11mpcore", 0x410FB022, V4),
    board_case(18, "v7", "versatilepb", "cortex-a8", 0x410FC080, V7),
    board_case(18, "v7", "versatilepb", "cortex-a9", 0x410FC090, V7),
    # A CPUID-scheme processor without an MMU: caches on, no table, no TLB
    # operation.
    board_case(18, "v7", "versatilepb", "cortex-r5", 0x411FC153, V7),
    # cortex-a7 and cortex-a15 start in HYP on the older boards.
    board_case(18, "v7", "versatilepb", "cortex-a7", 0x410FC075, V7, hyp=True),
    board_case(18, "v7", "versatilepb", "cortex-a15", 0x414FC0F0, V7, hyp=True),

    # Rows no emulated processor has, reached through a presented MIDR on a
    # processor that runs the row's methods.
    board_case(1, "none", "versatilepb", "arm926", 0x41000560, V4, presented=True),
    board_case(2, "none", "versatilepb", "arm926", 0x41007100, V4, presented=True),
    board_case(3, "legacy", "versatilepb", "ti925t", 0x41807203, V4, presented=True),
    none_machine_case(4, "mpu-v3", "arm946,midr=0x41807400", 0x41807400,
                      "row04-arm946-presented",
                      "row 4 (mpu-v3) on the none machine, presented MIDR 0x41807400 on arm946"),
    board_case(7, "none", "versatilepb", "arm926", 0x41807100, V4, presented=True),
    board_case(10, "legacy", "versatilepb", "pxa270", 0x56056931, V4, presented=True),
    board_case(11, "legacy", "versatilepb", "arm926", 0x56158040, V4, presented=True),
    board_case(12, "legacy", "versatilepb", "arm926", 0x56251310, V4, presented=True),
    board_case(13, "fa526", "versatilepb", "sa1110", 0x66015261, V4, presented=True),
    board_case(19, "none", "versatilepb", "arm926", 0x00000000, V4, presented=True),
]

# virt: cortex-a15 and cortex-a7 from QEMU's loader in SVC (the image at
# 0x40010000 relocates above the kernel), and entered in HYP with and without
# relocation (the generic loader at 0x48100000 puts the kernel below the
# image: no copy).
VIRT_TREE = {"bootdata": "fdt", "fdt.walk": "ok", "r1": 0xFFFFFFFF, "r2": 0x48000000,
             "memory./memory@40000000": cells(0, 0x40000000, 0, 0x20000000),
             "address": 0x40008000}
for cpu, midr in (("cortex-a15", 0x414FC0F0), ("cortex-a7", 0x410FC075)):
    CASES += [
        Case(f"row18-{cpu}-virt", f"row 18 (v7) on virt {cpu}, entered in SVC, relocated",
             ["-M", "virt", "-cpu", cpu, "-m", "512", "-kernel", "{image}"], Image("virt"),
             expect={**VIRT_TREE, "midr": midr, "sctlr": ROADS["v7"], "mode": "svc",
                     "cpsr": SVC}, timeout=30),
        Case(f"hyp-{cpu}-relocate",
             f"virt,virtualization=on {cpu}: HYP entry, relocated copy, kernel entered in HYP",
             ["-M", "virt,virtualization=on", "-cpu", cpu, "-m", "512", "-kernel", "{image}"],
             Image("virt"),
             expect={**VIRT_TREE, "midr": midr, "sctlr": ROADS["v7"], "mode": "hyp",
                     "cpsr": HYP_ALL_MASKED, "hsctlr": hsctlr_off}, timeout=30),
        Case(f"hyp-{cpu}-no-copy",
             f"virt,virtualization=on {cpu}: HYP entry at 0x48100000, no copy, kernel in HYP",
             ["-M", "virt,virtualization=on", "-cpu", cpu, "-m", "512",
              "-device", "loader,file={image},addr=0x48100000,force-raw=on",
              "-device", "loader,addr=0x48100000,cpu-num=0"], Image("virt"),
             expect={"midr": midr, "sctlr": ROADS["v7"], "r1": 0, "r2": 0, "bootdata": "none",
                     "address": 0x48008000, "mode": "hyp", "cpsr": HYP_ALL_MASKED,
                     "hsctlr": hsctlr_off}, timeout=30),
    ]


# ---------------------------------------------------------------- loader stub

STUB_ADDRESS = 0x4F000000
STUB_TREE_ADDRESS = 0x4F100000


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise FileNotFoundError(f"{name} not found (scripts/setup.sh installs it)")
    return path


def build_stub(context: Context, image: int, r1: int, r2: int, user: bool) -> Path:
    """Assembles matrix.S for this case into its work directory."""
    source = Path(context.config["source"])
    elf, raw = context.work / "stub.elf", context.work / "stub.bin"
    subprocess.run([_tool("arm-none-eabi-gcc"), "-march=armv7-a", "-marm", "-nostdlib",
                    "-nostartfiles", "-static", f"-Wl,-Ttext={STUB_ADDRESS:#x}",
                    f"-I{source / 'include'}", f"-DSTUB_IMAGE={image:#x}", f"-DSTUB_R1={r1:#x}",
                    f"-DSTUB_R2={r2:#x}", f"-DSTUB_USER={int(user)}", str(HERE / "matrix.S"),
                    "-o", str(elf)], check=True, capture_output=True, text=True)
    subprocess.run([_tool("arm-none-eabi-objcopy"), "-O", "binary", str(elf), str(raw)],
                   check=True, capture_output=True, text=True)
    return raw


def stub_args(image_address: int, with_tree: bool) -> list:
    args = ["-device", f"loader,file={{image}},addr={image_address:#x},force-raw=on",
            "-device", f"loader,file={{stub}},addr={STUB_ADDRESS:#x},force-raw=on",
            "-device", f"loader,addr={STUB_ADDRESS:#x},cpu-num=0"]
    if with_tree:
        args += ["-device", f"loader,file={{tree}},addr={STUB_TREE_ADDRESS:#x},force-raw=on"]
    return args


# RAM-base check: the image runs at 0x48100000, so the guess is 0x48000000;
# the tree's only memory node starts at 0x41100000 and ends below the guess.
# The destination follows the tree: 0x41100000 rounded up to 2 MiB, + 0x8000.
RAM_TREE = """
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "kovra,matrix-ram-base";
    chosen { };
    memory@41100000 {
        device_type = "memory";
        reg = <0x0 0x41100000 0x0 0x06000000>;
    };
};
"""


def prepare_ram_base(context: Context) -> dict:
    tree_source = context.work / "tree.dts"
    tree_blob = context.work / "tree.dtb"
    tree_source.write_text("/dts-v1/;\n" + RAM_TREE)
    subprocess.run([_tool("dtc"), "-q", "-I", "dts", "-O", "dtb", "-o", str(tree_blob),
                    str(tree_source)], check=True, capture_output=True, text=True)
    stub = build_stub(context, 0x48100000, 0x00000C0A, STUB_TREE_ADDRESS, user=False)
    return {"stub": str(stub), "tree": str(tree_blob)}


# virt keeps its own tree in the first MiB of RAM when it loads no kernel.
USER_IMAGE_ADDRESS = 0x40200000


def prepare_user_entry(context: Context) -> dict:
    return {"stub": str(build_stub(context, USER_IMAGE_ADDRESS, 0x0000ABCD, 0, user=True))}


def enter_svc_once(result) -> list:
    calls = result.debug.count("matrix-stub: enter-svc\n")
    errors = [] if calls == 1 else [f"{calls} enter-svc semihosting calls, expected one"]
    if "matrix-stub: unexpected svc" in result.debug:
        errors.append("the image made another supervisor call from user mode")
    return errors


CASES += [
    Case("ram-base-from-tree",
         "virt, image at 0x48100000 with a tree whose RAM excludes the guess: kernel at 0x41208000",
         ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"] + stub_args(0x48100000, True),
         Image("virt"), prepare=prepare_ram_base,
         expect={"r1": 0x00000C0A, "r2": STUB_TREE_ADDRESS, "bootdata": "fdt", "fdt.walk": "ok",
                 "memory./memory@41100000": cells(0, 0x41100000, 0, 0x06000000),
                 "address": 0x41208000, "mode": "svc", "cpsr": SVC, "sctlr": ROADS["v7"]},
         timeout=30),
    Case("user-entry",
         "virt cortex-a15 entered in user mode: one enter-SVC semihosting call, then SVC",
         ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"] + stub_args(USER_IMAGE_ADDRESS, False),
         Image("virt"), prepare=prepare_user_entry,
         expect={"r1": 0x0000ABCD, "r2": 0, "bootdata": "none", "address": 0x40008000,
                 "mode": "svc", "cpsr": SVC, "sctlr": ROADS["v7"]},
         checks=(enter_svc_once,), timeout=30),
]
