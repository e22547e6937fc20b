#!/usr/bin/env python3
"""Checks of cmake/image/v4bx.py, the ARMv4 rewrite of an archive's bx, over
small archives assembled here: which words change into what, which stay
(literal data that looks like bx, data sections, other instructions), and
which inputs are refused with no output written (Thumb code, blx).

Each archive is compared with its rewritten copy member by member, word by
word, so a change anywhere else in the file shows as an unexpected pair.
"""
import argparse
import subprocess
import sys
import unittest
from pathlib import Path

ARGS = None

BX_LR, MOV_PC_LR = 0xE12FFF1E, 0xE1A0F00E
BXNE_R3, MOVNE_PC_R3 = 0x112FFF13, 0x11A0F003
BXEQ_R12, MOVEQ_PC_R12 = 0x012FFF1C, 0x01A0F00C

# An ARM routine returning with bx in two conditions, a literal pool word and
# a data-section word that both look like `bx lr`.
MIXED = """
        .arm
        .text
        .global mixed
        .type mixed, %function
mixed:
        cmp     r0, #0
        bxeq    r12
        ldr     r1, 1f
        tst     r1, r1
        bxne    r3
        add     r0, r0, r1
        bx      lr
1:      .word   0xe12fff1e
        .data
        .word   0xe12fff1e
"""
# A second routine in its own section after the first.
SECOND = """
        .arm
        .section .text.second, "ax", %progbits
        .global second
second:
        mov     r0, #1
        bx      lr
"""
BLX_REGISTER = """
        .arm
        .text
        blx     r3
        bx      lr
"""
BLX_LABEL = """
        .arm
        .text
        blx     other
        bx      lr
        .thumb
        .thumb_func
other:  bx      lr
"""
THUMB = """
        .syntax unified
        .thumb
        .text
        .global tiny
        .thumb_func
tiny:   bx      lr
"""


class V4bxTest(unittest.TestCase):
    def setUp(self):
        self.work = Path(ARGS.work) / self.id().rsplit(".", 1)[-1]
        self.work.mkdir(parents=True, exist_ok=True)

    def archive(self, members: dict) -> Path:
        """Assembles each (file name -> source) and archives them in order."""
        objects = []
        for name, source in members.items():
            asm = self.work / (name + ".s")
            asm.write_text(source)
            obj = self.work / name
            subprocess.run([ARGS.as_, "-march=armv5te", "-o", str(obj), str(asm)], check=True)
            objects.append(str(obj))
        archive = self.work / "input.a"
        archive.unlink(missing_ok=True)
        subprocess.run([ARGS.ar, "rcs", str(archive), *objects], check=True)
        return archive

    def rewrite(self, archive: Path) -> tuple[subprocess.CompletedProcess, Path]:
        output = self.work / "output.a"
        output.write_bytes(b"stale")
        done = subprocess.run([sys.executable, ARGS.tool, str(archive), str(output)],
                              capture_output=True, text=True)
        return done, output

    def member(self, archive: Path, name: str) -> bytes:
        return subprocess.run([ARGS.ar, "p", str(archive), name], check=True,
                              capture_output=True).stdout

    def changed_words(self, before: Path, after: Path, name: str) -> list:
        old, new = self.member(before, name), self.member(after, name)
        self.assertEqual(len(old), len(new))
        return [(int.from_bytes(old[i:i + 4], "little"), int.from_bytes(new[i:i + 4], "little"))
                for i in range(0, len(old) - 3, 4) if old[i:i + 4] != new[i:i + 4]]

    def test_rewrites_only_arm_code(self):
        # The long member name lands in the archive's name table; the odd
        # source length gives odd member sizes, so padding is walked too.
        members = {"mixed.o": MIXED, "a_member_name_longer_than_sixteen.o": SECOND}
        archive = self.archive(members)
        done, output = self.rewrite(archive)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("4 bx rewritten to mov pc in 2 members", done.stdout)
        expected = {
            "mixed.o": [(BXEQ_R12, MOVEQ_PC_R12), (BXNE_R3, MOVNE_PC_R3), (BX_LR, MOV_PC_LR)],
            "a_member_name_longer_than_sixteen.o": [(BX_LR, MOV_PC_LR)],
        }
        for name, pairs in expected.items():
            with self.subTest(member=name):
                self.assertEqual(self.changed_words(archive, output, name), pairs)
        # Same length, same symbol index: only instruction words moved.
        self.assertEqual(len(archive.read_bytes()), len(output.read_bytes()))

    def test_refuses_what_armv4_cannot_run(self):
        cases = [
            ("blx register", BLX_REGISTER, "blx at 0x0"),
            ("blx to Thumb", BLX_LABEL, "Thumb"),
            ("Thumb function", THUMB, "Thumb function tiny"),
        ]
        for what, source, message in cases:
            with self.subTest(what):
                archive = self.archive({"good.o": SECOND, "bad.o": source})
                done, output = self.rewrite(archive)
                self.assertEqual(done.returncode, 1)
                self.assertIn("bad.o", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertFalse(output.exists(), "a refused archive left an output file")

    def test_refuses_what_is_not_an_archive(self):
        cases = [
            ("not an archive", b"\x7fELF\x01\x01\x01", "not an ar archive"),
            ("cut member header", b"!<arch>\nshort", "damaged member header"),
            ("member past the end", b"!<arch>\n" + b"x.o/            0           0     0     644     "
             b"99999     `\n" + b"\0" * 16, "extends past the archive"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                archive = self.work / "input.a"
                archive.write_bytes(data)
                done, output = self.rewrite(archive)
                self.assertEqual(done.returncode, 1)
                self.assertIn(message, done.stderr)
                self.assertFalse(output.exists())


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--as", dest="as_", required=True)
    parser.add_argument("--ar", required=True)
    parser.add_argument("--work", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
