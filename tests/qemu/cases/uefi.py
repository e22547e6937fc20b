"""UEFI road of the image under EDK2 (32-bit AAVMF on virt): the firmware
starts the image as a PE/COFF application, the stub builds the kernel's tree,
leaves boot services and re-enters the start code, and the UEFI flavour of the
probe reports the hand-off, the tree's "/chosen", the final memory map and the
configuration tables reachable from the system table."""
import atexit
import ctypes
import random
import shutil
import signal
import subprocess
import threading
import time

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
LOADED_INITRD = "EFI stub: Loaded initrd from KOVRA_EFI_INITRD_MEDIA_GUID device path"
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


INITRD_BYTES = 5000
EFI_LOADER_DATA = 2


INITRD = random.Random(INITRD_BYTES).randbytes(INITRD_BYTES)


def fnv1a(data: bytes) -> int:
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def with_initrd(context):
    """prepare hook: the variable store and a RAM disk of INITRD_BYTES fixed
    pseudo-random bytes (no other memory holds them), for QEMU's -initrd."""
    values = edk2_flash(context)
    initrd = context.work / "initrd.bin"
    initrd.write_bytes(INITRD)
    values["initrd"] = str(initrd)
    return values


def cell_pair(value: str) -> int | None:
    """A 64-bit property printed as two cells, "<hi lo>"."""
    words = value.strip("<>").split()
    if len(words) != 2:
        return None
    return (int(words[0], 16) << 32) | int(words[1], 16)


def initrd_in_tree(result) -> list:
    """"/chosen" names the file's INITRD_BYTES bytes (the probe's hash of
    them matches), below 512 MiB above the 4 MiB boundary under the kernel,
    inside memory the final map keeps as EfiLoaderData (allocated for the
    kernel)."""
    start = cell_pair(result.report.get("chosen.kovra,initrd-start", ""))
    end = cell_pair(result.report.get("chosen.kovra,initrd-end", ""))
    if start is None or end is None:
        return ["no kovra,initrd-start/end pair in /chosen"]
    errors = []
    if end - start != INITRD_BYTES:
        errors.append(f"initrd end - start = {end - start}, expected {INITRD_BYTES}")
    elif result.report.get("uefi.initrd.fnv1a") != f"{fnv1a(INITRD):08x}":
        errors.append(f"initrd hash {result.report.get('uefi.initrd.fnv1a')}, expected"
                      f" {fnv1a(INITRD):08x}: the bytes are not the file's")
    limit = (int(result.report.get("address", "0"), 16) & ~0x3FFFFF) + 0x20000000
    if end > limit:
        errors.append(f"initrd [{start:#x}, {end:#x}) reaches above the limit {limit:#x}")
    if not any(kind == EFI_LOADER_DATA and physical <= start and end <= physical + pages * 4096
               for kind, physical, _, pages, _ in mmap(result)):
        errors.append(f"initrd [{start:#x}, {end:#x}) is not EfiLoaderData in the final map")
    return errors


# Digest sizes of the TCG algorithm registry: SHA-1, SHA-256, SHA-384,
# SHA-512, SM3-256.
DIGEST_SIZES = {0x0004: 20, 0x000B: 32, 0x000C: 48, 0x000D: 64, 0x0012: 32}


