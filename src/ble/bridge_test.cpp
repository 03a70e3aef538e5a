/*
 * Drives the Bluetooth bridge end to end through ServeHTTP, against a simulated radio and a manual
 * clock, so scan deadlines, connect limits and poll waits fire only when a test advances time.
 * Send builds the request and hands the bridge a responder that fills a shared Answer; Wait blocks
 * until that responder has run and checks it ran exactly once. BridgeTest builds a fresh bridge
 * for each test, with or without a radio. Connected extends it by scanning for one simulated card
 * and opening connection 1 first. Ok, Post and Err assert status and content type and return the
 * decoded JSON, so tests compare whole replies.
 */
#include "ble/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "ble/sim_radio.h"

namespace ble {
namespace {

using namespace std::chrono_literals;
using base::Json;

// Card gives its one service these identifiers; kOther belongs to no card, so lookups of it fail,
// and it reaches the device list only when a test puts it in an advert.
const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kRx = "0000ffe1-0000-1000-8000-00805f9b34fb";  // write, notify
const std::string kTx = "0000ffe2-0000-1000-8000-00805f9b34fb";  // read
const std::string kOther = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";

// One reply, filled by the responder on whatever thread answers.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  // Counts responder calls so that Wait can notice a second answer; resp keeps the latest one.
  int calls = 0;
  desktop::Response resp;

  // Peeks without blocking, to show that a parked poll or connect has not been answered yet.
  bool Ready() {
    std::lock_guard lock(mu);
    return calls > 0;
  }
  // The safety limit only keeps a broken build from hanging the suite.
  desktop::Response Wait() {
    std::unique_lock lock(mu);
    // The limit is real time; the manual clock does not drive it.
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return calls > 0; })) << "no answer";
    // A second call is caught only if it arrives before this check.
    EXPECT_EQ(calls, 1);
    return resp;
  }
};

// Waits for a state that another task reaches (a scan winding down).
bool Eventually(const std::function<bool()>& pred) {
  // Up to 20000 tries one millisecond apart, so at least about 20 s of real time, then one last
  // check so that a state reached during the final sleep still counts.
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// As the tests below use it, kRx starts empty and takes writes and notifications, while kTx
// answers reads with "hello" and refuses writes and subscriptions. The MTU of 185 is what a
// connect reports.
blesim::PeripheralConfig Card(int n, const std::string& name, int rssi = -50) {
  blesim::PeripheralConfig c;
  c.id = blesim::DeviceID(n);
  c.name = name;
  c.rssi = rssi;
  c.advertised = {kSvc};
  blesim::Service s;
  s.uuid = kSvc;
  s.chars.push_back({kRx, "", true, true, true, nullptr});
  s.chars.push_back({kTx, "hello", true, false, false, nullptr});
  c.services.push_back(s);
  c.mtu = 185;
  return c;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(true); }

  // The old bridge is destroyed first, so it closes and joins its tasks before the next bridge is
  // built.
  void Make(bool with_radio) {
    bridge_.reset();
    std::unique_ptr<blesim::Radio> radio;
    if (with_radio) {
      radio = std::make_unique<blesim::Radio>();
      radio_ = radio.get();
    }
    BridgeOptions o;
    // With the manual clock, every timer the bridge arms is recorded in Armed() and fires only on
    // Advance.
    o.clock = &clock_;
    bridge_ = Bridge::New(std::move(radio), o);
  }

  std::shared_ptr<Answer> Send(const std::string& method, const std::string& op,
                               const std::string& body = "",
                               base::CancelToken gone = base::CancelToken()) {
    desktop::Request req;
    req.method = method;
    // Tests that simulate a client leaving pass their own gone token and cancel it.
    req.path = "/api/ble/" + op;
    req.target = req.path;
    req.body = body;
    req.gone = gone;
    auto a = std::make_shared<Answer>();
    // The responder holds the Answer by shared pointer, so the Answer outlives the test's handle
    // if needed. It notifies only after the lock is released.
    bridge_->ServeHTTP(req, [a](desktop::Response r) {
      {
        std::lock_guard lock(a->mu);
        ++a->calls;
        a->resp = std::move(r);
      }
      a->cv.notify_all();
    });
    return a;
  }

  static Json Body(const desktop::Response& r) {
    auto j = base::ParseJson(r.body);
    // A reply that is not JSON becomes a JSON string carrying the raw text, so a mismatch shows
    // what came back instead of throwing.
    return j.ok() ? *j : Json("not json: " + r.body);
  }

  // A request that must succeed; its JSON.
  Json Ok(const std::string& method, const std::string& op, const Json& body = nullptr) {
    // A null body sends an empty request body; Post passes {} instead.
    auto r = Send(method, op, body.is_null() ? "" : base::EncodeCompact(body))->Wait();
    EXPECT_EQ(r.status, 200) << op << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    return Body(r);
  }
  Json Post(const std::string& op, const Json& body = Json::object()) { return Ok("POST", op, body); }

  // A request that must fail with the API's error form.
  Json Err(const std::string& op, const Json& body) {
    auto r = Send("POST", op, base::EncodeCompact(body))->Wait();
    // Every bridge error, whatever its code, comes back as status 400 with a code and a message.
    EXPECT_EQ(r.status, 400) << op << ": " << r.body;
    return Body(r);
  }
  static Json Error(const std::string& code, const std::string& text) {
    return Json{{"code", code}, {"error", text}};
  }

  Json State() { return Ok("GET", "state"); }
  Json Devices() { return Ok("GET", "devices")["devices"]; }

  // Scans until `n` devices are listed, then stops the scan.
  void ScanFor(size_t n) {
    // Nothing advances the clock here, so the 10 s scan never runs out on its own. The stop
    // finishes on a bridge task, hence the wait for the scanning flag to clear.
    Post("scan", {{"seconds", 10}});
    ASSERT_TRUE(Eventually([&] { return Devices().size() >= n; }));
    Post("scan/stop");
    ASSERT_TRUE(Eventually([&] { return !State()["scanning"].get<bool>(); }));
  }

  int64_t Connect(const std::string& id) {
    Json j = Post("connect", {{"id", id}});
    // A missing "conn" reads as 0, a number no connection gets, because numbering starts at 1.
    return j.value("conn", int64_t{0});
  }

  blesim::ManualClock clock_;
  blesim::Radio* radio_ = nullptr;
  std::shared_ptr<Bridge> bridge_;
};

