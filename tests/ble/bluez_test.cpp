// The BlueZ radio against the BlueZ-shaped service on a private D-Bus.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ble/bluez_fixture.h"
#include "ble/bridge.h"
#include "ble/native/bluez.h"

namespace native {
namespace {

using namespace std::chrono_literals;

// These addresses feed DeviceID, so CardID is fixed by them. The UUIDs are lowercase because the
// radio reports them lowercase; AddCard hands some of them to the service in upper case.
const std::string kAdapterAddr = "00:1A:7D:DA:71:13";
const std::string kCardAddr = "58:CF:79:12:34:56";
// kRx is the writable, notifying characteristic and kTx the readable one, both in the kSvc
// service; kBroken is the service whose characteristics cannot all be discovered.
const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kRx = "0000ffe1-0000-1000-8000-00805f9b34fb";
const std::string kTx = "0000ffe2-0000-1000-8000-00805f9b34fb";
const std::string kSvc2 = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
const std::string kBroken = "0000180a-0000-1000-8000-00805f9b34fb";

// Things that arrive on the radio's thread, and waiting for them.
class Inbox {
 public:
  // Runs f under the lock before waking waiters, so a WaitFor predicate, evaluated under the same
  // lock, never sees a half-made change.
  void Add(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  // The limit only keeps a broken build from hanging the suite.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, pred);
  }
  // Public so a test can read what Add filled in, such as adverts_, under the same lock while the
  // radio's thread may still be adding.
  std::mutex mu_;

 private:
  std::condition_variable cv_;
};

class BlueZ : public ::testing::Test {
 protected:
  // Each test gets a fresh private bus and a radio pointed at it. adverts_ is cleared here too
  // because ConnectDiscoversServicesAndTheMTU calls SetUp again for each case on the same fixture.
  void SetUp() override {
    auto f = blesim::BlueZFixture::Start();
    ASSERT_TRUE(f.ok()) << f.error().message();
    bus_ = std::move(f.value());
    BlueZOptions o;
    o.bus_address = bus_->Address();
    o.call_timeout = 5s;
    radio_ = NewBlueZ(o);
    adverts_.clear();
  }
  // A scan still running is cancelled and joined first: its thread calls into radio_, and
  // destroying a joinable std::thread ends the program. The radio then goes while the bus it was
  // given still exists.
  void TearDown() override {
    if (scan_.joinable()) (void)StopScan();
    radio_.reset();
    bus_.reset();
  }

  // A powered adapter and one card with two services (and, if asked, one
  // whose characteristics cannot be discovered).
  void AddCard(int mtu = 185, bool broken_service = false) {
    adapter_ = bus_->AddAdapter("hci0", kAdapterAddr, true);
    // The card advertises its service UUID in upper case; ScanReportsAdvertisementsAndStops
    // expects it back as kSvc.
    card_ = bus_->AddDevice(adapter_, kCardAddr, "AI-VELMORA-1234", -48, {"0000FFE0-0000-1000-8000-00805F9B34FB"});
    if (broken_service) {
      std::string b = bus_->AddService(card_, kBroken);
      // One readable characteristic and one without a UUID; the whole service is expected to be
      // left out, so even the readable one reads as not found. Every characteristic gets the same
      // `mtu`, from which the link MTU is expected.
      bus_->AddCharacteristic(b, "00002a29-0000-1000-8000-00805f9b34fb", {"read"}, "x", mtu);
      bus_->AddCharacteristic(b, "", {"read"}, "", mtu, /*broken=*/true);
    }
    std::string s = bus_->AddService(card_, kSvc);
    rx_ = bus_->AddCharacteristic(s, kRx, {"write", "notify"}, "", mtu);
    tx_ = bus_->AddCharacteristic(s, kTx, {"read"}, "hello", mtu);
    std::string s2 = bus_->AddService(card_, "6E400001-B5A3-F393-E0A9-E50E24DCCA9E");
    bus_->AddCharacteristic(s2, "6e400002-b5a3-f393-e0a9-e50e24dcca9e", {"write"}, "", mtu);
  }

  // DeviceID ignores case and depends on both addresses (see the DeviceID test), so this matches
  // the ID in the card's adverts.
  std::string CardID() const { return DeviceID(kAdapterAddr, kCardAddr); }

