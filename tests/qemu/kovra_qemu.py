"""End-to-end runner: boots an image (or the bare probe) under qemu-system-arm,
captures the serial log (QEMU's stdout) and the semihosting output (its
stderr), parses the probe's report and checks it against the case.

A case file tests/qemu/cases/<group>.py defines CASES, a list of Case. Each case
becomes the CTest test qemu.<group>.<name>. Standard library only.
"""
from __future__ import annotations

import dataclasses
import importlib.util
import json
import os
import re
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path
from typing import Callable

HERE = Path(__file__).resolve().parent
REPORT_PREFIX = "probe: "
UNCOMPRESSING = "Uncompressing Kovra..."
BOOTING = " done, booting the kernel.\n"
HALTED = "\n\n -- System halted"
CORRUPT = "XZ-compressed data is corrupt"

# What every run gets: no display, monitor, network or sound, and semihosting
# so that the probe can end QEMU with its status and the image can print
# through its debug console.
BASE_ARGS = ["-nographic", "-monitor", "none", "-nic", "none", "-audiodev", "none,id=silent",
             "-semihosting-config", "enable=on,target=native"]

# Program status word (ARMv7 ARM B1.3.3).
MODE_SVC, MODE_HYP = 0x13, 0x1A
PSR_T, PSR_F, PSR_I, PSR_A = 0x20, 0x40, 0x80, 0x100

# Probe header (tests/qemu/probe/probe_layout.h).
PROBE_MAGIC = 0x4252504B
PROBE_HEADER_SIZE, PROBE_HEADER_CRC, PROBE_HEADER_BSS = 8, 12, 16


@dataclasses.dataclass(frozen=True)
class Probe:
    """The bare probe kernel NAME (tests/qemu/CMakeLists.txt builds probe/NAME.bin)."""
    name: str


@dataclasses.dataclass(frozen=True)
class Image:
    """A boot image made by kovra-mkimage from probe NAME.

    arch: --arch value (None: the tool's default). debug_console: route the
    decompressor's messages to semihosting (a test build; the shipped image
    prints nothing). corrupt: flip bytes in the middle of the payload stream.
    elf: give the tool the probe's ELF file instead of the raw binary.
    """
    probe: str
    arch: str | None = None
    debug_console: bool = True
    corrupt: bool = False
    elf: bool = False


@dataclasses.dataclass
class Case:
    """One QEMU run and what it must show.

    qemu: machine arguments; "{image}", "{probe}", "{probe_elf}", "{work}" and
      the keys that `prepare` returns are replaced. The runner adds BASE_ARGS.
    expect: report key -> expected value: an int (the report's hex value),
      a str (exact text) or a callable value -> bool.
    absent: report keys that must not appear.
    halt: a fatal message the image must print through its debug console; the
      probe must then never run (QEMU is killed once the halt is complete).
    serial_contains / serial_absent / debug_contains: texts of the serial log or
      of the semihosting output.
    checks: callables (Result) -> list of error strings, for anything else.
    trace: log the start address of each translated block QEMU executes
      (-d exec), for checks of where code ran (ran_in_place, ran_relocated).
    prepare: callable (Context) -> dict of extra placeholders (writable firmware
      variable stores, disk directories...).
    """
    name: str
    summary: str
    qemu: list[str]
    image: Image | Probe
    expect: dict = dataclasses.field(default_factory=dict)
    absent: tuple = ()
    halt: str | None = None
    serial_contains: tuple = ()
    serial_absent: tuple = ()
    debug_contains: tuple = ()
    checks: tuple = ()
    prepare: Callable | None = None
    stdin: bytes = b""
    trace: bool = False
    timeout: float = 60.0
    exit_status: int = 0
    group: str = ""

    @property
    def full_name(self) -> str:
        return f"{self.group}.{self.name}"


@dataclasses.dataclass
class Context:
    config: dict
    case: Case
    work: Path

    def path(self, key: str) -> Path:
        return Path(self.config[key])