// ---- radio state and scanning ------------------------------------------------------

TEST_F(BridgeTest, StateIsQuietUntilTheFirstScan) {
  // The radio stays off until a scan asks for it, and that first scan switches it on once.
  EXPECT_EQ(State(), (Json{{"supported", true}, {"ready", false}, {"scanning", false}}));
  EXPECT_EQ(radio_->Enables(), 0);
  Post("scan");
  EXPECT_EQ(radio_->Enables(), 1);
  Json s = State();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["scanning"], true);
  Post("scan/stop");
  EXPECT_TRUE(Eventually([&] { return !radio_->Scanning(); }));
}

TEST_F(BridgeTest, WithoutARadioEveryOperationIsUnavailable) {
  Make(false);
  EXPECT_EQ(State(), (Json{{"supported", false}, {"ready", false}, {"scanning", false}}));
  // Without a radio, scan and connect report unavailable. Operations on a connection number report
  // disconnected, events answer empty, and close still answers ok.
  for (const std::string op : {"scan", "connect"}) {
    EXPECT_EQ(Err(op, {{"id", "x"}}),
              Error("ble_unavailable", "bluetooth is not supported in this build"));
  }
  for (const std::string op : {"read", "write", "subscribe"}) {
    EXPECT_EQ(Err(op, {{"conn", 1}}), Error("ble_disconnected", "bluetooth disconnected"));
  }
  EXPECT_EQ(Post("events", {{"conn", 1}}), (Json{{"events", Json::array()}, {"connected", false}}));
  EXPECT_EQ(Post("close", {{"conn", 1}}), (Json{{"ok", true}}));
}

TEST_F(BridgeTest, ScanDurationIsClampedToThreeToSixtySeconds) {
  struct Case {
    std::string body;
    std::chrono::seconds want;
  };
  // Missing, null, non-positive and sub-3 values rise to 3 s; 600 and 1e300 fall to 60 s. Each
  // case arms a new timer, and Armed().back() is the newest.
  const Case cases[] = {
      {"", 3s},
      {"{}", 3s},
      {R"({"seconds":null})", 3s},
      {R"({"seconds":0})", 3s},
      {R"({"seconds":-5})", 3s},
      {R"({"seconds":2.5})", 3s},
      {R"({"seconds":10})", 10s},
      {R"({"seconds":600})", 60s},
      {R"({"seconds":1e300})", 60s},
      {R"({"seconds":0.5})", 3s},
  };
  for (const auto& c : cases) {
    auto r = Send("POST", "scan", c.body)->Wait();
    ASSERT_EQ(r.status, 200) << c.body << ": " << r.body;
    ASSERT_FALSE(clock_.Armed().empty());
    EXPECT_EQ(clock_.Armed().back(), c.want) << c.body;
  }
  // However often it was asked, one scanner ran. The scanner starts on the
  // bridge's worker, which may not have got to it yet.
  ASSERT_TRUE(radio_->WaitScans(1));
  EXPECT_EQ(radio_->Scans(), 1);
  // The last deadline (3 s) is the one in force.
  clock_.Advance(2900ms);
  EXPECT_TRUE(State()["scanning"].get<bool>());
  // Another 200 ms puts the clock at 3.1 s, past the 3 s deadline. The scan ends on a task, hence
  // Eventually.
  clock_.Advance(200ms);
  EXPECT_TRUE(Eventually([&] { return !State()["scanning"].get<bool>(); }));
  EXPECT_TRUE(Eventually([&] { return !radio_->Scanning(); }));
}