  void StartScan() {
    // The scan runs on its own thread until stop_scan_ fires; each advert is appended through
    // heard_ so Heard can wait for it. scan_err_ is written by that thread and read only after the
    // join.
    auto [t, cancel] = base::CancelToken::WithCancel();
    stop_scan_ = cancel;
    scan_ = std::thread([this, t = t] {
      scan_err_ = radio_->Scan(t, [this](const ble::Advert& a) {
        heard_.Add([&] { adverts_.push_back(a); });
      });
    });
  }
  // Only valid after StartScan: stop_scan_ must be set and scan_ joinable.
  base::Error StopScan() {
    stop_scan_();
    scan_.join();
    return scan_err_;
  }
  // Waits up to Inbox's limit for any advert so far to match; earlier adverts count too, so
  // callers clear adverts_ when only new ones should do.
  bool Heard(const std::function<bool(const ble::Advert&)>& pred) {
    return heard_.WaitFor([&] {
      for (const auto& a : adverts_) {
        if (pred(a)) return true;
      }
      return false;
    });
  }
  // Scans until the card has been heard.
  void Discover() {
    // Connect only accepts a device heard in a scan, so tests that connect scan first. An Error
    // tests false when there is none, hence ASSERT_FALSE.
    ASSERT_FALSE(radio_->Enable());
    StartScan();
    ASSERT_TRUE(Heard([&](const ble::Advert& a) { return a.ID == CardID(); }));
    ASSERT_FALSE(StopScan());
  }

  std::unique_ptr<ble::Peripheral> Connect(ble::GoneFn gone = nullptr) {
    // The default-constructed token is never cancelled here. A failure is recorded and nullptr
    // returned, which callers check with ASSERT_TRUE(p).
    auto p = radio_->Connect(base::CancelToken(), CardID(), std::move(gone));
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p.value()) : nullptr;
  }

  int Count(const std::string& call) {
    int n = 0;
    // rfind at position 0 is a prefix test: Count("Connect") matches "Connect ..." but not
    // "Disconnect ...". The bool adds 0 or 1.
    for (const auto& c : bus_->Calls()) n += c.rfind(call, 0) == 0;
    return n;
  }

  std::unique_ptr<blesim::BlueZFixture> bus_;
  std::unique_ptr<ble::Radio> radio_;
  std::string adapter_, card_, rx_, tx_;
  Inbox heard_;
  std::vector<ble::Advert> adverts_;
  std::thread scan_;
  base::CancelToken::Cancel stop_scan_;
  base::Error scan_err_;
};

TEST(DeviceID, NameBasedAndStable) {
  const std::string id = DeviceID(kAdapterAddr, kCardAddr);
  // The RFC 4122 version 5 UUID of "00:1A:7D:DA:71:13/58:CF:79:12:34:56" in
  // this program's namespace, as another implementation computes it.
  EXPECT_EQ(id, "368cbe50-d36b-5f54-bc1c-45a1c8b7d7c9");
  // Case does not matter, but the last byte of either address does.
  EXPECT_EQ(DeviceID("00:1a:7d:da:71:13", "58:cf:79:12:34:56"), id);
  EXPECT_NE(DeviceID("00:1A:7D:DA:71:14", kCardAddr), id);
  EXPECT_NE(DeviceID(kAdapterAddr, "58:CF:79:12:34:57"), id);
}

TEST_F(BlueZ, SwitchOnFailuresSayWhy) {
  // Each step removes one obstacle, so each message names the next reason switching on fails: no
  // service, then no adapter, then an adapter whose power-on is refused.
  bus_->StopService();
  EXPECT_EQ(radio_->Enable().message(), "the bluetooth service (BlueZ) is not running");
  ASSERT_FALSE(bus_->StartService());
  EXPECT_EQ(radio_->Enable().message(), "no bluetooth adapter found");
  bus_->AddAdapter("hci0", kAdapterAddr, /*powered=*/false, /*power_fails=*/true);
  EXPECT_EQ(radio_->Enable().message(),
            "switch on the bluetooth adapter: Blocked through rfkill");

  // (A bus that cannot be reached is left out: sdbus-c++ 1.2 leaks its
  // half-made connection on that path, which the leak checker reports.)
}

TEST_F(BlueZ, SwitchingOnPowersAnUnpoweredAdapterOnce) {
  bus_->AddAdapter("hci0", kAdapterAddr, /*powered=*/false);
  EXPECT_FALSE(radio_->Enable());
  // The second Enable finds the adapter already powered, so Powered=True is set only once.
  EXPECT_FALSE(radio_->Enable());
  EXPECT_EQ(Count("Powered=True"), 1);
}

TEST_F(BlueZ, ScanReportsAdvertisementsAndStops) {
  AddCard();
  ASSERT_FALSE(radio_->Enable());
  StartScan();
  ASSERT_TRUE(Heard([&](const ble::Advert& a) { return a.ID == CardID(); }));
  {
    std::lock_guard lock(heard_.mu_);
    // The card is the only device, so the first advert is its own.
    const ble::Advert& a = adverts_.front();
    EXPECT_EQ(a.Name, "AI-VELMORA-1234");
    EXPECT_EQ(a.RSSI, -48);
    EXPECT_EQ(a.Services, std::vector<std::string>{kSvc});
  }
  // A later advertisement changes only what it carries.
  bus_->Advertise(card_, "", -70);
  ASSERT_TRUE(Heard([&](const ble::Advert& a) { return a.RSSI == -70; }));
  // A device first heard during the scan arrives as a new object.
  bus_->AddDevice(adapter_, "58:CF:79:00:00:01", "", -90, {});
  ASSERT_TRUE(Heard([&](const ble::Advert& a) {
    return a.ID == DeviceID(kAdapterAddr, "58:CF:79:00:00:01") && a.RSSI == -90;
  }));
  EXPECT_FALSE(StopScan());
  // One scan sets the filter and starts and stops discovery exactly once each.
  EXPECT_EQ(Count("SetDiscoveryFilter"), 1);
  EXPECT_EQ(Count("StartDiscovery"), 1);
  EXPECT_EQ(Count("StopDiscovery"), 1);
}

TEST_F(BlueZ, ConnectToAnUnseenDeviceFailsWithoutTouchingTheAdapter) {
  AddCard();
  ASSERT_FALSE(radio_->Enable());
  auto p = radio_->Connect(base::CancelToken(), CardID(), nullptr);
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.error().Is(ble::kErrDeviceNotFound));
  EXPECT_EQ(p.error().message(), "device not found; scan again");
  // The radio fails on its own list of heard devices without asking the service to connect.
  EXPECT_EQ(Count("Connect"), 0);
}

