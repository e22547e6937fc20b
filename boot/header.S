@ Image header: the nine code words a boot loader executes from offset 0, the
@ rest of BootHeader, the DOS/PE/COFF headers UEFI firmware reads, and the
@ ExtensionTable that opens the read-only data.
@ The code words run in whatever mode the boot loader left (MMU and caches as
@ it left them), with no stack, before the address-table fix-up; they change
@ no register and reach image_entry at 0x1000. Every layout-dependent field is
@ a symbol the image's link resolves (boot/image.ld, kovra-mkimage).
#include "kovra/arm/asm.h"
#include "kovra/layout.h"

@ PE/COFF constants (PE format specification: COFF file header, optional
@ header, section table).
#define PE_MACHINE_ARMNT        0x01c2  @ 32-bit ARM, mixed ARM/Thumb (UEFI's ARM type)
#define PE_FILE_EXECUTABLE      0x0002
#define PE_FILE_LINES_STRIPPED  0x0004
#define PE_FILE_32BIT           0x0100
#define PE_FILE_DEBUG_STRIPPED  0x0200
#define PE_OPT_MAGIC_PE32       0x010b
#define PE_SUBSYSTEM_EFI_APP    10
#define PE_SECTION_ALIGN        0x1000
#define PE_FILE_ALIGN           0x200
#define PE_HEADERS_SIZE         0x1000
#define PE_DATA_DIRECTORIES     6
#define PE_SCN_CODE             0x00000020
#define PE_SCN_INIT_DATA        0x00000040
#define PE_SCN_EXECUTE          0x20000000
#define PE_SCN_READ             0x40000000
#define PE_SCN_WRITE            0x80000000
#define PE_LINKER_MAJOR         2
#define PE_LINKER_MINOR         20
#define PE_IMAGE_MAJOR          1
@ ARMv6K+ NOP hint, used only as padding words after the section table.
#define ARM_NOP_HINT            0xe320f000
@ Number of words in one ExtensionTable entry, its own two words included.
#define EXTENSION_ENTRY_WORDS   6

        .arm
        .section .header, "ax", %progbits
        .global image_header
image_header:
        @ "MZ" (4d 5a) as the low bytes of an instruction; the pair of
        @ exclusive-ors leaves r5 as it was.
        eor     r5, r5, #0x4d000
        eor     r5, r5, #0x4d000
        .rept 6
        mov     r0, r0
        .endr
        b       image_entry
        .word   KOVRA_IMAGE_MAGIC               @ 0x24 image_magic
        .word   0                               @ 0x28 image_start: position independent
        .word   image_end                       @ 0x2c image_end
        .word   KOVRA_ENDIAN_MARKER             @ 0x30
        .word   KOVRA_TABLE_MARKER              @ 0x34 next word valid
        .word   extension_table                 @ 0x38 extension_table_offset
        .word   pe_header - image_header        @ 0x3c DOS e_lfanew

pe_header:                                      @ 0x40
        .ascii  "PE\0\0"
        .hword  PE_MACHINE_ARMNT
        .hword  2                               @ NumberOfSections
        .word   0                               @ TimeDateStamp: reproducible
        .word   0                               @ PointerToSymbolTable
        .word   0                               @ NumberOfSymbols
        .hword  section_table - optional_header @ SizeOfOptionalHeader
        .hword  PE_FILE_EXECUTABLE | PE_FILE_LINES_STRIPPED | PE_FILE_32BIT | PE_FILE_DEBUG_STRIPPED

optional_header:                                @ 0x58
        .hword  PE_OPT_MAGIC_PE32
        .byte   PE_LINKER_MAJOR, PE_LINKER_MINOR
        .word   pe_text_size                    @ SizeOfCode
        .word   pe_data_virtual_size            @ SizeOfInitializedData
        .word   0                               @ SizeOfUninitializedData
        .word   uefi_image_entry                @ AddressOfEntryPoint
        .word   PE_HEADERS_SIZE                 @ BaseOfCode
        .word   image_data_start                @ BaseOfData
        .word   0                               @ ImageBase
        .word   PE_SECTION_ALIGN
        .word   PE_FILE_ALIGN
        .hword  0, 0                            @ OperatingSystemVersion
        .hword  PE_IMAGE_MAJOR, 0               @ ImageVersion
        .hword  0, 0                            @ SubsystemVersion
        .word   0                               @ Win32VersionValue
        .word   pe_image_size                   @ SizeOfImage
        .word   PE_HEADERS_SIZE                 @ SizeOfHeaders
        .word   0                               @ CheckSum
        .hword  PE_SUBSYSTEM_EFI_APP
        .hword  0                               @ DllCharacteristics
        .word   0, 0, 0, 0                      @ stack and heap reserve/commit
        .word   0                               @ LoaderFlags
        .word   PE_DATA_DIRECTORIES
        @ Export, import, resource, exception, certificate, base relocation:
        @ nothing imported, nothing to relocate.
        .rept PE_DATA_DIRECTORIES
        .word   0, 0
        .endr

section_table:                                  @ 0xe8
        .ascii  ".text\0\0\0"
        .word   pe_text_size                    @ VirtualSize
        .word   PE_HEADERS_SIZE                 @ VirtualAddress
        .word   pe_text_size                    @ SizeOfRawData
        .word   PE_HEADERS_SIZE                 @ PointerToRawData
        .word   0, 0                            @ relocations, line numbers
        .hword  0, 0
        .word   PE_SCN_CODE | PE_SCN_EXECUTE | PE_SCN_READ

        .ascii  ".data\0\0\0"
        .word   pe_data_virtual_size            @ VirtualSize: data, BSS, stack, heap
        .word   image_data_start                @ VirtualAddress
        .word   pe_data_raw_size                @ SizeOfRawData
        .word   image_data_start                @ PointerToRawData
        .word   0, 0
        .hword  0, 0
        .word   PE_SCN_INIT_DATA | PE_SCN_READ | PE_SCN_WRITE

        .word   ARM_NOP_HINT, ARM_NOP_HINT      @ 0x138, 0x13c
        @ Zero from here to 0x1000 (the linker script places the code there).

@ ExtensionTable: the image's description for boot loaders, read by nothing
@ in the boot program. unpacked_bss_size comes from the image's link.
        .section .extension_table, "a", %progbits
        .balign 4
        .global extension_table
extension_table:
        .word   EXTENSION_ENTRY_WORDS
        .word   KOVRA_EXTENSION_TAG             @ "QVTW"
        .word   payload_size_word               @ size_word_offset
        .word   unpacked_bss_size
        .word   KOVRA_KERNEL_OFFSET
        .word   KOVRA_HEAP_SIZE
        .word   0                               @ end of the table
        .byte   0xff, 0x0d, 0x0a, 0x00          @ trailing bytes, read by nothing
