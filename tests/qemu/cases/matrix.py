"""Processor matrix: the image boots the probe on every processor that the
cache table names and QEMU emulates, each through the table row its MIDR
selects. QEMU models no caches, but it does model the MMU and protection unit,
the mode switches and which instructions exist on which processor: a method
that is wrong for its processor takes an undefined-instruction exception or an
abort.

Each case checks, beyond the runner's standard hand-off checks (r0 = 0, MMU
and data cache off, the kernel's bytes intact), the MIDR, the registers the
loader passed, the road the row took, read from the SCTLR bits the enable
method leaves set (the disable methods clear M, C and W and keep the rest),
and QEMU's log of every exception taken. Rows no emulated processor has are
reached by presenting their MIDR (-cpu NAME,midr=VALUE) to a processor that
implements their methods' instructions.

Roads: the image entered where the kernel's destination lies below it (caches
on at once, no copy); "deferred" cases where the destination lies inside the
image, so that the caches wait until after the relocation copy and its sync
runs with cache_deferred_flag set; HYP entry with and without the copy.
"""
import shutil
import subprocess
from pathlib import Path

from kovra_qemu import (MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, Case, Context, Image, cells,
                        psr, quoted)

HERE = Path(__file__).resolve().parent

# ---------------------------------------------------------------- checks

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
# ARM740T's enable/disable pair, which sets nothing that the disable keeps.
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


# Every exception the processor takes goes to QEMU's log. On boards with RAM
# at address 0 the vectors hold QEMU's own boot stub, which restarts the image
# after an undefined instruction: a method wrong for its processor could still
# end in a good report. So the log must show exactly the exceptions the road
# takes: semihosting calls (any number), and per case its Hypervisor Calls
# (one per monitor request and one for the launch) and supervisor calls.
EXCEPTION_LOG = ["-d", "int", "-D", "{work}/exceptions.log"]
SEMIHOSTING = "Semihosting call"
HVC = "Hypervisor Call"
# HYP entry: the launch asks for the launch vectors, then enters them; a
# relocation first moves HVBAR to the copy's monitor.
HVC_LAUNCH, HVC_RELOCATED_LAUNCH = 2, 3


def exceptions(wanted: dict):
    """Check: the exception log holds exactly these counts (by QEMU's
    exception name) besides any number of semihosting calls."""
    def check(result) -> list:
        log = Path(result.command[result.command.index("-D") + 1])
        if not log.exists():
            return [f"no exception log {log}"]
        taken = {}
        for line in log.read_text(errors="replace").splitlines():
            if line.startswith("Taking exception"):
                name = line[line.find("[") + 1:line.find("]")]
                taken[name] = taken.get(name, 0) + 1
        taken.pop(SEMIHOSTING, None)
        if taken != wanted:
            return [f"exceptions taken {taken or 'none'}, expected {wanted or 'none'}"]
        return []
    return check


def hyp_expect(midr: int) -> dict:
    return {"midr": midr, "sctlr": ROADS["v7"], "mode": "hyp", "cpsr": HYP_ALL_MASKED,
            "hsctlr": hsctlr_off}


def matrix_case(name: str, summary: str, qemu: list, image: Image, expect: dict,
                taken: dict | None = None, **more) -> Case:
    checks = (exceptions(taken or {}),) + more.pop("checks", ())
    return Case(name, summary, qemu + EXCEPTION_LOG, image, expect=expect, checks=checks,
                timeout=30, **more)


# ---------------------------------------------------------------- loader stub

def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise FileNotFoundError(f"{name} not found (scripts/setup.sh installs it)")
    return path


def build_stub(context: Context, stub: int, image: int, r1: int, r2: int, user: bool) -> Path:
    """Assembles matrix.S for this case into its work directory. ARMv4 code
    unless it drops to user mode (that needs VBAR)."""
    source = Path(context.config["source"])
    elf, raw = context.work / "stub.elf", context.work / "stub.bin"
    subprocess.run([_tool("arm-none-eabi-gcc"), "-march=armv7-a" if user else "-march=armv4",
                    "-marm", "-nostdlib", "-nostartfiles", "-static", f"-Wl,-Ttext={stub:#x}",
                    f"-I{source / 'include'}", f"-DSTUB_IMAGE={image:#x}", f"-DSTUB_R1={r1:#x}",
                    f"-DSTUB_R2={r2:#x}", f"-DSTUB_USER={int(user)}", str(HERE / "matrix.S"),
                    "-o", str(elf)], check=True, capture_output=True, text=True)
    subprocess.run([_tool("arm-none-eabi-objcopy"), "-O", "binary", str(elf), str(raw)],
                   check=True, capture_output=True, text=True)
    return raw