def tpm_log_table(result) -> list:
    """The TpmEventLogTable: a crypto-agile log (format 2) that the probe
    walks from its Spec ID event, whose algorithms carry their registered
    digest sizes, through whole events after it to exactly the stored size.
    The copy equals the start of the firmware's own log (which the probe finds
    in memory), and what the firmware logged there after the copy was taken
    equals the final-events table's events that the copy's final-events size
    does not count: the kernel sees every event once."""
    words = [int(w, 16) for w in result.report.get("uefi.tpm-log", "").split()]
    if len(words) != 4:
        return ["no TpmEventLogTable words in the report"]
    log_size, _, format_word, _ = words
    errors = []
    if log_size == 0:
        errors.append("the TPM log table holds no log bytes")
    if format_word & 0xFF != 2:
        errors.append(f"TPM log format {format_word & 0xFF}, expected 2 (crypto-agile)")
    algorithms = [entry.split(":") for entry in result.report.get(
        "uefi.tpm-log.algorithms", "").split()]
    if not algorithms:
        errors.append("the probe found no Spec ID algorithm list")
    for entry in algorithms:
        algorithm, size = (int(part, 16) for part in entry)
        if DIGEST_SIZES.get(algorithm) != size:
            errors.append(f"Spec ID algorithm {algorithm:#06x} with digest size {size}")
    walk = result.report.get("uefi.tpm-log.walk")
    if walk != "exact":
        errors.append(f"the walk of the copied log ended {walk!r}, not exactly at its"
                      f" stored size {log_size:#x}")
    events = int(result.report.get("uefi.tpm-log.events", "0"))
    if events < 2:
        errors.append(f"the copied log holds {events} events: none after its TCG Spec ID event")
    firmware = result.report.get("uefi.tpm-log.firmware", "").split()
    if len(firmware) != 2 or firmware[1] != "1":
        errors.append(f"the firmware's own log: {' '.join(firmware) or 'not compared'}, expected"
                      " one page that starts like the copy")
    else:
        if result.report.get("uefi.tpm-log.copy") != "same":
            errors.append(f"the copy {result.report.get('uefi.tpm-log.copy')} from the"
                          " firmware's log")
        later = result.report.get("uefi.tpm-log.later", "")
        if later.split()[2:] != ["same"]:
            errors.append(f"events logged after the copy {later!r}: not the final-events"
                          " table's events past the copy's final-events size")
    return errors


# Under EDK2 ramfb offers 640x480, 800x600 and 1024x768, all in pixel format 1
# (PixelBlueGreenRedReserved8BitPerColor, the device's fourcc XR24). The
# firmware's console sets 800x600 before any application runs: the mode that
# a request which is not met keeps.
FIRMWARE_MODE = (800, 600)
RAMFB_XRGB8888 = 0x34325258
# Pixel format 1 (BGR 8:8:8:8): size and position of red, green, blue and
# reserved, the table's bytes 0x26-0x2d.
BGR_FIELDS = bytes([8, 16, 8, 8, 8, 0, 8, 24])
# Bytes of the 64-byte table that carry a field; all others stay 0.
DISPLAY_FIELDS = {0x0F, *range(0x12, 0x20), *range(0x24, 0x2E), 0x32, 0x33, *range(0x36, 0x3E)}


def display_table(width: int, height: int):
    """The DisplayInfoTable describes a width x height ramfb mode in pixel
    format 1: type 0x70, 32 bits per pixel, four bytes a pixel per line, the
    BGR colour fields, a frame buffer below 4 GiB (flags 1) of line length x
    height bytes, nothing in the unnamed bytes; and the ramfb device itself
    (read back by the probe) was left in that mode at that frame buffer."""
    def check(result) -> list:
        words = [int(w, 16) for w in result.report.get("uefi.display", "").split()]
        if len(words) != 16:
            return ["no 16 DisplayInfoTable words in the report"]
        table = b"".join(w.to_bytes(4, "little") for w in words)

        def field(offset, size):
            return int.from_bytes(table[offset:offset + size], "little")

        errors = []
        if table[0x0F] != 0x70:
            errors.append(f"display_type {table[0x0F]:#x}, expected 0x70")
        if (field(0x12, 2), field(0x14, 2)) != (width, height):
            errors.append(f"resolution {field(0x12, 2)}x{field(0x14, 2)}, expected"
                          f" {width}x{height}")
        if field(0x16, 2) != 32 or field(0x24, 2) != 4 * width:
            errors.append(f"bits_per_pixel {field(0x16, 2)}, line_length {field(0x24, 2)},"
                          f" expected 32 and {4 * width}")
        if table[0x26:0x2E] != BGR_FIELDS:
            errors.append(f"colour fields {table[0x26:0x2E].hex(' ')}, expected"
                          f" {BGR_FIELDS.hex(' ')} (BGR 8:8:8:8)")
        base, size = field(0x18, 4), field(0x1C, 4)
        if base == 0 or size != 4 * width * height:
            errors.append(f"frame buffer at {base:#x} of {size} bytes, expected"
                          f" {4 * width * height}")
        if field(0x36, 4) != 1 or field(0x3A, 4) != 0 or field(0x32, 2) != 1:
            errors.append(f"flags {field(0x36, 4):#x}, base high {field(0x3A, 4):#x},"
                          f" word 0x32 {field(0x32, 2):#x}")
        stray = [f"{i:#04x}" for i in range(64) if i not in DISPLAY_FIELDS and table[i]]
        if stray:
            errors.append(f"unnamed table bytes {', '.join(stray)} are not 0")
        device = [int(w, 16) for w in result.report.get("fwcfg.ramfb", "").split()]
        if len(device) != 5:
            return errors + ["no fwcfg.ramfb line: the device's mode is unknown"]
        address, fourcc, *mode = device
        if mode != [width, height, 4 * width] or fourcc != RAMFB_XRGB8888:
            errors.append(f"the ramfb device was left at {mode[0]}x{mode[1]} stride {mode[2]}"
                          f" fourcc {fourcc:#x}, expected {width}x{height} stride {4 * width}")
        if address != base:
            errors.append(f"the ramfb device scans out {address:#x}, the table names {base:#x}")
        return errors
    check.__name__ = f"display_table({width}x{height})"
    return check


