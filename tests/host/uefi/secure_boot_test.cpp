// Secure Boot state from the firmware's variables.
#include "secure_boot.h"

#include "stub_fixture.h"

namespace {

// Runs query_secure_boot_state() against variables planted in the fake firmware and checks the
// state it returns, the console text and how many variables it read. The table test gives each
// case its own firmware, plants the case's variables, then queries once. The read count shows
// where the decision fell: 1 means SecureBoot alone settled it, 3 means the query went on past
// SetupMode to MokSBStateRT. The second test keeps one firmware for two queries to see what a
// lower log threshold lets through.
constexpr uint32_t nv = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t bs_rt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

using SecureBootTest = StubTest;

TEST_F(SecureBootTest, States) {
  struct Variable {
    const char16_t* name;
    bool mok;
    uint32_t attributes;
    std::vector<uint8_t> data;
    EFI_STATUS status = EFI_SUCCESS;
    bool success_without_data = false;
  };
  struct Case {
    const char* name;
    std::vector<Variable> variables;
    SecureBootState expected;
    const char* message;
    // GetVariable calls expected, counting those that find nothing. "SecureBoot 0" plants one
    // variable yet expects 2, because SetupMode is asked for even when SecureBoot is off.
    int reads;
  };
  const char* enabled = "EFI stub: UEFI Secure Boot is enabled.\n";
  const char* unknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";
  const Case cases[] = {
      {"no SecureBoot", {}, SecureBootState::secure_boot_disabled, "", 1},
      {"SecureBoot 0", {{u"SecureBoot", false, bs_rt, {0}}},
       SecureBootState::secure_boot_disabled, "", 2},
      {"two-byte SecureBoot", {{u"SecureBoot", false, bs_rt, {1, 0}}},
       SecureBootState::secure_boot_unknown, unknown, 1},
      {"device error", {{u"SecureBoot", false, bs_rt, {1}, EFI_DEVICE_ERROR}},
       SecureBootState::secure_boot_unknown, unknown, 1},
      {"setup mode", {{u"SecureBoot", false, bs_rt, {1}}, {u"SetupMode", false, bs_rt, {1}}},
       SecureBootState::secure_boot_disabled, "", 2},
      {"SecureBoot 2 counts as on", {{u"SecureBoot", false, bs_rt, {2}}},
       SecureBootState::secure_boot_enabled, enabled, 3},
      {"SetupMode unreadable",
       {{u"SecureBoot", false, bs_rt, {1}}, {u"SetupMode", false, bs_rt, {1}, EFI_DEVICE_ERROR}},
       SecureBootState::secure_boot_enabled, enabled, 3},
      {"volatile MokSBStateRT 1",
       {{u"SecureBoot", false, bs_rt, {1}}, {u"MokSBStateRT", true, bs_rt, {1}}},
       SecureBootState::secure_boot_disabled, "", 3},
      {"non-volatile MokSBStateRT 1",
       {{u"SecureBoot", false, bs_rt, {1}}, {u"MokSBStateRT", true, bs_rt | nv, {1}}},
       SecureBootState::secure_boot_enabled, enabled, 3},
      {"MokSBStateRT 0",
       {{u"SecureBoot", false, bs_rt, {1}}, {u"MokSBStateRT", true, bs_rt, {0}}},
       SecureBootState::secure_boot_enabled, enabled, 3},
      {"success without data counts as on",
       {{u"SecureBoot", false, bs_rt, {}, EFI_SUCCESS, true}},
       SecureBootState::secure_boot_enabled, enabled, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Log, console text and variables start empty again, so neither the counts nor the messages of
    // one case carry into the next.
    fresh_firmware();
    for (const Variable& v : c.variables) {
      // The same name under the other vendor GUID is a different variable, so the flag must match
      // the GUID the query uses.
      const EFI_GUID& vendor = v.mok ? MOK_VENDOR_GUID : EFI_GLOBAL_VARIABLE;
      fw->set_variable(v.name, vendor, v.attributes, v.data);
      // The variable has to be planted first; the status and the flag are then set on the stored
      // entry.
      fw->variable(v.name, vendor).status = v.status;
      fw->variable(v.name, vendor).success_without_data = v.success_without_data;
    }
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(console(), c.message);
    EXPECT_EQ(std::count(fw->log.begin(), fw->log.end(), "GetVariable"), c.reads);
    EXPECT_TRUE(fw->live_pool.empty());
  }
}

TEST_F(SecureBootTest, QuietKeepsTheErrorAndDropsTheInfo) {
  log_threshold = 4;
  fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, bs_rt, {1});
  EXPECT_EQ(query_secure_boot_state(), SecureBootState::secure_boot_enabled);
  EXPECT_EQ(console(), "");
  // The firmware is the same one, so its console text accumulates. The final comparison with the
  // error line alone therefore also proves that the earlier query printed nothing.
  fw->variable(u"SecureBoot", EFI_GLOBAL_VARIABLE).status = EFI_DEVICE_ERROR;
  EXPECT_EQ(query_secure_boot_state(), SecureBootState::secure_boot_unknown);
  EXPECT_EQ(console(), "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n");
}

}  // namespace
