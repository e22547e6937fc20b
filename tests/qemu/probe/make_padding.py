#!/usr/bin/env python3
"""Collects the loadable sections (code first in each object, then its data) of
the ARM ELF objects inside static archives into one file of --size bytes, for
the padded probe: real compiler output, as a kernel's image is. Archives with
the same bytes (one library installed under two names) count once; any other
input file (a firmware binary) is taken whole."""
import argparse
import hashlib
import struct
import sys

SHT_PROGBITS = 1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
EM_ARM = 40


def archive_members(data):
    pos = 8
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        size = int(header[48:58].decode().strip())
        yield data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)


def loadable_sections(obj):
    if obj[:4] != b"\x7fELF" or obj[4] != 1 or obj[5] != 1:
        return
    machine, = struct.unpack_from("<H", obj, 18)
    if machine != EM_ARM:
        return
    shoff, = struct.unpack_from("<I", obj, 32)
    shentsize, shnum = struct.unpack_from("<HH", obj, 46)
    sections = []
    for i in range(shnum):
        _, kind, flags, _, offset, size = struct.unpack_from("<IIIIII", obj, shoff + i * shentsize)
        if kind == SHT_PROGBITS and flags & SHF_ALLOC and size:
            sections.append((not flags & SHF_EXECINSTR, obj[offset:offset + size]))
    for _, body in sorted(sections, key=lambda s: s[0]):
        yield body


def pieces(data):
    if not data.startswith(b"!<arch>\n"):
        yield data
        return
    for member in archive_members(data):
        yield from loadable_sections(member)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("inputs", nargs="+")
    args = parser.parse_args()
    out = bytearray()
    seen = set()
    for path in args.inputs:
        with open(path, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).digest()
        if digest in seen:
            continue
        seen.add(digest)
        for piece in pieces(data):
            out += piece
            out += bytes(-len(out) % 4)
        if len(out) >= args.size:
            break
    if len(out) < args.size:
        sys.exit(f"make_padding: only {len(out)} bytes in {args.inputs}")
    with open(args.output, "wb") as f:
        f.write(out[:args.size])


if __name__ == "__main__":
    main()
