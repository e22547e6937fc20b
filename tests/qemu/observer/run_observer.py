"""Cache maintenance of the boot image, made visible by the observer (see
observer.cpp): one QEMU run per road, the image built from a probe kernel,
and the observer's records of every CP15 cache, barrier, TLB and SCTLR
access checked against what real caches need:

- a relocated copy is cleaned to memory line by line (where the image has
  turned the data cache on) and the instruction cache invalidated, by the
  original, before the copy runs;
- the kernel [destination, destination + size) is cleaned and invalidated
  line by line after decompression, with the data cache still on, followed
  by the barriers and the instruction-cache invalidate, all before the
  SCTLR write that turns the caches off;
- on the firmware road, the start code that runs with the MMU off and the
  whole device tree are cleaned before the MMU goes off, and every access
  made with the MMU off comes from code that was cleaned;
- the probe kernel then reports an intact hand-off.
Prints one PASS line per road, or what failed with the records, the serial
log and the end of the semihosting log. A run whose image halts ends with
the halt's message, which the failure quotes. Standard library only.

usage: run_observer.py --road NAME --mkimage M --lib-dir L --probes DIR --observer BIN --work DIR
       run_observer.py --list
"""
from __future__ import annotations

import argparse
import dataclasses
import re
import signal
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "host" / "boot"))
from start_symbols import run, run_until_halt, start_symbols  # noqa: E402

# Where the observer and its inputs sit (observer.ld, params.h): RAM from
# 0x40000000 (-m 512), QEMU's own device tree at its base.
RAM_START, RAM_END = 0x40000000, 0x60000000
QEMU_TREE = 0x40000000
STAGING = 0x4C000000
PARAMS = 0x4E000000
OBSERVER = 0x4F000000
PARAMS_MAGIC = 0x5653424F
ENTRY_BOOT_LOADER, ENTRY_FIRMWARE = 0, 1
MACHINE_TYPE = 0x1234
# Cache type register of a Cortex-A9: 32-byte instruction and data lines.
CORTEX_A9_CTR = 0x83338003
# The boot-loader roads find RAM at 0x40000000 in QEMU's tree.
LOADER_DESTINATION = RAM_START + 0x8000

# Image layout: header word "end" (the image's end, where the BSS starts) and
# the start code's layout block, whose word 5 holds the distance from the
# block to the boot_stack top.
HEADER_END = 0x2C
LAYOUT_STACK_TOP = 20
RELOCATION_GAP, RELOCATION_ALIGN, COPY_BLOCK = 0x900, 0x100, 32

SCTLR_M, SCTLR_C = 1 << 0, 1 << 2
CLEAN_AND_INVALIDATE = "DCCIMVAC"
DATA_CACHE_OPS = {"DCIMVAC", "DCCMVAC", "DCCMVAU", "DCCIMVAC", "DCISW", "DCCSW", "DCCISW", "DCIALL", "DCCIALL",
                  "IDCIALL", "UCCIALL", "CACHE_INV_740"}
SYNC_TAIL = ["CP15DSB", "ICIALLU", "CP15DSB", "CP15ISB"]

UNCOMPRESSING = "Uncompressing Kovra..."
BOOTING = " done, booting the kernel.\n"
# A fatal report ends "\n\nMESSAGE" + HALTED and then loops for ever,
# printing nothing more: the run ends there rather than at its time limit.
HALTED = "\n\n -- System halted"
TIME_LIMIT = 120
LOG_TAIL = 20                   # lines of the semihosting log shown on a failure


@dataclasses.dataclass(frozen=True)
class Road:
    """One way into the image. entry: "loader" (offset 0, r1 = machine type,
    r2 = tree) or "firmware" (firmware_reentry with the destination, the
    tree and its size, under the firmware's flat MMU with the caches on).
    copies / caches_at_once: what the road must do (checked, so that a row
    cannot silently test another road). ctr: the cache type register the
    image reads, when not the processor's."""
    name: str
    probe: str
    load: int
    entry: str = "loader"
    copies: bool = False
    caches_at_once: bool = True
    destination: int = LOADER_DESTINATION
    tree: int = 0x48000000
    ctr: int = 0


