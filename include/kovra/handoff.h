// Contracts between the subsystems at the two hand-overs.
#pragma once

#include <stdint.h>

extern "C" {

// Second entry of the start code, called once by the UEFI stub after the exit
// from boot services: decompresses the kernel to destination and enters it with
// r1 = 0xffffffff and r2 = devicetree. Never returns.
[[noreturn]] void firmware_reentry(uint32_t destination, uint32_t devicetree,
                                   uint32_t devicetree_size);

// RAM-base check of the boot-loader road: the guess, or a 2 MiB-aligned base
// taken from the device tree's memory nodes. Runs before the address-table
// fix-up: no statics.
[[nodiscard]] uint32_t choose_ram_base(uint32_t guess, const void* tree);

// Decompression driver: decodes kernel_payload to destination and returns;
// halts on any failure.
void unpack_kernel(uint32_t destination, uint32_t heap_start, uint32_t heap_end,
                   uint32_t machine_id);

// Makes libfdt's GOT (it reads __stack_chk_guard through it) valid where the
// image runs, by adding the load displacement to each GOT word. Runs before
// any fix-up, no stack, no statics. Called once per road, before libfdt's
// first use: by the start code before choose_ram_base, and by
// uefi_image_entry first thing; a second call would add the displacement twice.
void relocate_library_got();

// Fatal report of subsystems 1 and 2: prints and halts.
[[noreturn]] void halt_with_message(const char* message);
}
