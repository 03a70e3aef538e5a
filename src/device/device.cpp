/*
 * ConnectSerial opens the port, marks USB serial/JTAG ports, connects to the ROM, and wraps the
 * loader in serialDevice. Every operation forwards to the loader until Reset drops it, and after
 * that each answers gone(). Reset hard-resets and closes, then reopens the path to see whether the
 * ROM still answers. It tries one watchdog reset before giving up. Close and Reset share a mutex,
 * so a Close from another task cannot run while Reset drops the loader.
 */
#include "device/device.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "esp/reset.h"

namespace device {
namespace {

using namespace std::chrono_literals;

class serialDevice final : public Device {
 public:
  serialDevice(std::unique_ptr<esp::Loader> l, std::string path, Env& env, LogFn log)
      : path_(std::move(path)), env_(env), log_(std::move(log)), l_(std::move(l)) {}
  ~serialDevice() override { (void)Close(); }

  base::Result<std::string> Chip() override {
    if (!l_) return gone();
    return l_->Chip();
  }
  base::Result<std::string> MAC() override {
    if (!l_) return gone();
    return l_->MAC();
  }
  base::Result<SecurityState> Security() override {
    if (!l_) return gone();
    auto s = l_->Security();
    if (!s.ok()) return s.error();
    return SecurityState{s->secure_boot, s->flash_encryption};
  }

  // The stub must run before the flash ID is read and the flash attached. A size of 0 returns
  // early with nothing attached and the baud unchanged.
  base::Result<uint32_t> Prepare(int baud) override {
    if (!l_) return gone();
    if (auto err = l_->RunStub()) return err;
    auto id = l_->FlashSize();
    if (!id.ok()) return id.error();
    const std::string name = esp::SizeName(id->size);
    logf("Flash ID %06x, size %s", id->jedec, name.empty() ? "unknown" : name.c_str());
    if (id->size == 0) return uint32_t{0};
    if (auto err = l_->AttachFlash(id->size)) return err;
    // A baud of 0, or one equal to the current rate, skips the change. A failed change is only
    // logged, and the job goes on at the old rate.
    if (baud != 0 && baud != l_->port().BaudRate()) {
      if (auto err = l_->ChangeBaud(baud)) logf("Keeping 115200 baud: %s", err.message().c_str());
    }
    return id->size;
  }

  base::Result<std::vector<uint8_t>> Read(uint32_t offset, uint32_t size,
                                          const esp::Progress& progress) override {
    if (!l_) return gone();
    return l_->ReadFlash(offset, size, progress);
  }
  base::Error Write(const std::vector<esp::Segment>& segments,
                    const esp::Progress& progress) override {
    if (!l_) return gone();
    return l_->WriteFlash(segments, progress);
  }
  base::Result<std::string> MD5(uint32_t offset, uint32_t size) override {
    if (!l_) return gone();
    return l_->FlashMD5(offset, size);
  }

  // Errors of the hard reset and the close are ignored, because the reopen check that follows
  // decides the result.
  base::Error Reset() override {
    if (!l_) return gone();
    (void)l_->HardReset();
    (void)Close();
    // The USB kind is read before the loader is dropped, because romStillThere needs it for the
    // new loader.
    usb_ = l_->USB();
    {
      // Drop the loader and its port now: the checks below reopen the path,
      // which an exclusive tty refuses while the old port object lives.
      std::lock_guard lock(mu_);
      l_.reset();
    }
    // With no path there is nothing to reopen, so the reset counts as done.
    if (path_.empty()) return {};
    // In round 0 the ROM still answers, so a watchdog reset is tried, falling back to a hard reset
    // when it reports an error, and the check is repeated. In round 1 an answering ROM means two
    // resets failed.
    for (int round = 0;; ++round) {
      auto rom = romStillThere();
      if (!rom) {
        logf("Device restarted");
        return {};
      }
      if (round == 0) {
        logf("Still in download mode; restarting with the watchdog");
        if (rom->WatchdogReset()) (void)esp::HardReset(rom->port(), rom->USB(), env_.Clock());
        (void)rom->Close();
        continue;
      }
      (void)rom->Close();
      logf("The device is still in download mode after two resets");
      return base::Error::New("the device did not restart by itself; unplug and replug USB");
    }
  }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    // The exchange lets only the first Close reach the port. Later calls, including those after
    // Reset dropped the loader, return no error.
    if (closed_.exchange(true) || !l_) return {};
    return l_->port().Close();
  }

 private:
  // A connection to the ROM when the card is still in download mode, else null.
  std::unique_ptr<esp::Loader> romStillThere() {
    // Waits 1.5 s for the card to boot, then retries the open every 200 ms. A path that stays
    // unopenable for 5 s counts as the ROM being gone, as does a failed Connect with no resets and
    // two attempts.
    esp::Clock& clock = env_.Clock();
    clock.Sleep(1500ms);
    const auto first = clock.Now();
    std::unique_ptr<esp::Port> port;
    for (;;) {
      auto p = env_.OpenPort(path_, kSerialBaud);
      if (p.ok()) {
        port = std::move(*p);
        break;
      }
      if (clock.Now() - first >= 5s) return nullptr;
      clock.Sleep(200ms);
    }
    auto loader = std::make_unique<esp::Loader>(std::move(port), esp::Loader::LogFn{}, clock);
    loader->SetUSB(usb_);
    if (loader->Connect({}, 2)) {
      (void)loader->Close();
      return nullptr;
    }
    return loader;
  }

  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_) return;
    // Lines longer than the 512-byte buffer are cut short by vsnprintf rather than overflowing.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_(buf);
  }

  std::string path_;
  Env& env_;
  LogFn log_;
  static base::Error gone() { return base::Error::New("the device was reset and is closed"); }

  std::mutex mu_;  // Close (any task) against dropping the loader in Reset
  std::unique_ptr<esp::Loader> l_;
  bool usb_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace

base::Result<std::unique_ptr<Device>> ConnectSerial(Env& env, const std::string& path,
                                                    const std::string& mode, int attempts,
                                                    LogFn log) {
  auto port = env.OpenPort(path, kSerialBaud);
  if (!port.ok()) return port.error();
  auto loader = std::make_unique<esp::Loader>(std::move(*port), log, env.Clock());
  loader->SetUSB(isUSBJTAG(env.ListPorts(), path));
  std::vector<esp::Reset> resets;
  if (mode != "no-reset") resets = esp::DefaultResets(loader->USB());
  // On a failed Connect the port is closed before the error returns, so the path is free for
  // another attempt.
  if (auto err = loader->Connect(resets, attempts)) {
    (void)loader->Close();
    return err;
  }
  return std::unique_ptr<Device>(
      std::make_unique<serialDevice>(std::move(loader), path, env, std::move(log)));
}

// Returns true whenever the port opened, whether or not the pulse was sent or worked. The port is
// closed again either way.
bool quickBootloaderReset(Env& env, const Candidate& candidate) {
  auto port = env.OpenPort(candidate.Device, kSerialBaud);
  if (!port.ok()) return false;
  esp::Port& p = **port;
  if (!p.SetReadTimeout(100ms)) {
    (void)esp::USBJTAGReset(5ms).run(p, env.Clock());
  }
  (void)p.Close();
  return true;
}

}  // namespace device