TEST_F(BridgeTest, ASecondScanMovesTheDeadlineLater) {
  // The first deadline falls at 5 s. The second scan, sent at 4 s, moves it to 9 s, so at 6 s the
  // scan still runs and at 9 s it ends, with one scanner throughout.
  Post("scan", {{"seconds", 5}});
  clock_.Advance(4s);
  Post("scan", {{"seconds", 5}});
  clock_.Advance(2s);  // past the first deadline
  EXPECT_TRUE(State()["scanning"].get<bool>());
  clock_.Advance(3s);
  EXPECT_TRUE(Eventually([&] { return !State()["scanning"].get<bool>(); }));
  EXPECT_EQ(radio_->Scans(), 1);
}

TEST_F(BridgeTest, BadSecondsAreRequestErrors) {
  // Strings, booleans, arrays, a number beyond double range, truncated JSON, bare NaN and
  // non-object bodies all fail decoding with "request" before any radio work, so no scan starts.
  for (const std::string body :
       {R"({"seconds":"NaN"})", R"({"seconds":true})", R"({"seconds":[]})", R"({"seconds":1e400})",
        R"({"seconds":)", "NaN", R"({"seconds":NaN})", "[1]", R"("x")"}) {
    auto r = Send("POST", "scan", body)->Wait();
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(Body(r)["code"], "request") << body << ": " << r.body;
  }
  EXPECT_EQ(radio_->Scans(), 0);
}

TEST_F(BridgeTest, ScanEndingWithAnErrorIsReported) {
  Post("scan");
  // The simulated scanner stops with this error, and the bridge reports it as scanError until the
  // next scan starts.
  radio_->SetScanError(base::Error::New("adapter gone"));
  ASSERT_TRUE(Eventually([&] { return !State()["scanning"].get<bool>(); }));
  EXPECT_EQ(State()["scanError"], "adapter gone");
  radio_->SetScanError(base::Error());
  Post("scan");
  EXPECT_FALSE(State().contains("scanError"));
  Post("scan/stop");
}

TEST_F(BridgeTest, AFailedSwitchOnIsRememberedForThreeSeconds) {
  radio_->SetEnableError(base::Error::New("Bluetooth adapter is off"));
  // Within the three seconds, scan and connect both return the remembered error without calling
  // the radio's enable again.
  EXPECT_EQ(Err("scan", Json::object()), Error("ble_unavailable", "Bluetooth adapter is off"));
  EXPECT_EQ(State()["error"], "Bluetooth adapter is off");
  EXPECT_EQ(Err("connect", {{"id", "x"}}), Error("ble_unavailable", "Bluetooth adapter is off"));
  EXPECT_EQ(radio_->Enables(), 1);
  clock_.Advance(3s);
  radio_->SetEnableError(base::Error());
  // Once 3 s have passed, the next scan retries the switch-on. After it succeeds, later scans do
  // not enable again.
  Post("scan");
  EXPECT_EQ(radio_->Enables(), 2);
  Json s = State();
  EXPECT_EQ(s["ready"], true);
  EXPECT_FALSE(s.contains("error"));
  Post("scan");
  EXPECT_EQ(radio_->Enables(), 2);
  Post("scan/stop");
}

// ---- the device list ------------------------------------------------------------------