ROADS = [
    # The kernel ends far below the image: decompressed in place.
    Road("loader-in-place", "virt", 0x41000000),
    # Loaded 64 KiB above the RAM base, as QEMU's -kernel does: the 128 KiB
    # kernel would overwrite the image, which moves above it first; the
    # caches went on at once, so the copy sits in the data cache.
    Road("loader-relocated", "virt-medium", 0x40010000, copies=True),
    # The same on a processor whose smallest data-cache line is 32 bytes
    # (the cache type of a Cortex-A9): a walk that does not take its step
    # from CTR leaves every other line dirty.
    Road("loader-relocated-32-byte-lines", "virt-medium", 0x40010000, copies=True, ctr=CORTEX_A9_CTR),
    # At the RAM base, below the destination: the translation table would
    # land on the running image, so caching waits until after the move; the
    # copy was written with the data cache off.
    Road("loader-relocated-deferred", "virt", 0x40000000, copies=True, caches_at_once=False),
    # The firmware's hand-over with its MMU and caches on; a tree that does
    # not start on a cache line.
    Road("firmware-reentry", "virt", 0x41000000, entry="firmware", destination=0x44008000, tree=0x48000008),
]

RECORD = re.compile(r"obs: (\S+) ([rw]) ([0-9a-f]{8}) pc=([0-9a-f]{8}) sctlr=([0-9a-f]{8})\n")


@dataclasses.dataclass(frozen=True)
class Record:
    position: int   # in the semihosting output
    name: str
    write: bool
    value: int
    pc: int
    sctlr: int      # the guest's SCTLR before the access

    def text(self) -> str:
        return (f"{self.name} {'w' if self.write else 'r'} {self.value:08x} pc={self.pc:08x} "
                f"sctlr={self.sctlr:08x}")


class Span:
    """[start, end) of addresses."""

    def __init__(self, start: int, end: int):
        self.start, self.end = start, end

    def __contains__(self, address: int) -> bool:
        return self.start <= address < self.end

    def __str__(self) -> str:
        return f"[{self.start:#x}, {self.end:#x})"

    def lines(self, line: int) -> range:
        return range(self.start & ~(line - 1), self.end, line)


def within(*spans: Span):
    return lambda pc: any(pc in s for s in spans)


def ranges_text(addresses: list[int], line: int) -> str:
    """Lines as merged ranges, the first few."""
    parts, start, last = [], None, None
    for a in sorted(addresses):
        if start is not None and a == last + line:
            last = a
            continue
        if start is not None:
            parts.append(f"{start:#x}-{last + line:#x}")
        start = last = a
    if start is not None:
        parts.append(f"{start:#x}-{last + line:#x}")
    return ", ".join(parts[:4]) + (" ..." if len(parts) > 4 else "")


def merged_records(records: list[Record], line: int) -> list[str]:
    """The records for a reader: runs of one by-line operation from one
    instruction as one line."""
    out, run_of = [], []

    def flush():
        if len(run_of) > 1:
            r = run_of[0]
            out.append(f"{r.name} w {r.value:08x}..{run_of[-1].value:08x} ({len(run_of)} lines) pc={r.pc:08x} "
                       f"sctlr={r.sctlr:08x}")
        elif run_of:
            out.append(run_of[0].text())
        run_of.clear()

    for r in records:
        if run_of and (r.name, r.pc, r.sctlr) == (run_of[-1].name, run_of[-1].pc, run_of[-1].sctlr) \
                and r.value == run_of[-1].value + line and r.name.endswith("MVAC"):
            run_of.append(r)
            continue
        flush()
        run_of.append(r)
    flush()
    return out


class Observation:
    """The records and the image's messages of one run, in program order."""

    def __init__(self, debug: str):
        self.debug = debug
        self.records = [Record(m.start(), m.group(1), m.group(2) == "w", int(m.group(3), 16), int(m.group(4), 16),
                               int(m.group(5), 16)) for m in RECORD.finditer(debug)]
        self.uncompressing = debug.find(UNCOMPRESSING)
        self.booting = debug.find(BOOTING)
        # What the image itself printed: the output without the observer's lines.
        self.printed = re.sub(r"obs: [^\n]*\n?", "", debug)
        before, halted, _ = self.printed.partition(HALTED)
        self.halt = before.rpartition("\n\n")[2].strip() if halted else None
        self.halted_decompressing = bool(halted) and UNCOMPRESSING in before
        ctr = re.search(r"obs: observer midr=[0-9a-f]{8} ctr=([0-9a-f]{8})", debug)
        self.ctr = int(ctr.group(1), 16) if ctr else None
        entered = re.search(r"obs: enter ([0-9a-f]{8}) r0=([0-9a-f]{8}) r1=([0-9a-f]{8}) r2=([0-9a-f]{8})", debug)
        self.entry_registers = [int(entered.group(i), 16) for i in range(1, 5)] if entered else None

    def index_after(self, position: int) -> int:
        """Index of the first record after a text position."""
        return next((i for i, r in enumerate(self.records) if r.position > position), len(self.records))

    def first(self, start: int, end: int, test) -> int | None:
        return next((i for i in range(start, end) if test(self.records[i])), None)


