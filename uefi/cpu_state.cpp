// Processor state record of the UEFI stub.
// State: firmware's mode (SVC, or HYP), MMU and caches as the firmware left
// them, firmware's stack. check_cpu_and_record_state runs with boot services;
// record_exit_cpu_state runs after ExitBootServices and calls no service.
#include "cpu_state.h"

#include "console.h"
#include "cpu_regs.h"
#include "firmware.h"

CpuStateRecord* cpu_state_record = nullptr;

namespace {

bool in_hyp_mode(uint32_t psr) { return (psr & kovra::psr_mode_mask) == kovra::psr_mode_hyp; }

uint32_t control_register_for(uint32_t psr) {
  return in_hyp_mode(psr) ? cpu_read_hsctlr() : cpu_read_sctlr();
}

}  // namespace

EFI_STATUS check_cpu_and_record_state() {
  const uint32_t psr = cpu_read_cpsr();
  const uint32_t control = control_register_for(psr);
  print_message(MSG_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(psr) ? "HYP" : "SVC",
                (control & kovra::sctlr_m) != 0 ? "en" : "dis");

  void* record = nullptr;
  EFI_STATUS status =
      allocate_from_pool(EFI_MEMORY_TYPE::EfiLoaderData, sizeof(CpuStateRecord), &record);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state_record = static_cast<CpuStateRecord*>(record);
  cpu_state_record->entry_psr = psr;
  cpu_state_record->entry_control = control;

  status = boot_services()->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, record);
  if (status != EFI_SUCCESS) {
    print_message(MSG_ERROR "ERROR: install_configuration_table() failed\n");
    boot_services()->FreePool(record);
    return status;
  }

  // The VMSA field read as a signed 4-bit number: 8-15 are not later versions.
  const uint32_t vmsa = cpu_read_id_mmfr0() & kovra::id_mmfr0_vmsa_mask;
  if (vmsa < kovra::id_mmfr0_vmsa_lpae || vmsa > 7) {
    print_message(MSG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    (void)boot_services()->InstallConfigurationTable(&CPU_STATE_RECORD_GUID, nullptr);
    boot_services()->FreePool(record);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_exit_cpu_state() {
  const uint32_t psr = cpu_read_cpsr();
  cpu_state_record->exit_psr = psr;
  cpu_state_record->exit_control = control_register_for(psr);
}
