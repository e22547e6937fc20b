"""CP15 barriers against their enable bit, on the roads that start in HYP.
A CP15 DSB, DMB or ISB is undefined while the enable bit of the mode that
issues it is clear: HSCTLR.CP15BEN in HYP, SCTLR.CP15BEN in a PL1 mode. QEMU
ignores the bit, so running the image proves nothing; instead gdb stops at
every CP15 barrier instruction of the boot program and reads the bit there.
Where the stops go is read from the disassembly's text and checked against
the instruction words: a barrier that gets no stop fails the test.
Roads: UEFI re-entry in HYP with the HYP MMU off (QEMU's HSCTLR 0) and with
it on and CP15BEN clear (U-Boot's HSCTLR 0x1005), both through the fake
firmware; and the boot-loader entry in HYP (QEMU's -kernel, with a copy).
Each road must reach the kernel in HYP, and on the re-entry roads barriers
must run in HYP in the state under test. The probe should be large enough
that the boot-loader road copies the image. Standard library only.

usage: run_barriers.py MKIMAGE LIB_DIR PROBE WORK
"""
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from start_symbols import boot_program, run, start_symbols  # noqa: E402

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[3]
FIRMWARE_ADDRESS = 0x40100000
REENTRY_IMAGE = 0x41000000
REENTRY_DESTINATION = 0x44008000       # fake_firmware.S
KERNEL_LOAD = 0x40010000               # QEMU's -kernel on virt
KERNEL_DESTINATION = 0x40008000        # RAM base + 0x8000
PSR_MODE_HYP, CP15BEN, CONTROL_M = 0x1A, 1 << 5, 1
# Where the stops go: the listing's CP15 DSB, DMB and ISB, whatever name
# objdump gives the register (r0-r9, sl, fp, ip, or an APCS name).
BARRIER = re.compile(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+mcr\w*\s+15, 0, \w+, cr7, "
                     r"(?:cr10, \{[45]\}|cr5, \{4\})", re.M)
# What the stops must cover, found apart from the operand text: every word of
# the code that encodes MCR p15, 0, Rt, c7, CRm, opc2 with (CRm, opc2) =
# (c10, 4) DSB, (c10, 5) DMB or (c5, 4) ISB, whatever the condition and Rt
# (the MCR encoding A1 of the ARMv7 ARM). Words listed as data count too: a
# barrier assembled as .word runs all the same.
WORD = re.compile(r"^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$", re.M)
MCR_WITHOUT_COND_RT = 0x0FFF0FFF
BARRIER_ENCODINGS = {0x0E070F9A: "DSB", 0x0E070FBA: "DMB", 0x0E070F95: "ISB"}

# name, fake firmware defines (None: QEMU's -kernel), HSCTLR.M at the first
# barrier in HYP (None: the road need not issue any there)
ROADS = [
    ("reentry-hyp-mmu-off", [], False),
    ("reentry-hyp-mmu-on", ["-DFIRMWARE_HYP_MMU_ON"], True),
    ("bootloader-hyp", None, None),
]


def routine(symbols: dict, offset: int) -> str:
    """The routine an offset lies in, as NAME+OFFSET."""
    start, name = max((v, k) for k, v in symbols.items() if v <= offset)
    return f"{name}+{offset - start:#x}"


def barrier_offsets(lib_dir: Path, work: Path, symbols: dict) -> tuple[list, list]:
    """Image offsets of every CP15 DSB, DMB and ISB in the boot program, and
    what the list misses: barrier encodings without a stop, and Thumb code
    (objdump lists it in halfwords, which neither reading sees)."""
    program = boot_program(lib_dir, work)
    listing = run(["arm-none-eabi-objdump", "-d", str(program)]).stdout
    offsets = [int(offset, 16) for offset in BARRIER.findall(listing)]
    missed = []
    for offset, word, text in WORD.findall(listing):
        offset, kind = int(offset, 16), BARRIER_ENCODINGS.get(int(word, 16) & MCR_WITHOUT_COND_RT)
        if kind and offset not in offsets:
            missed.append(f"CP15 {kind} at {offset:#x} ({routine(symbols, offset)}: {word} {' '.join(text.split())})"
                          " has no stop")
    table = run(["arm-none-eabi-nm", "--special-syms", str(program)]).stdout
    for offset in (int(o, 16) for o in re.findall(r"^([0-9a-f]+) t \$t(?:\.\S*)?$", table, re.M)):
        missed.append(f"Thumb code at {offset:#x} ({routine(symbols, offset)}): its barriers are not looked for")
    return offsets, missed


