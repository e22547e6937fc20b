"""UEFI road of the image under EDK2 (32-bit AAVMF on virt): the firmware
starts the image as a PE/COFF application, the stub builds the kernel's tree,
leaves boot services and re-enters the start code, and the UEFI flavour of the
probe reports the hand-off, the tree's "/chosen", the final memory map and the
configuration tables reachable from the system table."""
import shutil
import subprocess

from kovra_qemu import (CORRUPT, EDK2_ARGS, MODE_SVC, Case, Image, edk2_flash, quoted)

VIRT = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"]
EDK2 = VIRT + EDK2_ARGS
KERNEL = EDK2 + ["-kernel", "{image}"]
APPEND = 'console=ttyAMA0 kovra.case=uefi "two words"'
PROBE = Image("virt-uefi")

BOOTING = "EFI stub: Booting Kovra Kernel..."
FROM_TABLE = "EFI stub: Using DTB from configuration table"
FROM_FILE = "EFI stub: Using DTB from command line"
EXITING = "EFI stub: Exiting boot services..."
CPU_STATE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
MEMRESERVE_GUID = "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"
MEMORY_RUNTIME = 1 << 63
RUNTIME_BASE = 0x20000000


def mmap(result) -> list[tuple[int, int, int, int, int]]:
    """The final memory map the probe walked: (type, physical, virtual, pages, attribute)."""
    count = int(result.report.get("uefi.mmap.count", "0"))
    return [tuple(int(word, 16) for word in result.report[f"uefi.mmap.{i}"].split())
            for i in range(count)]


def packed_runtime_map(result) -> list:
    """Every runtime region's VirtualStart packed upward from 0x20000000: at the
    next 64 KiB boundary (2 MiB for a 2 MiB-aligned region of at least 2 MiB)
    plus its offset within 64 KiB; other regions keep what the firmware said."""
    regions = mmap(result)
    if not any(attribute & MEMORY_RUNTIME for *_, attribute in regions):
        return ["the final map has no runtime region"]
    errors, following = [], RUNTIME_BASE
    for index, (_, physical, virtual, pages, attribute) in enumerate(regions):
        if not attribute & MEMORY_RUNTIME:
            continue
        base = physical & ~0xFFFF
        span = physical + pages * 4096 - base
        granule = 0x200000 if physical % 0x200000 == 0 and span >= 0x200000 else 0x10000
        following = (following + granule - 1) & ~(granule - 1)
        expected = following + (physical - base)
        following += span
        if virtual != expected:
            errors.append(f"runtime region {index} at {physical:#x}: VirtualStart {virtual:#x},"
                          f" expected {expected:#x}")
    return errors


def identity_runtime_map(result) -> list:
    regions = [r for r in mmap(result) if r[4] & MEMORY_RUNTIME]
    if not regions:
        return ["the final map has no runtime region"]
    return [f"runtime region at {physical:#x} mapped at {virtual:#x}"
            for _, physical, virtual, _, _ in regions if virtual != physical]


def stub_tables(result) -> list:
    """The CpuStateRecord (SVC at entry and exit, MMU on as the firmware left
    it) and an empty MemreserveTable among the system table's entries."""
    tables = [v.split()[0] for k, v in result.report.items()
              if k.startswith("uefi.config.") and k != "uefi.config.count"]
    errors = [f"no configuration table {guid}" for guid in (CPU_STATE_GUID, MEMRESERVE_GUID)
              if guid not in tables]
    words = [int(w, 16) for w in result.report.get("uefi.cpu-state", "").split()]
    if len(words) != 4:
        return errors + ["no CpuStateRecord words in the report"]
    entry_psr, entry_control, exit_psr, exit_control = words
    for name, psr in (("entry", entry_psr), ("exit", exit_psr)):
        if psr & 0x1F != MODE_SVC:
            errors.append(f"{name} CPSR {psr:#x} is not SVC")
    for name, control in (("entry", entry_control), ("exit", exit_control)):
        if not control & 1:
            errors.append(f"{name} SCTLR {control:#x}: the firmware's MMU should be on")
    if result.report.get("uefi.memreserve") != "00000000 00000000 00000000 00000000":
        errors.append(f"MemreserveTable {result.report.get('uefi.memreserve')!r} is not empty")
    return errors


def tree_in_r2(result) -> list:
    """r2 is the tree the stub built: it names the map the probe walked."""
    start = result.report.get("chosen.kovra,uefi-mmap-start", "")
    return [] if start.startswith("<00000000 ") else [f"kovra,uefi-mmap-start {start!r}"]


