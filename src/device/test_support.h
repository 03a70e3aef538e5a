// A bench of simulated cards on a simulated USB hub, wired into a Runner the
// way the program wires the real system: the real connector, loader and
// device code run unchanged over the simulator's ports, through SimEnv.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/job.h"
#include "firmware/test_images.h"
#include "sim/card.h"
#include "sim/usb_hub.h"
#include "sim/virtual_clock.h"

namespace device::testing {

inline sim::CardConfig UsbCard(uint32_t mib = 8) {
  sim::CardConfig c = sim::CardConfig::WithFlashMiB(mib);
  c.usb_jtag = true;
  c.mac = {0x58, 0xcf, 0x79, 0x12, 0x34, 0x56};
  return c;
}
inline constexpr const char* kCardMAC = "58:cf:79:12:34:56";

// An identity area holding the three field names of a cloud identity.
inline std::vector<uint8_t> KeysArea() {
  std::vector<uint8_t> a(kCardIDSize, 0xFF);
  const std::string text = "{\"ProductKey\":\"pk\",\"DeviceKey\":\"dk\",\"DeviceSecret\":\"ds\"}";
  std::copy(text.begin(), text.end(), a.begin() + 16);
  return a;
}

// Hot-plug events of a simulated hub on its clock: a wait sleeps until the
// hub's next scheduled change (a card coming back after a reset) or the
// caller's time, and reports any change since the last report at once.
class SimWatch final : public PortWatch {
 public:
  SimWatch(sim::UsbHub& hub, esp::Clock& clock) : hub_(hub), clock_(clock), seen_(hub.Changes()) {}

  bool Wait(esp::TimePoint until, const base::CancelToken& stop) override {
    if (stop.Fired()) return false;
    if (report()) return true;
    esp::TimePoint t = until;
    if (auto next = hub_.NextReturn(); next && *next < t) t = *next;
    clock_.Sleep(t - clock_.Now());
    return report();
  }

 private:
  bool report() {
    const uint64_t now = hub_.Changes();
    if (now == seen_) return false;
    seen_ = now;
    return true;
  }
  sim::UsbHub& hub_;
  esp::Clock& clock_;
  uint64_t seen_;
};

// The device environment over a simulated hub and its clock. Ports need no
// permission unless `access` says otherwise (it refuses opening, too); free
// space is the real disk's unless `free_space` answers. With `events` set, the
// waiting phase follows the hub's changes instead of polling; `settling` says
// which refused ports are still being set up.
class SimEnv : public Env {
 public:
  SimEnv(sim::UsbHub& hub, esp::Clock& clock) : hub_(hub), clock_(clock) {}

  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) override {
    if (access) {
      if (auto err = access(path)) return err;
    }
    auto p = hub_.Open(path, baud);
    if (!p.ok()) return p.error();
    return std::unique_ptr<esp::Port>(std::move(*p));
  }
  base::Result<std::vector<Candidate>> ListPorts() override {
    ++listings;
    std::vector<Candidate> out;
    for (const auto& d : hub_.List()) {
      out.push_back(
          Candidate{d.name, d.product.empty() ? d.name : d.product, d.vid, d.pid, d.serial});
    }
    return out;
  }
  base::Error CheckAccess(const std::string& path) override {
    return access ? access(path) : base::Error();
  }
  base::Result<uint64_t> FreeSpace(const std::string& path) override {
    return free_space ? free_space(path) : diskFree(path);
  }
  esp::Clock& Clock() override { return clock_; }
  std::unique_ptr<PortWatch> WatchPorts() override {
    if (!events) return nullptr;
    return std::make_unique<SimWatch>(hub_, clock_);
  }
  bool PortSettling(const std::string& path) override { return settling && settling(path); }

  std::function<base::Error(const std::string&)> access;
  std::function<base::Result<uint64_t>(const std::string&)> free_space;
  bool events = false;
  int listings = 0;  // ListPorts calls
  std::function<bool(const std::string&)> settling;

 private:
  sim::UsbHub& hub_;
  esp::Clock& clock_;
};

struct Rig {
  sim::VirtualClock clock;
  std::vector<std::unique_ptr<sim::Card>> cards;  // outlive the hub
  sim::UsbHub hub{clock};
  SimEnv env{hub, clock};
  std::vector<Event> events;

  sim::Card& AddCard(sim::CardConfig cfg, const std::string& name = "/dev/ttyACM0",
                     const std::string& rom_name = "", uint16_t vid = 0x303A, uint16_t pid = 0x1001,
                     const std::string& product = "USB JTAG/serial debug unit") {
    cards.push_back(std::make_unique<sim::Card>(cfg));
    sim::Card& card = *cards.back();
    sim::UsbHub::Attachment a;
    a.info.name = name;
    a.info.vid = vid;
    a.info.pid = pid;
    a.info.product = product;
    a.rom_name = rom_name;
    a.rom_drops = !rom_name.empty();
    hub.Attach(a, card);
    auto area = KeysArea();
    std::copy(area.begin(), area.end(), card.flash().begin() + kCardIDOffset);
    return card;
  }

  Runner runner() { return Runner(env); }

  Emit emit() {
    return [this](const Event& e) { events.push_back(e); };
  }

  std::vector<std::string> Stages() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == EventType::kStage) out.push_back(e.Stage);
    }
    return out;
  }
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.Type == EventType::kLog) out.push_back(e.Message);
    }
    return out;
  }
  const Event* Find(EventType type) const {
    for (const auto& e : events) {
      if (e.Type == type) return &e;
    }
    return nullptr;
  }
  bool Logged(const std::string& needle) const {
    for (const auto& l : Logs()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// A merged image of `size` bytes that passes every check: a real bootloader
// at 0, then a position-dependent pattern (compressible, never all 0xFF).
inline std::string Image(size_t size) {
  std::string img =
      firmware::testing::Merged(firmware::testing::PlayTable(), firmware::testing::App({256, 128}));
  img.resize(std::max(size, img.size()), static_cast<char>(0xFF));
  for (size_t i = 0x20000; i < img.size(); i += 4096) img[i] = static_cast<char>(i >> 12);
  img.resize(size);
  return img;
}

}  // namespace device::testing
