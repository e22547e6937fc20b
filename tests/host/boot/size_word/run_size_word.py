"""The kernel's size word against its stream, under QEMU: an image whose
payload_size_word claims one byte more than the stream holds, or one byte
less, must halt with "XZ-compressed data is corrupt" before the kernel runs;
the decoder may never write past the size the word gives (it bounds what the
start code keeps clear). The untouched image boots. Standard library only.

usage: run_size_word.py MKIMAGE PROBE WORK
"""
import struct
import subprocess
import sys
from pathlib import Path

HALT = "Uncompressing Kovra...\n\nXZ-compressed data is corrupt\n\n -- System halted"
BOOTED = "Uncompressing Kovra... done, booting the kernel.\n"


def main() -> int:
    mkimage, probe, work = sys.argv[1], Path(sys.argv[2]), Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    image = work / "probe.img"
    subprocess.run([mkimage, "--debug-console", "semihosting", str(probe), str(image)], check=True)
    original = image.read_bytes()
    extension = struct.unpack_from("<I", original, 0x38)[0]
    size_word = struct.unpack_from("<I", original, extension + 8)[0]
    size = struct.unpack_from("<I", original, size_word)[0]

    failures = 0
    for name, claimed, expected in [("as built", size, BOOTED), ("one byte more", size + 1, HALT),
                                    ("one byte less", size - 1, HALT)]:
        patched = bytearray(original)
        struct.pack_into("<I", patched, size_word, claimed)
        case_image = work / f"size-{claimed}.img"
        case_image.write_bytes(patched)
        # A halt never ends QEMU: the timeout does, and is expected then.
        done = subprocess.run(["timeout", "5", "qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512",
                               "-nographic", "-monitor", "none", "-nic", "none",
                               "-semihosting-config", "enable=on,target=native", "-kernel", str(case_image)],
                              capture_output=True, text=True, errors="replace")
        problems = []
        if expected == HALT:
            if not done.stderr.startswith(HALT):
                problems.append(f"semihosting output {done.stderr!r}, expected {HALT!r}")
            if "probe:" in done.stdout:
                problems.append("the kernel ran")
        else:
            if not done.stderr.startswith(BOOTED) or "probe: status=0" not in done.stdout:
                problems.append(f"did not boot: {done.stderr!r}")
        if problems:
            failures += 1
            print(f"FAIL size-word.{name}: " + "; ".join(problems) + "\n---- serial ----\n" + done.stdout)
        else:
            print(f"PASS size-word.{name}: size word {claimed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