TEST_F(BridgeTest, DevicesAreSortedByStrengthThenIDAndForgottenAfterTwelveSeconds) {
  // A at -40 is strongest. B and C tie at -60, so the ID decides, and 2 comes before 3.
  radio_->Add(Card(3, "C", -60));
  radio_->Add(Card(1, "A", -40));
  radio_->Add(Card(2, "B", -60));
  ScanFor(3);
  Json list = Devices();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], blesim::DeviceID(1));
  EXPECT_EQ(list[1]["id"], blesim::DeviceID(2));
  EXPECT_EQ(list[2]["id"], blesim::DeviceID(3));
  EXPECT_EQ(list[0], (Json{{"id", blesim::DeviceID(1)},
                           {"name", "A"},
                           {"rssi", -40},
                           {"services", Json::array({kSvc})}}));
  // At exactly 12 s all three are still listed; one second later, past kDeviceFresh, all are
  // dropped.
  clock_.Advance(12s);
  EXPECT_EQ(Devices().size(), 3u);
  clock_.Advance(1s);
  EXPECT_EQ(Devices(), Json::array());
  // The full devices reply also carries the scanning flag.
  EXPECT_EQ(Ok("GET", "devices"), (Json{{"scanning", false}, {"devices", Json::array()}}));
}

TEST_F(BridgeTest, LaterAdvertsKeepNameAndSignalAndAddServicesOnce) {
  auto& card = radio_->Add(Card(1, "Card"));
  Post("scan", {{"seconds", 30}});
  ASSERT_TRUE(Eventually([&] { return Devices().size() == 1; }));
  // An advert with no name and no signal, services in upper case.
  card.SetAdvert("", 0, {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "0000FFE0-0000-1000-8000-00805F9B34FB"});
  // Advertise pushes the new advert to the running scan. The empty name and zero signal leave the
  // stored ones in place. The upper-case kSvc matches the stored entry, and only kOther is added,
  // in lower case.
  radio_->Advertise();
  ASSERT_TRUE(Eventually([&] { return Devices()[0]["services"].size() == 2; }));
  EXPECT_EQ(Devices()[0], (Json{{"id", blesim::DeviceID(1)},
                                {"name", "Card"},
                                {"rssi", -50},
                                {"services", Json::array({kSvc, kOther})}}));
  Post("scan/stop");
}

// ---- connecting ------------------------------------------------------------------------

TEST_F(BridgeTest, ConnectNeedsADeviceSeenByAScan) {
  // Adding a card to the radio is not enough: connect only finds devices that a scan has listed.
  auto& card = radio_->Add(Card(1, "Card"));
  EXPECT_EQ(Err("connect", {{"id", card.id()}}),
            Error("ble_not_found", "device not found; scan again"));
  ScanFor(1);
  Json j = Post("connect", {{"id", card.id()}});
  // The reply carries the connection number, the advertised name, the card's MTU and its services.
  EXPECT_EQ(j, (Json{{"conn", 1}, {"name", "Card"}, {"mtu", 185}, {"services", Json::array({kSvc})}}));
  EXPECT_TRUE(card.Connected());
}

TEST_F(BridgeTest, ConnectingEndsThePreviousLinkAndNumbersCount) {
  auto& a = radio_->Add(Card(1, "A"));
  auto& b = radio_->Add(Card(2, "B"));
  ScanFor(2);
  // Each connect closes the previous link exactly once. Numbers keep rising, to 3 even when
  // reconnecting to the first card. The stale number 1 answers disconnected.
  EXPECT_EQ(Connect(a.id()), 1);
  EXPECT_EQ(Connect(b.id()), 2);
  EXPECT_EQ(a.Closes(), 1);
  EXPECT_FALSE(a.Connected());
  EXPECT_TRUE(b.Connected());
  EXPECT_EQ(Err("read", {{"conn", 1}, {"service", kSvc}, {"char", kTx}}),
            Error("ble_disconnected", "bluetooth disconnected"));
  EXPECT_EQ(Connect(a.id()), 3);
  EXPECT_FALSE(b.Connected());
}

TEST_F(BridgeTest, ConnectGivesUpAfterTwentyFiveSeconds) {
  auto& card = radio_->Add(Card(1, "Card"));
  ScanFor(1);
  // Out of range, the simulated connect never completes, so only the bridge's 25 s limit ends it.
  card.SetInRange(false);
  auto pending = Send("POST", "connect", base::EncodeCompact(Json{{"id", card.id()}}));
  ASSERT_TRUE(Eventually([&] { return radio_->ConnectWaiting(); }));
  EXPECT_EQ(clock_.Armed().back(), 25s);
  clock_.Advance(24s);
  EXPECT_FALSE(pending->Ready());
  clock_.Advance(1s);
  EXPECT_EQ(Body(pending->Wait()), Error("ble_connect", "connection timed out"));
  // The timed-out attempt left no connection, so number 1 is unknown.
  EXPECT_EQ(Post("events", {{"conn", 1}}), (Json{{"events", Json::array()}, {"connected", false}}));
}

