// The real libudev listing and udev's tty events, run against a recorded
// device tree: this binary runs under umockdev-wrapper, which points libudev
// (and the netlink socket of its monitor) at a test bed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/unique_fd.h"
#include "device/job.h"
#include "device/port_watch.h"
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

// The card as the kernel and udev describe it once plugged: the USB device,
// its interface and the tty with its node (a pty in the test bed, mode 0600).
constexpr char kCardRecord[] =
    "P: /devices/pci0000:00/usb1/1-1\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
    "A: idVendor=303a\nA: idProduct=1001\nA: product=USB JTAG/serial debug unit\n\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n\n"
    "P: /devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0\n"
    "N: ttyACM0\n"
    "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/ttyACM0\nE: MAJOR=166\nE: MINOR=0\n"
    "A: dev=166:0\n\n";
constexpr char kCardUsb[] = "/sys/devices/pci0000:00/usb1/1-1";
constexpr char kCardTty[] = "/sys/devices/pci0000:00/usb1/1-1/1-1:1.0/tty/ttyACM0";

// The open descriptors of the kinds a watch holds (the test bed keeps others,
// such as the master side of each node's pty).
int OpenSockets() {
  int n = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    const std::string t(target, static_cast<size_t>(len));
    if (t.rfind("socket:", 0) == 0 || t == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

// The descriptor numbers that are free, lowest first: a new descriptor takes
// the lowest free number, and only numbers below RLIMIT_NOFILE can be taken.
std::vector<int> FreeFds(size_t count) {
  std::vector<bool> used;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
    const int own = dir ? ::dirfd(dir.get()) : -1;
    while (const dirent* e = dir ? ::readdir(dir.get()) : nullptr) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd == own) continue;
      if (used.size() <= static_cast<size_t>(fd)) used.resize(fd + 1);
      used[fd] = true;
    }
  }
  std::vector<int> out;
  for (int fd = 0; out.size() < count; ++fd) {
    if (static_cast<size_t>(fd) >= used.size() || !used[fd]) out.push_back(fd);
  }
  return out;
}

// A test bed, and a file that stands for udev's control socket: udev counts
// as running while it exists.
class UdevEvents : public UdevListing {
 protected:
  void SetUp() override {
    UdevListing::SetUp();
    char tmpl[] = "/tmp/zedad-udevctl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    control_ = dir_ + "/control";
    std::ofstream(control_).put('\n');
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    UdevListing::TearDown();
  }
  // Plugs the card: the test bed announces each device as udev would.
  void Plug() {
    GError* err = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, kCardRecord, &err))
        << (err ? err->message : "");
  }
  // Unplugs it: udev announces the removal, and the devices go.
  void Unplug() {
    umockdev_testbed_uevent(bed_, kCardTty, "remove");
    umockdev_testbed_remove_device(bed_, kCardUsb);
  }
  static bool Listed(const std::string& path) {
    auto got = listCandidates();
    if (!got.ok()) return false;
    for (const auto& c : *got) {
      if (c.Device == path && c.VID == kEspressifVID) return true;
    }
    return false;
  }

  std::string dir_, control_;
};

TEST_F(UdevEvents, AnAddWakesTheWaitAndTheCardIsListed) {
  auto watch = WatchUdevPorts(control_.c_str());
  ASSERT_NE(watch, nullptr);
  const esp::TimePoint until = esp::SystemClock().Now() + std::chrono::seconds(60);
  auto woke = std::async(std::launch::async, [&] { return watch->Wait(until, {}); });
  Plug();
  ASSERT_TRUE(woke.get());  // an event, not the time limit
  EXPECT_LT(esp::SystemClock().Now(), until);
  EXPECT_TRUE(Listed("/dev/ttyACM0"));

  // A removal announced while nobody waits is kept for the next wait.
  Unplug();
  EXPECT_TRUE(watch->Wait(esp::SystemClock().Now() + std::chrono::seconds(60), {}));
  EXPECT_FALSE(Listed("/dev/ttyACM0"));
}

TEST_F(UdevEvents, OtherSubsystemsDoNotWake) {
  auto watch = WatchUdevPorts(control_.c_str());
  ASSERT_NE(watch, nullptr);
  gchar* usb = umockdev_testbed_add_device(bed_, "usb", "2-1", nullptr, "idVendor", "046d", nullptr,
                                           "DEVTYPE", "usb_device", nullptr);
  umockdev_testbed_uevent(bed_, usb, "add");
  g_free(usb);
  EXPECT_FALSE(watch->Wait(esp::SystemClock().Now() + std::chrono::milliseconds(50), {}));
}

TEST_F(UdevEvents, AStopEndsTheWait) {
  auto watch = WatchUdevPorts(control_.c_str());
  ASSERT_NE(watch, nullptr);
  auto [stop, fire] = base::CancelToken::WithCancel();
  const esp::TimePoint until = esp::SystemClock().Now() + std::chrono::seconds(60);
  auto woke = std::async(std::launch::async, [&, s = stop] { return watch->Wait(until, s); });
  fire();
  EXPECT_FALSE(woke.get());
  EXPECT_LT(esp::SystemClock().Now(), until);
  // Once fired, a wait returns at once, even with an event queued.
  Plug();
  EXPECT_FALSE(watch->Wait(until, stop));
}

