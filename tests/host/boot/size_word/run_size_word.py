"""The kernel's size word against its stream, under QEMU. An image whose
payload_size_word claims one byte more than the stream holds, or one byte
less, must halt with "XZ-compressed data is corrupt" before the kernel runs;
the decoder may never write past the size the word gives (it bounds what the
start code keeps clear). A damaged word that would place the relocated copy
where it cannot run (its code past the cacheable window of the translation
table, or anything past 4 GiB) must halt with the same message before
decompression starts, on the road that turns the caches on at once and on
the one that defers them; where the copy's code still fits the window, or
where the image does not copy itself, the decoder's check decides. The
untouched image boots, and so does a kernel of some MiB that must copy itself
when the image lies in the top 256 MiB, where the window ends at 4 GiB.
Standard library only.

usage: run_size_word.py MKIMAGE PROBE LARGE_PROBE WORK
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from start_symbols import run_until_halt  # noqa: E402

HERE = Path(__file__).resolve().parent
HALTED = "\n\nXZ-compressed data is corrupt\n\n -- System halted"
DECODER_HALT = "Uncompressing Kovra..." + HALTED
EARLY_HALT = HALTED                     # before "Uncompressing Kovra..."
BOOTED = "Uncompressing Kovra... done, booting the kernel.\n"

LOADER = 0x40100000
TREE = 0x5F000000                       # placement/memory.dts: RAM from 0x48000000
# road: where the image lies (None: QEMU's -kernel at RAM + 0x10000), the
# destination it gets, the device tree (0: none, the guess stands) and the
# RAM in MiB. "kernel": the destination RAM + 0x8000 just below the image:
# caches at once, and any kernel of more than 0x8000 bytes copies it. "top":
# the same placed by the fake loader 256 MiB below 4 GiB, with RAM up to
# there, so that the window reaches 4 GiB; "top-128": the same 128 MiB below
# 4 GiB. "no-copy": the image far below the destination. "deferred": the image
# at the RAM base, just below the destination: the caches wait, and the image
# copies itself.
ROADS = {"kernel": (None, 0x40008000, 0, 512), "top": (0xF0010000, 0xF0008000, 0, 3072),
         "top-128": (0xF8010000, 0xF8008000, 0, 3072),
         "no-copy": (0x40200000, 0x48008000, TREE, 512), "deferred": (0x48000000, 0x48008000, TREE, 512)}
WINDOW = 0x10000000                     # from the RAM base, where the table lies
GAP = 0x900


def build(mkimage: str, probe: Path, image: Path) -> tuple:
    """The image's bytes, the offset of its ExtensionTable (where the code
    ends) and of its size word, and the kernel's size."""
    subprocess.run([mkimage, "--debug-console", "semihosting", str(probe), str(image)], check=True)
    data = image.read_bytes()
    extension = struct.unpack_from("<I", data, 0x38)[0]
    size_word = struct.unpack_from("<I", data, extension + 8)[0]
    return data, extension, size_word, struct.unpack_from("<I", data, size_word)[0]