TEST_F(BridgeTest, ConnectEndsWhenTheClientGoesAway) {
  auto& card = radio_->Add(Card(1, "Card"));
  ScanFor(1);
  // Held connects stay pending until released, so the client leaving is what ends this request.
  radio_->HoldConnects();
  auto [gone, leave] = base::CancelToken::WithCancel();
  auto pending = Send("POST", "connect", base::EncodeCompact(Json{{"id", card.id()}}), gone);
  ASSERT_TRUE(Eventually([&] { return radio_->ConnectWaiting(); }));
  leave();
  EXPECT_EQ(Body(pending->Wait())["code"], "ble_connect");
  // Even after the radio lets the held connect go, the card is not left connected.
  radio_->ReleaseConnects();
  EXPECT_FALSE(card.Connected());
}

TEST_F(BridgeTest, ANewerConnectEndsOneStillUnderWay) {
  auto& a = radio_->Add(Card(1, "A"));
  auto& b = radio_->Add(Card(2, "B"));
  ScanFor(2);
  radio_->HoldConnects();
  auto first = Send("POST", "connect", base::EncodeCompact(Json{{"id", a.id()}}));
  ASSERT_TRUE(Eventually([&] { return radio_->ConnectWaiting(); }));
  // Sending a second connect while the first is still held cancels the first.
  auto second = Send("POST", "connect", base::EncodeCompact(Json{{"id", b.id()}}));
  EXPECT_EQ(Body(first->Wait())["code"], "ble_connect");
  radio_->ReleaseConnects();
  // The failed attempt used no number.
  EXPECT_EQ(Body(second->Wait())["conn"], 1);
  EXPECT_FALSE(a.Connected());
  EXPECT_TRUE(b.Connected());
}

// ---- GATT operations ------------------------------------------------------------------------