@dataclasses.dataclass
class Result:
    case: Case
    command: list
    serial: str
    debug: str
    returncode: int | None
    timed_out: bool
    report: dict
    report_lines: list
    probe_file: Path | None
    image_file: Path | None = None
    trace_file: Path | None = None

    def executed(self) -> set[int]:
        """Start addresses of the blocks QEMU executed (Case.trace)."""
        if self.trace_file is None or not self.trace_file.exists():
            return set()
        pattern = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/", re.M)
        return {int(m.group(1), 16) for m in pattern.finditer(self.trace_file.read_text())}


def cells(*words: int) -> str:
    """A property value as the probe prints 32-bit cells."""
    return "<" + " ".join(f"{w:08x}" for w in words) + ">"


def psr(mode: int, masks: int, exact: bool = False) -> Callable[[str], bool]:
    """CPSR predicate: ARM state, the mode, and at least (or exactly) the masks."""
    def check(value: str) -> bool:
        cpsr = _hex(value)
        if cpsr is None or cpsr & 0x3F != mode & 0x1F or cpsr & PSR_T:
            return False
        held = cpsr & (PSR_A | PSR_I | PSR_F)
        return held == masks if exact else held & masks == masks
    check.__name__ = f"psr(mode {mode:#x}, {'exactly ' if exact else ''}masks {masks:#x}, ARM state)"
    return check


def quoted(*strings: str) -> str:
    """A property value as the probe prints a string list."""
    return ",".join('"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"' for s in strings)


def _ranges_text(ranges) -> str:
    return ", ".join(f"[{lo:#x}, {hi:#x})" for lo, hi in ranges)


def ran_in_place(load: int, destination: int, also=()) -> Callable[[Result], list]:
    """Trace check: code ran only in the image where it was loaded and in the
    kernel at its destination (and in the `also` ranges: a loader's stub); no
    copy of the image ever ran."""
    def check(result: Result) -> list:
        image = result.image_file.stat().st_size
        kernel = probe_header(result.probe_file)["size"]
        ranges = [(load, load + image), (destination, destination + kernel), *also]
        executed = result.executed()
        if not executed:
            return ["no execution trace"]
        outside = sorted(pc for pc in executed if not any(lo <= pc < hi for lo, hi in ranges))
        if outside:
            return [f"code ran outside {_ranges_text(ranges)}, first at {outside[0]:#x}"]
        return []
    return check


def ran_relocated(load: int, destination: int, also=()) -> Callable[[Result], list]:
    """Trace check: the image continued in its copy above the kernel (at the
    kernel's end plus 0x900, rounded down to 256 bytes) and ran nowhere else
    but where it was loaded, in the kernel and in the `also` ranges. Code must
    have run in a part of the copy that the loaded image does not cover."""
    def check(result: Result) -> list:
        image = result.image_file.stat().st_size
        kernel = probe_header(result.probe_file)["size"]
        target = (destination + kernel + 0x900) & ~0xFF
        loaded, copy = (load, load + image), (target, target + image)
        ranges = [loaded, copy, (destination, destination + kernel), *also]
        executed = result.executed()
        errors = []
        # Only the parts of the copy outside the loaded image tell the two apart.
        distinct = [(lo, hi) for lo, hi in ((copy[0], min(copy[1], loaded[0])),
                                            (max(copy[0], loaded[1]), copy[1])) if lo < hi]
        if not distinct:
            errors.append(f"the copy {_ranges_text([copy])} lies inside the loaded image "
                          f"{_ranges_text([loaded])}: the case cannot tell them apart")
        elif not any(lo <= pc < hi for pc in executed for lo, hi in distinct):
            errors.append(f"no code ran in the expected copy {_ranges_text(distinct)}")
        outside = sorted(pc for pc in executed if not any(lo <= pc < hi for lo, hi in ranges))
        if outside:
            errors.append(f"code ran outside {_ranges_text(ranges)}, first at {outside[0]:#x}")
        return errors
    return check


# ---------------------------------------------------------------- firmware

UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = Path("/usr/share/AAVMF/AAVMF32_CODE.fd")
EDK2_VARS = Path("/usr/share/AAVMF/AAVMF32_VARS.fd")
# 32-bit EDK2 on virt: code read-only, variables in a writable per-case copy
# (a read-only store stops the firmware). Use with prepare=edk2_flash.
EDK2_ARGS = ["-drive", "if=pflash,format=raw,readonly=on,file={edk2_code}",
             "-drive", "if=pflash,format=raw,file={edk2_vars}"]