def main() -> int:
    mkimage, probe, large_probe, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3]), Path(sys.argv[4])
    work.mkdir(parents=True, exist_ok=True)
    images = {"small": build(mkimage, probe, work / "probe.img"),
              "large": build(mkimage, large_probe, work / "probe-large.img")}
    _, extension, _, size = images["small"]
    large_size = images["large"][3]
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", str(work / "memory.dtb"),
                    str(HERE.parent / "placement" / "memory.dts")], check=True)

    # Sizes that put the copy's code (from placement_check, which follows
    # image_entry at 0x1000 within 4 KiB, to the code's end) at least 4 KiB
    # inside the window's end, its data and heap past it; or at least 4 KiB
    # past the end, the copy itself starting inside. With the window up to
    # 4 GiB, the same "inside" puts the copy's stack and heap past 4 GiB.
    def code_inside(road):
        destination = ROADS[road][1]
        window_end = (destination & ~(WINDOW - 1)) + WINDOW
        return ((window_end - extension) & ~0xFF) - GAP - destination

    destination = ROADS["kernel"][1]
    code_past = code_inside("kernel") + 0x3100
    # name, road, size word, expected start of the semihosting output, probe
    # ("small" unless given)
    cases = [
        ("as built", "kernel", size, BOOTED),
        ("one byte more", "kernel", size + 1, DECODER_HALT),
        ("one byte less", "kernel", size - 1, DECODER_HALT),
        ("256 MiB", "kernel", 0x10000000, EARLY_HALT),
        ("0x7f000000", "kernel", 0x7F000000, EARLY_HALT),
        ("2 GiB", "kernel", 0x80000000, EARLY_HALT),
        ("all ones: the kernel's end wraps", "kernel", 0xFFFFFFFF, EARLY_HALT),
        ("the kernel ends at 4 GiB", "kernel", (1 << 32) - destination, EARLY_HALT),
        ("the copy wraps past 4 GiB", "kernel", 0xFFFFFF00 - GAP - destination, EARLY_HALT),
        ("the copy's code inside the window, its heap past it", "kernel", code_inside("kernel"), DECODER_HALT),
        ("the copy's code past the window", "kernel", code_past, EARLY_HALT),
        ("RAM to 4 GiB: the copy's code inside, its heap past 4 GiB", "top", code_inside("top"), EARLY_HALT),
        ("caches deferred, 0x7f000000", "deferred", 0x7F000000, EARLY_HALT),
        ("no copy, 256 MiB", "no-copy", 0x10000000, DECODER_HALT),
        ("no copy, all ones", "no-copy", 0xFFFFFFFF, DECODER_HALT),
        # The copy lies above the kernel in the window's last 256 or 128 MiB.
        ("a kernel of some MiB copied in the top 256 MiB", "top", large_size, BOOTED, "large"),
        ("a kernel of some MiB copied in the top 128 MiB", "top-128", large_size, BOOTED, "large"),
        ("top 256 MiB, damaged to 3 MiB: the copy runs, the decoder decides", "top", 0x300000, DECODER_HALT),
    ]
    failures = 0
    for name, road, claimed, expected, *which in cases:
        kind = which[0] if which else "small"
        original, _, size_word, _ = images[kind]
        patched = bytearray(original)
        struct.pack_into("<I", patched, size_word, claimed)
        case_image = work / f"size-{kind}-{road}-{claimed:08x}.img"
        case_image.write_bytes(patched)
        load, kernel_destination, tree, memory = ROADS[road]
        command = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", str(memory), "-nographic",
                   "-monitor", "none", "-nic", "none", "-semihosting-config", "enable=on,target=native"]
        if load is None:
            command += ["-kernel", str(case_image)]
        else:
            loader = work / f"loader-{road}"
            subprocess.run(["arm-none-eabi-gcc", "-nostdlib", "-march=armv7-a", "-marm", f"-Wl,-Ttext={LOADER:#x}",
                            f"-Wl,--defsym,image_address={load:#x}", f"-Wl,--defsym,tree_address={tree:#x}",
                            "-o", f"{loader}.elf", str(HERE.parent / "placement" / "fake_loader.S")], check=True)
            subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", f"{loader}.elf", f"{loader}.bin"], check=True)
            command += ["-device", f"loader,file={case_image},addr={load:#x},force-raw=on",
                        "-device", f"loader,file={loader}.bin,addr={LOADER:#x},force-raw=on",
                        "-device", f"loader,addr={LOADER:#x},cpu-num=0"]
            if tree:
                command += ["-device", f"loader,file={work / 'memory.dtb'},addr={tree:#x},force-raw=on"]
        done = run_until_halt(command, HALTED)
        problems = []
        if expected == BOOTED:
            report = dict(re.findall(r"^probe: ([^=]+)=(.*)$", done.stdout, re.M))
            wanted = {"address": f"{kernel_destination:08x}", "check.crc": "ok", "status": "0"}
            if not done.stderr.startswith(BOOTED) or any(report.get(k) != v for k, v in wanted.items()):
                problems.append(f"did not boot at {kernel_destination:#x} with its bytes intact: "
                                f"{done.stderr!r}, " + ", ".join(f"{k}={report.get(k)!r}" for k in wanted))
        else:
            if not done.stderr.startswith(expected):
                problems.append(f"semihosting output {done.stderr!r}, expected {expected!r}"
                                + (" (nothing: a hang)" if not done.stderr else ""))
            if "probe:" in done.stdout:
                problems.append("the kernel ran")
        if problems:
            failures += 1
            print(f"FAIL size-word.{name}: " + "; ".join(problems) + "\n---- serial ----\n" + done.stdout)
        else:
            print(f"PASS size-word.{name}: size word {claimed:#x} on the {road} road")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
