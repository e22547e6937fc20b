"""Offsets of the start code's routines in a real boot program: the start code
opens the image, so a link with any payload puts every routine at the offset
it has in an image built from a real kernel; and a QEMU run that ends at the
image's halt. Standard library only."""
import re
import subprocess
import threading
import time
from pathlib import Path


def run(command, **kwargs):
    return subprocess.run(command, check=True, capture_output=True, text=True, **kwargs)


def boot_program(lib_dir: Path, work: Path) -> Path:
    """The armv7 boot program linked with an empty payload, as an ELF file."""
    (work / "dummy.S").write_text('\t.section .payload, "a", %progbits\n'
                                  "\t.global kernel_payload, payload_size_word, payload_end\n"
                                  "kernel_payload:\npayload_size_word: .word 0\npayload_end:\n")
    run(["arm-none-eabi-as", "-o", str(work / "dummy.o"), str(work / "dummy.S")])
    arch = lib_dir / "armv7"
    run(["arm-none-eabi-ld", "-T", str(arch / "image.ld"), "--defsym=unpacked_bss_size=0", "-z", "noexecstack",
         "--no-warn-rwx-segments", "-o", str(work / "dummy.elf"), str(arch / "boot.o"),
         str(arch / "console-none.o"), str(work / "dummy.o")])
    return work / "dummy.elf"


def start_symbols(lib_dir: Path, work: Path) -> dict:
    """Every code symbol of the armv7 boot program linked with an empty payload."""
    table = run(["arm-none-eabi-nm", str(boot_program(lib_dir, work))]).stdout
    return {name: int(value, 16) for value, name in re.findall(r"^([0-9a-f]+) [Tt] (\w+)$", table, re.M)}


def drain(stream, into: bytearray) -> None:
    while chunk := stream.read1(4096):
        into.extend(chunk)


def run_until_halt(command: list, halted: str, limit: float = 10) -> subprocess.CompletedProcess:
    """Runs QEMU until it exits, prints the halt's last words (halted, on its
    stderr), or limit seconds pass (a hang: a halt never ends QEMU by
    itself). A run it ends has returncode -SIGKILL."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = bytearray(), bytearray()
    readers = [threading.Thread(target=drain, args=(process.stdout, out)),
               threading.Thread(target=drain, args=(process.stderr, err))]
    for reader in readers:
        reader.start()
    deadline = time.monotonic() + limit
    while process.poll() is None and time.monotonic() < deadline and halted.encode() not in err:
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    process.wait()
    for reader in readers:
        reader.join()
    return subprocess.CompletedProcess(command, process.returncode, out.decode(errors="replace"),
                                       err.decode(errors="replace"))