def placement_debug_line(result) -> list:
    """efi=debug: the placement's debug line names the address the kernel ran at."""
    address = int(result.report.get("address", "0"), 16)
    line = f"EFI stub: DEBUG: image addr == {address:#x}, reserve_addr == {address - 0x5000:#x}"
    return [] if line in result.serial else [f"serial log lacks {line!r}"]


MARKER_TREE = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    memory@40000000 {
        device_type = "memory";
        reg = <0 0x40000000 0 0x20000000>;
    };
    chosen {
        kovra,marker = "from-dtb-file";
    };
};
"""


def fat_volume(options: str):
    """prepare hook: a FAT directory holding the image, a marked tree and a
    shell script that starts the image with the given load options."""
    def prepare(context):
        values = edk2_flash(context)
        volume = context.work / "volume"
        shutil.rmtree(volume, ignore_errors=True)
        (volume / "trees").mkdir(parents=True)
        shutil.copyfile(context.work / "image.img", volume / "kovra.efi")
        subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(volume / "trees" / "board.dtb")],
                       input=MARKER_TREE, text=True, check=True, capture_output=True)
        (volume / "startup.nsh").write_text(f"fs0:\r\nkovra.efi {options}\r\n")
        values["volume"] = str(volume)
        return values
    return prepare


SHELL = EDK2 + ["-drive", "if=virtio,format=raw,file=fat:rw:{volume}",
                "-boot", "menu=on,splash-time=0"]

CASES = [
    Case("edk2-boot",
         "EDK2 -kernel: the firmware starts the stub, the probe gets r1 = ~0, the built tree and"
         " the packed runtime map",
         KERNEL + ["-append", APPEND], PROBE, prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF, "bootdata": "fdt", "fdt.walk": "ok", "mode": "svc",
                 "chosen.bootargs": quoted(APPEND), "uefi.st.signature": "ok",
                 "chosen.kovra,uefi-mmap-desc-size": lambda v: v == "<00000030>",
                 "chosen.kovra,uefi-system-table": lambda v: v.startswith("<00000000 ")},
         absent=("chosen.kovra,marker",),
         serial_contains=(BOOTING, FROM_TABLE, EXITING),
         checks=(packed_runtime_map, stub_tables, tree_in_r2), timeout=90),
    Case("edk2-quiet",
         "EDK2 with quiet: the stub's info lines are absent, the kernel still boots",
         KERNEL + ["-append", "console=ttyAMA0 quiet"], PROBE, prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF, "chosen.bootargs": quoted("console=ttyAMA0 quiet")},
         serial_absent=(BOOTING, FROM_TABLE, EXITING),
         # The processor line prints before the options are applied.
         serial_contains=("EFI stub: Entering in SVC mode with MMU enabled",),
         checks=(packed_runtime_map,), timeout=90),
    Case("edk2-novamap",
         "EDK2 with efi=novamap: every runtime region's VirtualStart equals its PhysicalStart",
         KERNEL + ["-append", "efi=novamap"], PROBE, prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF, "chosen.bootargs": quoted("efi=novamap")},
         checks=(identity_runtime_map,), timeout=90),
    Case("edk2-debug",
         "EDK2 with efi=debug: the placement's debug line names the kernel's address",
         KERNEL + ["-append", "efi=debug"], PROBE, prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF},
         serial_contains=("EFI stub: DEBUG: image addr == 0x",),
         checks=(placement_debug_line, packed_runtime_map), timeout=90),
    Case("edk2-dtb-file",
         "EDK2 shell from a FAT volume: dtb= names a tree on the image's own volume",
         SHELL, PROBE, prepare=fat_volume("dtb=/trees/board.dtb console=ttyAMA0"),
         expect={"r1": 0xFFFFFFFF, "chosen.kovra,marker": quoted("from-dtb-file"),
                 "chosen.bootargs": lambda v: "dtb=/trees/board.dtb console=ttyAMA0" in v},
         serial_contains=(FROM_FILE, EXITING), serial_absent=(FROM_TABLE,),
         checks=(packed_runtime_map,), timeout=100),
    Case("edk2-shell-no-dtb",
         "EDK2 shell from a FAT volume without dtb=: the firmware's own tree is used",
         SHELL, PROBE, prepare=fat_volume("console=ttyAMA0"),
         expect={"r1": 0xFFFFFFFF, "fdt.walk": "ok"}, absent=("chosen.kovra,marker",),
         serial_contains=(FROM_TABLE,), serial_absent=(FROM_FILE,), timeout=100),
    Case("edk2-corrupt-payload",
         "EDK2 with flipped bytes in the payload: the stub hands over, the decoder halts",
         KERNEL, Image("virt-uefi", corrupt=True), prepare=edk2_flash, halt=CORRUPT,
         timeout=90),
]