def compile_tree(context: Context, source: str) -> Path:
    dts, dtb = context.work / "tree.dts", context.work / "tree.dtb"
    dts.write_text("/dts-v1/;\n" + source)
    subprocess.run([_tool("dtc"), "-q", "-I", "dts", "-O", "dtb", "-o", str(dtb), str(dts)],
                   check=True, capture_output=True, text=True)
    return dtb


def memory_tree(cells_per_value: int, start: int, size: int) -> str:
    def value(v: int) -> str:
        return f"0x0 {v:#x}" if cells_per_value == 2 else f"{v:#x}"
    return f"""
/ {{
    #address-cells = <{cells_per_value}>;
    #size-cells = <{cells_per_value}>;
    compatible = "kovra,matrix";
    chosen {{ }};
    memory@{start:x} {{
        device_type = "memory";
        reg = <{value(start)} {value(size)}>;
    }};
}};
"""


def stubbed(stub: int, image: int, r1: int, tree: tuple | None = None, user: bool = False):
    """Machine arguments and prepare hook: the image and the stub placed by
    the generic loader, the CPU starting in the stub; with tree = (address,
    source), a tree compiled by dtc and passed in r2."""
    args = ["-device", f"loader,file={{image}},addr={image:#x},force-raw=on",
            "-device", f"loader,file={{stub}},addr={stub:#x},force-raw=on",
            "-device", f"loader,addr={stub:#x},cpu-num=0"]
    if tree:
        args += ["-device", f"loader,file={{tree}},addr={tree[0]:#x},force-raw=on"]

    def prepare(context: Context) -> dict:
        values = {"stub": str(build_stub(context, stub, image, r1, tree[0] if tree else 0,
                                         user))}
        if tree:
            values["tree"] = str(compile_tree(context, tree[1]))
        return values
    return args, prepare


# ---------------------------------------------------------------- boards

# Machine arguments, probe variant, RAM base and what QEMU's loader passes
# (machine type; tag list at RAM + 0x100).
BOARDS = {
    "versatilepb": (["-M", "versatilepb", "-m", "128"], "versatilepb", 0x00000000, 0x183),
    "mainstone": (["-M", "mainstone"], "pxa", 0xA0000000, 0x196),
    "collie": (["-M", "collie"], "sa11x0", 0xC0000000, 0x208),
    "sx1": (["-M", "sx1"], "semihosting", 0x10000000, None),
}
V4, V7 = "armv4", None  # the ARMv4 baseline runs on every processor; ARMv7 on ARMv7 only


def board_case(row: int, road_name: str, board: str, cpu: str, midr: int, arch: str | None,
               presented: bool = False, hyp: bool = False) -> Case:
    """QEMU's own loader: image at RAM + 0x10000, destination RAM + 0x8000
    below it, tag list at RAM + 0x100; caches on at once, no copy."""
    machine, probe, ram, machine_type = BOARDS[board]
    cpu_arg = f"{cpu},midr={midr:#x}" if presented else cpu
    expect = {"midr": midr, "sctlr": ROADS[road_name], "r2": ram + 0x100, "bootdata": "atags",
              "address": ram + 0x8000}
    if machine_type is not None:
        expect["r1"] = machine_type
    if hyp:
        expect.update(hyp_expect(midr))
    else:
        expect.update({"mode": "svc", "cpsr": SVC})
    how = f"presented MIDR {midr:#010x} on {cpu}" if presented else cpu
    name = f"row{row:02d}-{cpu}" + ("-presented" if presented else "") + (
        f"-{board}" if board != "versatilepb" else "")
    return matrix_case(name, f"row {row} ({road_name}) on {board}, {how}",
                       machine + ["-cpu", cpu_arg, "-kernel", "{image}"], Image(probe, arch=arch),
                       expect, {HVC: HVC_LAUNCH} if hyp else {})


