/*
 * Builds the program under test with fixtures at its edges and gives tests ways to drive and
 * inspect it. Harness::Start makes a working folder, a local site unless an origin is given, and a
 * CardBench holding one factory card, then builds and starts app::Program with shell hooks that
 * record reveals and opened URLs and answer pickers, and can serve it on a loopback listener.
 * CardBench owns every simulated card, attaches them to a USB hub under its mu_, and hands out
 * ports wrapped in GatedPort so Hold, Release and a write delay can stall traffic. Client sends
 * one HTTP request per call over a fresh connection.
 */
#include "harness/harness.h"

#include <stdlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/program.h"
#include "base/log.h"
#include "ble/bridge.h"
#include "ble/native/bluez.h"
#include "ble/sim_radio.h"
#include "core/core.h"
#include "desktop/host.h"
#include "desktop/server.h"
#include "device/device.h"
#include "factory/factory.h"
#include "flasher/flasher.h"
#include "instance/instance.h"
#include "settings/settings.h"
#include "syncer/api.h"
#include "syncer/syncer.h"
#include "tests/site/site.h"
#include "tests/site/variants.h"

namespace harness {

namespace {

constexpr char kVersion[] = ZEDAD_APP_VERSION;
// The product name the chip's own USB interface reports.
constexpr char kUsbProduct[] = "USB JTAG/serial debug unit";

// Reads two hex digits every three characters: "aa:bb:cc:dd:ee:ff" fills all 6 bytes, while
// "aa:bb" stops after i = 1 because 7 < 5 fails, leaving the last four bytes 0; a non-hex pair
// makes std::stoul throw.
std::array<uint8_t, 6> parseMAC(const std::string& mac) {
  std::array<uint8_t, 6> out{};
  for (size_t i = 0; i < out.size() && i * 3 + 1 < mac.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(mac.substr(i * 3, 2), nullptr, 16));
  }
  return out;
}

}  // namespace

// An 8 MiB card with the chip's own USB interface, as Plug expects for factory cards.
sim::CardConfig FactoryCard(const std::string& mac) {
  sim::CardConfig c = sim::CardConfig::WithFlashMiB(8);
  c.usb_jtag = true;
  c.mac = parseMAC(mac);
  return c;
}

// An erased (0xFF) identity area of kCardIDSize bytes with the JSON credentials starting at byte
// 16; Plug copies it to kCardIDOffset of every factory card.
std::vector<uint8_t> IdentityArea() {
  std::vector<uint8_t> area(device::kCardIDSize, 0xFF);
  const std::string text = "{\"ProductKey\":\"pk\",\"DeviceKey\":\"dk\",\"DeviceSecret\":\"ds\"}";
  std::copy(text.begin(), text.end(), area.begin() + 16);
  return area;
}

// ---- cards -------------------------------------------------------------------

// A simulator port whose reads and writes wait while the bench is held.
class CardBench::GatedPort final : public esp::Port {
 public:
  // Owns the hub's port; every call except Read and Write goes straight through.
  GatedPort(CardBench& bench, std::unique_ptr<sim::SimPort> inner)
      : bench_(bench), inner_(std::move(inner)) {}
  // Closing on destruction wakes any read or write still parked at the gate for this port.
  ~GatedPort() override { (void)Close(); }

  // Reads wait only for a hold; the write delay applies to Write alone.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    bench_.passGate(closed_);
    return inner_->Read(buf);
  }
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    bench_.passGate(closed_, true);
    return inner_->Write(data);
  }
  base::Error SetReadTimeout(esp::Duration timeout) override {
    return inner_->SetReadTimeout(timeout);
  }
  base::Error ResetInputBuffer() override { return inner_->ResetInputBuffer(); }
  base::Error SetDTR(bool on) override { return inner_->SetDTR(on); }
  base::Error SetRTS(bool on) override { return inner_->SetRTS(on); }
  bool DTR() const override { return inner_->DTR(); }
  int BaudRate() const override { return inner_->BaudRate(); }
  base::Error SetBaudRate(int baud) override { return inner_->SetBaudRate(baud); }
  // From any thread: a read or write waiting at the gate goes on and fails.
  base::Error Close() override {
    // The flag is set before wake so a waiter rechecking its predicate sees it and leaves the
    // gate.
    closed_ = true;
    bench_.wake();
    return inner_->Close();
  }

 private:
  CardBench& bench_;
  std::unique_ptr<sim::SimPort> inner_;
  std::atomic<bool> closed_{false};
};

CardBench::CardBench(esp::Clock& clock, sim::LinkConfig link)
    : clock_(clock), link_(link), hub_(std::make_unique<sim::UsbHub>(clock)) {}

