#!/usr/bin/env python3
"""Build-time tool of the ARMv4 boot program (runs on the build host, not in
the image): copies an ARM static archive, rewriting every `bx Rm` in the ARM
code of its members' executable sections to `mov pc, Rm` with the same
condition.

Processors without Thumb (StrongARM) take `bx` as an undefined instruction.
The rewrite is what the linker's v4bx fix does, which this archive cannot get:
it carries no R_ARM_V4BX relocations. `mov pc, Rm` returns to the same address
and is exact as long as every caller and callee is ARM code, so the tool
refuses (exit status 1, no output file) any member with Thumb code or a `blx`,
which no ARMv4 instruction replaces.

ARM code is told from literal data by the members' mapping symbols ($a code,
$d data, $t Thumb), so a data word that happens to look like `bx` is kept.
Members are patched in place: sizes, offsets and the archive's symbol index
stay valid. Standard library only.

    v4bx.py INPUT.a OUTPUT.a
"""
from __future__ import annotations

import struct
import sys
from pathlib import Path

AR_MAGIC = b"!<arch>\n"
AR_HEADER_SIZE = 60
AR_HEADER_END = b"`\n"

ELF_MAGIC = b"\x7fELF"
ELFCLASS32, ELFDATA2LSB, EM_ARM = 1, 1, 40
SHT_PROGBITS, SHT_SYMTAB, SHT_REL = 1, 2, 9
SHF_EXECINSTR = 0x4
SHN_LORESERVE = 0xFF00
STT_FUNC = 2
SECTION_HEADER_SIZE, SYMBOL_SIZE, REL_SIZE = 40, 16, 8

# ARM encodings (condition in bits 31-28, Rm in bits 3-0).
COND_MASK, RM_MASK = 0xF0000000, 0x0000000F
UNCONDITIONAL = 0xF0000000
BX_MASK, BX_BITS = 0x0FFFFFF0, 0x012FFF10        # bx Rm
BLX_REG_BITS = 0x012FFF30                        # blx Rm (same mask)
BLX_IMM_MASK, BLX_IMM_BITS = 0xFE000000, 0xFA000000  # blx label
MOV_PC_BITS = 0x01A0F000                         # mov pc, Rm


class Refused(Exception):
    """The archive cannot be made ARMv4-safe (or is not what we expect)."""


def mov_pc_for(word: int) -> int:
    return (word & COND_MASK) | MOV_PC_BITS | (word & RM_MASK)


def is_bx(word: int) -> bool:
    return word & BX_MASK == BX_BITS and word & COND_MASK != UNCONDITIONAL


def is_blx(word: int) -> bool:
    if word & COND_MASK == UNCONDITIONAL:
        return word & BLX_IMM_MASK == BLX_IMM_BITS
    return word & BX_MASK == BLX_REG_BITS


def _unpack(fmt: str, data: bytes | bytearray, offset: int, what: str) -> tuple:
    if offset < 0 or offset + struct.calcsize(fmt) > len(data):
        raise Refused(f"{what} lies outside the member")
    return struct.unpack_from(fmt, data, offset)


def _c_string(data: bytes | bytearray, offset: int) -> str:
    if not 0 <= offset < len(data):
        return ""
    end = data.find(b"\0", offset)
    return data[offset:end if end >= 0 else len(data)].decode("latin-1")


def _sections(elf: bytearray) -> list[dict]:
    ident = _unpack("<4sBB", elf, 0, "ELF header")
    if ident[0] != ELF_MAGIC or ident[1] != ELFCLASS32 or ident[2] != ELFDATA2LSB:
        raise Refused("not a 32-bit little-endian ELF object")
    machine, = _unpack("<H", elf, 18, "ELF header")
    if machine != EM_ARM:
        raise Refused(f"machine {machine}, not ARM")
    shoff, = _unpack("<I", elf, 32, "ELF header")
    shentsize, shnum = _unpack("<HH", elf, 46, "ELF header")
    if shnum and shentsize != SECTION_HEADER_SIZE:
        raise Refused(f"section header size {shentsize}")
    sections = []
    for index in range(shnum):
        fields = _unpack("<10I", elf, shoff + index * SECTION_HEADER_SIZE, "section header")
        section = dict(zip(("name", "type", "flags", "addr", "offset", "size", "link", "info",
                            "align", "entsize"), fields))
        section["index"] = index
        if section["type"] != 8 and section["offset"] + section["size"] > len(elf):  # not NOBITS
            raise Refused(f"section {index} extends past the member")
        sections.append(section)
    return sections


def _symbols(elf: bytearray, sections: list[dict]) -> list[tuple[str, int, int, int]]:
    """(name, value, type, section index) of every symbol."""
    symbols = []
    for table in sections:
        if table["type"] != SHT_SYMTAB:
            continue
        if table["link"] >= len(sections):
            raise Refused("symbol table names no string table")
        strings = sections[table["link"]]
        names = elf[strings["offset"]:strings["offset"] + strings["size"]]
        for at in range(table["offset"], table["offset"] + table["size"] - SYMBOL_SIZE + 1,
                        SYMBOL_SIZE):
            name, value, _size, info, _other, shndx = _unpack("<IIIBBH", elf, at, "symbol")
            symbols.append((_c_string(names, name), value, info & 0xF, shndx))
    return symbols


