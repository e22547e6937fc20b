#!/usr/bin/env python3
"""Checks the runner's checks: a report that matches a case passes, and each
wrong value, a missing line, a second report, a wrong exit or a timeout fails
it; a halt case fails when the probe runs or the message is missing. Runs
without QEMU."""
import lzma
import random
import struct
import sys
import tempfile
import unittest
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import kovra_qemu as kq  # noqa: E402


def make_probe(directory: Path) -> Path:
    body = bytearray(b"\x00" * 4 + struct.pack("<IIII", kq.PROBE_MAGIC, 64, 0, 0x4000) + b"\x5a" * 44)
    crc = zlib.crc32(body[16:], zlib.crc32(body[:12]))
    struct.pack_into("<I", body, 12, crc)
    path = directory / "virt.bin"
    path.write_bytes(body)
    return path


class RunnerChecks(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.probe = make_probe(Path(self.temp.name))
        crc = kq.probe_crc(self.probe)
        self.case = kq.Case("virt", "test case", [], kq.Image("virt"), group="selftest",
                            expect={"r1": 0xFFFFFFFF, "r2": 0x48000000, "address": 0x40008000,
                                    "mode": "svc", "cpsr": kq.psr(kq.MODE_SVC, kq.PSR_I | kq.PSR_F),
                                    "chosen.bootargs": kq.quoted("a \"b\"")})
        self.lines = [("begin", "virt"), ("r0", "00000000"), ("r1", "ffffffff"),
                      ("r2", "48000000"), ("cpsr", "600001d3"), ("mode", "svc"),
                      ("address", "40008000"), ("size", "00000040"), ("crc", f"{crc:08x}"),
                      ("crc.stored", f"{crc:08x}"), ("check.crc", "ok"), ("check.mmu", "off"),
                      ("check.dcache", "off"), ("chosen.bootargs", '"a \\"b\\""'),
                      ("status", "0"), ("end", "virt")]

    def tearDown(self):
        self.temp.cleanup()

    def result(self, lines, debug=kq.UNCOMPRESSING + kq.BOOTING, returncode=0, timed_out=False,
               case=None):
        serial = "".join(f"{kq.REPORT_PREFIX}{k}={v}\n" for k, v in lines)
        report, parsed = kq.parse_report(serial, debug)
        return kq.Result(case or self.case, [], serial, debug, returncode, timed_out, report,
                         parsed, self.probe)

    def replaced(self, key, value):
        return [(k, value if k == key else v) for k, v in self.lines]

    def test_matching_report_passes(self):
        self.assertEqual(kq.check(self.result(self.lines)), [])

    def test_each_wrong_value_fails(self):
        wrong = [("r0", "00000001"), ("r1", "00000000"), ("r2", "48000004"),
                 ("address", "40010000"), ("mode", "hyp"), ("cpsr", "600001da"),
                 ("cpsr", "60000113"), ("cpsr", "600001f3"), ("crc", "12345678"),
                 ("crc.stored", "12345678"), ("size", "00000044"), ("check.crc", "bad"),
                 ("check.mmu", "on"), ("check.dcache", "on"), ("status", "2"),
                 ("chosen.bootargs", '"a b"'), ("end", "other")]
        for key, value in wrong:
            with self.subTest(key=key, value=value):
                self.assertNotEqual(kq.check(self.result(self.replaced(key, value))), [])

    def test_missing_lines_fail(self):
        for key in ("r1", "r2", "address", "mode", "cpsr", "crc", "check.mmu", "end",
                    "chosen.bootargs", "status"):
            with self.subTest(key=key):
                lines = [(k, v) for k, v in self.lines if k != key]
                self.assertNotEqual(kq.check(self.result(lines)), [])

    def test_run_faults_fail(self):
        faults = {"second report": dict(lines=self.lines + self.lines),
                  "exit status": dict(lines=self.lines, returncode=1),
                  "killed": dict(lines=self.lines, returncode=None),
                  "timeout": dict(lines=self.lines, timed_out=True),
                  "no decompressor message": dict(lines=self.lines, debug=""),
                  "wrong probe": dict(lines=[("begin", "pxa")] + self.lines[1:])}
        for name, fault in faults.items():
            with self.subTest(fault=name):
                self.assertNotEqual(kq.check(self.result(**fault)), [])

    def test_absent_key(self):
        case = kq.Case("virt", "absent", [], kq.Probe("virt"), group="selftest", absent=("hsctlr",))
        self.assertEqual(kq.check(self.result(self.lines, debug="", case=case)), [])
        self.assertNotEqual(kq.check(self.result(self.lines + [("hsctlr", "0")], debug="",
                                                 case=case)), [])

    def test_halt_case(self):
        case = kq.Case("corrupt", "halt", [], kq.Image("virt", corrupt=True), group="selftest",
                       halt=kq.CORRUPT)
        halted = f"{kq.UNCOMPRESSING}\n\n{kq.CORRUPT}{kq.HALTED}"
        self.assertEqual(kq.check(self.result([], debug=halted, returncode=None, case=case)), [])
        faults = {"probe ran": dict(lines=self.lines[:1], debug=halted, returncode=None),
                  "other message": dict(lines=[], debug=halted.replace("corrupt", "bad"),
                                        returncode=None),
                  "no halt line": dict(lines=[], debug=halted[:-3], returncode=None),
                  "success too": dict(lines=[], debug=halted + kq.BOOTING, returncode=None),
                  "qemu exited": dict(lines=[], debug=halted, returncode=0),
                  "timeout": dict(lines=[], debug=halted, returncode=None, timed_out=True)}
        for name, fault in faults.items():
            with self.subTest(fault=name):
                self.assertNotEqual(kq.check(self.result(case=case, **fault)), [])


class TraceChecks(unittest.TestCase):
    """Where code ran: the copy of a relocating image against the loaded one."""

    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.dir = Path(self.temp.name)
        self.probe = make_probe(self.dir)          # a 64-byte kernel
        self.image = self.dir / "image.img"
        self.image.write_bytes(bytes(0x1000))
        self.case = kq.Case("trace", "trace", [], kq.Image("virt"), group="selftest")

    def tearDown(self):
        self.temp.cleanup()

    def result(self, pcs):
        trace = self.dir / "exec.log"
        trace.write_text("".join(f"Trace 0: 0x7f00 [00000400/{pc:08x}/00000120/ff000000] \n"
                                 "Linking TBs 0x1 index 0 -> 0x2\n" for pc in pcs))
        return kq.Result(self.case, [], "", "", 0, False, {}, [], self.probe, self.image, trace)

    def test_table(self):
        load, dest = 0x40010000, 0x40008000
        copy = (dest + 64 + 0x900) & ~0xFF          # 0x40008900, below the loaded image
        in_place = kq.ran_in_place(load, dest)
        relocated = kq.ran_relocated(load, dest)
        table = [("image and kernel only", [load, load + 0xFFC, dest], True, False),
                 ("ran in the copy", [load, copy + 0x10, dest], False, True),
                 ("ran past the image", [load, load + 0x1000, dest], False, False),
                 ("no trace", [], False, False)]
        for what, pcs, want_in_place, want_relocated in table:
            with self.subTest(what):
                result = self.result(pcs)
                self.assertEqual(in_place(result) == [], want_in_place)
                self.assertEqual(relocated(result) == [], want_relocated)

    def test_code_where_copy_and_image_overlap_proves_nothing(self):
        # Loaded just below the destination: the copy mostly overlaps the image.
        relocated = kq.ran_relocated(0x40008000 - 0x100, 0x40008000)
        self.image.write_bytes(bytes(0x10000))
        self.assertNotEqual(relocated(self.result([0x40008a00])), [])


def image_with_payload(kernel: bytes, read_only: bytes) -> tuple[bytes, int, int]:
    """An image as kovra-mkimage lays it out, as far as payload_extent reads
    it: the magic at 0x24, the extension table's offset at 0x38, the table
    (whose third word is the offset of payload_size_word), the boot
    program's read-only data, the payload stream, the size word, data.
    Returns the image, the stream's offset and the size word's."""
    stream = lzma.compress(kernel, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32)
    table = 0x200
    image = bytearray(table + 20)
    struct.pack_into("<I", image, 0x24, 0x016F2818)
    struct.pack_into("<I", image, 0x38, table)
    image += read_only
    start = len(image)
    image += stream
    size_word = len(image)
    struct.pack_into("<I", image, table + 8, size_word)
    image += struct.pack("<I", len(kernel)) + b"initialised data"
    return bytes(image), start, size_word


class PayloadDamage(unittest.TestCase):
    """corrupt_payload must damage the payload stream itself, and only it,
    for every size of kernel: the decoder's own copy of the stream magic in
    the read-only data before the payload is not the stream."""

    def test_damage_lands_inside_the_stream(self):
        noise = random.Random(7)
        # The decoder's magic, as its read-only data holds it, with the
        # footer magic and more tables after it.
        decoder = bytes(0x40) + kq.XZ_MAGIC + kq.XZ_FOOTER_MAGIC + noise.randbytes(0x1100)
        table = [("small kernel", noise.randbytes(0x1000), bytes(0x400)),
                 ("small kernel after the decoder's magic", noise.randbytes(0x1000), decoder),
                 ("large kernel after the decoder's magic", noise.randbytes(0x20000), decoder)]
        for what, kernel, read_only in table:
            with self.subTest(what):
                image, start, size_word = image_with_payload(kernel, read_only)
                self.assertEqual(kq.payload_extent(image), (start, size_word))
                damaged = kq.corrupt_payload(image)
                changed = [i for i in range(len(image)) if image[i] != damaged[i]]
                self.assertEqual(len(changed), 16)
                self.assertTrue(all(start + kq.XZ_HEADER_SIZE <= i < size_word - 12
                                    for i in changed),
                                f"damage at {changed[0]:#x}..{changed[-1]:#x}, stream "
                                f"[{start:#x}, {size_word:#x})")
                self.assertEqual(lzma.decompress(image[start:size_word]), kernel)
                with self.assertRaises(lzma.LZMAError):
                    lzma.decompress(damaged[start:size_word])

    def test_no_stream_is_an_error(self):
        image, start, size_word = image_with_payload(b"kernel", kq.XZ_MAGIC + bytes(6))
        table = [("magic without a valid header CRC", bytearray(image), start + 8),
                 ("stream that does not end at the size word", bytearray(image), size_word - 1)]
        for what, broken, at in table:
            with self.subTest(what):
                broken[at] ^= 0xFF
                with self.assertRaises(ValueError):
                    kq.payload_extent(bytes(broken))


class Notation(unittest.TestCase):
    def test_psr(self):
        table = [(0x1D3, kq.psr(kq.MODE_SVC, kq.PSR_I | kq.PSR_F), True),
                 (0x0D3, kq.psr(kq.MODE_SVC, kq.PSR_I | kq.PSR_F), True),
                 (0x0D3, kq.psr(kq.MODE_SVC, kq.PSR_A | kq.PSR_I | kq.PSR_F, exact=True), False),
                 (0x193, kq.psr(kq.MODE_SVC, kq.PSR_I | kq.PSR_F), False),
                 (0x1F3, kq.psr(kq.MODE_SVC, kq.PSR_I | kq.PSR_F), False),
                 (0x1DA, kq.psr(kq.MODE_HYP, kq.PSR_A | kq.PSR_I | kq.PSR_F, exact=True), True),
                 (0x1D3, kq.psr(kq.MODE_HYP, kq.PSR_A | kq.PSR_I | kq.PSR_F, exact=True), False)]
        for value, predicate, wanted in table:
            with self.subTest(value=hex(value), predicate=predicate.__name__):
                self.assertEqual(predicate(f"{value:08x}"), wanted)

    def test_report_parsing(self):
        report, lines = kq.parse_report("noise probe: a=1\r\nU-Boot\nprobe: b=x=y\n",
                                        "probe: c=\"q\"\n")
        self.assertEqual(report, {"a": "1", "b": "x=y", "c": '"q"'})
        self.assertEqual(kq.cells(0, 0x40000000), "<00000000 40000000>")
        self.assertEqual(kq.quoted('a "b"', "c"), '"a \\"b\\"","c"')


if __name__ == "__main__":
    unittest.main()