TEST_F(BlueZ, ConnectDiscoversServicesAndTheMTU) {
  struct Case {
    int reported;
    int mtu;
  };
  // Reported MTU to expected link MTU: 0 (no MTU property) gives the minimum of 23, 185 passes
  // through, 600 is capped at 517.
  for (const Case c : {Case{0, 23}, Case{185, 185}, Case{600, 517}}) {
    // Each case rebuilds the fixture with SetUp and TearDown so it starts from an empty bus; the
    // last TearDown leaves radio_ and bus_ empty for gtest's own TearDown.
    SetUp();
    AddCard(c.reported, /*broken_service=*/true);
    Discover();
    auto p = Connect();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->MTU(), c.mtu) << c.reported;
    // The service whose characteristics could not be discovered is left out.
    EXPECT_EQ(p->Services(), (std::vector<std::string>{kSvc, kSvc2}));
    auto r = p->Read(kBroken, "00002a29-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(r.error().message(), "characteristic 00002a29-0000-1000-8000-00805f9b34fb not found");
    EXPECT_FALSE(p->Close());
    TearDown();
  }
}

TEST_F(BlueZ, ReadWriteAndNotify) {
  AddCard();
  Discover();
  auto p = Connect();
  ASSERT_TRUE(p);
  // UUIDs are matched regardless of case.
  EXPECT_EQ(*p->Read(kSvc, "0000FFE2-0000-1000-8000-00805F9B34FB"), "hello");
  // 512 bytes is the largest value that reads; one byte more fails with "short buffer".
  bus_->SetValue(tx_, std::string(512, 'z'));
  EXPECT_EQ(p->Read(kSvc, kTx)->size(), 512u);
  bus_->SetValue(tx_, std::string(513, 'z'));
  EXPECT_EQ(p->Read(kSvc, kTx).error().message(), "short buffer");
  // kRx has no read flag.
  EXPECT_EQ(p->Read(kSvc, kRx).error().message(), "Read not permitted");

  // Three bytes with a NUL inside: the explicit length keeps the value from ending at the NUL.
  EXPECT_FALSE(p->Write(kSvc, kRx, std::string("\x01\x00\xff", 3)));
  EXPECT_FALSE(p->Write(kSvc, kRx, "two"));
  EXPECT_EQ(bus_->Written(rx_), (std::vector<std::string>{std::string("\x01\x00\xff", 3), "two"}));
  // Both writes reach the service as WriteValue calls logged with type "request".
  EXPECT_EQ(Count("WriteValue " + rx_ + " request"), 2);
  EXPECT_EQ(p->Write(kSvc, kTx, "x").message(), "Write not permitted");

  Inbox got;
  std::vector<std::string> values;
  // The callback runs on the radio's thread, so values is filled through got.
  ASSERT_FALSE(p->Subscribe(kSvc, kRx, [&](const std::string& v) {
    got.Add([&] { values.push_back(v); });
  }));
  EXPECT_TRUE(bus_->Notify(rx_, "n1"));
  EXPECT_TRUE(bus_->Notify(rx_, std::string("\0n2", 3)));
  // Order and the embedded NUL are both kept.
  EXPECT_TRUE(got.WaitFor([&] { return values.size() == 2; }));
  EXPECT_EQ(values, (std::vector<std::string>{"n1", std::string("\0n2", 3)}));
  EXPECT_EQ(p->Subscribe(kSvc, kTx, nullptr).message(), "Notify not permitted");
}

