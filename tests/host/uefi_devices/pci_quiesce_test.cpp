// Host tests of PCI bus-master quiescing against the fake firmware and fake
// PCI I/O instances. Host only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_devices.h"
#include "pci_quiesce.h"
#include "stub_fixture.h"

namespace {

constexpr char locate_message[] = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
constexpr char allocate_message[] =
    "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n";
constexpr char write_message[] = "EFI stub: ERROR: Failed to disable PCI busmastering\n";

class PciQuiesceTest : public StubTest {
 protected:
  PciQuiesceTest() : devices(std::make_unique<fake::Devices>(*fw)) {}
  ~PciQuiesceTest() override { devices.reset(); }

  void fresh() {
    devices.reset();
    fresh_firmware();
    devices = std::make_unique<fake::Devices>(*fw);
  }

  // The device operations of the kinds given ("disconnect", "write").
  std::vector<std::string> operations(const std::vector<std::string>& kinds) const {
    std::vector<std::string> result;
    for (const std::string& entry : devices->log) {
      for (const std::string& kind : kinds) {
        if (entry.rfind(kind + " ", 0) == 0) result.push_back(entry);
      }
    }
    return result;
  }

  std::unique_ptr<fake::Devices> devices;
};

// Which devices lose their drivers and which bridges lose Bus Master Enable,
// over one bus of mixed devices; every disconnect comes before every write.
TEST_F(PciQuiesceTest, DisconnectsOffBusZeroThenStopsBridges) {
  devices->add_pci("host-bridge", 0, 0x0600);
  devices->add_pci("root-port", 0, 0x0604, 0x0007);
  devices->add_pci("network", 1, 0x0200);
  devices->add_pci("vga", 1, 0x0300);
  devices->add_pci("3d", 1, 0x0302);
  devices->add_pci("idle-bridge", 1, 0x0604, 0x0003);
  devices->add_pci("storage-bus0", 0, 0x0106);
  devices->add_pci("deep-bridge", 2, 0x0604, 0x0107);

  quiesce_pci_dma();

  EXPECT_EQ(operations({"disconnect", "write"}),
            (std::vector<std::string>{"disconnect network", "disconnect 3d",
                                      "disconnect idle-bridge", "disconnect deep-bridge",
                                      "write root-port 0x04=0x0003",
                                      "write deep-bridge 0x04=0x0103"}));
  for (const auto& [driver, child] : devices->disconnect_arguments) {
    EXPECT_EQ(driver, nullptr);
    EXPECT_EQ(child, nullptr);
  }
  for (const auto& [width, count] : devices->config_accesses) {
    EXPECT_EQ(width, EFI_PCI_IO_PROTOCOL_WIDTH::EfiPciIoWidthUint16);
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(devices->pci[1]->command, 0x0003);
  EXPECT_EQ(devices->pci[5]->command, 0x0003);
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(fw->live_pool.empty());
  EXPECT_EQ(fw->bad_frees, 0);
}

// The handle list: what each failure prints and whether a buffer was taken;
// none leaves pool memory behind or touches a device.
TEST_F(PciQuiesceTest, HandleListFailuresEndQuietlyOrWithTheirMessage) {
  enum class Setup { no_devices, size_query_success, size_query_error, pool_fails, list_fails };
  struct Case {
    const char* name;
    Setup setup;
    const char* console;
    int pool_allocations;
  };
  const Case cases[] = {
      {"no PCI I/O handles", Setup::no_devices, "", 0},
      {"size query answers success", Setup::size_query_success, "", 0},
      {"size query device error", Setup::size_query_error, locate_message, 0},
      {"pool allocation fails", Setup::pool_fails, allocate_message, 1},
      {"listing call fails", Setup::list_fails, locate_message, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.setup != Setup::no_devices) devices->add_pci("bridge", 1, 0x0604);
    switch (c.setup) {
      case Setup::size_query_success: devices->size_query_status = EFI_SUCCESS; break;
      case Setup::size_query_error: devices->size_query_status = EFI_DEVICE_ERROR; break;
      case Setup::pool_fails: fw->fail(fake::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES); break;
      case Setup::list_fails: devices->list_status = EFI_DEVICE_ERROR; break;
      default: break;
    }
    quiesce_pci_dma();
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(fw->calls(fake::Service::AllocatePool), c.pool_allocations);
    EXPECT_TRUE(fw->live_pool.empty());
    EXPECT_EQ(fw->bad_frees, 0);
    EXPECT_TRUE(operations({"disconnect", "write"}).empty());
  }
}

// A device whose protocol, location or configuration read fails is skipped
// in the pass that needs it, without a message.
TEST_F(PciQuiesceTest, DeviceFailuresSkipSilently) {
  fake::PciDevice& no_protocol = devices->add_pci("no-protocol", 1, 0x0604);
  no_protocol.handle_status = EFI_UNSUPPORTED;
  fake::PciDevice& null_protocol = devices->add_pci("null-protocol", 1, 0x0604);
  null_protocol.null_instance = true;
  fake::PciDevice& no_location = devices->add_pci("no-location", 1, 0x0604);
  no_location.location_status = EFI_DEVICE_ERROR;
  fake::PciDevice& no_class = devices->add_pci("no-class", 1, 0x0604);
  no_class.class_read_status = EFI_DEVICE_ERROR;
  fake::PciDevice& no_command = devices->add_pci("no-command", 1, 0x0604);
  no_command.command_read_status = EFI_DEVICE_ERROR;

  quiesce_pci_dma();

  EXPECT_EQ(operations({"disconnect", "write"}),
            (std::vector<std::string>{"disconnect no-command", "write no-location 0x04=0x0003"}));
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(fw->live_pool.empty());
}

TEST_F(PciQuiesceTest, FailedBridgeWriteIsReportedOnceAndTheRestAreStillHandled) {
  devices->add_pci("first", 0, 0x0604).write_status = EFI_DEVICE_ERROR;
  devices->add_pci("second", 0, 0x0604);
  quiesce_pci_dma();
  EXPECT_EQ(operations({"write"}), (std::vector<std::string>{"write first 0x04=0x0003",
                                                             "write second 0x04=0x0003"}));
  EXPECT_EQ(console(), write_message);
  EXPECT_EQ(devices->pci[0]->command, 0x0007);
  EXPECT_EQ(devices->pci[1]->command, 0x0003);
}

// A listing that claims more bytes than the buffer holds: only the handles
// within the buffer are used, so each pass asks for two protocols only.
TEST_F(PciQuiesceTest, ListingLongerThanTheBufferIsCutToIt) {
  devices->add_pci("a", 0, 0x0604);
  devices->add_pci("b", 0, 0x0604);
  devices->list_claims_extra = 64;
  quiesce_pci_dma();
  EXPECT_EQ(operations({"write"}),
            (std::vector<std::string>{"write a 0x04=0x0003", "write b 0x04=0x0003"}));
  EXPECT_EQ(fw->calls(fake::Service::HandleProtocol), 4);
  EXPECT_TRUE(fw->live_pool.empty());
}

}  // namespace
