#!/usr/bin/env python3
"""Post-link step of the probe: checks the raw binary's header, proves the bytes
do not depend on the link address (a second link at another base must give the
same file), and writes the CRC32 the probe checks itself against."""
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


if __name__ == "__main__":
    main()