TEST_F(BlueZ, CloseIsNotALinkLossButSwitchingOffIs) {
  AddCard();
  Discover();
  // Atomic because gone would run on the radio's thread.
  std::atomic<int> gone{0};
  auto p = Connect([&] { ++gone; });
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(bus_->Connected(card_));
  // A round trip to the service: any signal of the close has arrived.
  (void)bus_->Calls();
  EXPECT_EQ(gone.load(), 0);

  Inbox lost;
  bool dropped = false;
  auto q = Connect([&] { lost.Add([&] { dropped = true; }); });
  ASSERT_TRUE(q);
  // Going out of range drops the link on the service side; that is a loss, so gone runs.
  bus_->SetInRange(card_, false);
  EXPECT_TRUE(lost.WaitFor([&] { return dropped; }));
  // After the loss, operations fail with the ble_disconnected code.
  EXPECT_EQ(q->Write(kSvc, kRx, "x").code(), "ble_disconnected");
}

TEST_F(BlueZ, ADeviceVanishingMidWrite) {
  AddCard();
  Discover();
  Inbox lost;
  int drops = 0;
  auto p = Connect([&] { lost.Add([&] { ++drops; }); });
  ASSERT_TRUE(p);
  // The service drops the device when the next write arrives.
  bus_->VanishOnWrite(card_);
  base::Error err = p->Write(kSvc, kRx, "x");
  EXPECT_EQ(err.code(), "ble_disconnected") << err.message();
  // gone runs once for the loss, even though the write also saw it.
  EXPECT_TRUE(lost.WaitFor([&] { return drops == 1; }));
  EXPECT_EQ(p->Read(kSvc, kTx).error().code(), "ble_disconnected");
}

TEST_F(BlueZ, AConnectGivenUpIsClosedWhenItLateSucceeds) {
  AddCard();
  Discover();
  // The service now leaves Connect unanswered until released.
  bus_->HoldConnect(card_, true);
  auto [token, cancel] = base::CancelToken::WithCancel();
  // The token is cancelled from another thread; Connect gives up with a timeout error.
  std::thread giver([c = cancel] { c(); });
  auto p = radio_->Connect(token, CardID(), nullptr);
  giver.join();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "connection timed out");
  // Releasing lets the held Connect succeed after the radio has given up.
  bus_->HoldConnect(card_, false);
  // The late link is taken down again.
  for (int i = 0; i < 2000 && Count("Disconnect") == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Count("Disconnect"), 1);
  EXPECT_FALSE(bus_->Connected(card_));
}

