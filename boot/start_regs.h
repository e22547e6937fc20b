/* Names the registers that carry the start code's state across calls. Mask bit 0 off dest before
   using it as an address; install_hyp_monitor destroys dest and machine, and entry_psr is not
   among the registers that calls keep. */
@ Working values of the start code, kept in registers from entry to the launch.
@ Every routine the start code calls keeps r4, r6, r7, r8 and sp, except
@ install_hyp_monitor, which uses r4 and r7 as its two scratch registers.
#pragma once

dest            .req r4         @ kernel_destination; bit 0 = cache_deferred_flag
displacement    .req r6         @ relocation displacement, kept across cache_sync_range
machine         .req r7         @ machine_id
bootdata        .req r8         @ boot_data_address
entry_psr       .req r9         @ CPSR at entry, until it is stored in SPSR

#define CACHE_DEFERRED_FLAG 1
