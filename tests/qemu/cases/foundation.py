"""Boot-loader road of the image, end to end: relocation, a multi-MiB payload,
placements that need no copy, HYP entry, U-Boot's bootz, a corrupt payload.
Each boots a probe image built by kovra-mkimage and checks the kernel hand-off:
r0 = 0, r1 and r2 as the loader passed them, the mode, MMU and data cache off,
the kernel running at RAM base + 0x8000, its bytes intact (CRC)."""
from kovra_qemu import (CORRUPT, MODE_HYP, MODE_SVC, PSR_A, PSR_F, PSR_I, UBOOT, Case, Image,
                        cells, psr, quoted, ran_in_place, ran_relocated)

VIRT = ["-M", "virt", "-cpu", "cortex-a15", "-m", "512"]
VIRT_HYP = ["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "512"]
APPEND = "console=ttyAMA0 kovra.case=foundation \"two words\""
# QEMU's loader: image at 0x40010000, tree at 0x48000000, r1 = all ones. A
# kernel of more than 32 KiB at the destination 0x40008000 overlaps the image,
# which must move itself; the 7 KiB probe ends below the image's code.
DIRECT = {"r1": 0xFFFFFFFF, "r2": 0x48000000, "bootdata": "fdt", "fdt.walk": "ok",
          "memory./memory@40000000": cells(0, 0x40000000, 0, 0x20000000),
          "chosen.bootargs": quoted(APPEND), "address": 0x40008000}
# I and F masked by the image; QEMU itself enters with A masked.
# QEMU's own boot stub runs at the RAM base before the image.
QEMU_STUB = ((0x40000000, 0x40000100),)
RELOCATED = ran_relocated(0x40010000, 0x40008000, also=QEMU_STUB)
SVC = psr(MODE_SVC, PSR_I | PSR_F)
SVC_ALL_MASKED = psr(MODE_SVC, PSR_A | PSR_I | PSR_F, exact=True)
HYP_ALL_MASKED = psr(MODE_HYP, PSR_A | PSR_I | PSR_F, exact=True)


def hsctlr_off(value: str) -> bool:
    """HYP translation off, data cache off, exceptions in ARM state."""
    word = int(value, 16)
    return word & ((1 << 0) | (1 << 2) | (1 << 30)) == 0


CASES = [
    Case("virt-relocate",
         "virt -kernel, 128 KiB kernel over the image at 0x40010000: runs on from its copy",
         VIRT + ["-kernel", "{image}", "-append", APPEND], Image("virt-medium"),
         expect={**DIRECT, "mode": "svc", "cpsr": SVC_ALL_MASKED},
         trace=True, checks=(RELOCATED,)),
    Case("virt-relocate-shipped",
         "the same with the shipped image (no debug console): same hand-off",
         VIRT + ["-kernel", "{image}", "-append", APPEND],
         Image("virt-medium", debug_console=False),
         expect={**DIRECT, "mode": "svc", "cpsr": SVC_ALL_MASKED},
         checks=(lambda r: ["the shipped image printed on semihosting"]
                 if "Uncompressing" in r.debug else [],)),
    Case("virt-large",
         "virt -kernel with a 3 MiB payload of ARM code: branch filter, relocation past it",
         VIRT + ["-kernel", "{image}", "-append", APPEND], Image("virt-large"),
         expect={**DIRECT, "mode": "svc"}, trace=True, checks=(RELOCATED,)),
    Case("virt-small-in-place",
         "virt -kernel, 7 KiB kernel ending below the image's code: decompressed with no copy",
         VIRT + ["-kernel", "{image}", "-append", APPEND], Image("virt"),
         expect={**DIRECT, "mode": "svc", "cpsr": SVC_ALL_MASKED},
         trace=True, checks=(ran_in_place(0x40010000, 0x40008000, also=QEMU_STUB),)),
    Case("virt-armv4",
         "the relocating boot with the ARMv4 boot program (kovra-mkimage --arch armv4)",
         VIRT + ["-kernel", "{image}", "-append", APPEND],
         Image("virt-medium", arch="armv4"),
         expect={**DIRECT, "mode": "svc", "cpsr": SVC_ALL_MASKED},
         trace=True, checks=(RELOCATED,)),
    Case("virt-elf",
         "virt -kernel with the image built from the probe's ELF file (BSS from the segment)",
         VIRT + ["-kernel", "{image}", "-append", APPEND], Image("virt", elf=True),
         expect={**DIRECT, "mode": "svc"}),
    # Loaded 1 MiB above 0x48000000 with no boot data: the RAM-base guess is the
    # running address rounded down to 128 MiB, and the small kernel ends below
    # the running code, so no copy is made.
    Case("virt-no-copy",
         "image placed by -device loader at 0x48100000: destination 0x48008000 below it, no copy",
         VIRT + ["-device", "loader,file={image},addr=0x48100000,force-raw=on",
                 "-device", "loader,addr=0x48100000,cpu-num=0"], Image("virt"),
         expect={"r1": 0, "r2": 0, "bootdata": "none", "address": 0x48008000, "mode": "svc",
                 "cpsr": SVC_ALL_MASKED},
         trace=True, checks=(ran_in_place(0x48100000, 0x48008000),)),
    Case("virt-hyp",
         "virt,virtualization=on: entered in HYP, relocates in SVC, kernel entered in HYP",
         VIRT_HYP + ["-kernel", "{image}", "-append", APPEND], Image("virt-medium"),
         expect={**DIRECT, "mode": "hyp", "cpsr": HYP_ALL_MASKED, "hsctlr": hsctlr_off},
         trace=True, checks=(RELOCATED,)),
    Case("uboot-bootz",
         "U-Boot bootz of the shipped image: header magic accepted, r1 = 0, U-Boot's tree in r2",
         VIRT + ["-bios", UBOOT, "-kernel", "{image}"],
         Image("virt", debug_console=False),
         expect={"r1": 0, "bootdata": "fdt", "fdt.walk": "ok", "address": 0x40008000,
                 "mode": "svc", "cpsr": SVC,
                 "memory./memory@40000000": cells(0, 0x40000000, 0, 0x20000000),
                 # U-Boot's own tree, not QEMU's: it names its version there.
                 "chosen.u-boot,version": lambda v: v.startswith('"20')},
         serial_contains=("Kernel image @ 0x40400000", "Starting kernel ..."), timeout=60),
    Case("corrupt-payload",
         "flipped bytes inside the payload stream (relocating road): halts with the decoder's message",
         VIRT + ["-kernel", "{image}"], Image("virt-medium", corrupt=True), halt=CORRUPT,
         timeout=30),
    Case("corrupt-payload-in-place",
         "flipped bytes inside the small kernel's stream (no copy): halts with the decoder's message",
         VIRT + ["-kernel", "{image}"], Image("virt", corrupt=True), halt=CORRUPT, timeout=30),
]