def line_size(ctr: int) -> int:
    """The smallest data-cache line the processor reports (ARMv7 CTR.DminLine)."""
    if ctr >> 29 != 0b100:
        raise ValueError(f"CTR {ctr:#x} is not in the ARMv7 format")
    return 4 << ((ctr >> 16) & 0xF)


def check_cleaned(what: str, obs: Observation, span: Span, line: int, start: int, end: int, issued_by,
                  problems: list) -> int | None:
    """Every line of span cleaned and invalidated (DCCIMVAC) with the data
    cache on, by code that issued_by accepts, among records [start, end).
    Returns the index of the last such clean."""
    cleaned, last = set(), None
    others: dict[str, int] = {}
    for i in range(start, end):
        r = obs.records[i]
        if not r.write or not issued_by(r.pc):
            continue
        address = r.value & ~(line - 1)
        if address not in span.lines(line):
            continue
        if r.name == CLEAN_AND_INVALIDATE and r.sctlr & SCTLR_C:
            cleaned.add(address)
            last = i
        elif r.name in DATA_CACHE_OPS:
            key = r.name if r.name != CLEAN_AND_INVALIDATE else "DCCIMVAC with the data cache off"
            others[key] = others.get(key, 0) + 1
    missing = [a for a in span.lines(line) if a not in cleaned]
    if missing:
        absent = set(missing)
        for where, records in (("earlier", obs.records[:start]), ("later", obs.records[end:])):
            n = sum(r.name == CLEAN_AND_INVALIDATE and r.value & ~(line - 1) in absent for r in records)
            if n:
                others[f"DCCIMVAC {where}"] = n
        seen = "; over the range instead: " + ", ".join(f"{n} x {k}" for k, n in others.items()) if others else ""
        problems.append(f"{what} {span}: {len(missing)} of {len(span.lines(line))} lines of {line} bytes not cleaned "
                        f"and invalidated (DCCIMVAC, data cache on): {ranges_text(missing, line)}{seen}")
        return None
    return last


def check_sync_tail(what: str, obs: Observation, start: int, end: int, issued_by, problems: list) -> None:
    """DSB, ICIALLU, DSB, ISB (CP15 forms) in this order among records
    (start, end) from code that issued_by accepts."""
    wanted = iter(SYNC_TAIL)
    step = next(wanted)
    for i in range(start + 1, end):
        r = obs.records[i]
        if r.name == step and issued_by(r.pc):
            step = next(wanted, None)
            if step is None:
                return
    problems.append(f"{what}: no {' '.join(SYNC_TAIL)} in that order (missing from {step} on)")


def image_facts(image: Path, lib_dir: Path, work: Path) -> dict:
    data = image.read_bytes()
    symbols = start_symbols(lib_dir, work)
    layout = symbols["image_layout_words"]
    return {"symbols": symbols, "size": len(data), "end": struct.unpack_from("<I", data, HEADER_END)[0],
            "stack_top": layout + struct.unpack_from("<I", data, layout + LAYOUT_STACK_TOP)[0]}


