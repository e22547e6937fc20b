// Stopping PCI bus-master DMA before the exit from boot services, for
// kernels that cannot stand devices still writing memory behind them.
// State: firmware's mode and MMU, firmware's stack, boot services available;
// runs before the final memory map is read.
#pragma once


// Disconnects the firmware's drivers from every PCI device off bus 0 except
// VGA-compatible displays, then clears Bus Master Enable on every
// PCI-to-PCI bridge. Reports problems; never fails.
void quiesce_pci_dma();
