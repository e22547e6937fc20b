#!/usr/bin/env python3
"""Post-link step of the probe: checks the raw binary's header, proves the bytes
do not depend on the link address (a second link at another base must give the
same file), and writes the CRC32 the probe checks itself against, into the raw
binary and into the ELF file (for loaders and tools that take the ELF)."""
import argparse
import struct
import sys
import zlib

MAGIC = 0x4252504B
OFFSET_MAGIC, OFFSET_SIZE, OFFSET_CRC = 4, 8, 12


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--input", required=True)
    parser.add_argument("--relinked", required=True, help="the same probe linked at another base")
    parser.add_argument("--output", required=True)
    parser.add_argument("--elf", required=True, help="the ELF file the raw binary came from")
    parser.add_argument("--elf-output", required=True)
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        data = bytearray(f.read())
    with open(args.relinked, "rb") as f:
        other = f.read()
    magic, size = struct.unpack_from("<II", data, OFFSET_MAGIC)
    if magic != MAGIC:
        sys.exit(f"seal: {args.input}: no probe header")
    if size != len(data):
        sys.exit(f"seal: {args.input}: header size {size} but file has {len(data)} bytes")
    if data != other:
        diff = next(i for i in range(min(len(data), len(other))) if data[i] != other[i]) \
            if len(data) == len(other) else min(len(data), len(other))
        sys.exit(f"seal: {args.input}: bytes depend on the link address (first at offset {diff:#x})")
    crc = zlib.crc32(data[OFFSET_CRC + 4:], zlib.crc32(data[:OFFSET_CRC]))
    struct.pack_into("<I", data, OFFSET_CRC, crc)
    with open(args.output, "wb") as f:
        f.write(data)
    with open(args.elf, "rb") as f:
        elf = bytearray(f.read())
    at = header_file_offset(elf)
    if elf[at:at + OFFSET_CRC + 4] != data[:OFFSET_CRC] + bytes(4):
        sys.exit(f"seal: {args.elf}: header bytes differ from {args.input}")
    struct.pack_into("<I", elf, at + OFFSET_CRC, crc)
    with open(args.elf_output, "wb") as f:
        f.write(elf)


def header_file_offset(elf):
    """File offset of the probe's first byte: the loadable segment at address 0."""
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        sys.exit("seal: not a 32-bit little-endian ELF file")
    phoff, = struct.unpack_from("<I", elf, 28)
    phentsize, phnum = struct.unpack_from("<HH", elf, 42)
    for i in range(phnum):
        kind, offset, vaddr, _, filesz = struct.unpack_from("<IIIII", elf, phoff + i * phentsize)
        if kind == 1 and vaddr == 0 and filesz >= OFFSET_CRC + 4:
            return offset
    sys.exit("seal: no loadable segment at address 0")


if __name__ == "__main__":
    main()
