// The whole program in one test process: the real settings store, catalogue
// client and sync manager, device runner, job manager, Core, Server and
// loopback host, wired the way start-up wires them, with two stand-ins at
// the edges - the community-site fixture instead of the community site and
// the card simulator on a simulated USB hub instead of the serial ports.
//
// Page tests and benchmarks talk to it over real HTTP on 127.0.0.1, with the
// same token the served page carries.
//
// Thread-safety: the accessors may be called from any thread once Start has
// returned. The simulated hub is shared by the job task (through its ports)
// and the request tasks (through the port listing); CardBench serialises
// them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/server.h"
#include "device/job.h"
#include "sim/card.h"
#include "sim/link.h"
#include "sim/usb_hub.h"

namespace core {
class Core;
}
namespace blesim {
class Radio;
}
namespace desktop {
class Server;
class LoopbackHost;
}  // namespace desktop
namespace flasher {
class Manager;
class DeviceRunner;
}  // namespace flasher
namespace settings {
class Store;
}
namespace syncer {
class Manager;
}
namespace site {
class Site;
}
namespace instance {
class Lock;
}
namespace app {
class Program;
}

namespace harness {

// The port and MAC of the card plugged at start.
inline constexpr char kCardPort[] = "/dev/ttyACM0";
inline constexpr char kCardMAC[] = "58:cf:79:12:34:56";
inline constexpr char kOtherMAC[] = "58:cf:79:ab:cd:ef";

// A card as it leaves the factory: 8 MiB of flash, the chip's own USB
// serial/JTAG interface (CardBench::Plug writes the factory firmware and an
// identity area that holds the three field names of a cloud identity).
sim::CardConfig FactoryCard(const std::string& mac = kCardMAC);
// What FactoryCard's identity area holds.
std::vector<uint8_t> IdentityArea();

// Simulated cards on a simulated USB hub, safe to use from several threads:
// the device environment of the harness program. Every port opened through
// it can be held: while held, reads and writes wait (the card seems to stall
// mid-transfer), so a job stays running for as long as a test needs it to.
class CardBench final : public device::Env {
 public:
  // `clock` and the link model apply to every card plugged.
  CardBench(esp::Clock& clock, sim::LinkConfig link);
  ~CardBench() override;
  CardBench(const CardBench&) = delete;
  CardBench& operator=(const CardBench&) = delete;

  // Plugs a new card under `name` (listed as the USB serial/JTAG unit, or
  // by `product` when given), holding the factory firmware set and
  // IdentityArea() at the identity offset.
  sim::Card& Plug(const sim::CardConfig& config, const std::string& name = kCardPort,
                  const std::string& product = "");
  // A USB serial adapter of another vendor (a CH340 bridge with a board
  // behind it) under `name`.
  sim::Card& PlugForeign(const std::string& name, const std::string& product);
  // Pulls the card's cable for good.
  void Unplug(sim::Card& card);
  // The card pulled from `name` comes back there, freshly powered, its
  // flash as it was: a card that was unplugged and plugged in again.
  base::Result<sim::Card*> Replug(const std::string& name);
  // The card on `name` drops off the bus and returns as `new_name` (the
  // kernel gives a re-enumerated device the next free tty name).
  base::Error Reenumerate(const std::string& name, const std::string& new_name);
  // The card listed under `name` now, or none.
  sim::Card* Find(const std::string& name);

  // Port listing fails (as when the system's device database is gone).
  void SetListFails(bool fails) { list_fails_ = fails; }
  // Every write on a port waits this long first (a slow line); 0: none.
  void SetWriteDelay(std::chrono::milliseconds delay) { write_delay_ms_ = delay.count(); }

  // The device runner over these cards.
  device::Runner Runner();

  // device::Env: the hub's ports and listing; simulated ports need no
  // permission check; the real disk's free space.
  base::Result<std::unique_ptr<esp::Port>> OpenPort(const std::string& path, int baud) override;
  base::Result<std::vector<device::Candidate>> ListPorts() override;
  base::Error CheckAccess(const std::string& path) override;
  base::Result<uint64_t> FreeSpace(const std::string& path) override;
  esp::Clock& Clock() override { return clock_; }

  // Holds or releases the line of every port, open now or opened later.
  void Hold();
  void Release();

  class GatedPort;

 private:
  friend class GatedPort;
  // Blocks while held; false when `closed` turned true meanwhile. A write
  // also waits out the write delay.
  bool passGate(const std::atomic<bool>& closed, bool write = false);
  void wake();
  sim::Card& attach(sim::Card& card, const sim::UsbDeviceInfo& info);

  struct Plugged {
    sim::Card* card = nullptr;
    sim::UsbDeviceInfo info;
    bool pulled = false;
  };

