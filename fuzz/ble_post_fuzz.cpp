// Arbitrary bodies to the Bluetooth bridge's POST paths, through its HTTP
// handler, over the simulated radio.
//
// Input: the first byte picks an entry of kOps (every POST path, GET-only
// and unknown paths, wrong methods, and one pseudo-operation that floods the
// connection with notifications nobody polls); the rest is the body.
//
// One bridge lives for the whole run, on a clock that moves only when told,
// with two simulated cards in range (one echoes writes as notifications).
// Before each input the bridge has heard both cards and holds a live
// connection (number given by the bridge; inputs can name it as conn 1 and
// so on, and close or replace it). Every reply is checked: exactly one
// answer, and only the forms the bridge may send - a JSON object with 200,
// the error object {code, error} with 400 and a bridge code, or the plain
// 404 and 405 texts. A request still unanswered once the clock has passed
// every limit (25 s) is a hang. The flood checks that at most 2000 events
// stay queued. ZEDAD_BLE_FUZZ_TRACE=1 prints every request and reply.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/json.h"
#include "ble/bridge.h"
#include "ble/sim_radio.h"

namespace {

using namespace std::chrono_literals;

struct Op {
  const char* method;
  const char* path;
};

constexpr Op kOps[] = {
    {"POST", "scan"},      {"POST", "scan/stop"}, {"POST", "connect"}, {"POST", "read"},
    {"POST", "write"},     {"POST", "subscribe"}, {"POST", "events"},  {"POST", "close"},
    {"POST", "state"},     {"POST", "devices"},   {"POST", "nothing"}, {"GET", "events"},
    {"PUT", "scan"},       {"GET", "state"},      {"GET", "devices"},  {"POST", "scan/"},
    {"POST", "flood"},
};
constexpr size_t kOpCount = sizeof(kOps) / sizeof(kOps[0]);

const std::string kSvc = "0000ffe0-0000-1000-8000-00805f9b34fb";
const std::string kEcho = "0000ffe1-0000-1000-8000-00805f9b34fb";
const std::string kRead = "0000ffe2-0000-1000-8000-00805f9b34fb";

[[noreturn]] void Die(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "ble fuzz: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  desktop::Response resp;
};

class World {
 public:
  World() {
    auto radio = std::make_unique<blesim::Radio>();
    radio_ = radio.get();
    for (int n = 1; n <= 2; ++n) {
      blesim::PeripheralConfig c;
      c.id = blesim::DeviceID(n);
      c.name = "CARD-" + std::to_string(n);
      c.rssi = -40 - n;
      c.advertised = {kSvc};
      blesim::Service s;
      s.uuid = kSvc;
      s.chars.push_back({kEcho, "", false, true, true, blesim::Echo(kSvc, kEcho)});
      s.chars.push_back({kRead, "hello", true, false, false, nullptr});
      c.services.push_back(s);
      radio_->Add(c);
    }
    ble::BridgeOptions o;
    o.clock = &clock_;
    bridge_ = ble::Bridge::New(std::move(radio), o);
    trace_ = std::getenv("ZEDAD_BLE_FUZZ_TRACE") != nullptr;
    // Both cards heard once; connects need that.
    Ask("POST", "scan", "{\"seconds\":3}");
    for (int i = 0; i < 5000 && Ask("GET", "devices", "").body.find(blesim::DeviceID(2)) ==
                                    std::string::npos;
         ++i) {
      std::this_thread::sleep_for(1ms);
    }
    Ask("POST", "scan/stop", "");
  }

  // A live connection before every input.
  void Prepare() {
    auto s = base::ParseJson(Ask("POST", "events", "{\"conn\":" + std::to_string(conn_) + "}").body);
    if (s.ok() && (*s)["connected"] == true) return;
    auto r = Ask("POST", "connect", "{\"id\":\"" + blesim::DeviceID(1) + "\"}");
    auto j = base::ParseJson(r.body);
    if (r.status != 200 || !j.ok()) Die("baseline connect", r.body);
    conn_ = (*j)["conn"].get<int64_t>();
    Ask("POST", "subscribe",
        base::EncodeCompact(base::Json{{"conn", conn_}, {"service", kSvc}, {"char", kEcho}}));
  }

  void Flood(size_t n) {
    auto* card = radio_->Find(blesim::DeviceID(1));
    for (size_t i = 0; i < n; ++i) card->Notify(kSvc, kEcho, std::to_string(i));
    if (bridge_->QueuedEvents() > ble::kMaxQueuedEvents) Die("queue over its bound");
  }

  desktop::Response Ask(const std::string& method, const std::string& op, const std::string& body) {
    desktop::Request req;
    req.method = method;
    req.path = "/api/ble/" + op;
    req.target = req.path;
    req.body = body;
    auto a = std::make_shared<Answer>();
    bridge_->ServeHTTP(req, [a](desktop::Response r) {
      {
        std::lock_guard lock(a->mu);
        ++a->calls;
        a->resp = std::move(r);
      }
      a->cv.notify_all();
    });
    std::unique_lock lock(a->mu);
    if (!a->cv.wait_for(lock, 20ms, [&] { return a->calls > 0; })) {
      // Long polls and connects wait on the clock: move it past every limit.
      lock.unlock();
      clock_.Advance(26s);
      lock.lock();
      if (!a->cv.wait_for(lock, 10s, [&] { return a->calls > 0; })) Die("no answer", op + " " + body);
    }
    if (a->calls != 1) Die("answered more than once", op);
    Check(method, op, a->resp);
    if (trace_) {
      std::fprintf(stderr, "%s %s %s -> %d %s", method.c_str(), op.c_str(), body.c_str(),
                   a->resp.status, a->resp.body.c_str());
    }
    return a->resp;
  }

  static void Check(const std::string& method, const std::string& op, const desktop::Response& r) {
    static const std::set<std::string> kCodes = {"request",       "ble_unavailable",
                                                  "ble_not_found", "ble_connect",
                                                  "ble_disconnected", "ble_gatt"};
    switch (r.status) {
      case 200:
      case 400: {
        if (r.headers.Get("Content-Type") != "application/json; charset=utf-8") Die("content type", op);
        if (r.body.empty() || r.body.back() != '\n') Die("reply without its line feed", op);
        auto j = base::ParseJson(r.body);
        if (!j.ok() || !j->is_object()) Die("reply not a JSON object", r.body);
        if (r.status == 400) {
          if (j->size() != 2 || !(*j)["code"].is_string() || !(*j)["error"].is_string() ||
              !kCodes.count((*j)["code"].get<std::string>())) {
            Die("error reply of another form", r.body);
          }
        }
        return;
      }
      case 404:
        if (r.body != "404 page not found\n") Die("404 body", r.body);
        return;
      case 405:
        if (r.body != "Method not allowed\n" || (method == "GET" || method == "POST")) {
          Die("405 for " + method, r.body);
        }
        return;
      default:
        Die("status " + std::to_string(r.status), op);
    }
  }

 private:
  blesim::ManualClock clock_;
  blesim::Radio* radio_ = nullptr;
  std::shared_ptr<ble::Bridge> bridge_;
  int64_t conn_ = 0;
  bool trace_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  if (size == 0) return 0;
  const Op& op = kOps[data[0] % kOpCount];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  world->Prepare();
  if (std::string(op.path) == "flood") {
    world->Flood(std::min<size_t>(body.size() * 16, 5000));
    return 0;
  }
  world->Ask(op.method, op.path, body);
  return 0;
}