class Connected : public BridgeTest {
 protected:
  // ScanFor stops the scan before connecting, so each test here starts with connection 1 and no
  // scan running.
  void SetUp() override {
    BridgeTest::SetUp();
    card_ = &radio_->Add(Card(1, "Card"));
    ScanFor(1);
    conn_ = Connect(card_->id());
    ASSERT_EQ(conn_, 1);
  }
  // Targets kRx by default. Keys in `extra` replace or add fields.
  Json Req(Json extra = Json::object()) {
    Json j = {{"conn", conn_}, {"service", kSvc}, {"char", kRx}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
  blesim::Peripheral* card_ = nullptr;
  int64_t conn_ = 0;
};

TEST_F(Connected, ReadWriteAndUUIDsInAnyCase) {
  // Reads return the value in Base64. Service and characteristic UUIDs match in any case, even
  // mixed. An empty value reads as an empty string.
  EXPECT_EQ(Post("read", Req({{"char", kTx}})), (Json{{"data", base::Base64Encode("hello")}}));
  std::string upper = "0000FFE0-0000-1000-8000-00805F9B34FB";
  EXPECT_EQ(Post("read", Req({{"service", upper}, {"char", "0000FFE2-0000-1000-8000-00805f9b34FB"}})),
            (Json{{"data", base::Base64Encode("hello")}}));
  card_->SetValue(kSvc, kTx, "");
  EXPECT_EQ(Post("read", Req({{"char", kTx}})), (Json{{"data", ""}}));

  // Each data item is written as its own write, in order. An empty or missing list writes nothing
  // and still answers ok.
  EXPECT_EQ(Post("write", Req({{"data", {base::Base64Encode("one"), base::Base64Encode("two")}}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(card_->Written(kSvc, kRx), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Post("write", Req({{"data", Json::array()}})), (Json{{"ok", true}}));
  EXPECT_EQ(Post("write", Req()), (Json{{"ok", true}}));
  EXPECT_EQ(card_->Written(kSvc, kRx).size(), 2u);
}

TEST_F(Connected, AWriteWithOneBadItemWritesNothing) {
  // Invalid characters, a bad length, padding in the middle, padding alone or padding followed by
  // more data each reject the whole write, even though the first item is valid.
  for (const std::string bad : {"not base64!", "abc", "YQ=a", "====", "YQ==YQ=="}) {
    Json r = Err("write", Req({{"data", {base::Base64Encode("first"), bad}}}));
    EXPECT_EQ(r["code"], "request") << bad;
  }
  // The data is checked before the connection is looked up.
  EXPECT_EQ(Err("write", Req({{"conn", 99}, {"data", {"***"}}}))["code"], "request");
  // A number in the list is not a Base64 string.
  EXPECT_EQ(Err("write", Req({{"data", {1}}}))["code"], "request");
  EXPECT_TRUE(card_->Written(kSvc, kRx).empty());
}

TEST_F(Connected, GattFailuresAreBleGatt) {
  struct Case {
    std::string op;
    Json req;
    Json want;
  };
  // The cases are an unknown characteristic, a write to a read-only one, a subscribe where notify
  // is not allowed, and an unknown service, which is reported by the characteristic's name.
  const Case cases[] = {
      {"read", Req({{"char", kOther}}), Error("ble_gatt", "characteristic " + kOther + " not found")},
      {"write", Req({{"char", kTx}, {"data", {"AA=="}}}), Error("ble_gatt", "write not permitted")},
      {"subscribe", Req({{"char", kTx}}), Error("ble_gatt", "notify not permitted")},
      {"read", Req({{"service", kOther}}), Error("ble_gatt", "characteristic " + kRx + " not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(c.op, c.req), c.want) << c.op;
  // A 513-byte value fails with "short buffer" while 512 bytes reads in full, so 512 is the
  // largest value a read returns.
  card_->SetValue(kSvc, kTx, std::string(513, 'x'));
  EXPECT_EQ(Err("read", Req({{"char", kTx}})), Error("ble_gatt", "short buffer"));
  card_->SetValue(kSvc, kTx, std::string(512, 'x'));
  EXPECT_EQ(Post("read", Req({{"char", kTx}}))["data"], base::Base64Encode(std::string(512, 'x')));
  // An error that already carries a bridge code keeps it; a lost link reads
  // as the disconnect.
  card_->FailNext("read", base::Error::New("ble_gatt", "attribute busy"));
  EXPECT_EQ(Err("read", Req({{"char", kTx}})), Error("ble_gatt", "attribute busy"));
  card_->FailNext("write", base::Error::New("ble_disconnected", "link lost mid-write"));
  EXPECT_EQ(Err("write", Req({{"data", {"AA=="}}})),
            Error("ble_disconnected", "bluetooth disconnected"));
}

TEST_F(Connected, OperationsOnOneConnectionNeverOverlap) {
  // Hold parks the first operation inside the card, and the other three queue behind it on the
  // connection. After Release, one operation at a time ran, and the writes landed in request
  // order.
  card_->Hold();
  std::vector<std::shared_ptr<Answer>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(Send("POST", "write",
                           base::EncodeCompact(Req({{"data", {base::Base64Encode(std::to_string(i))}}}))));
  }
  ASSERT_TRUE(Eventually([&] { return card_->Waiting(); }));
  card_->Release();
  for (auto& p : pending) EXPECT_EQ(p->Wait().status, 200);
  EXPECT_EQ(card_->MaxConcurrentOps(), 1);
  EXPECT_EQ(card_->Written(kSvc, kRx), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// ---- notifications --------------------------------------------------------------------------

TEST_F(Connected, EventsAfterAGivenNumberInOrder) {
  // The upper-case characteristic matches kRx.
  Post("subscribe", Req({{"char", "0000FFE1-0000-1000-8000-00805F9B34FB"}}));
  ASSERT_TRUE(card_->Notify(kSvc, kRx, "a"));
  ASSERT_TRUE(card_->Notify(kSvc, kRx, std::string("\x00\xff", 2)));
  // Events are numbered from 1, carry Base64 data, and "after" selects those with higher numbers.
  Json j = Post("events", {{"conn", conn_}, {"after", 0}});
  EXPECT_EQ(j, (Json{{"events",
                      {{{"seq", 1}, {"service", kSvc}, {"char", kRx}, {"data", "YQ=="}},
                       {{"seq", 2}, {"service", kSvc}, {"char", kRx}, {"data", "AP8="}}}},
                     {"connected", true}}));
  j = Post("events", {{"conn", conn_}, {"after", 1}});
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["seq"], 2);
  // Asking after 2 drops what the page has; a wait of 0 answers at once.
  EXPECT_EQ(Post("events", {{"conn", conn_}, {"after", 2}}),
            (Json{{"events", Json::array()}, {"connected", true}}));
  EXPECT_EQ(bridge_->QueuedEvents(), 0u);
}

TEST_F(Connected, ALongPollAnswersAtTheNotification) {
  Post("subscribe", Req());
  // A wait of 20 arms a 20 s timer. The notification answers the poll before that timer fires.
  auto poll = Send("POST", "events", base::EncodeCompact(Json{{"conn", conn_}, {"wait", 20}}));
  EXPECT_EQ(clock_.Armed().back(), 20s);
  EXPECT_FALSE(poll->Ready());
  card_->Notify(kSvc, kRx, "x");
  Json j = Body(poll->Wait());
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["data"], "eA==");
}

TEST_F(Connected, ALongPollAnswersEmptyWhenItsTimeIsUp) {
  struct Case {
    Json wait;
    std::chrono::seconds armed;
  };
  // A wait of 20 arms 20 s. A wait of 60 is cut to kMaxWait, 25 s, and 25.0 as a double also gives
  // 25 s. Each poll answers exactly at its armed time, not a second earlier.
  for (const Case& c : {Case{20, 20s}, Case{60, 25s}, Case{25.0, 25s}}) {
    auto poll = Send("POST", "events", base::EncodeCompact(Json{{"conn", conn_}, {"wait", c.wait}}));
    EXPECT_EQ(clock_.Armed().back(), c.armed);
    clock_.Advance(c.armed - 1s);
    EXPECT_FALSE(poll->Ready());
    clock_.Advance(1s);
    EXPECT_EQ(Body(poll->Wait()), (Json{{"events", Json::array()}, {"connected", true}}));
  }
  // A negative wait is no wait.
  EXPECT_EQ(Post("events", {{"conn", conn_}, {"wait", -3}}),
            (Json{{"events", Json::array()}, {"connected", true}}));
}

TEST_F(Connected, ALongPollEndsWhenTheClientGoesAway) {
  auto [gone, leave] = base::CancelToken::WithCancel();
  // The clock is never advanced here, so only the client leaving can answer this 25 s poll.
  auto poll = Send("POST", "events", base::EncodeCompact(Json{{"conn", conn_}, {"wait", 25}}), gone);
  EXPECT_FALSE(poll->Ready());
  leave();
  // The responder is still called once, so the host can let the request go.
  EXPECT_EQ(poll->Wait().status, 200);
}

TEST_F(Connected, ALinkLostAnswersParkedPolls) {
  Post("subscribe", Req());
  auto poll = Send("POST", "events", base::EncodeCompact(Json{{"conn", conn_}, {"wait", 20}}));
  EXPECT_FALSE(poll->Ready());
  card_->SetInRange(false);  // the card switched off
  // The dropped link answers the parked poll with connected false. A later poll with a wait
  // answers at once instead of parking.
  EXPECT_EQ(Body(poll->Wait()), (Json{{"events", Json::array()}, {"connected", false}}));
  EXPECT_EQ(Post("events", {{"conn", conn_}, {"wait", 20}}),
            (Json{{"events", Json::array()}, {"connected", false}}));
}

TEST_F(Connected, AfterALinkLossQueuedEventsStayAndOperationsFail) {
  Post("subscribe", Req());
  card_->Notify(kSvc, kRx, "last");
  card_->DropLink();
  // The notification queued before the drop is still delivered, at once despite the wait,
  // alongside connected false.
  Json j = Post("events", {{"conn", conn_}, {"wait", 20}});
  EXPECT_EQ(j["connected"], false);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["data"], base::Base64Encode("last"));
  EXPECT_EQ(Err("write", Req({{"data", {"AA=="}}})), Error("ble_disconnected", "bluetooth disconnected"));
  EXPECT_EQ(Err("read", Req()), Error("ble_disconnected", "bluetooth disconnected"));
  EXPECT_EQ(Err("subscribe", Req()), Error("ble_disconnected", "bluetooth disconnected"));
  // Closing a dropped link still answers ok; then the number is unknown.
  EXPECT_EQ(Post("close", {{"conn", conn_}}), (Json{{"ok", true}}));
  EXPECT_EQ(Post("events", {{"conn", conn_}}), (Json{{"events", Json::array()}, {"connected", false}}));
}

TEST_F(Connected, UnpolledNotificationsKeepOnlyTheNewest) {
  Post("subscribe", Req());
  // 2001 notifications exceed kMaxQueuedEvents (2000), so the oldest, seq 1, is dropped and seq 2
  // through 2001 remain.
  for (int i = 1; i <= 2001; ++i) card_->Notify(kSvc, kRx, std::to_string(i));
  EXPECT_EQ(bridge_->QueuedEvents(), 2000u);
  Json j = Post("events", {{"conn", conn_}});
  ASSERT_EQ(j["events"].size(), 2000u);
  EXPECT_EQ(j["events"][0]["seq"], 2);
  EXPECT_EQ(j["events"][1999]["seq"], 2001);
  EXPECT_EQ(j["events"][1999]["data"], base::Base64Encode("2001"));
}

TEST_F(Connected, LargeUnpolledValuesStayWithinTheByteBound) {
  Post("subscribe", Req());
  // Each value is 10485 bytes, a hundredth of kMaxQueuedBytes, so at most 100 fit. 300 of them
  // force older events out by size long before the 2000-event count matters.
  const std::string big(kMaxQueuedBytes / 100, 'v');
  for (int i = 0; i < 300; ++i) card_->Notify(kSvc, kRx, big);
  EXPECT_LE(bridge_->QueuedEvents() * big.size(), kMaxQueuedBytes);
  Json j = Post("events", {{"conn", conn_}});
  // Eviction keeps the newest event, seq 300.
  EXPECT_EQ(j["events"].back()["seq"], 300);
  EXPECT_EQ(j["events"].size(), bridge_->QueuedEvents());
}

// ---- closing ---------------------------------------------------------------------------------

TEST_F(Connected, CloseOfAnotherNumberLeavesTheLink) {
  // A close naming a number other than the current one answers ok and leaves the link up. Number 0
  // closes the current link and answers the parked poll with connected false.
  EXPECT_EQ(Post("close", {{"conn", conn_ + 5}}), (Json{{"ok", true}}));
  EXPECT_TRUE(card_->Connected());
  auto poll = Send("POST", "events", base::EncodeCompact(Json{{"conn", conn_}, {"wait", 20}}));
  EXPECT_EQ(Post("close", {{"conn", 0}}), (Json{{"ok", true}}));
  EXPECT_FALSE(card_->Connected());
  EXPECT_EQ(card_->Closes(), 1);
  EXPECT_EQ(Body(poll->Wait())["connected"], false);
}

TEST_F(Connected, BridgeCloseStopsTheScanAndTheLink) {
  Post("scan", {{"seconds", 30}});
  // Close returns only once the link is closed, so the checks that follow need no Eventually.
  // After Close, scan and connect report unavailable.
  bridge_->Close();
  EXPECT_FALSE(card_->Connected());
  EXPECT_FALSE(State()["scanning"].get<bool>());
  EXPECT_EQ(Err("scan", Json::object())["code"], "ble_unavailable");
  EXPECT_EQ(Err("connect", {{"id", card_->id()}})["code"], "ble_unavailable");
}

// ---- routing and bodies --------------------------------------------------------------------------

TEST_F(BridgeTest, PathsAndMethods) {
  struct Case {
    std::string method, op;
    int status;
    std::string body;
  };
  // State and devices accept only GET and the operations only POST. A wrong method on a known path
  // is 404, and paths match exactly, so a trailing slash or a capital fails. Any other method,
  // even on an unknown path, is 405.
  const Case cases[] = {
      {"GET", "scan", 404, "404 page not found\n"},
      {"GET", "events", 404, "404 page not found\n"},
      {"POST", "state", 404, "404 page not found\n"},
      {"POST", "devices", 404, "404 page not found\n"},
      {"POST", "nothing", 404, "404 page not found\n"},
      {"POST", "", 404, "404 page not found\n"},
      {"POST", "scan/", 404, "404 page not found\n"},
      {"POST", "Scan", 404, "404 page not found\n"},
      {"PUT", "scan", 405, "Method not allowed\n"},
      {"DELETE", "nothing", 405, "Method not allowed\n"},
      {"HEAD", "state", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.op)->Wait();
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.op;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.op;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(BridgeTest, BodiesThatAreNotRequests) {
  // The host sets body_too_large, and the bridge answers with a request error whatever the path.
  desktop::Request big;
  big.method = "POST";
  big.path = "/api/ble/close";
  big.body_too_large = true;
  auto a = std::make_shared<Answer>();
  bridge_->ServeHTTP(big, [a](desktop::Response r) {
    std::lock_guard lock(a->mu);
    ++a->calls;
    a->resp = std::move(r);
  });
  EXPECT_EQ(Body(a->Wait()), Error("request", "http: request body too large"));
  // Each body is refused: truncated JSON, a string conn, a fractional conn, "after" in exponent
  // form, a conn beyond 64 bits, a numeric id, data as a single string instead of a list, and text
  // after the object.
  for (const std::string body : {"{", "{\"conn\":\"1\"}", "{\"conn\":1.5}", "{\"after\":1e3}",
                                 "{\"conn\":99999999999999999999}", "{\"id\":5}", "{\"data\":\"AA==\"}",
                                 "{} x"}) {
    EXPECT_EQ(Body(Send("POST", "close", body)->Wait())["code"], "request") << body;
  }
  // Unknown keys are ignored; null is an empty request.
  EXPECT_EQ(Post("close", {{"other", {1, 2}}, {"Conn", "x"}}), (Json{{"ok", true}}));
  EXPECT_EQ(Body(Send("POST", "close", "null")->Wait()), (Json{{"ok", true}}));
}

}  // namespace
}  // namespace ble
