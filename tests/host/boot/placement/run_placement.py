"""placement_check and the cache decision at their exact edges, under QEMU.
A fake boot loader places the image so that the kernel destination
(0x48008000) lies exactly at the stack top plus 0x14000 (the image below it),
or the kernel ends exactly at the running unpack_and_launch (the image above
it): no copy; one word further the image must copy itself. And so that the
destination lies exactly at the cache decision's upper bound or at the
decision itself: caches at once; one word inside: caches after the BSS clear.
The execution trace tells which copy of unpack_and_launch ran and whether
cache_enable ran before placement_check; the probe's report must be intact
in every case. Standard library only.

usage: run_placement.py MKIMAGE LIB_DIR PROBE WORK
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from start_symbols import run, start_symbols  # noqa: E402

HERE = Path(__file__).resolve().parent
LOADER = 0x40100000
TREE = 0x5f000000
DESTINATION = 0x48008000
BSS, STACK = 1048, 0x1000
HEAP_CLEARANCE = 0x14000
CACHE_REACH = 0x100000 + 0x4000 - 8     # the decision's bound above the BSS end
LAYOUT_CACHE_BOUND = 28                 # image_layout_words: distance decision -> bound


def main() -> int:
    mkimage, lib_dir, probe, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), Path(sys.argv[4])
    work.mkdir(parents=True, exist_ok=True)
    image = work / "probe.img"
    run([mkimage, "--lib-dir", str(lib_dir), "--debug-console", "semihosting", str(probe), str(image)])
    data = image.read_bytes()
    image_end = struct.unpack_from("<I", data, 0x2c)[0]
    size = probe.stat().st_size  # a raw probe: the payload is the file
    offsets = start_symbols(lib_dir, work)
    check_offset, unpack_offset = offsets["placement_check"], offsets["unpack_and_launch"]
    stack_top = image_end + BSS + STACK
    run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(work / "memory.dtb"), str(HERE / "memory.dts")])

    bss_end = image_end + BSS
    layout = offsets["image_layout_words"]
    decision = bss_end + CACHE_REACH - struct.unpack_from("<I", data, layout + LAYOUT_CACHE_BOUND)[0]

    below = DESTINATION - HEAP_CLEARANCE - stack_top     # destination = stack top + 0x14000
    above = DESTINATION + size - unpack_offset           # kernel end = unpack_and_launch
    at_bound = DESTINATION - (bss_end + CACHE_REACH)     # destination = the decision's bound
    at_decision = DESTINATION - decision                 # destination = the decision's address
    # name, load address, tree (0: none), copy expected, caches at once expected
    cases = [
        ("heap-clearance-exact", below, TREE, False, False),
        ("heap-clearance-short", below + 8, TREE, True, False),
        ("kernel-end-exact", above, 0, False, True),
        ("kernel-end-over", above - 4, 0, True, True),
        ("cache-bound-exact", at_bound, TREE, False, True),
        ("cache-bound-inside", at_bound + 8, TREE, False, False),
        ("cache-decision-exact", at_decision, 0, True, True),
        ("cache-decision-inside", at_decision - 4, 0, True, False),
    ]
    failures = 0
    for name, load, tree, copies, caches_now in cases:
        loader = work / f"{name}.elf"
        run(["arm-none-eabi-gcc", "-nostdlib", "-march=armv7-a", "-marm", f"-Wl,-Ttext={LOADER:#x}",
             f"-Wl,--defsym,image_address={load:#x}", f"-Wl,--defsym,tree_address={tree:#x}",
             "-o", str(loader), str(HERE / "fake_loader.S")])
        run(["arm-none-eabi-objcopy", "-O", "binary", str(loader), str(work / f"{name}.bin")])
        trace = work / f"{name}.trace"
        command = ["timeout", "60", "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                   "-nographic", "-monitor", "none", "-nic", "none", "-semihosting-config", "enable=on,target=native",
                   "-d", "exec,nochain", "-D", str(trace),
                   "-device", f"loader,file={image},addr={load:#x},force-raw=on",
                   "-device", f"loader,file={work / (name + '.bin')},addr={LOADER:#x},force-raw=on",
                   "-device", f"loader,addr={LOADER:#x},cpu-num=0"]
        if tree:
            command[command.index("-d"):command.index("-d")] = [
                "-device", f"loader,file={work / 'memory.dtb'},addr={tree:#x},force-raw=on"]
        done = subprocess.run(command, capture_output=True, text=True, errors="replace")
        report = dict(re.findall(r"^probe: ([^=]+)=(.*)$", done.stdout, re.M))
        order = [int(pc, 16) for pc in re.findall(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/",
                                                  trace.read_text(errors="replace"), re.M)]
        executed = set(order)
        trace.unlink()
        first = {pc: order.index(pc) for pc in (load + offsets["cache_enable"], load + check_offset) if pc in executed}
        source = (load + check_offset) & ~31
        target = (DESTINATION + size + 0x900) & ~0xFF
        in_place, in_copy = load + unpack_offset, target + (load + unpack_offset - source)

        problems = []
        expected = {"r0": "00000000", "r1": "00001234", "r2": f"{tree:08x}", "address": f"{DESTINATION:08x}",
                    "check.crc": "ok", "check.mmu": "off", "check.dcache": "off", "status": "0"}
        for key, value in expected.items():
            if report.get(key) != value:
                problems.append(f"{key}={report.get(key)!r}, expected {value!r}")
        # Where the loaded image overlaps the kernel, the kernel's own code runs
        # at the same addresses later: only the copy's address tells then.
        in_place_ran = in_place in executed and not DESTINATION <= in_place < DESTINATION + size
        if (in_copy in executed) != copies or (in_place_ran and copies) or (not copies and in_place not in executed):
            problems.append(f"unpack_and_launch ran {'in place ' if in_place in executed else ''}"
                            f"{'in the copy' if in_copy in executed else ''}; expected "
                            f"{'the copy at ' + hex(in_copy) if copies else 'in place at ' + hex(in_place)}")
        # cache_enable at the loaded address before the first placement_check:
        # caches at once. Deferred, it runs after the BSS clear (in the copy
        # when there is one), so after placement_check or not there at all.
        enable, check_pc = load + offsets["cache_enable"], load + check_offset
        if check_pc not in first:
            problems.append("placement_check never ran where the image was loaded")
        else:
            at_once = enable in first and first[enable] < first[check_pc]
            if at_once != caches_now:
                problems.append("caches went on " + ("at once" if at_once else "late") +
                                ", expected " + ("at once" if caches_now else "after the BSS clear"))
        if problems:
            failures += 1
            print(f"FAIL placement.{name} (image at {load:#x}): " + "; ".join(problems))
            print("---- serial ----\n" + done.stdout + "---- semihosting ----\n" + done.stderr)
        else:
            print(f"PASS placement.{name}: image at {load:#x}, {'copied' if copies else 'no copy'}, "
                  f"caches {'at once' if caches_now else 'after the BSS clear'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