  esp::Clock& clock_;
  sim::LinkConfig link_;
  std::recursive_mutex mu_;  // the hub, its slots and bus (re-entered from on_boot)
  std::vector<std::unique_ptr<sim::Card>> cards_;
  std::unique_ptr<sim::UsbHub> hub_;
  // What was plugged under each name, latest first.
  std::vector<Plugged> plugged_;
  std::atomic<bool> list_fails_{false};
  std::atomic<int64_t> write_delay_ms_{0};

  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool held_ = false;
};

struct Options {
  // Catalogue of the in-process site fixture.
  int plays = 6;
  int gallery = 1;
  // A catalogue variant of the fixture ("showcase", "hostile"; see
  // tests/site/variants.h); "showcase" also draws its PNGs as gradients.
  std::string catalogue;
  // Firmware size of the first play (the one tests install); the others get
  // the fixture's smallest image. Above 0x356000 bytes the image reaches the
  // identity area, so the flash job copies it first.
  int64_t install_firmware_size = 0x360000;
  // When set, the catalogue client uses this origin and no fixture is built.
  std::string origin;
  // The line model: false sends bytes at once (a 3 MB install in seconds),
  // true runs the serial line at its real rate (10 bit times a byte at the
  // job's 460800 baud).
  bool real_line_rate = false;
  int catalog_workers = 8;
  // Working folder (state, library, backups); empty: a new temporary one,
  // removed again by the destructor.
  std::string root;
  // Request tasks of the loopback host.
  int host_threads = 2;
  // When above 0, the program gets native pickers that keep the request
  // waiting this long (as a user who leaves the dialog open) and then answer
  // as cancelled: the load of blocking requests for benchmarks and tests.
  int picker_wait_ms = 0;
  // False: no loopback listener at all (the window serves the pages); the
  // URL accessors are then empty and Client cannot be used.
  bool listen = true;
  // Turns the harness's shell (recording Reveal and OpenURL) into the one
  // the pages get: the window's pickers, for one. None: kept as it is.
  std::function<desktop::Shell(desktop::Shell)> shell;
  // Simulated Bluetooth cards in range (see AddBleCard).
  int ble_cards = 0;
  // When set, the bridge runs on the BlueZ radio on this D-Bus address (the
  // BlueZ-shaped test service) instead of the simulated radio.
  std::string ble_bus;
  // The program gets native pickers that answer at once with what
  // Harness::SetPicked gave (empty: cancelled), as in the window.
  bool native = false;
};

// The GATT service of the simulated Bluetooth cards the harness puts in
// range: one characteristic that echoes every write as a notification and
// one that reads "hello".
inline constexpr char kBleService[] = "0000ffe0-0000-1000-8000-00805f9b34fb";
inline constexpr char kBleEcho[] = "0000ffe1-0000-1000-8000-00805f9b34fb";
inline constexpr char kBleRead[] = "0000ffe2-0000-1000-8000-00805f9b34fb";

class Harness {
 public:
  static base::Result<std::unique_ptr<Harness>> Start(Options options = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // "http://127.0.0.1:<port>" (no trailing slash).
  std::string BaseURL() const;
  // The page's address, as the headless program announces it.
  std::string PageURL() const { return BaseURL().empty() ? "" : BaseURL() + "/"; }
  // "127.0.0.1:<port>", the only Host header the listener accepts.
  std::string HostHeader() const;
  const std::string& Token() const;

  const std::string& Root() const { return root_; }
  std::string StateDir() const { return root_ + "/state"; }
  // The library folder the tests choose (not chosen at start).
  std::string LibraryDir() const { return root_ + "/library"; }
  // The backup folder in force (chosen at start, so nothing is written to
  // the user's documents folder).
  std::string BackupDir() const { return root_ + "/backups"; }

  // The fixture, or none when Options::origin named another site.
  site::Site* Site() { return site_.get(); }
  std::string Origin() const { return origin_; }
  // The slug of the first play and the bytes the site serves for it.
  std::string InstallSlug() const;
  std::string FirmwareBytes(const std::string& slug) const;

  CardBench& Cards() { return *cards_; }
  // The card plugged at start, on kCardPort.
  sim::Card& Card() { return *card_; }

  // The simulated radio behind /api/ble/ (the bridge owns it); none when
  // Options::ble_bus chose BlueZ.
  blesim::Radio& Radio() { return *radio_; }
  // Puts simulated card `n` (1, 2, ...) in range; returns its device ID.
  std::string AddBleCard(int n);

  core::Core& Core();
  desktop::Server& Server();
  // The managers behind the core, for tests that wait on them.
  syncer::Manager& Sync();
  flasher::Manager& Jobs();
  // Paths the pages asked to reveal, in order (the harness shows nothing).
  std::vector<std::string> Revealed() const;
  // What the native pickers answer next (Options::native).
  void SetPicked(const std::string& path);
  // Web addresses the pages asked to open.
  std::vector<std::string> Opened() const;

 private:
  Harness() = default;
  base::Error build(const Options& options);

  std::string root_;
  bool remove_root_ = false;
  std::string origin_;
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<CardBench> cards_;
  sim::Card* card_ = nullptr;
  std::unique_ptr<app::Program> program_;
  std::unique_ptr<desktop::LoopbackHost> host_;
  std::string address_;
  blesim::Radio* radio_ = nullptr;

  mutable std::mutex seen_mu_;
  std::vector<std::string> revealed_, opened_;
  std::string picked_;
};

// A small blocking HTTP/1.1 client for the harness's listener: one
// connection per request, the Host header the listener wants and, unless
// told otherwise, the API token.
struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  // The body as JSON; a discarded value when it is not JSON.
  base::Json json() const;
};

class Client {
 public:
  // `base_url` as Harness::BaseURL gives it.
  Client(std::string base_url, std::string token);
  explicit Client(const Harness& h) : Client(h.BaseURL(), h.Token()) {}

  base::Result<Reply> Do(const std::string& method, const std::string& target,
                         const std::string& body = "",
                         const std::map<std::string, std::string>& headers = {}) const;
  base::Result<Reply> Get(const std::string& target) const { return Do("GET", target); }
  base::Result<Reply> Post(const std::string& target, const std::string& body = "") const {
    return Do("POST", target, body);
  }
  base::Result<Reply> Post(const std::string& target, const base::Json& body) const {
    return Do("POST", target, base::EncodeCompact(body));
  }
  // Sends without the token (the gate must refuse it).
  bool send_token = true;

 private:
  std::string host_;
  std::string port_;
  std::string token_;
};

}  // namespace harness