def qemu_command(name: str, work: Path, image: Path, socket: str) -> list:
    command = ["timeout", "120", "qemu-system-arm", "-M", "virt,virtualization=on", "-cpu", "cortex-a15",
               "-m", "512", "-nographic", "-monitor", "none", "-nic", "none",
               "-semihosting-config", "enable=on,target=native",
               "-chardev", f"socket,id=gdb,path={socket},server=on,wait=off", "-gdb", "chardev:gdb", "-S"]
    if name.startswith("bootloader"):
        return command + ["-kernel", str(image)]
    return command + ["-device", f"loader,file={image},addr={REENTRY_IMAGE:#x},force-raw=on",
                      "-device", f"loader,file={work / (name + '.bin')},addr={FIRMWARE_ADDRESS:#x},force-raw=on",
                      "-device", f"loader,addr={FIRMWARE_ADDRESS:#x},cpu-num=0"]


def watch(command: list, plan: dict, work: Path, name: str):
    """Runs QEMU under gdb's watch; gives gdb's output and QEMU's result (its
    serial and semihosting output go to files, so that neither can fill a
    pipe while gdb runs)."""
    plan_file = work / f"{name}.plan.json"
    plan_file.write_text(json.dumps(plan))
    serial, semihosting = work / f"{name}.serial", work / f"{name}.semihosting"
    with open(serial, "wb") as out, open(semihosting, "wb") as err:
        qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
    gdb = subprocess.CompletedProcess([], 1, "", "gdb did not finish\n")
    try:
        for _ in range(200):
            if os.path.exists(plan["socket"]) or qemu.poll() is not None:
                break
            time.sleep(0.05)
        gdb = subprocess.run(["gdb-multiarch", "-nx", "-batch", "-x", str(HERE / "watch_barriers.py")],
                             env={**os.environ, "KOVRA_BARRIER_PLAN": str(plan_file)}, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, errors="replace", timeout=150)
        qemu.wait(timeout=30)
    except subprocess.TimeoutExpired:
        qemu.kill()
        qemu.wait()
    return gdb, subprocess.CompletedProcess(command, qemu.returncode, serial.read_text(errors="replace"),
                                            semihosting.read_text(errors="replace"))


def check(name: str, hyp_mmu, gdb, done, offsets: dict, copy=frozenset()) -> bool:
    hits = [tuple(int(v, 16) for v in hit) for hit in
            re.findall(r"^barrier (\w+) (\w+) (\w+) (\w+)$", gdb.stdout, re.M)]
    report = dict(re.findall(r"^probe: ([^=]+)=(.*)$", done.stdout, re.M))
    problems = []
    for pc, cpsr, sctlr, hsctlr in hits:
        hyp = cpsr & 0x1F == PSR_MODE_HYP
        control = hsctlr if hyp else sctlr
        if not control & CP15BEN:
            where = offsets.get(pc, "?")
            problems.append(f"CP15 barrier at {pc:#x} ({where}) in {'HYP' if hyp else 'PL1'} with "
                            f"{'HSCTLR' if hyp else 'SCTLR'} {control:#x}: CP15BEN clear")
            break
    in_hyp = [hit for hit in hits if hit[1] & 0x1F == PSR_MODE_HYP]
    if not hits:
        problems.append("no CP15 barrier was observed")
    if hyp_mmu is not None:
        if not in_hyp:
            problems.append("no CP15 barrier ran in HYP: not the road under test")
        elif bool(in_hyp[0][3] & CONTROL_M) != hyp_mmu:
            problems.append(f"HSCTLR {in_hyp[0][3]:#x} at the first barrier in HYP: the HYP MMU should be "
                            f"{'on' if hyp_mmu else 'off'}")
    if copy and not any(hit[0] in copy for hit in hits):
        problems.append("no CP15 barrier ran in the image's copy: not the road under test")
    if not re.search(r"^kernel ", gdb.stdout, re.M):
        problems.append("the kernel entry was not observed")
    for key, value in {"mode": "hyp", "check.crc": "ok", "check.mmu": "off", "status": "0"}.items():
        if report.get(key) != value:
            problems.append(f"probe {key}={report.get(key)!r}, expected {value!r}")
    if done.returncode != 0:
        problems.append(f"QEMU exit status {done.returncode}")
    if problems:
        print(f"FAIL barriers.{name}: " + "; ".join(problems))
        print("---- gdb ----\n" + gdb.stdout + gdb.stderr + "---- serial ----\n" + done.stdout +
              "---- semihosting ----\n" + done.stderr)
        return False
    print(f"PASS barriers.{name}: {len(hits)} CP15 barriers ({len(in_hyp)} in HYP), CP15BEN set at each")
    return True


