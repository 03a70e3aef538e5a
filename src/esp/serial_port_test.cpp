// The real termios port, driven over a pseudo-terminal against the card
// simulator (a pty has no modem lines: the card waits in download mode).
#include "esp/serial_port.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "base/os_error.h"
#include "esp/loader.h"
#include "sim/pty_card.h"

namespace esp {
namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr uint32_t kOpenSyscall = __NR_open;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
constexpr uint32_t kOpenSyscall = __NR_openat;  // no open(2) there
#else
#error "set the seccomp architecture for this machine"
#endif

TEST(SerialPort, MissingDeviceIsNotExist) {
  auto p = OpenSerial("/dev/ttyNOSUCHDEVICE9", 115200);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::kErrNotExist));
  EXPECT_EQ(p.error().message(), "open /dev/ttyNOSUCHDEVICE9: no such file or directory");
}

// Runs `body` on a thread of its own whose opens the kernel refuses with
// EACCES (a seccomp filter on that thread alone). Mode bits cannot do this:
// root passes them.
void WithOpensRefused(const std::function<void()>& body) {
  std::string setup_error;
  std::thread t([&] {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOpenSyscall, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                              filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      setup_error = std::string("seccomp: ") + std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
  ASSERT_TRUE(setup_error.empty()) << setup_error;
}

TEST(SerialPort, RefusedOpenIsPermission) {
  auto card = sim::PtyCard::Start();
  ASSERT_TRUE(card.ok()) << card.error().message();
  const std::string path = (*card)->path();
  base::Result<std::unique_ptr<Port>> p = base::Error::New("not opened");
  WithOpensRefused([&] { p = OpenSerial(path, 115200); });
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(base::kErrPermission)) << p.error().message();
  EXPECT_EQ(p.error().message(), "open " + path + ": permission denied");
  // The same port opens on any other thread.
  EXPECT_TRUE(OpenSerial(path, 115200).ok());
}

TEST(SerialPort, CloseFromAnotherThreadEndsABlockedRead) {
  auto card = sim::PtyCard::Start();
  ASSERT_TRUE(card.ok()) << card.error().message();
  auto port = OpenSerial((*card)->path(), 115200);
  ASSERT_TRUE(port.ok()) << port.error().message();
  ASSERT_FALSE((*port)->SetReadTimeout(std::chrono::seconds(30)));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE((*port)->Close());
  });
  Bytes buf(64);
  auto n = (*port)->Read(buf);  // the card is silent: only Close ends this
  closer.join();
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(kErrPortClosed));
  EXPECT_FALSE((*port)->Write(buf).ok());
  EXPECT_FALSE((*port)->Close());  // twice is harmless
}

TEST(SerialPort, BaudRateAndLinesAreRemembered) {
  auto card = sim::PtyCard::Start();
  ASSERT_TRUE(card.ok());
  auto port = OpenSerial((*card)->path(), 115200);
  ASSERT_TRUE(port.ok());
  EXPECT_EQ((*port)->BaudRate(), 115200);
  EXPECT_FALSE((*port)->DTR());
  ASSERT_FALSE((*port)->SetBaudRate(460800));
  EXPECT_EQ((*port)->BaudRate(), 460800);
  ASSERT_FALSE((*port)->SetBaudRate(1234567));  // any rate, not just the standard set
  EXPECT_EQ((*port)->BaudRate(), 1234567);
  // A pty has no modem lines: the error is the driver's, the level is kept.
  (void)(*port)->SetDTR(true);
  EXPECT_TRUE((*port)->DTR());
}

Bytes Realistic(size_t size) {
  std::mt19937 rng(7);
  Bytes out;
  out.reserve(size);
  while (out.size() < size) {
    if (rng() % 2) {
      for (int i = 0; i < 64 && out.size() < size; ++i) out.push_back(static_cast<uint8_t>(rng()));
    } else {
      for (int i = 0; i < 150 && out.size() < size; ++i) out.push_back("zedad "[i % 6]);
    }
  }
  return out;
}

TEST(SerialPort, RoundTripThroughTheRealPort) {
  auto card = sim::PtyCard::Start();
  ASSERT_TRUE(card.ok()) << card.error().message();
  auto port = OpenSerial((*card)->path(), 115200);
  ASSERT_TRUE(port.ok()) << port.error().message();
  Loader loader(std::move(*port));
  ASSERT_FALSE(loader.Connect({}, 3));  // no reset: a pty has no modem lines
  auto chip = loader.Chip();
  ASSERT_TRUE(chip.ok()) << chip.error().message();
  EXPECT_EQ(*chip, "ESP32-C3");
  ASSERT_FALSE(loader.RunStub());
  auto id = loader.FlashSize();
  ASSERT_TRUE(id.ok()) << id.error().message();
  ASSERT_EQ(id->size, 8u << 20);
  ASSERT_FALSE(loader.AttachFlash(id->size));
  ASSERT_FALSE(loader.ChangeBaud(460800));
  const Bytes image = Realistic(2665312);
  ASSERT_FALSE(loader.WriteFlash({{0x10000, image}}));
  auto back = loader.ReadFlash(0x10000, static_cast<uint32_t>(image.size()));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(*back == image);
  const bool flash_matches = (*card)->WithCard([&](sim::Card& c) {
    return std::equal(image.begin(), image.end(), c.flash().begin() + 0x10000);
  });
  EXPECT_TRUE(flash_matches);
  EXPECT_FALSE(loader.Close());
}

}  // namespace
}  // namespace esp