def lines_in_order(*lines: str):
    """Each text is a whole line of the serial log, in this order."""
    def check(result) -> list:
        log = result.serial.replace("\r\n", "\n").split("\n")
        position = 0
        for line in lines:
            try:
                position = log.index(line, position) + 1
            except ValueError:
                return [f"serial log lacks the line {line!r} after the lines before it"]
        return []
    check.__name__ = "lines_in_order"
    return check


# The virt generic timer counts at 62.5 MHz; the probe reads it at entry.
TIMER_HZ = 62_500_000


def guest_time_at_least(seconds: int):
    """The guest's own clock had advanced at least this far when the kernel
    was entered: the firmware's timer really ran out (not the host's clock)."""
    def check(result) -> list:
        ticks = int(result.report.get("cntvct", "0"), 16)
        if ticks < seconds * TIMER_HZ:
            return [f"the kernel was entered {ticks / TIMER_HZ:.2f} s after power-on, before"
                    f" the {seconds} s wait could have ended"]
        return []
    check.__name__ = f"guest_time_at_least({seconds})"
    return check


MODE_LIST = ("Available graphics modes are 0-2",
             "  * = current mode",
             "  - = unusable mode",
             "Mode   0   : Resolution 640x480-bgr",
             "Mode   1 * : Resolution 800x600-bgr",
             "Mode   2   : Resolution 1024x768-bgr",
             "",
             "Press any key to continue (or wait 10 seconds)")
NOT_FOUND = "EFI stub: ERROR: Couldn't find requested mode"

# One ramfb case per kind of request: (name, video= request or None, the mode
# the firmware and the table must be left in, what the serial log must also
# hold, other checks, summary). No key is ever sent, so the mode list's wait
# ends by its timeout.
GRAPHICS = [
    ("edk2-ramfb", None, FIRMWARE_MODE, (), (),
     "no request: the table describes the firmware's own mode"),
    ("edk2-ramfb-resolution", "1024x768-bgr", (1024, 768), (), (),
     "a resolution with its pixel format: that mode is set"),
    ("edk2-ramfb-mode", "mode=0", (640, 480), (), (),
     "a mode number: that mode is set"),
    ("edk2-ramfb-auto", "auto", (1024, 768), (), (),
     "auto: the largest mode is set"),
    ("edk2-ramfb-unmet", "1024x768-rgb", FIRMWARE_MODE, (NOT_FOUND,), (),
     "a resolution no mode offers in that pixel format: an error, the mode stays"),
    ("edk2-ramfb-list", "list", FIRMWARE_MODE, (),
     (lines_in_order(*MODE_LIST), guest_time_at_least(10)),
     "list: the modes are listed and the 10 s wait for a key ends by its timeout"),
]