def none_machine_case(row: int, road_name: str, cpu_arg: str, midr: int, name: str,
                      summary: str) -> Case:
    """The none machine: RAM at 0, the image placed by the generic loader, no boot data."""
    return matrix_case(name, summary,
                       ["-M", "none", "-cpu", cpu_arg, "-m", "64",
                        "-device", "loader,file={image},addr=0x10000,force-raw=on",
                        "-device", "loader,addr=0x10000,cpu-num=0"],
                       Image("semihosting", arch=V4),
                       {"midr": midr, "sctlr": ROADS[road_name], "r1": 0, "r2": 0,
                        "bootdata": "none", "address": 0x8000, "mode": "svc", "cpsr": SVC})


# Deferred caches: the image at RAM + 2 MiB with a tree whose RAM starts
# 1 MiB above the guessed base 0, so the base becomes 2 MiB and the
# destination lies inside the image: the sync over the relocated copy runs
# with cache_deferred_flag set, the caches go on after the BSS clear.
DEFERRED_IMAGE, DEFERRED_STUB, DEFERRED_TREE = 0x200000, 0x3000000, 0x3100000
DEFERRED_RAM = (0x100000, 0x3F00000)


def deferred_case(row: int, road_name: str, machine: list, probe: str, cpu: str, midr: int,
                  arch: str | None) -> Case:
    args, prepare = stubbed(DEFERRED_STUB, DEFERRED_IMAGE, 0x0000C0DE,
                            (DEFERRED_TREE, memory_tree(1, *DEFERRED_RAM)))
    return matrix_case(
        f"row{row:02d}-{cpu}-deferred",
        f"row {row} ({road_name}) on {machine[1]} {cpu}: destination inside the image, "
        "copy synced with the caches deferred",
        machine + ["-cpu", cpu] + args, Image(probe, arch=arch),
        {"midr": midr, "sctlr": ROADS[road_name], "r1": 0x0000C0DE, "r2": DEFERRED_TREE,
         "bootdata": "fdt", "fdt.walk": "ok",
         f"memory./memory@{DEFERRED_RAM[0]:x}": cells(*DEFERRED_RAM), "address": 0x208000,
         "mode": "svc", "cpsr": SVC},
        prepare=prepare)


VERSATILE_NO_KERNEL = ["-M", "versatilepb", "-m", "128"]
NONE_64M = ["-M", "none", "-m", "64"]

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

    # Deferred caches, one processor per family of sync methods.
    deferred_case(5, "mpu-v4", NONE_64M, "semihosting", "arm946", 0x41059461, V4),
    deferred_case(6, "legacy", VERSATILE_NO_KERNEL, "versatilepb", "arm926", 0x41069265, V4),
    deferred_case(8, "legacy", VERSATILE_NO_KERNEL, "versatilepb", "sa1100", 0x4401A11B, V4),
    deferred_case(15, "legacy", VERSATILE_NO_KERNEL, "versatilepb", "pxa270", 0x69054110, V4),
    deferred_case(17, "v6", VERSATILE_NO_KERNEL, "versatilepb", "arm1136", 0x4117B363, V4),
    deferred_case(18, "v7", VERSATILE_NO_KERNEL, "versatilepb", "arm1176", 0x410FB767, V4),
    deferred_case(18, "v7", VERSATILE_NO_KERNEL, "versatilepb", "cortex-a8", 0x410FC080, V7),
    deferred_case(18, "v7", VERSATILE_NO_KERNEL, "versatilepb", "cortex-r5", 0x411FC153, V7),
]

# ---------------------------------------------------------------- StrongARM with a tree

# The ARMv4 program reads the boot loader's tree through libfdt, whose armel
# build returns with bx on some paths; StrongARM takes bx as an undefined
# instruction, so the ARMv4 program links a copy with those rewritten.
#
# -dtb: QEMU's loader passes the tree (compiled here by dtc) in r2 instead of
# a tag list and rewrites its memory node to the board's RAM, which holds the
# guessed base: libfdt walks the whole tree and the destination follows the
# guess. The walk itself returns through no bx.
#
# Unaligned tree: a boot loader that places the tree on a 4-byte but not an
# 8-byte boundary. libfdt refuses it from a path that returns with bx, so
# without the rewrite the boot dies there (the exception log shows the
# undefined instruction). With it, the refusal leaves the guess, 0x8000 above
# the RAM base, where the same tree aligned would give the base from its
# memory node (row08-sa1100-deferred).
ARMV4_TREE = """
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    compatible = "kovra,armv4";
    chosen {
        kovra,marker = "armv4-tree";
    };
    memory@%x {
        device_type = "memory";
        reg = <%#x %#x>;
    };
};
"""
ARMV4_MARKER = quoted("armv4-tree")