TEST_F(BlueZ, BlueZRestartingEndsLinksAndScansAndIsFoundAgain) {
  AddCard();
  Discover();
  Inbox lost;
  bool dropped = false;
  auto p = Connect([&] { lost.Add([&] { dropped = true; }); });
  ASSERT_TRUE(p);
  // Calls so far, so the poll below notices the scan's own GetManagedObjects.
  const int listed = Count("GetManagedObjects");
  StartScan();
  // The scan is under way once it has asked for the devices known.
  for (int i = 0; i < 2000 && Count("GetManagedObjects") == listed; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // The service's bus name loses its owner.
  bus_->StopService();
  EXPECT_TRUE(lost.WaitFor([&] { return dropped; }));
  // The scan ends by itself, with the reason.
  scan_.join();
  EXPECT_EQ(scan_err_.message(), "the bluetooth service stopped");
  // A new BlueZ, with the adapter back: the radio switches on again.
  ASSERT_FALSE(bus_->StartService());
  // The new service is empty, so switching on fails until an adapter is added.
  EXPECT_EQ(radio_->Enable().message(), "no bluetooth adapter found");
  // Old adverts would satisfy Heard at once; clearing them makes it wait for the new service's
  // card. The scan thread has been joined, so nothing else touches adverts_.
  adverts_.clear();
  AddCard();
  // A scan switches the radio on again by itself (the bridge only switches
  // on once).
  StartScan();
  ASSERT_TRUE(Heard([&](const ble::Advert& a) { return a.ID == CardID(); }));
  ASSERT_FALSE(StopScan());
  auto q = Connect();
  ASSERT_TRUE(q);
  EXPECT_EQ(*q->Read(kSvc, kTx), "hello");
}

// The bridge on the BlueZ radio, end to end through its handler.
TEST_F(BlueZ, TheBridgeOverBlueZ) {
  AddCard();
  // The bridge now owns the radio; radio_ is left empty, which TearDown's reset tolerates.
  auto bridge = ble::Bridge::New(std::move(radio_));
  // Sends one request straight to the bridge's handler: GET without a body, POST with compact JSON
  // otherwise. The future blocks until the handler's callback answers; a body that is not JSON
  // comes back as a JSON string so comparisons still work.
  auto call = [&](const std::string& op, const base::Json& body) {
    desktop::Request req;
    req.method = body.is_null() ? "GET" : "POST";
    req.path = "/api/ble/" + op;
    req.body = body.is_null() ? "" : base::EncodeCompact(body);
    std::promise<desktop::Response> answer;
    bridge->ServeHTTP(req, [&](desktop::Response r) { answer.set_value(std::move(r)); });
    auto r = answer.get_future().get();
    auto j = base::ParseJson(r.body);
    return j.ok() ? *j : base::Json(r.body);
  };
  EXPECT_EQ(call("scan", {{"seconds", 5}}), (base::Json{{"ok", true}}));
  // Devices appear asynchronously once the scan starts; this polls up to 10 s.
  for (int i = 0; i < 2000 && call("devices", nullptr)["devices"].empty(); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  base::Json devices = call("devices", nullptr)["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["id"], CardID());
  // The first connection gets conn 1; name, MTU and services come from the card AddCard built.
  base::Json c = call("connect", {{"id", CardID()}});
  EXPECT_EQ(c, (base::Json{{"conn", 1}, {"name", "AI-VELMORA-1234"}, {"mtu", 185},
                           {"services", {kSvc, kSvc2}}}));
  EXPECT_EQ(call("subscribe", {{"conn", 1}, {"service", kSvc}, {"char", kRx}}),
            (base::Json{{"ok", true}}));
  // Each base64 item is sent as one write, as Written shows.
  EXPECT_EQ(call("write", {{"conn", 1}, {"service", kSvc}, {"char", kRx}, {"data", {"AQI=", "Aw=="}}}),
            (base::Json{{"ok", true}}));
  EXPECT_EQ(bus_->Written(rx_), (std::vector<std::string>{"\x01\x02", "\x03"}));
  bus_->Notify(rx_, "hi");
  // Notified bytes come back base64-encoded in data.
  base::Json ev = call("events", {{"conn", 1}, {"wait", 20}});
  ASSERT_EQ(ev["events"].size(), 1u);
  EXPECT_EQ(ev["events"][0]["data"], "aGk=");
  bus_->DropLink(card_);
  // after 1 skips the event already seen, so the reply carries only the lost link.
  EXPECT_EQ(call("events", {{"conn", 1}, {"after", 1}, {"wait", 20}}),
            (base::Json{{"events", base::Json::array()}, {"connected", false}}));
  EXPECT_EQ(call("read", {{"conn", 1}, {"service", kSvc}, {"char", kTx}})["code"], "ble_disconnected");
  bridge->Close();
}

}  // namespace
}  // namespace native