def edk2_flash(context: Context) -> dict:
    """prepare hook: a fresh copy of the variable store in the case's work directory."""
    vars_copy = context.work / "AAVMF32_VARS.fd"
    vars_copy.write_bytes(EDK2_VARS.read_bytes())
    return {"edk2_code": str(EDK2_CODE), "edk2_vars": str(vars_copy)}


# ---------------------------------------------------------------- case files

def load_cases(directory: Path = HERE / "cases") -> list[Case]:
    cases, seen = [], set()
    for path in sorted(directory.glob("*.py")):
        if path.name.startswith("_"):
            continue
        spec = importlib.util.spec_from_file_location(f"kovra_cases_{path.stem}", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        for case in getattr(module, "CASES", []):
            case.group = path.stem
            if case.full_name in seen:
                raise ValueError(f"case {case.full_name} defined twice")
            seen.add(case.full_name)
            cases.append(case)
    return cases


# ---------------------------------------------------------------- images

def probe_path(config: dict, name: str, elf: bool = False) -> Path:
    path = Path(config["probes"]) / (name + (".elf" if elf else ".bin"))
    if not path.exists():
        raise FileNotFoundError(f"probe {name} not built: {path}")
    return path


def probe_header(path: Path) -> dict:
    data = path.read_bytes()
    magic, size, crc, bss = struct.unpack_from("<IIII", data, 4)
    if magic != PROBE_MAGIC:
        raise ValueError(f"{path}: not a probe")
    return {"size": size, "crc": crc, "bss": bss, "bytes": len(data)}


def build_image(config: dict, image: Image, directory: Path) -> Path:
    """kovra-mkimage over the probe, into the case's own directory: made afresh
    on every run, so it always holds the current boot program and probe."""
    mkimage = Path(config["mkimage"])
    if not mkimage.exists():
        raise FileNotFoundError(f"kovra-mkimage not built: {mkimage}")
    raw = probe_path(config, image.probe)
    kernel = probe_path(config, image.probe, elf=True) if image.elf else raw
    options = []
    if image.arch:
        options += ["--arch", image.arch]
    if image.debug_console:
        options += ["--debug-console", "semihosting"]
    if not image.elf:
        options += ["--bss-size", str(probe_header(raw)["bss"])]
    out = directory / "image.img"
    out.unlink(missing_ok=True)
    done = subprocess.run([str(mkimage), *options, str(kernel), str(out)],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"kovra-mkimage {' '.join(options)} {kernel} failed "
                           f"({done.returncode}):\n{done.stdout}{done.stderr}")
    if image.corrupt:
        out.write_bytes(corrupt_payload(out.read_bytes()))
    return out


# .xz stream header: magic, two flag bytes, CRC32 of the flags; the stream's
# footer ends with "YZ".
XZ_MAGIC, XZ_HEADER_SIZE, XZ_FOOTER_MAGIC = b"\xfd7zXZ\x00", 12, b"YZ"


def payload_extent(data: bytes) -> tuple[int, int]:
    """Start of the .xz stream and offset of payload_size_word, from the headers.
    The boot program's read-only data holds the decoder's own copy of the
    magic before the payload: the stream is the first magic whose header
    CRC32 holds, and it must end right at the size word."""
    magic, = struct.unpack_from("<I", data, 0x24)
    if magic != 0x016F2818:
        raise ValueError("no image magic at 0x24")
    table, = struct.unpack_from("<I", data, 0x38)
    size_word, = struct.unpack_from("<I", data, table + 8)
    start = data.find(XZ_MAGIC, table, size_word)
    while start >= 0 and start + XZ_HEADER_SIZE <= size_word:
        flags = data[start + len(XZ_MAGIC):start + len(XZ_MAGIC) + 2]
        stored, = struct.unpack_from("<I", data, start + len(XZ_MAGIC) + 2)
        if zlib.crc32(flags) == stored:
            if data[size_word - len(XZ_FOOTER_MAGIC):size_word] != XZ_FOOTER_MAGIC:
                raise ValueError(f"the .xz stream at {start:#x} does not end at "
                                 f"payload_size_word ({size_word:#x})")
            return start, size_word
        start = data.find(XZ_MAGIC, start + 1, size_word)
    raise ValueError("no .xz stream header with a valid CRC32 before payload_size_word")


def corrupt_payload(data: bytes) -> bytes:
    """Inverts 16 bytes in the middle of the stream's compressed data: the
    headers still parse, the LZMA data or its check cannot."""
    start, end = payload_extent(data)
    middle = start + (end - start) // 2
    damaged = bytearray(data)
    for i in range(middle, min(middle + 16, end - 12)):
        damaged[i] ^= 0xFF
    return bytes(damaged)


# ---------------------------------------------------------------- running

class _Reader(threading.Thread):
    def __init__(self, stream, wake: threading.Event):
        super().__init__(daemon=True)
        self.stream, self.wake, self.chunks = stream, wake, []

    def run(self):
        while True:
            chunk = self.stream.read1(65536) if hasattr(self.stream, "read1") else self.stream.read(4096)
            if not chunk:
                break
            self.chunks.append(chunk)
            self.wake.set()
        self.wake.set()

    def text(self) -> str:
        return b"".join(self.chunks).decode("utf-8", "replace")


def parse_report(serial: str, debug: str) -> tuple[dict, list]:
    """"probe: key=value" lines from either output, in order; later keys win."""
    report, lines = {}, []
    for text in (serial, debug):
        for line in text.replace("\r\n", "\n").split("\n"):
            at = line.find(REPORT_PREFIX)
            if at < 0:
                continue
            body = line[at + len(REPORT_PREFIX):]
            key, sep, value = body.partition("=")
            if sep:
                lines.append((key, value))
                report[key] = value
    return report, lines


def run_case(config: dict, case: Case) -> Result:
    work = Path(config["work"]) / case.full_name
    work.mkdir(parents=True, exist_ok=True)
    context = Context(config, case, work)
    values = {"work": str(work)}
    probe_name = case.image.probe if isinstance(case.image, Image) else case.image.name
    probe_file = probe_path(config, probe_name)
    values["probe"] = str(probe_file)
    values["probe_elf"] = str(probe_path(config, probe_name, elf=True))
    if isinstance(case.image, Image):
        values["image"] = str(build_image(config, case.image, work))
    if case.prepare:
        values.update(case.prepare(context))
    command = [config["qemu"], *BASE_ARGS, *(arg.format(**values) for arg in case.qemu)]
    trace_file = work / "exec.log" if case.trace else None
    if trace_file:
        trace_file.unlink(missing_ok=True)
        command += ["-d", "exec", "-D", str(trace_file)]
    (work / "command").write_text(" ".join(command) + "\n")

    wake = threading.Event()
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, cwd=work)
    readers = [_Reader(process.stdout, wake), _Reader(process.stderr, wake)]
    for reader in readers:
        reader.start()
    if case.stdin:
        process.stdin.write(case.stdin)
        process.stdin.flush()
    deadline = time.monotonic() + case.timeout
    timed_out = False
    halt_text = f"\n\n{case.halt}{HALTED}" if case.halt else None
    while process.poll() is None:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            timed_out = True
            break
        wake.wait(min(remaining, 0.5))
        wake.clear()
        # A halt loops forever: end the run once its whole text is out.
        if halt_text and halt_text in readers[1].text():
            break
    if process.poll() is None:
        process.kill()
    process.wait()
    for reader in readers:
        reader.join(5)
    try:
        process.stdin.close()
    except OSError:
        pass
    serial, debug = readers[0].text(), readers[1].text()
    (work / "serial.log").write_text(serial)
    (work / "debug.log").write_text(debug)
    report, lines = parse_report(serial, debug)
    returncode = None if timed_out or (halt_text and process.returncode < 0) else process.returncode
    image_file = Path(values["image"]) if "image" in values else None
    return Result(case, command, serial, debug, returncode, timed_out, report, lines, probe_file,
                  image_file, trace_file)