def tree_from_file(source: str):
    def prepare(context: Context) -> dict:
        return {"tree": str(compile_tree(context, source))}
    return prepare


# RAM the boards give the kernel (versatilepb with -m 128, collie's default).
RAM_SIZES = {"versatilepb": 0x08000000, "collie": 0x20000000}


def dtb_case(row: int, board: str, cpu: str, midr: int) -> Case:
    """QEMU's loader puts the tree min(RAM / 2, 128 MiB) above the RAM base."""
    machine, probe, ram, machine_type = BOARDS[board]
    ram_size = RAM_SIZES[board]
    tree_address = ram + min(ram_size // 2, 0x08000000)
    return matrix_case(
        f"row{row:02d}-{cpu}-dtb" + (f"-{board}" if board != "versatilepb" else ""),
        f"row {row} on {board} {cpu}, ARMv4 image, tree from -dtb walked by libfdt",
        machine + ["-cpu", cpu, "-kernel", "{image}", "-dtb", "{tree}"], Image(probe, arch=V4),
        {"midr": midr, "sctlr": ROADS["legacy"], "r1": machine_type, "r2": tree_address,
         "bootdata": "fdt", "fdt.walk": "ok", "chosen.kovra,marker": ARMV4_MARKER,
         f"memory./memory@{ram:x}": cells(ram, ram_size), "address": ram + 0x8000,
         "mode": "svc", "cpsr": SVC},
        prepare=tree_from_file(ARMV4_TREE % (ram, ram, ram_size)))


def unaligned_tree_case(row: int, board: str, cpu: str, midr: int) -> Case:
    machine, probe, ram, _ = BOARDS[board]
    image, stub, tree = ram + 0x200000, ram + 0x3000000, ram + 0x3100004
    memory = (ram + 0x100000, 0x2F00000)
    args, prepare = stubbed(stub, image, 0x0000C0DE, (tree, ARMV4_TREE % (memory[0], *memory)))
    machine = machine[:2] + (["-m", "128"] if board == "versatilepb" else [])
    return matrix_case(
        f"row{row:02d}-{cpu}-unaligned-tree" + (f"-{board}" if board != "versatilepb" else ""),
        f"row {row} on {board} {cpu}, ARMv4 image, tree at {tree:#x}: libfdt refuses it "
        "and returns, the guess stays",
        machine + ["-cpu", cpu] + args, Image(probe, arch=V4),
        {"midr": midr, "sctlr": ROADS["legacy"], "r1": 0x0000C0DE, "r2": tree,
         "bootdata": "fdt", "fdt.walk": "ok", "chosen.kovra,marker": ARMV4_MARKER,
         f"memory./memory@{memory[0]:x}": cells(*memory), "address": ram + 0x8000,
         "mode": "svc", "cpsr": SVC},
        prepare=prepare)


CASES += [
    dtb_case(8, "versatilepb", "sa1100", 0x4401A11B),
    dtb_case(9, "collie", "sa1110", 0x6901B119),
    unaligned_tree_case(8, "versatilepb", "sa1100", 0x4401A11B),
    unaligned_tree_case(9, "collie", "sa1110", 0x6901B119),
]

# ---------------------------------------------------------------- virt

VIRT_TREE = {"bootdata": "fdt", "fdt.walk": "ok", "r1": 0xFFFFFFFF, "r2": 0x48000000,
             "memory./memory@40000000": cells(0, 0x40000000, 0, 0x20000000),
             "address": 0x40008000}
# HYP with the copy: a stub started in HYP enters the image at 0x48200000
# with a tree whose RAM begins at 0x48100000, so the destination 0x48208000
# lies inside the image. Without it: the image at 0x48100000, no boot data,
# destination 0x48008000 below it.
HYP_STUB, HYP_TREE, HYP_COPY_IMAGE = 0x4F000000, 0x4F100000, 0x48200000
HYP_RAM = (0x48100000, 0x07000000)

for cpu, midr in (("cortex-a15", 0x414FC0F0), ("cortex-a7", 0x410FC075)):
    virt = ["-M", "virt", "-cpu", cpu, "-m", "512"]
    virt_hyp = ["-M", "virt,virtualization=on", "-cpu", cpu, "-m", "512"]
    copy_args, copy_prepare = stubbed(HYP_STUB, HYP_COPY_IMAGE, 0x00000A15,
                                      (HYP_TREE, memory_tree(2, *HYP_RAM)))
    CASES += [
        matrix_case(f"row18-{cpu}-virt", f"row 18 (v7) on virt {cpu}, entered in SVC",
                    virt + ["-kernel", "{image}"], Image("virt"),
                    {**VIRT_TREE, "midr": midr, "sctlr": ROADS["v7"], "mode": "svc",
                     "cpsr": SVC}),
        matrix_case(f"hyp-{cpu}-relocate",
                    f"virt,virtualization=on {cpu}: HYP entry, HVBAR moved to the copy's "
                    "monitor, kernel entered in HYP",
                    virt_hyp + copy_args, Image("virt"),
                    {**hyp_expect(midr), "r1": 0x00000A15, "r2": HYP_TREE, "bootdata": "fdt",
                     f"memory./memory@{HYP_RAM[0]:x}": cells(0, HYP_RAM[0], 0, HYP_RAM[1]),
                     "address": 0x48208000},
                    {HVC: HVC_RELOCATED_LAUNCH}, prepare=copy_prepare),
        matrix_case(f"hyp-{cpu}-no-copy",
                    f"virt,virtualization=on {cpu}: HYP entry at 0x48100000, no copy, kernel in HYP",
                    virt_hyp + ["-device", "loader,file={image},addr=0x48100000,force-raw=on",
                                "-device", "loader,addr=0x48100000,cpu-num=0"], Image("virt"),
                    {**hyp_expect(midr), "r1": 0, "r2": 0, "bootdata": "none",
                     "address": 0x48008000},
                    {HVC: HVC_LAUNCH}),
    ]

# RAM-base check: the image runs at 0x48100000, so the guess is 0x48000000;
# the tree's only memory node starts at 0x41100000 and ends below the guess.
# The destination follows the tree: 0x41100000 rounded up to 2 MiB, + 0x8000.
RAM_BASE_RAM = (0x41100000, 0x06000000)
ram_args, ram_prepare = stubbed(0x4F000000, 0x48100000, 0x00000C0A,
                                (0x4F100000, memory_tree(2, *RAM_BASE_RAM)))

# User-mode entry: virt keeps its own tree in the first MiB of RAM when it
# loads no kernel, so the image sits at 0x40200000.
user_args, user_prepare = stubbed(0x4F000000, 0x40200000, 0x0000ABCD, user=True)


def enter_svc_once(result) -> list:
    calls = result.debug.count("matrix-stub: enter-svc\n")
    errors = [] if calls == 1 else [f"{calls} enter-svc semihosting calls, expected one"]
    if "matrix-stub: unexpected svc" in result.debug:
        errors.append("the image made another supervisor call from user mode")
    return errors


CASES += [
    matrix_case("ram-base-from-tree",
                "virt, image at 0x48100000 with a tree whose RAM excludes the guess: "
                "kernel at 0x41208000",
                ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"] + ram_args, Image("virt"),
                {"r1": 0x00000C0A, "r2": 0x4F100000, "bootdata": "fdt", "fdt.walk": "ok",
                 "memory./memory@41100000": cells(0, *RAM_BASE_RAM[:1], 0, RAM_BASE_RAM[1]),
                 "address": 0x41208000, "mode": "svc", "cpsr": SVC, "sctlr": ROADS["v7"]},
                prepare=ram_prepare),
    matrix_case("user-entry",
                "virt cortex-a15 entered in user mode: one enter-SVC semihosting call, then SVC",
                ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"] + user_args, Image("virt"),
                {"r1": 0x0000ABCD, "r2": 0, "bootdata": "none", "address": 0x40008000,
                 "mode": "svc", "cpsr": SVC, "sctlr": ROADS["v7"]},
                {"SVC": 1}, prepare=user_prepare, checks=(enter_svc_once,)),
]