// Release first lets any port parked at the gate go on before the hub is torn down.
CardBench::~CardBench() {
  Release();
  std::lock_guard lock(mu_);
  hub_.reset();  // before the cards it points at
}

// cards_ owns every card ever created and is only appended to, so the raw pointers kept in
// plugged_ and returned here stay valid for the bench's life.
sim::Card& CardBench::Plug(const sim::CardConfig& config, const std::string& name,
                           const std::string& product) {
  std::lock_guard lock(mu_);
  cards_.push_back(std::make_unique<sim::Card>(config));
  sim::Card& card = *cards_.back();
  // The factory firmware set, as on a card that left the factory.
  for (const auto& seg : factory::Segments()) {
    const embed::File* f = embed::Find(factory::CarriedFiles(), "firmware/" + seg.Name);
    // A segment missing from the carried files, or one that would run past the end of this card's
    // flash, is skipped rather than truncated.
    if (f == nullptr || seg.Offset + f->data.size() > card.flash().size()) continue;
    std::copy(f->data.begin(), f->data.end(), card.flash().begin() + seg.Offset);
  }
  const auto area = IdentityArea();
  // Written after the segments, so the identity area wins wherever a segment overlaps it.
  std::copy(area.begin(), area.end(), card.flash().begin() + device::kCardIDOffset);
  sim::UsbDeviceInfo info;
  info.name = name;
  info.vid = 0x303A;
  info.pid = 0x1001;
  info.product = product.empty() ? kUsbProduct : product;
  return attach(card, info);
}

// A blank 4 MiB card without the factory image or identity area; the product text doubles as its
// serial.
sim::Card& CardBench::PlugForeign(const std::string& name, const std::string& product) {
  std::lock_guard lock(mu_);
  sim::CardConfig config = sim::CardConfig::WithFlashMiB(4);
  cards_.push_back(std::make_unique<sim::Card>(config));
  sim::UsbDeviceInfo info;
  info.name = name;
  info.vid = 0x1A86;  // WCH, the CH340 USB-serial bridge
  info.pid = 0x7523;
  info.product = product.empty() ? "USB2.0-Serial" : product;
  info.serial = product;
  return attach(*cards_.back(), info);
}

// Called with mu_ held.
sim::Card& CardBench::attach(sim::Card& card, const sim::UsbDeviceInfo& info) {
  // Each attach adds a fresh plugged_ entry, even for a card already attached before under another
  // name.
  sim::UsbHub::Attachment a;
  a.info = info;
  a.link = link_;
  hub_->Attach(a, card);
  // The card re-enumerates from inside the job's port calls, while request
  // tasks list the hub: both go through the bench's lock.
  if (auto inner = card.on_boot) {
    card.on_boot = [this, inner](sim::Mode mode) {
      std::lock_guard relock(mu_);
      inner(mode);
    };
  }
  // New entries go to the front, so the loops in Find, Replug and Reenumerate, which stop at the
  // first match, see the newest entry for a name first.
  plugged_.insert(plugged_.begin(), Plugged{&card, info, false});
  return card;
}

// Every entry for this card is marked pulled, while the card object itself stays in cards_ with
// its flash intact for Replug.
void CardBench::Unplug(sim::Card& card) {
  std::lock_guard lock(mu_);
  hub_->Detach(card);
  for (auto& p : plugged_) {
    if (p.card == &card) p.pulled = true;
  }
}

sim::Card* CardBench::Find(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& p : plugged_) {
    if (!p.pulled && p.card != nullptr && p.info.name == name) return p.card;
  }
  return nullptr;
}

// Only a pulled entry that still has its card qualifies; after one replug that entry's card is
// null, so a second replug of the same path fails until the new card is pulled in turn.
base::Result<sim::Card*> CardBench::Replug(const std::string& name) {
  std::lock_guard lock(mu_);
  for (auto& p : plugged_) {
    if (p.info.name != name || !p.pulled || p.card == nullptr) continue;
    // Power comes back: a new chip state over the same flash.
    sim::Card& old = *p.card;
    cards_.push_back(std::make_unique<sim::Card>(old.config()));
    sim::Card& card = *cards_.back();
    card.flash() = old.flash();
    // Faults carry over, so a card stuck low stays stuck across a power cycle.
    card.faults() = old.faults();
    const sim::UsbDeviceInfo info = p.info;
    p.card = nullptr;  // the old chip is gone for good
    return &attach(card, info);
  }
  return base::Error::New("no card was pulled from " + name);
}

