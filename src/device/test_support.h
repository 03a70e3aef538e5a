// A bench of simulated cards on a simulated USB hub, wired into a Runner the
// way the program wires the real system: the real connector, loader and
// device code run unchanged over the simulator's ports, through SimEnv.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "device/job.h"
#include "firmware/digest.h"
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

// Where a card keeps its identity: partition "cardid", 16 KiB at 0x356000.
// Written out here rather than taken from the code under test, so that the
// tests place and look for the area where the card really has it.
inline constexpr uint32_t kAreaAt = 0x356000;
inline constexpr uint32_t kAreaSize = 0x4000;

// An identity area holding the three field names of a cloud identity, with
// `secret` as the device secret (another card has another one).
inline std::vector<uint8_t> KeysArea(const std::string& secret = "ds") {
  std::vector<uint8_t> a(kAreaSize, 0xFF);
  const std::string text =
      "{\"ProductKey\":\"pk\",\"DeviceKey\":\"dk\",\"DeviceSecret\":\"" + secret + "\"}";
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
// eFuse states of real cards, as the simulator burns them.
struct EfuseState {
  const char* name;
  std::function<void(sim::CardConfig&)> burn;
  bool secure_boot, flash_encryption;  // what the card has on
};
inline std::vector<EfuseState> EfuseStates() {
  return {
      // HMAC keys, revoked digests, watchdog and power-up timing: the fields
      // around the security ones, burnt while both stay off.
      {"neighbours only",
       [](sim::CardConfig& c) {
         c.key_purposes = {5, 6, 7, 8, 8, 7, 0};
         c.secure_boot_key_revoke = 7;
         c.secure_boot_aggressive_revoke = true;
         c.wdt_delay_sel = 3;
         c.flash_tpuw = 15;
       },
       false, false},
      {"flash encryption, development (1 bit)",
       [](sim::CardConfig& c) {
         c.flash_crypt_cnt = 0b001;
         c.key_purposes[0] = 4;
       },
       false, true},
      {"flash encryption turned off again (2 bits)",
       [](sim::CardConfig& c) {
         c.flash_crypt_cnt = 0b011;
         c.key_purposes[0] = 4;
       },
       false, false},
      {"flash encryption, release (3 bits)",
       [](sim::CardConfig& c) {
         c.flash_crypt_cnt = 0b111;
         c.key_purposes[0] = 4;
       },
       false, true},
      {"secure boot v2",
       [](sim::CardConfig& c) {
         c.secure_boot = true;
         c.key_purposes[0] = 9;
       },
       true, false},
      {"secure boot and release flash encryption",
       [](sim::CardConfig& c) {
         c.secure_boot = true;
         c.secure_boot_aggressive_revoke = true;
         c.flash_crypt_cnt = 0b111;
         c.key_purposes = {4, 9, 10, 0, 0, 0, 0};
       },
       true, true},
  };
}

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
    std::copy(area.begin(), area.end(), card.flash().begin() + kAreaAt);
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

// A card at the jobs' own border: the flash in memory and every answer
// settable. It reaches the jobs' decisions that the simulator never gets to,
// because the loader below catches the simulator's faults first (a digest the
// card gets wrong, a security read that fails).
struct FakeCard {
  std::string chip = "ESP32-C3";
  std::string mac = kCardMAC;
  SecurityState security;
  std::string security_error;  // non-empty: Security fails with this text
  uint32_t flash_size = 8u << 20;
  std::vector<uint8_t> flash = std::vector<uint8_t>(8u << 20, 0xFF);
  // When set, answers MD5 instead of the flash's own digest.
  std::function<base::Result<std::string>(uint32_t offset, uint32_t size)> md5;
  // Runs as a read begins (a test may stop the job or pull the cable there).
  std::function<void(uint32_t offset, uint32_t size)> on_read;
  // When set, every read answers this many bytes.
  std::optional<uint32_t> read_length;
  int writes = 0;
  std::vector<std::pair<uint32_t, uint32_t>> reads;  // (offset, size) of the reads that ended well
  std::atomic<int> closes{0};
  std::atomic<bool> closed{false};  // the port of the last connection

  // Connectors that open this card, whatever the port.
  Connector connector() {
    return [this](const std::string&, const std::string&, int, LogFn) {
      closed = false;  // a new connection
      return base::Result<std::unique_ptr<Device>>(std::make_unique<Plug>(*this));
    };
  }

 private:
  class Plug final : public Device {
   public:
    explicit Plug(FakeCard& c) : c_(c) {}
    base::Result<std::string> Chip() override { return c_.chip; }
    base::Result<std::string> MAC() override { return c_.mac; }
    base::Result<SecurityState> Security() override {
      if (!c_.security_error.empty()) return base::Error::New(c_.security_error);
      return c_.security;
    }
    base::Result<uint32_t> Prepare(int) override { return c_.flash_size; }
    base::Result<std::vector<uint8_t>> Read(uint32_t offset, uint32_t size,
                                            const esp::Progress& progress) override {
      if (c_.on_read) c_.on_read(offset, size);
      if (c_.closed) return base::Error::New("read flash: the port was closed");
      if (progress) progress(size, size);
      const uint32_t n = c_.read_length.value_or(size);
      c_.reads.emplace_back(offset, size);
      return std::vector<uint8_t>(c_.flash.begin() + offset, c_.flash.begin() + offset + n);
    }
    base::Error Write(const std::vector<esp::Segment>& segments,
                      const esp::Progress& progress) override {
      if (c_.closed) return base::Error::New("write flash: the port was closed");
      ++c_.writes;
      for (const auto& seg : segments) {
        std::copy(seg.Data.begin(), seg.Data.end(), c_.flash.begin() + seg.Offset);
      }
      if (progress) progress(1, 1);
      return {};
    }
    base::Result<std::string> MD5(uint32_t offset, uint32_t size) override {
      if (c_.closed) return base::Error::New("flash MD5: the port was closed");
      if (c_.md5) return c_.md5(offset, size);
      return base::HexLower(firmware::Md5(
          std::string_view(reinterpret_cast<const char*>(c_.flash.data()) + offset, size)));
    }
    base::Error Reset() override { return {}; }
    base::Error Close() override {
      c_.closed = true;
      ++c_.closes;
      return {};
    }

   private:
    FakeCard& c_;
  };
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
