"""firmware_reentry under QEMU, from processor states the firmware may leave
and that EDK2 does not produce: SVC, System mode (no SPSR) and HYP, each with
the MMU off, through a fake firmware that calls the re-entry point of an
image built from the probe; and HYP with the firmware's HYP MMU on (and SVC
with the MMU on) through U-Boot's bootefi. The probe's report must show
r0 = 0, r1 = 0xffffffff, r2 = the tree, the expected mode and masks, its CRC
intact, MMU and data cache off (in HYP: HSCTLR M, C and TE clear, and CP15BEN
set where the start code stayed in HYP).
Standard library only.

usage: run_reentry.py MKIMAGE LIB_DIR PROBE WORK
"""
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from start_symbols import run, start_symbols  # noqa: E402

HERE = Path(__file__).resolve().parent
IMAGE_ADDRESS = 0x41000000
FIRMWARE_ADDRESS = 0x40100000
TREE = 0x40000000

# name, machine, firmware defines, expected mode, masks expected (I, F)
CASES = [
    ("svc-mmu-off", "virt", [], "svc", True),
    ("system-mode", "virt", ["-DFIRMWARE_SYSTEM_MODE"], "sys", False),
    ("hyp-mmu-off", "virt,virtualization=on", [], "hyp", True),
]


def reentry_offset(lib_dir: Path, work: Path) -> int:
    """Where firmware_reentry lands in the image."""
    offset = start_symbols(lib_dir, work).get("firmware_reentry")
    if offset is None:
        raise RuntimeError("firmware_reentry not found in the boot program")
    return offset


UBOOT = Path("/usr/lib/u-boot/qemu_arm/u-boot.bin")
UBOOT_COMMANDS = ["qfw load ${kernel_addr_r} ${ramdisk_addr_r}", "setenv bootargs reentry",
                  "bootefi ${kernel_addr_r}:${filesize} ${fdtcontroladdr}"]


def run_uboot(machine: str, image: Path) -> subprocess.CompletedProcess:
    """Boots U-Boot, stops its autoboot and starts the image with bootefi."""
    command = ["timeout", "60", "qemu-system-arm", "-M", machine, "-cpu", "cortex-a15", "-m", "512", "-nographic",
               "-monitor", "none", "-nic", "none", "-semihosting-config", "enable=on,target=native",
               "-bios", str(UBOOT), "-kernel", str(image)]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    serial = bytearray()

    def read_until(text: bytes) -> None:
        while text not in serial:
            chunk = process.stdout.read1(4096)
            if not chunk:
                return
            serial.extend(chunk)

    read_until(b"Hit any key")
    process.stdin.write(b"\n")
    process.stdin.flush()
    for line in UBOOT_COMMANDS:
        read_until(b"=> ")
        del serial[:serial.rindex(b"=> ") + 3]
        process.stdin.write(line.encode() + b"\n")
        process.stdin.flush()
    rest, errors = process.communicate()
    return subprocess.CompletedProcess(command, process.returncode, (bytes(serial) + rest).decode(errors="replace"),
                                       errors.decode(errors="replace"))