// Unlike Replug, the same card object moves, keeping its chip state; the old entry is retired with
// a null card so neither Find nor Replug matches it again.
base::Error CardBench::Reenumerate(const std::string& name, const std::string& new_name) {
  std::lock_guard lock(mu_);
  for (auto& p : plugged_) {
    if (p.pulled || p.card == nullptr || p.info.name != name) continue;
    sim::Card& card = *p.card;
    hub_->Detach(card);
    p.pulled = true;
    p.card = nullptr;
    sim::UsbDeviceInfo info = p.info;
    info.name = new_name;
    attach(card, info);
    return {};
  }
  return base::Error::New("no card on " + name);
}

// Takes effect at each port's next read or write; a call already past the gate is not stopped.
void CardBench::Hold() {
  std::lock_guard lock(gate_mu_);
  held_ = true;
}

void CardBench::Release() {
  {
    std::lock_guard lock(gate_mu_);
    held_ = false;
  }
  gate_cv_.notify_all();
}

// First sleeps the write delay, cut short only by close, then waits while the bench is held; the
// result reports whether the port was still open when it got through.
bool CardBench::passGate(const std::atomic<bool>& closed, bool write) {
  std::unique_lock lock(gate_mu_);
  if (const int64_t delay = write ? write_delay_ms_.load() : 0; delay > 0) {
    gate_cv_.wait_for(lock, std::chrono::milliseconds(delay), [&] { return closed.load(); });
  }
  gate_cv_.wait(lock, [&] { return !held_ || closed.load(); });
  return !closed.load();
}

void CardBench::wake() {
  { std::lock_guard lock(gate_mu_); }
  gate_cv_.notify_all();
}

device::Runner CardBench::Runner() { return device::Runner(*this); }

// The hub is opened under mu_ like every other hub access; the gate is applied only around reads
// and writes, not here.
base::Result<std::unique_ptr<esp::Port>> CardBench::OpenPort(const std::string& path, int baud) {
  std::lock_guard lock(mu_);
  auto port = hub_->Open(path, baud);
  if (!port.ok()) return port.error();
  return std::unique_ptr<esp::Port>(std::make_unique<GatedPort>(*this, std::move(*port)));
}

base::Result<std::vector<device::Candidate>> CardBench::ListPorts() {
  // A failing listing is reported before the hub is looked at.
  if (list_fails_) return base::Error::New("udev: cannot enumerate the tty subsystem");
  std::lock_guard lock(mu_);
  std::vector<device::Candidate> out;
  for (const auto& d : hub_->List()) {
    out.push_back(
        device::Candidate{d.name, d.product.empty() ? d.name : d.product, d.vid, d.pid, d.serial});
  }
  return out;
}

// Every path is treated as accessible.
base::Error CardBench::CheckAccess(const std::string&) { return {}; }

base::Result<uint64_t> CardBench::FreeSpace(const std::string& path) {
  return device::diskFree(path);
}

// ---- the program -----------------------------------------------------------------

base::Result<std::unique_ptr<Harness>> Harness::Start(Options options) {
  // On a failed build the partly built harness is destroyed here, so the destructor must cope with
  // any member still unset.
  std::unique_ptr<Harness> h(new Harness());
  if (base::Error err = h->build(options)) return err;
  return h;
}

