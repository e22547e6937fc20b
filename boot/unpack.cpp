// Decompression driver and the fatal reports of subsystems 1 and 2.
// State: SVC (or HYP/the firmware's mode on the UEFI road), caches on where
// possible, on the boot_stack, after the address-table fix-up and the BSS
// clear. The statics, the payload and halt_with_message are reached only
// through global_address_table; the message texts by position.
#include "unpack.h"

#include <stdint.h>

#include "kovra/address_table.h"
#include "kovra/handoff.h"
#include "kovra/byte_order.h"
#include "kovra/xz.h"

extern "C" {

const char corrupt_payload_message[] = "XZ-compressed data is corrupt";

void debug_console_write(const char* text) {
  for (; *text != '\0'; ++text) {
    debug_console_put(static_cast<uint8_t>(*text));
  }
}

void halt_with_message(const char* message) {
  debug_console_write("\n\n");
  debug_console_write(message);
  debug_console_write("\n\n -- System halted");
  processor_halt();
}

void report_divide_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_buffer_overflow(const char* /*routine*/) {
  halt_with_message("detected buffer overflow");
}

void report_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void unpack_kernel(uint32_t destination, uint32_t heap_start, uint32_t heap_end,
                   uint32_t machine_id) {
  using kovra::AddressSlot;
  // Before anything allocates: the decoder's heap reads these bounds.
  kovra::address_of<uintptr_t>(AddressSlot::unpack_output_base) = destination;
  kovra::address_of<uintptr_t>(AddressSlot::heap_start) = heap_start;
  kovra::address_of<uintptr_t>(AddressSlot::heap_end) = heap_end;
  kovra::address_of<uint32_t>(AddressSlot::machine_id_copy) = machine_id;

  debug_console_write("Uncompressing Kovra...");

  const auto* input = reinterpret_cast<const uint8_t*>(kovra::address_word(AddressSlot::payload_start));
  const uintptr_t input_end = kovra::address_word(AddressSlot::payload_end);
  const auto input_size = static_cast<uint32_t>(input_end - kovra::address_word(AddressSlot::payload_start));
  auto* output = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(destination));
  // The start code placed the image so that exactly the kernel's size fits at
  // the destination: the decoder may write no further, and a stream that ends
  // short of that size is as corrupt as one that would run past it.
  const uint32_t kernel_size = kovra::load_le32(reinterpret_cast<const uint8_t*>(input_end - 4));
  const auto error_callback =
      reinterpret_cast<XzErrorCallback>(kovra::address_word(AddressSlot::halt_with_message));

  uint32_t written = 0;
  if (xz_unpack(input, input_size, output, kernel_size, error_callback, &written) != 0) {
    // xz_unpack has reported through the callback, which does not return in
    // the image; stop here all the same should a callback ever come back.
    processor_halt();
  }
  if (written != kernel_size) {
    error_callback(corrupt_payload_message);
    processor_halt();
  }

  debug_console_write(" done, booting the kernel.\n");
}

}  // extern "C"