def check_road(road: Road, facts: dict, kernel_size: int, obs: Observation, report: dict,
               status: int | None) -> list:
    if obs.halt is not None:
        # The kernel never ran: what the probe would have said is moot.
        return [f"the image halted {'while' if obs.halted_decompressing else 'before'} decompressing: {obs.halt}"]
    problems = []
    sym = facts["symbols"]
    dest = road.destination
    kernel = Span(dest, dest + kernel_size)
    firmware = road.entry == "firmware"

    # The hand-off itself.
    expected = {"r0": "00000000", "r1": "ffffffff" if firmware else f"{MACHINE_TYPE:08x}", "r2": f"{road.tree:08x}",
                "address": f"{dest:08x}", "check.crc": "ok", "check.mmu": "off", "check.dcache": "off",
                "status": "0"}
    for key, value in expected.items():
        if report.get(key) != value:
            problems.append(f"probe {key}={report.get(key)!r}, expected {value!r}")
    if status is None:
        problems.append(f"QEMU was stopped after {TIME_LIMIT} s")
    elif status != 0:
        problems.append(f"QEMU exit status {status}")
    if "obs: FAIL" in obs.debug:
        problems.append("the observer stopped: " + obs.debug[obs.debug.index("obs: FAIL"):].split("\n")[0])
    if obs.ctr is None or obs.entry_registers is None:
        return problems + ["the observer did not start the image"]
    line = line_size(obs.ctr)
    if obs.uncompressing < 0 or obs.booting < obs.uncompressing:
        said = f"it printed {obs.printed[-200:]!r}" if obs.printed else "it printed nothing"
        return problems + [f"the decompressor did not report {(UNCOMPRESSING + BOOTING)!r}: {said}"]
    records = obs.records
    done = obs.index_after(obs.booting)

    # The caches go off: the first SCTLR write after decompression that
    # clears C or M where they were set.
    off = obs.first(done, len(records), lambda r: r.name == "SCTLR" and r.write
                    and r.sctlr & (SCTLR_M | SCTLR_C) and r.sctlr & ~r.value & (SCTLR_M | SCTLR_C))
    if off is None:
        return problems + ["no SCTLR write turned the MMU or the data cache off after decompression"]
    entered = obs.first(off, len(records), lambda r: r.pc in kernel)
    if entered is None:
        problems.append("nothing was recorded from the kernel: it never ran")
        entered = len(records)

    # Who issued an operation: the start code where the image was loaded,
    # or its relocated copy (the only code that touches CP15 on these roads).
    start_code = Span(road.load + sym["image_entry"], road.load + sym["firmware_reentry_end"])
    running = start_code
    if road.copies:
        source = (road.load + sym["placement_check"]) & ~(COPY_BLOCK - 1)
        length = -(-(road.load + facts["end"] - source) // COPY_BLOCK) * COPY_BLOCK
        target = (dest + kernel_size + RELOCATION_GAP) & ~(RELOCATION_ALIGN - 1)
        displacement = target - source
        copy_with_stack = Span(target, road.load + facts["stack_top"] + displacement)
        running = Span(start_code.start + displacement, start_code.end + displacement)
        if running.start < start_code.end:
            raise RuntimeError(f"road {road.name}: the copy's start code overlaps the original's")
        in_copy = obs.first(0, len(records), lambda r: r.pc in running)
        if in_copy is None:
            problems.append(f"nothing ran in the copy at {target:#x}")
            in_copy = done
        from_original = within(start_code)
        if road.caches_at_once:
            last = check_cleaned("the relocated copy, before it runs,", obs, copy_with_stack, line, 0, in_copy,
                                 from_original, problems)
        else:
            # The data cache never went on: nothing of the copy can be in it,
            # but the instruction cache must still forget those addresses.
            cache_on = obs.first(0, in_copy, lambda r: r.sctlr & SCTLR_C)
            if cache_on is not None:
                problems.append(f"caching was to wait, but the data cache was on before the copy ran: "
                                f"{records[cache_on].text()}")
            dirty = [r for r in records[:in_copy] if r.name in DATA_CACHE_OPS]
            if dirty:
                problems.append(f"data-cache work before the copy, with caching deferred: {dirty[0].text()}")
            last = -1
        if last is not None:
            check_sync_tail("after the copy is written and cleaned, before it runs", obs, last, in_copy,
                            from_original, problems)
    strays = [r for r in records[:entered] if r.pc not in start_code and r.pc not in running]
    if strays:
        problems.append(f"an operation from outside the start code{' and its copy' if road.copies else ''} "
                        f"(the image {'moved to another place' if road.copies else 'should not move'}): "
                        f"{strays[0].text()}")
    if not firmware:
        enable = obs.first(0, obs.index_after(obs.uncompressing), lambda r: r.name == "SCTLR" and r.write
                           and r.value & SCTLR_C and not r.sctlr & SCTLR_C)
        expected = start_code if road.caches_at_once else running
        if enable is None:
            problems.append("the image never turned the data cache on before decompression")
        elif records[enable].pc not in expected:
            problems.append(f"the caches went on at {records[enable].pc:#x}, expected "
                            f"{'at once, where the image was loaded' if road.caches_at_once else 'in the copy'}")

    # The kernel, after decompression and before the caches go off.
    last = check_cleaned("the kernel, after decompression and before the caches go off,", obs, kernel, line, done,
                         off, within(running), problems)
    if last is not None:
        check_sync_tail("after the kernel's clean, before the caches go off", obs, last, off, within(running),
                        problems)

    if firmware:
        # Under the firmware's MMU the image builds no translation table of
        # its own, so it has no TLB to invalidate before decompression.
        own_mmu = [r for r in records[:obs.index_after(obs.uncompressing)] if "TLBI" in r.name]
        if own_mmu:
            problems.append(f"the image set up an MMU of its own under the firmware's: {own_mmu[0].text()}")
        tree_size = obs.entry_registers[3]
        if report.get("fdt.size") != f"{tree_size:08x}":
            problems.append(f"probe fdt.size={report.get('fdt.size')!r}, the firmware passed {tree_size:#x}")
        mmu_off_code = [Span(road.load + sym["cpu_method_dispatch"], road.load + sym["firmware_reentry_end"]),
                        Span(road.load + sym["launch_tail"], road.load + sym["launch_tail_end"])]
        for span in mmu_off_code:
            check_cleaned("start code that runs with the MMU off", obs, span, line, 0, off, within(start_code),
                          problems)
        check_cleaned("the device tree", obs, Span(road.tree, road.tree + tree_size), line, 0, off,
                      within(start_code), problems)
        # Everything issued with the MMU off, up to the kernel, from code
        # that was cleaned while the MMU was on.
        uncleaned = [r for r in records[off + 1:entered] if not within(*mmu_off_code)(r.pc)]
        if uncleaned:
            problems.append(f"code that runs with the MMU off lies outside the cleaned start code: "
                            f"{uncleaned[0].text()}")
    return problems


def run_road(road: Road, args) -> int:
    work = Path(args.work) / road.name
    work.mkdir(parents=True, exist_ok=True)
    probe = Path(args.probes) / f"{road.probe}.bin"
    image = work / "image.bin"
    run([args.mkimage, "--lib-dir", args.lib_dir, "--debug-console", "semihosting", str(probe), str(image)])
    facts = image_facts(image, Path(args.lib_dir), work)
    entry_offset = facts["symbols"]["firmware_reentry"] if road.entry == "firmware" else 0
    params = struct.pack("<14I", PARAMS_MAGIC, ENTRY_FIRMWARE if road.entry == "firmware" else ENTRY_BOOT_LOADER,
                         STAGING, facts["size"], road.load, entry_offset, QEMU_TREE, road.tree, MACHINE_TYPE,
                         road.destination, 1 if road.entry == "firmware" else 0, RAM_START, RAM_END, road.ctr)
    (work / "params.bin").write_bytes(params)
    command = ["qemu-system-arm", "-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "512",
               "-nographic", "-monitor", "none", "-nic", "none", "-audiodev", "none,id=silent",
               "-semihosting-config", "enable=on,target=native",
               "-device", f"loader,file={image},addr={STAGING:#x},force-raw=on",
               "-device", f"loader,file={work / 'params.bin'},addr={PARAMS:#x},force-raw=on",
               "-device", f"loader,file={args.observer},addr={OBSERVER:#x},force-raw=on",
               "-device", f"loader,addr={OBSERVER:#x},cpu-num=0"]
    done = run_until_halt(command, HALTED, TIME_LIMIT)
    (work / "serial.log").write_text(done.stdout)
    (work / "semihosting.log").write_text(done.stderr)
    report = dict(re.findall(r"^probe: ([^=]+)=(.*)$", done.stdout, re.M))
    obs = Observation(done.stderr)
    # Stopped by the runner: at a halt, which check_road reports, or at the limit.
    status = None if done.returncode == -signal.SIGKILL else done.returncode
    problems = check_road(road, facts, probe.stat().st_size, obs, report, status)
    if problems:
        print(f"FAIL qemu.observer.{road.name} (image at {road.load:#x}):")
        for p in problems:
            print("  " + p)
        line = line_size(obs.ctr) if obs.ctr else 64
        print("---- records, by-line runs merged ----")
        print("\n".join(merged_records(obs.records, line)))
        print("---- serial ----\n" + done.stdout)
        tail = done.stderr.splitlines()[-LOG_TAIL:]
        print(f"---- semihosting: the last {len(tail)} lines of {work / 'semihosting.log'} ----")
        print("\n".join(tail))
        return 1
    cleans = sum(r.name == CLEAN_AND_INVALIDATE for r in obs.records)
    print(f"PASS qemu.observer.{road.name}: image at {road.load:#x}, kernel at {road.destination:#x}, "
          f"{len(obs.records)} operations recorded, {cleans} line cleans of {line_size(obs.ctr)} bytes")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--road")
    for option in ("--mkimage", "--lib-dir", "--probes", "--observer", "--work"):
        parser.add_argument(option)
    args = parser.parse_args()
    if args.list:
        print("\n".join(r.name for r in ROADS))
        return 0
    road = next((r for r in ROADS if r.name == args.road), None)
    if road is None:
        print(f"no road {args.road!r}; roads: {', '.join(r.name for r in ROADS)}")
        return 2
    return run_road(road, args)


if __name__ == "__main__":
    sys.exit(main())