def _relocated_offsets(elf: bytearray, sections: list[dict], target: int) -> set[int]:
    offsets = set()
    for rel in sections:
        if rel["type"] == SHT_REL and rel["info"] == target:
            for at in range(rel["offset"], rel["offset"] + rel["size"] - REL_SIZE + 1, REL_SIZE):
                offsets.add(_unpack("<I", elf, at, "relocation")[0])
    return offsets


def _mapping_kind(name: str) -> str | None:
    for kind in ("$a", "$d", "$t"):
        if name == kind or name.startswith(kind + "."):
            return kind[1]
    return None


def patch_object(elf: bytearray) -> int:
    """Rewrites the member's bx in place; returns how many."""
    sections = _sections(elf)
    symbols = _symbols(elf, sections)
    patched = 0
    for section in sections:
        if section["type"] != SHT_PROGBITS or not section["flags"] & SHF_EXECINSTR:
            continue
        if section["size"] == 0:
            continue
        index, base, size = section["index"], section["offset"], section["size"]
        for name, value, kind, shndx in symbols:
            if shndx == index and kind == STT_FUNC and value & 1:
                raise Refused(f"Thumb function {name}")
        marks = sorted((value, kind) for name, value, _t, shndx in symbols
                       if shndx == index and shndx < SHN_LORESERVE
                       and (kind := _mapping_kind(name)) is not None)
        if not marks or marks[0][0] != 0:
            raise Refused(f"section {index} does not start with a mapping symbol: "
                          "code cannot be told from data")
        relocated = _relocated_offsets(elf, sections, index)
        for number, (start, kind) in enumerate(marks):
            end = marks[number + 1][0] if number + 1 < len(marks) else size
            end = min(end, size)
            if kind == "t" and start < end:
                raise Refused(f"Thumb code at {start:#x} of section {index}")
            if kind != "a":
                continue
            if start % 4 != 0:
                raise Refused(f"ARM code at unaligned offset {start:#x} of section {index}")
            for offset in range(start, end - 3, 4):
                word, = struct.unpack_from("<I", elf, base + offset)
                if is_blx(word):
                    raise Refused(f"blx at {offset:#x} of section {index} ({word:#010x})")
                if not is_bx(word):
                    continue
                if offset in relocated:
                    raise Refused(f"relocated word at {offset:#x} of section {index} "
                                  "decodes as bx")
                struct.pack_into("<I", elf, base + offset, mov_pc_for(word))
                patched += 1
    return patched


def _member_name(raw: bytes, long_names: bytes) -> str:
    name = raw.decode("latin-1").rstrip(" ")
    if name.startswith("/") and name[1:].isdigit():
        return _c_string(long_names.replace(b"/\n", b"\0"), int(name[1:]))
    return name[:-1] if name.endswith("/") and name not in ("/", "//") else name


def patch_archive(data: bytearray) -> tuple[int, int]:
    """Patches every ELF member in place; returns (bx rewritten, members changed)."""
    if not data.startswith(AR_MAGIC):
        raise Refused("not an ar archive (thin archives are not supported)")
    offset, long_names = len(AR_MAGIC), b""
    total = changed = 0
    while offset < len(data):
        header = data[offset:offset + AR_HEADER_SIZE]
        if len(header) < AR_HEADER_SIZE or header[58:60] != AR_HEADER_END:
            raise Refused(f"damaged member header at byte {offset}")
        try:
            size = int(header[48:58].decode("ascii").strip())
        except ValueError:
            raise Refused(f"damaged member size at byte {offset}") from None
        start = offset + AR_HEADER_SIZE
        if size < 0 or start + size > len(data):
            raise Refused(f"member at byte {offset} extends past the archive")
        name = _member_name(bytes(header[:16]), long_names)
        body = data[start:start + size]
        if name == "//":
            long_names = bytes(body)
        elif name != "/" and body.startswith(ELF_MAGIC):
            try:
                count = patch_object(body)
            except Refused as why:
                raise Refused(f"{name}: {why}") from None
            data[start:start + size] = body
            total += count
            changed += count > 0
        offset = start + size + (size & 1)
    return total, changed


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print("usage: v4bx.py INPUT.a OUTPUT.a", file=sys.stderr)
        return 2
    source, output = Path(argv[1]), Path(argv[2])
    data = bytearray(source.read_bytes())
    try:
        total, changed = patch_archive(data)
    except Refused as why:
        print(f"v4bx.py: {source}: {why}; it cannot run on ARMv4", file=sys.stderr)
        output.unlink(missing_ok=True)
        return 1
    temporary = output.with_name(output.name + ".tmp")
    temporary.write_bytes(data)
    temporary.replace(output)
    print(f"v4bx.py: {output}: {total} bx rewritten to mov pc in {changed} members")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