TEST_F(UdevEvents, NoUdevNoWatch) {
  EXPECT_EQ(WatchUdevPorts((dir_ + "/missing").c_str()), nullptr);
}

// The monitor's socket and its wake-up descriptor are closed on every path:
// with too few descriptors left the watch cannot be made, and nothing stays
// open whether it was made or not.
TEST_F(UdevEvents, DescriptorsAreClosedOnEveryPath) {
  // The test bed's own start-up on the first monitor needs descriptors too.
  ASSERT_NE(WatchUdevPorts(control_.c_str()), nullptr);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int before = OpenSockets();
  int made = 0;
  for (size_t spare = 0; spare <= 4; ++spare) {
    SCOPED_TRACE(spare);
    // A limit at the (spare+1)-th free number leaves exactly `spare` free.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(FreeFds(spare + 1).back());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto watch = WatchUdevPorts(control_.c_str());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    if (spare == 0) {
      EXPECT_EQ(watch, nullptr);
    }
    if (watch) {
      ++made;
      auto [stop, fire] = base::CancelToken::WithCancel();
      fire();
      EXPECT_FALSE(watch->Wait(esp::SystemClock().Now(), stop));
    }
    watch.reset();
    EXPECT_EQ(OpenSockets(), before);
  }
  EXPECT_GE(made, 1);
}

TEST_F(UdevEvents, ANodeUdevHasNotFinishedIsSettling) {
  Plug();
  // The test bed keeps no udev database: the node is not marked done.
  EXPECT_TRUE(UdevPortSettling("/dev/ttyACM0", control_.c_str()));
  // Without udev nobody will set the node up.
  EXPECT_FALSE(UdevPortSettling("/dev/ttyACM0", (dir_ + "/missing").c_str()));
  // Not a device node, or no node at all.
  EXPECT_FALSE(UdevPortSettling(control_, control_.c_str()));
  EXPECT_FALSE(UdevPortSettling("/dev/ttyACM9", control_.c_str()));
}

TEST(UdevSettling, DoneAMomentAgoStillCounts) {
  struct Case {
    bool initialized;
    uint64_t usec;
    bool settling;
  } cases[] = {{false, 0, true},     {false, 5000000, true}, {true, 0, true},
               {true, 999999, true}, {true, 1000000, false}, {true, 60000000, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(udevSettling(c.initialized, c.usec), c.settling) << c.initialized << " " << c.usec;
  }
}

// The system's forms over the test bed: the udev listing, the access test,
// and the monitor when `events` is set (else no watch: the job polls). The
// job's first open of a port is recorded and ends the job.
class BedEnv final : public Env {
 public:
  BedEnv(bool events, std::string control, base::CancelToken::Cancel stop)
      : events_(events), control_(std::move(control)), stop_(std::move(stop)) {}

  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int) override {
    {
      std::lock_guard lock(mu_);
      opened_ = path;
    }
    stop_();
    return base::OsError("open", path, EIO);
  }
  base::Result<std::vector<Candidate>> ListPorts() override { return listCandidates(); }
  base::Error CheckAccess(const std::string& path) override { return portAccess(path); }
  base::Result<uint64_t> FreeSpace(const std::string& path) override { return diskFree(path); }
  esp::Clock& Clock() override { return esp::SystemClock(); }
  std::unique_ptr<PortWatch> WatchPorts() override {
    return WatchUdevPorts(events_ ? control_.c_str() : "/run/zedad-no-udev/control");
  }
  bool PortSettling(const std::string& path) override {
    return UdevPortSettling(path, control_.c_str());
  }
  std::string opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  bool events_;
  std::string control_;
  base::CancelToken::Cancel stop_;
  std::mutex mu_;
  std::string opened_;
};

// Waiting with udev's events, and the fallback when there is no udev: the
// job polls the listing and still catches the card.
class UdevJob : public UdevEvents, public ::testing::WithParamInterface<bool> {};

TEST_P(UdevJob, OpensTheCardThatAppears) {
  const bool events = GetParam();
  const int sockets = OpenSockets();
  auto [stop, fire] = base::CancelToken::WithCancel();
  BedEnv env(events, control_, fire);
  {
    PortWaiter waiter(env, std::chrono::milliseconds(15), stop);
    EXPECT_EQ(waiter.Watching(), events);
  }
  Runner runner(env);
  runner.WaitTimeout = std::chrono::seconds(60);
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  auto emit = [&](const Event& e) {
    if (e.Type != EventType::kHint) return;
    std::lock_guard lock(mu);
    waiting = true;
    cv.notify_all();
  };
  Request req;
  req.Command = "backup";
  req.BackupDir = dir_ + "/backups";
  auto job = std::async(std::launch::async, [&, s = stop] {
    return runner.Restore(base::CancelToken(), req, emit, s);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting; });
  }
  Plug();
  const base::Error err = job.get();
  EXPECT_EQ(codeOf(err), "cancelled") << err.message();
  EXPECT_EQ(env.opened(), "/dev/ttyACM0");
  EXPECT_EQ(OpenSockets(), sockets);
}

INSTANTIATE_TEST_SUITE_P(Waiting, UdevJob, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "UdevEvents" : "Polling";
                         });

}  // namespace
}  // namespace device