base::Error Harness::build(const Options& o) {
  root_ = o.root;
  if (root_.empty()) {
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder's path; only
    // this folder is removed on destruction.
    char tmpl[] = "/tmp/zedad-harness-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
      return base::Error::New("harness: cannot make a temporary folder");
    root_ = tmpl;
    remove_root_ = true;
  }

  origin_ = o.origin;
  if (origin_.empty()) {
    site::Options so;
    so.plays = o.plays;
    so.gallery = o.gallery;
    // Gradients are switched on only for the showcase catalogue.
    so.gradients = o.catalogue == "showcase";
    site_ = std::make_unique<site::Site>(so);
    bool known = true;
    // ApplyVariant returns false for a name it does not know, which fails the build before the
    // site starts.
    site_->Mutate([&](site::Catalogue& c) { known = site::ApplyVariant(o.catalogue, c); });
    if (!known) return base::Error::New("harness: unknown catalogue variant " + o.catalogue);
    // The plays > 0 check guards the access to plays[0], the play InstallSlug reports.
    if (o.install_firmware_size > 0 && o.plays > 0) {
      site_->Mutate([&](site::Catalogue& c) { c.plays[0].firmwareSize = o.install_firmware_size; });
    }
    if (base::Error err = site_->Start()) return base::Error::Wrap("harness: site", err);
    origin_ = site_->Origin();
  }

  sim::LinkConfig link;
  link.model_line_rate = o.real_line_rate;
  cards_ = std::make_unique<CardBench>(esp::SystemClock(), link);
  // The card plugged at start-up uses FactoryCard's default MAC; card_ keeps pointing at it, since
  // the bench never frees cards.
  card_ = &cards_->Plug(FactoryCard());

  // The program exactly as start-up builds it, with the fixtures at its
  // edges: the site's origin over plain HTTP and the simulated cards.
  app::ProgramOptions po;
  po.Version = kVersion;
  po.StateDir = StateDir();
  po.Origin = origin_;
  po.AllowPlainHTTP = true;
  po.CatalogWorkers = o.catalog_workers;
  po.Devices = cards_->Runner();
  // Reveal never fails; paths are kept for the revealed command.
  po.Shell.Reveal = [this](const std::string& path) {
    std::lock_guard l(seen_mu_);
    revealed_.push_back(path);
    return base::Error();
  };
  // Headless serving's opener only logs; the harness also records.
  po.Shell.OpenURL = [this](const std::string& url) {
    base::Log("open " + url);
    std::lock_guard l(seen_mu_);
    opened_.push_back(url);
    return base::Error();
  };
  // A picker wait makes every picker block for that long and then answer an empty path; without it
  // and without native, the shell's pickers are left as they were.
  if (o.picker_wait_ms > 0) {
    const auto wait = std::chrono::milliseconds(o.picker_wait_ms);
    po.Shell.ChooseDir = [wait](const std::string&, const std::string&) {
      std::this_thread::sleep_for(wait);
      return base::Result<std::string>(std::string());
    };
    po.Shell.ChooseFile = [wait](const std::string&) {
      std::this_thread::sleep_for(wait);
      return base::Result<std::string>(std::string());
    };
    po.Shell.ChooseImage = po.Shell.ChooseFile;
  } else if (o.native) {
    // Reads picked_ at each call, so a pick command changes only the answers that follow it.
    auto picked = [this]() {
      std::lock_guard l(seen_mu_);
      return base::Result<std::string>(picked_);
    };
    po.Shell.ChooseDir = [picked](const std::string&, const std::string&) { return picked(); };
    po.Shell.ChooseFile = [picked](const std::string&) { return picked(); };
    po.Shell.ChooseImage = po.Shell.ChooseFile;
  }
  // The caller's shell hook receives the harness's hooks and may wrap or replace any of them.
  if (o.shell) po.Shell = o.shell(std::move(po.Shell));
  // Bluetooth over simulated cards, whose adverts repeat so that a long scan
  // keeps them listed; or BlueZ on the given bus.
  if (o.ble_bus.empty()) {
    // radio_ is set only when the program calls this factory, so with BlueZ it stays null and no
    // simulated BLE cards are added.
    po.Radio = [this] {
      blesim::RadioOptions ro;
      ro.advert_interval = std::chrono::seconds(1);
      auto radio = std::make_unique<blesim::Radio>(ro);
      radio_ = radio.get();
      return std::unique_ptr<ble::Radio>(std::move(radio));
    };
  } else {
    po.Radio = [bus = o.ble_bus] {
      native::BlueZOptions bo;
      bo.bus_address = bus;
      return native::NewBlueZ(bo);
    };
  }
  auto program = app::Program::Build(std::move(po));
  if (!program.ok()) return program.error();
  program_ = std::move(*program);
  // BLE cards are numbered from 1, matching AddBleCard's naming.
  for (int i = 1; radio_ && i <= o.ble_cards; ++i) AddBleCard(i);
  // Backups go below the working folder, never to the user's documents.
  auto updated =
      program_->Settings().Update([&](settings::Settings& s) { s.BackupDir = BackupDir(); });
  if (!updated.ok()) return updated.error();
  // Started only after the backup folder is set, so no backup lands in the default folder.
  program_->Start();
  // Without a listener there is no address, and BaseURL answers empty.
  if (!o.listen) return {};

  // Headless serving: the listener's own OpenURL only logs.
  auto host = desktop::LoopbackHost::Listen(
      "127.0.0.1:0",
      [server = &program_->Server()](const desktop::Request& req, desktop::Responder done) {
        server->ServeHTTP(req, std::move(done));
      },
      o.host_threads);
  if (!host.ok()) return host.error();
  host_ = std::move(host.value());
  address_ = host_->address();
  host_->Start();
  return {};
}

