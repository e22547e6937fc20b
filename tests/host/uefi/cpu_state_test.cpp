// The processor state record: entry mode message, the record installed for
// the kernel, and the refusal of processors without LPAE.
#include "cpu_state.h"

#include "stub_fixture.h"

namespace {

using fake::Service;

using CpuStateTest = StubTest;

// Each row sets the fake processor's registers, runs the check once on fresh firmware, and
// compares the status, the console text and the record. A refused processor must leave neither a
// table entry nor a pool block behind.
TEST_F(CpuStateTest, EntryStateAndLpaeCheck) {
  struct Case {
    uint32_t cpsr;
    uint32_t sctlr;
    uint32_t hsctlr;
    uint32_t vmsa;
    EFI_STATUS expected;
    const char* message;
  };
  const char* refused = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\n";
  const Case cases[] = {
      {0x600001d3, 0x00c5187d, 0, 5, EFI_SUCCESS, "SVC mode with MMU enabled"},
      {0x000001df, 0x00c50878, 0, 6, EFI_SUCCESS, "SVC mode with MMU disabled"},  // system mode
      {0x000001da, 0x00c5187d, 0x30c50830, 7, EFI_SUCCESS, "HYP mode with MMU disabled"},
      {0x000001da, 0, 0x30c51835, 5, EFI_SUCCESS, "HYP mode with MMU enabled"},
      {0x600001d3, 0x00c5187d, 0, 4, EFI_UNSUPPORTED, "SVC mode with MMU enabled"},
      {0x600001d3, 0x00c5187d, 0, 8, EFI_UNSUPPORTED, "SVC mode with MMU enabled"},
      {0x600001d3, 0x00c5187d, 0, 15, EFI_UNSUPPORTED, "SVC mode with MMU enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "cpsr " << c.cpsr << " vmsa " << c.vmsa);
    fresh_firmware();
    fake::cpu.cpsr = c.cpsr;
    fake::cpu.sctlr = c.sctlr;
    fake::cpu.hsctlr = c.hsctlr;
    // Only the low four bits vary between rows: 5, 6 and 7 are accepted, while 4, 8 and 15 are
    // refused, so both ends of the accepted range are pinned.
    fake::cpu.id_mmfr0 = 0x10201100 | c.vmsa;
    EXPECT_EQ(check_cpu_and_record_state(), c.expected);
    // The low five bits of the CPSR hold the mode. 0x600001d3 gives 0x13 (SVC) and 0x1da gives
    // 0x1a (HYP); system mode, 0x1f, is reported as SVC.
    const bool hyp = (c.cpsr & 0x1f) == 0x1a;
    // HSCTLR is not accessible from SVC mode, so the check must look at the mode before it reads
    // the register.
    EXPECT_EQ(fake::cpu.hsctlr_reads, hyp ? 1 : 0);
    std::string expected = std::string("EFI stub: Entering in ") + c.message + "\n";
    auto* record = static_cast<CpuStateRecord*>(fw->configuration_table(CPU_STATE_RECORD_GUID));
    if (c.expected == EFI_SUCCESS) {
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record, cpu_state_record);
      EXPECT_EQ(record->entry_psr, c.cpsr);
      // Bit 0 of the chosen register decides the MMU wording. The third row has it set in SCTLR
      // (0x00c5187d) but clear in HSCTLR (0x30c50830), and expects "disabled".
      EXPECT_EQ(record->entry_control, hyp ? c.hsctlr : c.sctlr);
      EXPECT_EQ(fw->live_pool.size(), 1u);
      EXPECT_EQ(fw->live_pool.begin()->second.size, 16u);
      EXPECT_EQ(fw->live_pool.begin()->second.type, EFI_MEMORY_TYPE::EfiLoaderData);
    } else {
      // The entry message comes first even when the processor is then refused.
      expected += refused;
      EXPECT_EQ(record, nullptr);
      EXPECT_EQ(fw->system_table()->NumberOfTableEntries, 0u);
      EXPECT_TRUE(fw->live_pool.empty());
    }
    EXPECT_EQ(console(), expected);
  }
}

TEST_F(CpuStateTest, ServiceFailures) {
  struct Case {
    Service service;
    const char* message;
  };
  const Case cases[] = {
      {Service::AllocatePool, "EFI stub: ERROR: allocate_pool() failed\n"},
      {Service::InstallConfigurationTable, "EFI stub: ERROR: install_configuration_table() failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    fresh_firmware();
    fw->fail(c.service, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(check_cpu_and_record_state(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), std::string("EFI stub: Entering in SVC mode with MMU enabled\n") + c.message);
    // When the table installation fails, the record is already allocated and has to be freed
    // again.
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->system_table()->NumberOfTableEntries, 0u);
  }
}

TEST_F(CpuStateTest, ExitStateUsesTheModeAtExit) {
  ASSERT_EQ(check_cpu_and_record_state(), EFI_SUCCESS);
  // The mode changes after entry, so the exit values must come from a new CPSR read and from
  // HSCTLR, while the entry values keep what the first call stored.
  fake::cpu.cpsr = 0x000001da;
  fake::cpu.hsctlr = 0x1005;
  record_exit_cpu_state();
  EXPECT_EQ(cpu_state_record->entry_psr, 0x600001d3u);
  EXPECT_EQ(cpu_state_record->entry_control, 0x00c5187du);
  EXPECT_EQ(cpu_state_record->exit_psr, 0x000001dau);
  EXPECT_EQ(cpu_state_record->exit_control, 0x1005u);
}

}  // namespace