def check(name, done, expected, masked, hyp_off, serial_text=None, barriers_enabled=False) -> bool:
    report = dict(re.findall(r"^probe: ([^=]+)=(.*)$", done.stdout, re.M))
    problems = []
    if serial_text and serial_text not in done.stdout:
        problems.append(f"the firmware did not report {serial_text!r}: not the state under test")
    for key, value in expected.items():
        if report.get(key) != value:
            problems.append(f"{key}={report.get(key)!r}, expected {value!r}")
    cpsr = int(report.get("cpsr", "0"), 16)
    if bool(cpsr & 0x80) != masked or bool(cpsr & 0x40) != masked:
        problems.append(f"cpsr={cpsr:#x}: I and F should be {'set' if masked else 'clear'}")
    if hyp_off and int(report.get("hsctlr", "ffffffff"), 16) & (1 | 4 | 1 << 30):
        problems.append(f"hsctlr={report.get('hsctlr')}: M, C and TE must be clear")
    # Staying in HYP under the firmware's MMU, the cache methods' CP15 barriers
    # need HSCTLR.CP15BEN, which U-Boot leaves clear.
    if barriers_enabled and not int(report.get("hsctlr", "0"), 16) & (1 << 5):
        problems.append(f"hsctlr={report.get('hsctlr')}: CP15BEN must be set")
    if "Uncompressing Kovra... done, booting the kernel.\n" not in done.stderr:
        problems.append("no decompressor messages on semihosting")
    if done.returncode != 0:
        problems.append(f"QEMU exit status {done.returncode}")
    if problems:
        print(f"FAIL reentry.{name}: " + "; ".join(problems))
        print("---- serial ----\n" + done.stdout + "---- semihosting ----\n" + done.stderr)
        return False
    print(f"PASS reentry.{name}: mode {report['mode']}, cpsr {cpsr:#x}")
    return True


def main() -> int:
    mkimage, lib_dir, probe, work = sys.argv[1], Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
    work.mkdir(parents=True, exist_ok=True)
    image = work / "probe.img"
    run([mkimage, "--lib-dir", str(lib_dir), "--debug-console", "semihosting", probe, str(image)])
    entry = IMAGE_ADDRESS + reentry_offset(lib_dir, work)

    failures = 0
    for name, machine, defines, mode, masked in CASES:
        firmware = work / f"{name}.elf"
        run(["arm-none-eabi-gcc", "-nostdlib", "-x", "assembler-with-cpp", f"-I{HERE.parents[3] / 'include'}",
             *defines,
             f"-Wl,-Ttext={FIRMWARE_ADDRESS:#x}", f"-Wl,--defsym,reentry_address={entry:#x}",
             "-o", str(firmware), str(HERE / "fake_firmware.S")])
        run(["arm-none-eabi-objcopy", "-O", "binary", str(firmware), str(work / f"{name}.bin")])
        done = subprocess.run(
            ["timeout", "30", "qemu-system-arm", "-M", machine, "-cpu", "cortex-a15", "-m", "512",
             "-nographic", "-monitor", "none", "-nic", "none", "-semihosting-config", "enable=on,target=native",
             "-device", f"loader,file={image},addr={IMAGE_ADDRESS:#x},force-raw=on",
             "-device", f"loader,file={work / (name + '.bin')},addr={FIRMWARE_ADDRESS:#x},force-raw=on",
             "-device", f"loader,addr={FIRMWARE_ADDRESS:#x},cpu-num=0"],
            capture_output=True, text=True, errors="replace")
        expected = {"r0": "00000000", "r1": "ffffffff", "r2": f"{TREE:08x}", "mode": mode,
                    "address": "44008000", "check.crc": "ok", "check.mmu": "off", "check.dcache": "off",
                    "status": "0"}
        failures += not check(name, done, expected, masked, mode == "hyp")

    for name, machine, mode in [("uboot-bootefi-svc", "virt", "svc"),
                                ("uboot-bootefi-hyp", "virt,virtualization=on", "hyp")]:
        # Setup installs U-Boot: without it these states go untested, which is a failure.
        if not UBOOT.exists():
            print(f"FAIL reentry.{name}: U-Boot {UBOOT} not found (scripts/setup.sh installs u-boot-qemu)")
            failures += 1
            continue
        expected = {"r0": "00000000", "r1": "ffffffff", "mode": mode, "bootdata": "fdt",
                    "chosen.bootargs": '"reentry"', "check.crc": "ok", "check.mmu": "off",
                    "check.dcache": "off", "status": "0"}
        entered = f"Entering in {mode.upper()} mode with MMU enabled"
        failures += not check(name, run_uboot(machine, image), expected, True, mode == "hyp", entered,
                              barriers_enabled=mode == "hyp")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
