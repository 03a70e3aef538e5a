// The real libudev listing, run against a recorded device tree: this binary
// runs under umockdev-wrapper, which points libudev at a test bed.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <cstdlib>
#include <cstring>

#include "device/job.h"
#include "device/serial.h"

namespace device {
namespace {

class UdevListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // umockdev_in_mock_environment() looks at who provides open(), which the
    // sanitizer runtime intercepts; the wrapper's LD_PRELOAD says it for sure.
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload && std::strstr(preload, "libumockdev-preload"))
        << "run under umockdev-wrapper (ctest does)";
    bed_ = umockdev_testbed_new();
  }
  void TearDown() override {
    if (bed_) g_object_unref(bed_);
  }
  // A USB device with one tty interface below it.
  void AddUsbTty(const char* usb, const char* tty, const char* vid, const char* pid,
                 const char* serial, const char* product) {
    gchar* dev = umockdev_testbed_add_device(bed_, "usb", usb, nullptr, "idVendor", vid,
                                             "idProduct", pid, "serial", serial, "product", product,
                                             nullptr, "DEVTYPE", "usb_device", nullptr);
    ASSERT_NE(dev, nullptr);
    const std::string ifname = std::string(usb) + ":1.0";
    gchar* iface = umockdev_testbed_add_device(bed_, "usb", ifname.c_str(), dev, nullptr, "DEVTYPE",
                                               "usb_interface", nullptr);
    ASSERT_NE(iface, nullptr);
    const std::string node = std::string("/dev/") + tty;
    gchar* t = umockdev_testbed_add_device(bed_, "tty", tty, iface, nullptr, "DEVNAME",
                                           node.c_str(), nullptr);
    ASSERT_NE(t, nullptr);
    g_free(t);
    g_free(iface);
    g_free(dev);
  }
  UMockdevTestbed* bed_ = nullptr;
};

TEST_F(UdevListing, FindsTheCardWithItsIds) {
  AddUsbTty("1-1", "ttyACM0", "303a", "1001", "F4:12:FA:00:00:01", "USB JTAG/serial debug unit");
  AddUsbTty("1-2", "ttyUSB0", "10c4", "ea60", "0001", "");
  gchar* plain = umockdev_testbed_add_device(bed_, "tty", "ttyS0", nullptr, nullptr, "DEVNAME",
                                             "/dev/ttyS0", nullptr);
  g_free(plain);

  auto got = listCandidates();
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Candidate& card = (*got)[0];
  EXPECT_EQ(card.Device, "/dev/ttyACM0");
  EXPECT_EQ(card.VID, 0x303A);
  EXPECT_EQ(card.PID, 0x1001);
  EXPECT_EQ(card.SerialNumber, "F4:12:FA:00:00:01");
  EXPECT_EQ(card.Description, "USB JTAG/serial debug unit");
  EXPECT_EQ((*got)[1].Device, "/dev/ttyUSB0");
  EXPECT_EQ((*got)[1].Description, "/dev/ttyUSB0");
  EXPECT_TRUE(isUSBJTAG("/dev/ttyACM0"));
  EXPECT_FALSE(isUSBJTAG("/dev/ttyUSB0"));

  Runner runner;
  auto ports = runner.Ports(base::CancelToken());
  ASSERT_TRUE(ports.ok());
  ASSERT_EQ(ports->size(), 2u);
  EXPECT_TRUE((*ports)[0].Recommended);
}

TEST_F(UdevListing, EmptyTree) {
  auto got = listCandidates();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace device