def main() -> int:
    mkimage, lib_dir, probe, work = sys.argv[1], Path(sys.argv[2]), sys.argv[3], Path(sys.argv[4])
    missing = [tool for tool in ("gdb-multiarch", "qemu-system-arm") if shutil.which(tool) is None]
    if missing:
        print(f"FAIL barriers: {' and '.join(missing)} not found (scripts/setup.sh installs them)")
        return 1
    work.mkdir(parents=True, exist_ok=True)
    image = work / "probe.img"
    run([mkimage, "--lib-dir", str(lib_dir), "--debug-console", "semihosting", probe, str(image)])
    symbols = start_symbols(lib_dir, work)
    barriers, unwatched = barrier_offsets(lib_dir, work, symbols)
    if not barriers:
        raise RuntimeError("no CP15 barrier found in the boot program")
    if unwatched:
        print("FAIL barriers: the stops miss barriers of the boot program: " + "; ".join(unwatched))
        return 1

    data = image.read_bytes()
    size_word = struct.unpack_from("<I", data, struct.unpack_from("<I", data, 0x38)[0] + 8)[0]
    size = struct.unpack_from("<I", data, size_word)[0]
    # The boot-loader road copies itself above the kernel: the copy's barriers too.
    source = (KERNEL_LOAD + symbols["placement_check"]) & ~31
    copy = ((KERNEL_DESTINATION + size + 0x900) & ~0xFF) - source + KERNEL_LOAD

    failures = 0
    with tempfile.TemporaryDirectory(prefix="kovra-gdb-") as sockets:
        for name, defines, hyp_mmu in ROADS:
            if defines is None:
                bases, kernel = [KERNEL_LOAD, copy], KERNEL_DESTINATION
                copied = {copy + offset for offset in barriers} - {KERNEL_LOAD + offset for offset in barriers}
            else:
                bases, kernel, copied = [REENTRY_IMAGE], REENTRY_DESTINATION, set()
                entry = REENTRY_IMAGE + symbols["firmware_reentry"]
                firmware = work / f"{name}.elf"
                run(["arm-none-eabi-gcc", "-nostdlib", "-x", "assembler-with-cpp", f"-I{SOURCE / 'include'}",
                     *defines, f"-Wl,-Ttext={FIRMWARE_ADDRESS:#x}", f"-Wl,--defsym,reentry_address={entry:#x}",
                     "-o", str(firmware), str(HERE.parent / "reentry" / "fake_firmware.S")])
                run(["arm-none-eabi-objcopy", "-O", "binary", str(firmware), str(work / f"{name}.bin")])
            # Names for the failure message: the routine each barrier lies in.
            names = {}
            for base in bases:
                for offset in barriers:
                    names[base + offset] = routine(symbols, offset)
            socket = os.path.join(sockets, f"{name}.sock")
            plan = {"socket": socket, "barriers": sorted(names), "kernel": kernel}
            gdb, done = watch(qemu_command(name, work, image, socket), plan, work, name)
            failures += not check(name, hyp_mmu, gdb, done, names, copied)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