Harness::~Harness() {
  // A held line would keep a job (and so the job manager) waiting forever.
  if (cards_) cards_->Release();
  // The exit order: the bridge first (it answers parked polls), then serving.
  if (program_) program_->Bridge().Close();
  // Serving stops first, but the host outlives the program: handlers still
  // queued on the server's work queues answer into the stopped host.
  if (host_) host_->Stop();
  // The program goes before the host, as the comment above explains.
  program_.reset();
  host_.reset();
  if (remove_root_) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

// Each card n is named from 1000 + n and gets RSSI -40 - n, so card 1 reads -41 and card 3 -43; it
// offers an echo characteristic and a read characteristic holding "hello". Returns the device ID.
std::string Harness::AddBleCard(int n) {
  blesim::PeripheralConfig c;
  c.id = blesim::DeviceID(n);
  c.name = "AI-VELMORA-" + std::to_string(1000 + n);
  c.rssi = -40 - n;
  c.advertised = {kBleService};
  blesim::Service s;
  s.uuid = kBleService;
  s.chars.push_back({kBleEcho, "", false, true, true, blesim::Echo(kBleService, kBleEcho)});
  s.chars.push_back({kBleRead, "hello", true, false, false, nullptr});
  c.services.push_back(s);
  radio_->Add(c);
  return c.id;
}

std::string Harness::BaseURL() const { return address_.empty() ? "" : "http://" + address_; }
std::string Harness::HostHeader() const { return address_; }
// Needs a built program; build errors before Program::Build leave program_ unset.
const std::string& Harness::Token() const { return program_->Server().Token(); }
core::Core& Harness::Core() { return program_->Core(); }
desktop::Server& Harness::Server() { return program_->Server(); }
syncer::Manager& Harness::Sync() { return program_->Sync(); }
flasher::Manager& Harness::Jobs() { return program_->Jobs(); }

// The first play of the current catalogue, the one whose firmware size an install firmware size
// option sets; empty with an external origin.
std::string Harness::InstallSlug() const {
  if (!site_) return "";
  auto c = site_->Snapshot();
  return c.plays.empty() ? "" : c.plays[0].slug;
}

// Empty both with an external origin and for a slug not in the catalogue.
std::string Harness::FirmwareBytes(const std::string& slug) const {
  if (!site_) return "";
  for (const auto& p : site_->Snapshot().plays) {
    if (p.slug == slug) return site_->FirmwareBytes(p);
  }
  return "";
}

// A copy taken under seen_mu_, since the shell hooks append from other threads.
std::vector<std::string> Harness::Revealed() const {
  std::lock_guard l(seen_mu_);
  return revealed_;
}

void Harness::SetPicked(const std::string& path) {
  std::lock_guard l(seen_mu_);
  picked_ = path;
}

std::vector<std::string> Harness::Opened() const {
  std::lock_guard l(seen_mu_);
  return opened_;
}

// ---- HTTP client -------------------------------------------------------------------

base::Json Reply::json() const {
  // A body that is not JSON yields a discarded value rather than an error.
  auto parsed = base::ParseJson(body);
  return parsed.ok() ? *parsed : base::Json(base::Json::value_t::discarded);
}

Client::Client(std::string base_url, std::string token) : token_(std::move(token)) {
  std::string rest = base_url.substr(base_url.find("://") + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
  const size_t colon = rest.rfind(':');
  host_ = rest.substr(0, colon);
  port_ = rest.substr(colon + 1);
}

// Each call builds its own io_context and connection and asks the server to close it, so calls
// share no state and may run from any thread.
base::Result<Reply> Client::Do(const std::string& method, const std::string& target,
                               const std::string& body,
                               const std::map<std::string, std::string>& headers) const {
  namespace net = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  try {
    net::io_context io;
    net::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    // One 60-second deadline covers connecting, writing and reading together.
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(resolver.resolve(host_, port_));
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, host_ + ":" + port_);
    req.set(http::field::connection, "close");
    if (send_token) req.set("X-Zedad-Token", token_);
    // Extra headers are set after the token, so they can replace it or the Host header.
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    // Content-Length is set for any body, and for a POST even when it is empty.
    if (!body.empty() || method == "POST") req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 256 << 20 is 268435456 bytes, room for whole firmware images in a reply.
    parser.body_limit(256u << 20);
    http::read(stream, buffer, parser);
    auto& res = parser.get();
    Reply r;
    r.status = static_cast<int>(res.result_int());
    r.contentType = std::string(res[http::field::content_type]);
    r.body = std::move(res.body());
    beast::error_code ec;
    // A failed shutdown is ignored; the reply is already complete.
    stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    return r;
  } catch (const std::exception& e) {
    // Errors from resolving, connecting, timing out or parsing come out of Beast as exceptions and
    // are turned into a Result carrying the method and target.
    return base::Error::New(std::string("harness client: ") + method + " " + target + ": " +
                            e.what());
  }
}

}  // namespace harness