# ---------------------------------------------------------------- checking

def _hex(value: str) -> int | None:
    try:
        return int(value.split()[0], 16)
    except (ValueError, IndexError):
        return None


def expectation_errors(report: dict, expect: dict) -> list[str]:
    errors = []
    for key, wanted in expect.items():
        if key not in report:
            errors.append(f"{key}: missing from the report")
            continue
        got = report[key]
        if callable(wanted):
            if not wanted(got):
                errors.append(f"{key}={got}: rejected by {getattr(wanted, '__name__', 'check')}")
        elif isinstance(wanted, bool) or not isinstance(wanted, int):
            if got != wanted:
                errors.append(f"{key}={got}, expected {wanted}")
        elif _hex(got) != wanted:
            errors.append(f"{key}={got}, expected {wanted:08x}")
    return errors


def check(result: Result) -> list[str]:
    case, report = result.case, result.report
    errors = []
    if result.timed_out:
        errors.append(f"timed out after {case.timeout:g} s")
    if case.halt:
        return errors + _check_halt(result)

    name = case.image.probe if isinstance(case.image, Image) else case.image.name
    begins = [v for k, v in result.report_lines if k == "begin"]
    if begins != [name]:
        errors.append(f"probe reports begin={begins}, expected exactly one begin={name}")
    if report.get("end") != name:
        errors.append("the report is incomplete (no end line)")
    header = probe_header(result.probe_file)
    # The probe's own verdicts, and the facts they rest on, against the file.
    standard = {"status": f"{case.exit_status}", "check.crc": "ok", "check.mmu": "off",
                "check.dcache": "off", "size": header["size"], "crc.stored": header["crc"],
                "crc": probe_crc(result.probe_file), "r0": 0}
    standard.update(case.expect)
    errors += expectation_errors(report, standard)
    for key in case.absent:
        if key in report:
            errors.append(f"{key}={report[key]} should be absent")
    if result.returncode != case.exit_status:
        errors.append(f"QEMU exit status {result.returncode}, expected {case.exit_status}"
                      " (the probe's semihosting exit)")
    if isinstance(case.image, Image) and case.image.debug_console:
        text = UNCOMPRESSING + BOOTING
        if text not in result.debug:
            errors.append(f"debug console lacks {text!r}")
    errors += _contains(result, case)
    for extra in case.checks:
        errors += extra(result)
    return errors