def graphics_case(name, request, mode, contains, checks, summary) -> Case:
    line = "console=ttyAMA0" + (f" video=efifb:{request}" if request else "")
    errors = ("ERROR",) if not contains else ()
    listing = () if request == "list" else (MODE_LIST[0],)
    return Case(name, f"EDK2 with ramfb, {summary}",
                KERNEL + ["-device", "ramfb", "-append", line], PROBE, prepare=edk2_flash,
                expect={"r1": 0xFFFFFFFF, "chosen.bootargs": quoted(line)},
                serial_contains=(EXITING, *contains), serial_absent=(*errors, *listing),
                checks=(display_table(*mode), *checks), timeout=90)


ROOT_PORT, BEHIND_PORT = "pci.00:01", "pci.01:00"
PCI_BRIDGE_CLASS = 0x0604
IO_SPACE, MEMORY_SPACE, BUS_MASTER = 0x1, 0x2, 0x4


def pci_after_exit(quiesced: bool):
    """The root port 00:01 (a PCI-to-PCI bridge) and the device behind it on
    bus 1 as the kernel finds them. Quiesced: the device's driver was
    disconnected, which leaves its command word with decoding and Bus Master
    Enable cleared, and the bridge lost Bus Master Enable only. Otherwise both
    keep the Bus Master Enable the firmware set."""
    def check(result) -> list:
        errors, command = [], {}
        for key in (ROOT_PORT, BEHIND_PORT):
            words = result.report.get(key, "").split()
            if len(words) != 3:
                return [f"no {key} line in the report"]
            command[key] = int(words[2], 16) & 0xFFFF
            if key == ROOT_PORT and int(words[1], 16) >> 16 != PCI_BRIDGE_CLASS:
                errors.append(f"{ROOT_PORT} class {int(words[1], 16) >> 16:#06x} is not a"
                              " PCI-to-PCI bridge")
        bridge, device = command[ROOT_PORT], command[BEHIND_PORT]
        if quiesced:
            if bridge & (IO_SPACE | MEMORY_SPACE | BUS_MASTER) != IO_SPACE | MEMORY_SPACE:
                errors.append(f"{ROOT_PORT} command {bridge:#06x}: Bus Master Enable should be"
                              " cleared, decoding kept")
            if device & (IO_SPACE | MEMORY_SPACE | BUS_MASTER):
                errors.append(f"{BEHIND_PORT} command {device:#06x}: the disconnected device"
                              " should neither decode nor master the bus")
        else:
            for key, word in ((ROOT_PORT, bridge), (BEHIND_PORT, device)):
                if not word & BUS_MASTER:
                    errors.append(f"{key} command {word:#06x}: Bus Master Enable should stay set")
        return errors
    check.__name__ = f"pci_after_exit(quiesced={quiesced})"
    return check


