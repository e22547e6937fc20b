// Build constants of the image layout shared by the start code, the driver,
// the UEFI stub and the image builder. Included from C++ and from assembly.
#pragma once

#define KOVRA_IMAGE_MAGIC 0x016f2818
#define KOVRA_ENDIAN_MARKER 0x04030201
#define KOVRA_TABLE_MARKER 0x45454545
#define KOVRA_KERNEL_OFFSET 0x8000
#define KOVRA_HEAP_SIZE 0x10000
#define KOVRA_STACK_SIZE 0x1000
#define KOVRA_BSS_SIZE 1048
#define KOVRA_RAM_BASE_MASK 0xf8000000
#define KOVRA_KERNEL_ALIGN 0x200000
#define KOVRA_EXTENSION_TAG 0x57545651

#ifdef __cplusplus
#include <stdint.h>
namespace kovra {
inline constexpr uint32_t kernel_offset = KOVRA_KERNEL_OFFSET;
inline constexpr uint32_t heap_size = KOVRA_HEAP_SIZE;
inline constexpr uint32_t stack_size = KOVRA_STACK_SIZE;
inline constexpr uint32_t bss_size = KOVRA_BSS_SIZE;
}  // namespace kovra
#endif