def _check_halt(result: Result) -> list[str]:
    case = result.case
    errors = []
    wanted = f"{UNCOMPRESSING}\n\n{case.halt}{HALTED}"
    if wanted not in result.debug:
        errors.append(f"debug console lacks {wanted!r}")
    if BOOTING in result.debug:
        errors.append("the decompressor reported success")
    if any(k == "begin" for k, _ in result.report_lines):
        errors.append("the probe ran")
    if result.returncode is not None:
        errors.append(f"QEMU ended by itself (status {result.returncode}) instead of halting")
    errors += _contains(result, case)
    for extra in case.checks:
        errors += extra(result)
    return errors


def _contains(result: Result, case: Case) -> list[str]:
    errors = []
    for text in case.serial_contains:
        if text not in result.serial:
            errors.append(f"serial log lacks {text!r}")
    for text in case.serial_absent:
        if text in result.serial:
            errors.append(f"serial log has {text!r}")
    for text in case.debug_contains:
        if text not in result.debug:
            errors.append(f"semihosting output lacks {text!r}")
    return errors


def describe_failure(result: Result, errors: list[str]) -> str:
    out = [f"FAIL qemu.{result.case.full_name}: {result.case.summary}"]
    out += [f"  - {e}" for e in errors]
    out.append("command: " + " ".join(result.command))
    out.append("---- serial log ----")
    out.append(result.serial.rstrip())
    out.append("---- semihosting output ----")
    out.append(result.debug.rstrip())
    out.append("----")
    return "\n".join(out)


def load_config(path: Path) -> dict:
    return json.loads(Path(path).read_text())


def probe_crc(path: Path) -> int:
    data = path.read_bytes()
    return zlib.crc32(data[PROBE_HEADER_CRC + 4:], zlib.crc32(data[:PROBE_HEADER_CRC]))