def _die_with_parent():
    """In the child before exec: the kernel ends it when the runner goes."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _stop(process):
    if process.poll() is None:
        process.kill()
    process.wait()


def software_tpm(context):
    """prepare hook: the variable store and a software TPM 2.0 on a control
    socket in the case's work directory. swtpm ends when QEMU disconnects
    (--terminate); if QEMU never connects it is killed once the case's time is
    up, when the runner exits, or when the runner dies."""
    values = edk2_flash(context)
    state = context.work / "tpm"
    shutil.rmtree(state, ignore_errors=True)
    state.mkdir()
    control = state / "ctrl.sock"
    log = (state / "swtpm.log").open("w")
    process = subprocess.Popen(
        ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
         "--ctrl", f"type=unixio,path={control}", "--terminate"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        preexec_fn=_die_with_parent)
    log.close()
    atexit.register(_stop, process)
    timer = threading.Timer(context.case.timeout + 15, _stop, (process,))
    timer.daemon = True  # the runner need not wait for it
    timer.start()
    deadline = time.monotonic() + 10
    while not control.exists():
        if process.poll() is not None:
            raise RuntimeError(f"swtpm ended with {process.returncode}: "
                               f"{(state / 'swtpm.log').read_text()}")
        if time.monotonic() > deadline:
            _stop(process)
            raise RuntimeError("swtpm made no control socket within 10 s")
        time.sleep(0.05)
    values["tpm_socket"] = str(control)
    return values


PCI_DEVICES = ["-device", "pcie-root-port,id=rp1,bus=pcie.0", "-device", "virtio-rng-pci,bus=rp1"]
TPM_RNG = ["-device", "virtio-rng-device",
           "-chardev", "socket,id=chrtpm,path={tpm_socket}",
           "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]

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
         absent=("chosen.kovra,marker", "chosen.kovra,initrd-start", "uefi.tpm-log",
                 "uefi.rng-seed", "uefi.display"),
         serial_contains=(BOOTING, FROM_TABLE, EXITING),
         checks=(packed_runtime_map, stub_tables, tree_in_r2), timeout=90),
    Case("edk2-initrd",
         "EDK2 -initrd: the stub loads the RAM disk through LOAD_FILE2 and names its 5000 bytes"
         " in /chosen",
         KERNEL + ["-initrd", "{initrd}", "-append", "console=ttyAMA0"], PROBE,
         prepare=with_initrd,
         expect={"r1": 0xFFFFFFFF, "fdt.walk": "ok"},
         serial_contains=(LOADED_INITRD, EXITING), serial_absent=("ERROR",),
         checks=(initrd_in_tree, packed_runtime_map), timeout=90),
    Case("edk2-noinitrd",
         "EDK2 -initrd with noinitrd: no RAM disk is loaded or named",
         KERNEL + ["-initrd", "{initrd}", "-append", "noinitrd console=ttyAMA0"], PROBE,
         prepare=with_initrd,
         expect={"r1": 0xFFFFFFFF,
                 "chosen.bootargs": lambda v: v.startswith('"noinitrd console=ttyAMA0')},
         absent=("chosen.kovra,initrd-start", "chosen.kovra,initrd-end"),
         serial_contains=(EXITING,), serial_absent=(LOADED_INITRD, "ERROR"), timeout=90),
    Case("edk2-defaults",
         "EDK2 with a root port, a device behind it, a RAM disk and no efi= option: the"
         " defaults leave PCI bus masters alone, load the RAM disk, pack the runtime map and"
         " print info lines but no debug lines",
         KERNEL + PCI_DEVICES + ["-initrd", "{initrd}", "-append", "console=ttyAMA0"], PROBE,
         prepare=with_initrd,
         expect={"r1": 0xFFFFFFFF},
         serial_contains=(BOOTING, LOADED_INITRD, EXITING),
         serial_absent=("ERROR", "WARNING", "EFI stub: DEBUG:"),
         checks=(pci_after_exit(False), initrd_in_tree, packed_runtime_map), timeout=90),
    Case("edk2-pci-dma",
         "EDK2 with a root port, a PCI device behind it and efi=disable_early_pci_dma: the"
         " stub disconnects the device and clears the bridge's Bus Master Enable without an"
         " error, and the kernel boots",
         KERNEL + PCI_DEVICES + ["-append", "efi=disable_early_pci_dma"], PROBE,
         prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF, "chosen.bootargs": quoted("efi=disable_early_pci_dma")},
         serial_contains=(EXITING,), serial_absent=("ERROR", "WARNING"),
         checks=(pci_after_exit(True), packed_runtime_map), timeout=90),
    Case("edk2-pci-dma-withdrawn",
         "EDK2 with the same devices and efi=disable_early_pci_dma,no_disable_early_pci_dma:"
         " the device keeps its driver and both keep the firmware's Bus Master Enable",
         KERNEL + PCI_DEVICES + ["-append", "efi=disable_early_pci_dma,no_disable_early_pci_dma"],
         PROBE, prepare=edk2_flash,
         expect={"r1": 0xFFFFFFFF},
         serial_contains=(EXITING,), serial_absent=("ERROR", "WARNING"),
         checks=(pci_after_exit(False),), timeout=90),
    Case("edk2-tpm-rng",
         "EDK2 with a software TPM 2.0 and virtio-rng: the stub copies the crypto-agile event"
         " log, whole events up to its stored size, and installs a 32-byte random seed",
         KERNEL + TPM_RNG + ["-append", "console=ttyAMA0"], PROBE, prepare=software_tpm,
         expect={"r1": 0xFFFFFFFF, "uefi.rng-seed": lambda v: v.startswith("00000020 ")},
         serial_contains=(EXITING,), serial_absent=("ERROR", "WARNING"),
         checks=(tpm_log_table, stub_tables), timeout=90),
    *(graphics_case(*row) for row in GRAPHICS),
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
