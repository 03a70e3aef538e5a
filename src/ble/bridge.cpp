/*
 * Serves the /api/ble/ HTTP API through which pages drive a Bluetooth radio: switching it on,
 * scanning with a movable deadline, listing recently seen devices, holding at most one connection,
 * running reads, writes and subscriptions, and long-polling for notification events. Each POST
 * body is decoded into one Request record. Slow radio work is posted to a worker pool, and each
 * connection runs its GATT operations and its closing one at a time on its own serial queue. The
 * bridge mutex guards scan, device and connection state; each connection's own mutex guards its
 * event queue and parked polls.
 */
#include "ble/bridge.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <set>

namespace ble {

// A connect failure that wraps this error is answered with the code "ble_not_found".
const base::Error kErrDeviceNotFound = base::Error::New("device not found; scan again");

// Only ASCII letters are changed. Request UUIDs and advertised service UUIDs both pass through
// this, so they compare equal whatever case each side used.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

namespace {

const base::Error kErrNoRadio =
    base::Error::New("ble_unavailable", "bluetooth is not supported in this build");
const base::Error kErrClosed = base::Error::New("ble_unavailable", "bluetooth is shutting down");
const base::Error kErrDisconnected =
    base::Error::New("ble_disconnected", "bluetooth disconnected");
const base::Error kErrReplaced =
    base::Error::New("ble_connect", "connection replaced by a newer connect");

// These are the only codes a failure reply may carry; any other code found in an error chain is
// skipped in favour of the caller's fallback.
const std::set<std::string> kBridgeCodes = {"request",   "ble_unavailable",  "ble_not_found",
                                            "ble_connect", "ble_disconnected", "ble_gatt"};

// This is the clock used when the options name none: it reads steady time, and its deadlines are
// CancelToken::WithTimeout tokens derived from the given parent.
class SteadyClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::pair<base::CancelToken, base::CancelToken::Cancel> After(const base::CancelToken& parent,
                                                                duration d) override {
    return base::CancelToken::WithTimeout(parent, d);
  }
};

// Every JSON reply, success or failure, goes through here, so all of them carry the same content
// type and the reply encoding's final line feed.
desktop::Response JsonReply(int status, const base::Json& value) {
  desktop::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = base::EncodeReply(value);
  return r;
}

// Every failure is status 400 with "code" and "error" fields, whatever went wrong.
desktop::Response Fail(const std::string& code, const std::string& message) {
  base::Json e = base::Json::object();
  e["code"] = code;
  e["error"] = message;
  return JsonReply(400, e);
}

// The reply for a failed operation: the first bridge code along the error's
// chain, else `fallback`; the text is the error's own.
desktop::Response FailErr(const base::Error& err, const std::string& fallback) {
  for (base::Error e = err; e; e = e.cause()) {
    // The message is always the outermost error's, even when the code comes from a cause further
    // down the chain.
    if (kBridgeCodes.count(e.code())) return Fail(e.code(), err.message());
  }
  return Fail(fallback, err.message());
}

desktop::Response OkReply() {
  base::Json j = base::Json::object();
  j["ok"] = true;
  return JsonReply(200, j);
}

desktop::Response PlainReply(int status, std::string_view text) {
  desktop::Response r;
  desktop::PlainError(&r, status, text);
  return r;
}

// Values travel Base64-encoded, and seq is what a page sends back as "after" to acknowledge what
// it has seen.
base::Json EventJson(const Event& e) {
  base::Json j = base::Json::object();
  j["seq"] = e.Seq;
  j["service"] = e.Service;
  j["char"] = e.Char;
  j["data"] = base::Base64Encode(e.Data);
  return j;
}

base::Json AdvertJson(const Advert& a) {
  base::Json j = base::Json::object();
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["rssi"] = a.RSSI;
  j["services"] = base::Json(a.Services);
  if (a.Services.empty()) j["services"] = base::EmptyList();
  return j;
}

// Names types the way a Go-style unmarshal error does; numbers include their own text, as in
// "number 1.5".
std::string TypeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  if (v.is_number()) return "number " + v.dump();
  return v.type_name();
}

// For example, {"id":5} gives "json: cannot unmarshal number 5 into field request.id of type
// string".
base::Error TypeError(const base::Json& v, const std::string& key, const std::string& want) {
  return base::Error::New("request", "json: cannot unmarshal " + TypeName(v) +
                                         " into field request." + key + " of type " + want);
}

// A JSON null leaves *out unchanged and is not an error; Integer and Number follow the same rule.
base::Error Text(const base::Json& v, const std::string& key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get<std::string>();
  return {};
}

base::Error Integer(const base::Json& v, const std::string& key, int64_t* out) {
  if (v.is_null()) return {};
  // Signed values are taken as they are, while unsigned ones are accepted only up to int64's
  // maximum. Fractional numbers such as 1.5 are refused as "int".
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(v, key, "int");
}

base::Error Number(const base::Json& v, const std::string& key, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, key, "float64");
  double d = v.get<double>();
  if (!std::isfinite(d)) return TypeError(v, key, "float64");
  *out = d;
  return {};
}

// Converts fractional seconds to the clock's tick, truncating; for example, 0.5 becomes half a
// second.
Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// A single process-wide instance, created on first use.
Clock& SystemClock() {
  static SteadyClock clock;
  return clock;
}

// ---- connections -------------------------------------------------------------

struct Bridge::Conn {
  // Each connection gets its own serial queue, which runs on the bridge's shared workers.
  Conn(uint64_t g, std::string n, std::string d, Workers& w)
      : gen(g), name(std::move(n)), device(std::move(d)), ops(std::make_shared<Serial>(w)) {}

  const uint64_t gen;  // which connect made it
  // This is set from a counter starting at 1 only when the link comes up, and conn_ only ever
  // holds numbered connections, so current(0) never matches.
  int64_t id = 0;      // its number, given when the link is up
  const std::string name;
  const std::string device;
  // Every GATT operation and the closing run here, one at a time.
  const std::shared_ptr<Serial> ops;
  // Set once the radio has connected; used only from `ops` tasks after that.
  std::unique_ptr<Peripheral> p;

  std::mutex mu;
  // Cleared once by Drop. After that, Push discards values and polls answer with connected false.
  bool alive = true;
  std::deque<Event> events;
  size_t bytes = 0;  // of the queued values
  // Seq increases by one per pushed value, so a page sends the last Seq it saw as "after", and a
  // jump in the numbers shows that events were discarded.
  int64_t next = 0;  // the last Seq handed out
  // Held weakly, so an answered and released poll is not kept alive by this list; expired entries
  // are pruned whenever a new poll parks.
  std::vector<std::weak_ptr<Poll>> waiters;

  // The link dropped or the connection was closed: waiters answer.
  static void Drop(const std::shared_ptr<Conn>& c);
  static void Push(const std::shared_ptr<Conn>& c, const std::string& service,
                   const std::string& ch, const std::string& value);
  // Takes the list by value: callers swap it out under the connection lock and wake the polls
  // after releasing it, because Step takes that lock itself.
  static void Wake(std::vector<std::weak_ptr<Poll>> waiters);
};

// One parked "events" request.
struct Bridge::Poll : std::enable_shared_from_this<Poll> {
  std::shared_ptr<Conn> conn;
  // Events with Seq up to this value are treated as acknowledged and removed from the queue.
  int64_t after = 0;
  desktop::Responder done;

  std::mutex mu;
  // Set only once, under mu, by Answer, so a poll replies at most once even when a push, the timer
  // and the client leaving race each other.
  bool finished = false;
  // Once set, Step answers even with no events instead of parking again.
  bool expired = false;
  base::CancelToken timer;
  base::CancelToken::Registration on_timer;
  base::CancelToken::Registration on_gone;
  base::CancelToken::Cancel stop_timer;

  // Answers when there is something to say, else parks on the connection.
  void Step() {
    {
      std::lock_guard lock(mu);
      // This is only an early exit; Answer checks again under the lock.
      if (finished) return;
    }
    std::vector<Event> out;
    bool alive = false;
    {
      std::lock_guard lock(conn->mu);
      // Acknowledged events are removed for good for every later poll. Example: if the queue holds
      // 4..7 and after is 5, then 4 and 5 are dropped and 6 and 7 are sent.
      while (!conn->events.empty() && conn->events.front().Seq <= after) {
        conn->bytes -= conn->events.front().Data.size();
        conn->events.pop_front();
      }
      // The remaining events are copied, not removed, so a poll that repeats the same "after"
      // receives them again.
      out.assign(conn->events.begin(), conn->events.end());
      alive = conn->alive;
      bool exp;
      {
        // The lock order is the connection's mutex, then the poll's; Answer and Expire take the
        // poll's mutex alone.
        std::lock_guard lock2(mu);
        exp = expired;
      }
      // The poll parks only when there is nothing to send, the link is up and the wait has not
      // ended. It joins the waiter list while the connection lock is still held, so any later Push
      // or Drop swaps it out and runs Step again.
      if (out.empty() && alive && !exp) {
        auto& w = conn->waiters;
        w.erase(std::remove_if(w.begin(), w.end(), [](const auto& p) { return p.expired(); }),
                w.end());
        w.push_back(weak_from_this());
        return;
      }
    }
    // Reached outside the connection lock, with the copied events and the link state read
    // together.
    Answer(out, alive);
  }

  // Called by the timer or when the client leaves; the following Step then answers with whatever
  // is queued, possibly nothing.
  void Expire() {
    {
      std::lock_guard lock(mu);
      expired = true;
    }
    Step();
  }

  void Answer(const std::vector<Event>& out, bool alive) {
    base::CancelToken::Registration timer, gone;
    base::CancelToken::Cancel stop;
    desktop::Responder reply;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      finished = true;
      // The registrations, the timer stop and the reply are moved out under the lock, so only the
      // call that set finished owns and releases them.
      timer = std::move(on_timer);
      gone = std::move(on_gone);
      stop = std::move(stop_timer);
      reply = std::move(done);
    }
    base::Json j = base::Json::object();
    j["events"] = base::ListOf(out, EventJson);
    j["connected"] = alive;
    reply(JsonReply(200, j));
    // The registrations go outside the lock: dropping one waits for its
    // callback when that runs on another thread, and the callback takes it.
    timer.Reset();
    gone.Reset();
    // Stops a wait timer that is still pending; this is empty for an immediate poll or one whose
    // registrations were never stored.
    if (stop) stop();
  }
};

// Each poll that is still alive runs Step again, which either answers it or parks it again.
void Bridge::Conn::Wake(std::vector<std::weak_ptr<Poll>> waiters) {
  for (auto& w : waiters) {
    if (auto p = w.lock()) p->Step();
  }
}

void Bridge::Conn::Drop(const std::shared_ptr<Conn>& c) {
  std::vector<std::weak_ptr<Poll>> waiters;
  {
    std::lock_guard lock(c->mu);
    // Drop acts only once; a later call, such as the radio's disconnect callback after a close,
    // does nothing.
    if (!c->alive) return;
    c->alive = false;
    // Every parked poll is woken and, seeing alive false, answers with connected false.
    waiters.swap(c->waiters);
  }
  Wake(std::move(waiters));
}

void Bridge::Conn::Push(const std::shared_ptr<Conn>& c, const std::string& service,
                        const std::string& ch, const std::string& value) {
  std::vector<std::weak_ptr<Poll>> waiters;
  {
    std::lock_guard lock(c->mu);
    // Nobody can read a closed connection's queue any more.
    if (!c->alive) return;
    c->next += 1;
    c->events.push_back(Event{c->next, service, ch, value});
    c->bytes += value.size();
    // A page that stopped polling must not grow memory without end: only
    // the newest events are kept, and their numbers show the page the gap.
    while (c->events.size() > kMaxQueuedEvents ||
           (c->bytes > kMaxQueuedBytes && c->events.size() > 1)) {
      // Example: when the total goes over the byte limit, the oldest values are dropped until it
      // fits, but the newest value is always kept, even when it alone exceeds the limit.
      c->bytes -= c->events.front().Data.size();
      c->events.pop_front();
    }
    // Every parked poll is woken, since a new event makes each of them answerable.
    waiters.swap(c->waiters);
  }
  Wake(std::move(waiters));
}

// ---- the bridge ------------------------------------------------------------------

std::shared_ptr<Bridge> Bridge::New(std::unique_ptr<Radio> radio, BridgeOptions options) {
  return std::shared_ptr<Bridge>(new Bridge(std::move(radio), options));
}

// With no clock in the options, the process-wide steady clock is used.
Bridge::Bridge(std::unique_ptr<Radio> radio, BridgeOptions options)
    : radio_(std::move(radio)),
      clock_(options.clock ? *options.clock : SystemClock()),
      workers_(options.threads) {}

// Destroying the bridge runs Close, which blocks until an open connection's closing task has run.
Bridge::~Bridge() { Close(); }

// The handler captures the shared pointer, so the bridge lives as long as any copy of the handler.
Handler HandlerOf(const std::shared_ptr<Bridge>& bridge) {
  return [bridge](const desktop::Request& req, desktop::Responder done) {
    bridge->ServeHTTP(req, std::move(done));
  };
}

// The connection pointer is copied under the bridge lock and counted under the connection's own
// lock, so the two locks are never held together here.
size_t Bridge::QueuedEvents() const {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
  }
  if (!c) return 0;
  std::lock_guard lock(c->mu);
  return c->events.size();
}

base::Result<Bridge::Request> Bridge::decode(const desktop::Request& req) {
  // Checked before parsing: both the server's flag for an oversized body and this bridge's own
  // limit refuse the request.
  if (req.body_too_large || req.body.size() > kMaxBodyBytes) {
    return base::Error::New("request", "http: request body too large");
  }
  Request r;
  // An empty or blank body decodes as all defaults, and so does a literal JSON null.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return r;
  auto parsed = base::ParseJson(req.body);
  // Parse errors keep their position text but take the "request" code that replies use.
  if (!parsed.ok()) return base::Error::WithCause("request", parsed.error().message(), parsed.error());
  const base::Json& j = *parsed;
  if (j.is_null()) return r;
  if (!j.is_object()) return TypeError(j, "", "request");
  // Keys are matched as the pages send them; unknown keys are ignored.
  for (const auto& [key, v] : j.items()) {
    base::Error err;
    if (key == "seconds") {
      err = Number(v, key, &r.Seconds);
    } else if (key == "id") {
      err = Text(v, key, &r.ID);
    } else if (key == "conn") {
      err = Integer(v, key, &r.Conn);
    } else if (key == "service") {
      err = Text(v, key, &r.Service);
    } else if (key == "char") {
      err = Text(v, key, &r.Char);
    } else if (key == "after") {
      err = Integer(v, key, &r.After);
    } else if (key == "wait") {
      err = Number(v, key, &r.Wait);
    } else if (key == "data") {
      // Each "data" key replaces the whole list. Null items become empty strings, and a non-string
      // item stops decoding with an error.
      r.Data.clear();
      if (v.is_array()) {
        for (const auto& item : v) {
          std::string s;
          if (item.is_null()) {
            r.Data.emplace_back();
            continue;
          }
          if (!item.is_string()) {
            err = TypeError(item, "data", "string");
            break;
          }
          r.Data.push_back(item.get<std::string>());
        }
      } else if (!v.is_null()) {
        err = TypeError(v, key, "[]string");
      }
    }
    if (err) return err;
  }
  // Lowered after all keys are read, so service and characteristic UUIDs reach the radio in lower
  // case whatever case the page sent.
  r.Service = Lower(r.Service);
  r.Char = Lower(r.Char);
  return r;
}

void Bridge::ServeHTTP(const desktop::Request& req, desktop::Responder done) {
  const std::string_view prefix = "/api/ble/";
  // A path outside the prefix gives an empty op, which neither set contains, so it gets a 404.
  std::string op = req.path.rfind(prefix, 0) == 0 ? req.path.substr(prefix.size()) : "";
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  // Any other method gets a 405 before the path is looked at.
  if (!get && !post) return done(PlainReply(405, "Method not allowed"));
  static const std::set<std::string> kGets = {"state", "devices"};
  static const std::set<std::string> kPosts = {"scan", "scan/stop", "connect", "read",
                                               "write", "subscribe", "events",  "close"};
  // For example, GET /api/ble/scan gives a 404 because scan is POST only.
  if ((get && !kGets.count(op)) || (post && !kPosts.count(op))) {
    return done(PlainReply(404, "404 page not found"));
  }
  // "state" and "devices" ignore the body. Every POST op decodes it first, so a malformed body
  // fails with "request" before any radio work.
  if (op == "state") return done(JsonReply(200, state()));
  if (op == "devices") return done(JsonReply(200, devices()));

  auto decoded = decode(req);
  if (!decoded.ok()) return done(Fail("request", decoded.error().message()));
  Request& r = *decoded;
  if (op == "scan") return scan(r, std::move(done));
  if (op == "scan/stop") {
    stopScan();
    return done(OkReply());
  }
  if (op == "connect") return connect(r, req, std::move(done));
  if (op == "events") return events(r, req, std::move(done));
  if (op == "close") return close(r.Conn, std::move(done));
  // Only read, write and subscribe reach this point.
  gatt(op, std::move(r), std::move(done));
}

base::Json Bridge::state() const {
  std::lock_guard lock(mu_);
  base::Json j = base::Json::object();
  j["supported"] = radio_ != nullptr;
  j["ready"] = enabled_;
  // Scanning counts as true while a stop function is held.
  j["scanning"] = static_cast<bool>(scan_stop_);
  if (enable_err_) j["error"] = enable_err_.message();
  if (scan_err_) j["scanError"] = scan_err_.message();
  return j;
}

base::Json Bridge::devices() {
  std::vector<Advert> list;
  bool scanning;
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    for (auto it = devices_.begin(); it != devices_.end();) {
      // Entries not refreshed within kDeviceFresh are erased here rather than by a timer, so stale
      // entries are removed only when the list is requested.
      if (now - it->second.at > kDeviceFresh) {
        it = devices_.erase(it);
      } else {
        list.push_back(it->second.ad);
        ++it;
      }
    }
    scanning = static_cast<bool>(scan_stop_);
  }
  // Strongest signal first; equal RSSI falls back to ID order, so the order is the same from call
  // to call.
  std::sort(list.begin(), list.end(), [](const Advert& a, const Advert& b) {
    return a.RSSI != b.RSSI ? a.RSSI > b.RSSI : a.ID < b.ID;
  });
  base::Json j = base::Json::object();
  j["scanning"] = scanning;
  j["devices"] = base::ListOf(list, AdvertJson);
  return j;
}

// ---- switching on ------------------------------------------------------------------

base::Error Bridge::enableNow() {
  // Enable runs without the bridge lock held; only its outcome is recorded under the lock.
  base::Error err = radio_->Enable();
  std::lock_guard lock(mu_);
  // The attempt time is recorded on success and failure alike, so enable can hold back retries
  // after a failure.
  tried_at_ = clock_.Now();
  if (err) {
    enable_err_ = base::Error::WithCause("ble_unavailable", err.message(), err);
    return enable_err_;
  }
  enabled_ = true;
  enable_err_ = base::Error();
  return {};
}

void Bridge::enable(std::function<void(base::Error)> next) {
  // Without a radio, every request that needs it fails at once with "bluetooth is not supported".
  if (!radio_) return next(kErrNoRadio);
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return next(kErrClosed);
    }
    if (enabled_) {
      lock.unlock();
      return next(base::Error());
    }
    // A recent failure is returned again without calling the radio until kEnableRetry has passed
    // since the last attempt.
    if (enable_err_ && tried_at_ && clock_.Now() - *tried_at_ < kEnableRetry) {
      base::Error err = enable_err_;
      lock.unlock();
      return next(err);
    }
  }
  // A slow switch-on runs on a task: "state" and "devices" stay quick.
  workers_.Post([this, next = std::move(next)] { next(enableNow()); });
}

// ---- scanning ----------------------------------------------------------------------

void Bridge::scan(const Request& r, desktop::Responder done) {
  const double seconds = r.Seconds;
  // next runs either on the calling thread or on a worker, so done may be called from either.
  enable([this, seconds, done = std::move(done)](base::Error err) {
    if (err) return done(FailErr(err, "ble_unavailable"));
    // Example: a missing or zero duration becomes 0 and is raised to kMinScan. A huge value is
    // first capped at one hour, which keeps the double-to-duration conversion in range, and is
    // then limited to kMaxScan.
    Clock::duration d = Seconds(std::clamp(seconds, 0.0, 3600.0));
    d = std::clamp<Clock::duration>(d, kMinScan, kMaxScan);
    bool start = false;
    Clock::time_point until;
    {
      std::lock_guard lock(mu_);
      // Close may have run while enable was switching the radio on.
      if (closed_) return done(FailErr(kErrClosed, "ble_unavailable"));
      until = clock_.Now() + d;
      scan_until_ = until;
      scan_err_ = base::Error();
      // A held stop function means a scan is already running, so only its deadline is updated
      // below.
      start = !scan_stop_;
      if (start) {
        auto [token, cancel] = base::CancelToken::WithCancel();
        scan_stop_ = cancel;
        // The generation tells this scan's task and its deadline timers apart from those of a
        // later scan.
        const uint64_t gen = ++scan_gen_;
        workers_.Post([this, token = token, cancel = cancel, gen] {
          // Occupies a worker until the scan ends; each advert goes to found.
          base::Error err = radio_->Scan(token, [this](const Advert& a) { found(a); });
          {
            std::lock_guard lock(mu_);
            // An error that comes after the token fired is treated as the stop itself and is not
            // reported.
            if (err && !token.Fired()) scan_err_ = err;
            // A newer scan may run already (this one was stopped and a new
            // one started while it wound down); its stop stays.
            if (gen == scan_gen_) scan_stop_ = nullptr;
          }
          cancel();
        });
        // Deadline timers are derived from this token.
        scan_token_ = token;
      }
    }
    // A running scan only has its deadline moved, earlier or later.
    armScanDeadline(until);
    done(OkReply());
  });
}

// Replaces the deadline timer with one aimed at the stored scan_until_, then releases the previous
// timer.
void Bridge::armScanDeadline(Clock::time_point until) {
  std::shared_ptr<base::CancelToken::Registration> old_timer;
  base::CancelToken::Cancel old_cancel;
  {
    std::lock_guard lock(mu_);
    // The scan has already ended or been stopped, so no timer is needed.
    if (!scan_stop_) return;
    old_timer = std::move(scan_timer_);
    old_cancel = std::move(scan_timer_cancel_);
    // The newest deadline counts, whichever request arms last.
    until = scan_until_;
    // Built under the lock from the stored deadline, so when two requests arm at once, both end up
    // aiming at the last stored value.
    auto [timer, cancel] = clock_.After(scan_token_, until - clock_.Now());
    scan_timer_cancel_ = cancel;
    scan_timer_token_ = timer;
    const uint64_t gen = scan_gen_;
    scan_timer_ = std::make_shared<base::CancelToken::Registration>(timer.OnFire([this, gen] {
      base::CancelToken::Cancel stop;
      {
        std::lock_guard lock(mu_);
        // The callback checks again before stopping. Example: a scan armed for 10 s is extended to
        // 20 s; if the old timer still fires at 10 s, Now is before scan_until_ and nothing
        // happens.
        if (gen != scan_gen_ || !scan_stop_ || clock_.Now() < scan_until_) return;
        stop = scan_stop_;
      }
      stop();
    }));
  }
  // Outside the lock: the old timer's callback takes it.
  old_timer.reset();
  if (old_cancel) old_cancel();
}

void Bridge::stopScan() {
  base::CancelToken::Cancel stop;
  std::shared_ptr<base::CancelToken::Registration> timer;
  base::CancelToken::Cancel timer_cancel;
  {
    std::lock_guard lock(mu_);
    // Taking the stop function makes "scanning" false at once; the scan task clears the field
    // again later only if no newer scan has started.
    stop = std::move(scan_stop_);
    scan_stop_ = nullptr;
    scan_until_ = Clock::time_point{};
    timer = std::move(scan_timer_);
    timer_cancel = std::move(scan_timer_cancel_);
  }
  // The timer registration is released outside the lock, because its callback takes mu_, and
  // before any cancel function is called.
  timer.reset();
  if (timer_cancel) timer_cancel();
  if (stop) stop();
}

void Bridge::found(const Advert& a) {
  // Adverts without an ID cannot be keyed, so they are dropped.
  if (a.ID.empty()) return;
  std::lock_guard lock(mu_);
  auto [it, fresh] = devices_.try_emplace(a.ID);
  Seen& s = it->second;
  // Adverts for the same ID are merged: a missing name or an RSSI of 0 keeps the earlier value,
  // and service UUIDs accumulate in lower case without duplicates.
  if (fresh) s.ad.ID = a.ID;
  if (!a.Name.empty()) s.ad.Name = a.Name;
  if (a.RSSI != 0) s.ad.RSSI = a.RSSI;
  for (const auto& uuid : a.Services) {
    std::string u = Lower(uuid);
    if (std::find(s.ad.Services.begin(), s.ad.Services.end(), u) == s.ad.Services.end()) {
      s.ad.Services.push_back(std::move(u));
    }
  }
  // Every advert refreshes the entry's time, which devices compares against kDeviceFresh.
  s.at = clock_.Now();
}

// ---- connecting ----------------------------------------------------------------------

std::shared_ptr<Bridge::Conn> Bridge::current(int64_t number) const {
  // Only the current connection matches; a number from an older connection gets null, which
  // callers report as disconnected.
  std::lock_guard lock(mu_);
  if (conn_ && conn_->id == number) return conn_;
  return nullptr;
}

void Bridge::connect(const Request& r, const desktop::Request& http, desktop::Responder done) {
  const std::string id = r.ID;
  base::CancelToken gone = http.gone;
  // Declared mutable so that done can be moved into the attempt.
  enable([this, id, gone, done = std::move(done)](base::Error err) mutable {
    if (err) return done(FailErr(err, "ble_unavailable"));
    // Any running scan is stopped before connecting.
    stopScan();
    std::shared_ptr<Conn> old, c;
    base::CancelToken::Cancel older_connect;
    base::CancelToken token;
    {
      std::lock_guard lock(mu_);
      if (closed_) return done(FailErr(kErrClosed, "ble_unavailable"));
      // The current connection is detached at once, so new requests for its number fail as
      // disconnected while its closing is still queued.
      old = std::move(conn_);
      conn_ = nullptr;
      auto seen = devices_.find(id);
      // The name comes from the device table when the device has been seen, and is empty
      // otherwise.
      c = std::make_shared<Conn>(++connect_gen_,
                                 seen == devices_.end() ? "" : seen->second.ad.Name, id, workers_);
      // The request's end and the time limit both end the attempt.
      auto [t, cancel] = clock_.After(gone, kConnectLimit);
      token = t;
      // The earlier attempt's cancel is taken and called below, ending that attempt as well.
      older_connect = std::move(connecting_);
      connecting_ = cancel;
    }
    // Connecting to any device ends the previous link and a connect still
    // under way, so there is never more than one link.
    if (older_connect) older_connect();
    auto attempt = [this, c, token, done = std::move(done)]() mutable {
      finishConnect(c, token, std::move(done));
    };
    // The old link's close is posted on its queue with first set, and the new attempt is posted
    // only after the old link has closed and its polls have answered; the result of that close is
    // ignored.
    if (old) {
      old->ops->Post(
          [this, old, attempt = std::move(attempt)]() mutable {
            if (old->p) (void)old->p->Close();
            Conn::Drop(old);
            workers_.Post(std::move(attempt));
          },
          /*first=*/true);
    } else {
      workers_.Post(std::move(attempt));
    }
  });
}

void Bridge::finishConnect(std::shared_ptr<Conn> c, base::CancelToken token,
                           desktop::Responder done) {
  std::weak_ptr<Conn> weak = c;
  // Runs on a worker. The disconnect callback holds only a weak pointer, so a late disconnect of a
  // discarded connection does nothing.
  auto res = radio_->Connect(token, c->device, [weak] {
    if (auto conn = weak.lock()) Conn::Drop(conn);
  });
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    // The attempt counts as replaced when the bridge closed or a newer connect raised the
    // generation meanwhile; only an attempt that is still current clears connecting_.
    replaced = closed_ || connect_gen_ != c->gen;
    if (!replaced) connecting_ = nullptr;
    // Example: connects that succeed get 1, 2 and 3, and a failed or replaced attempt between them
    // takes no number.
    if (res.ok() && !replaced) {
      // Numbers count the links made: a failed connect uses none.
      c->id = ++next_conn_;
      c->p = std::move(res.value());
      conn_ = c;
    }
  }
  if (!res.ok()) {
    // Device-not-found gets its own code, ahead of any code found along the chain.
    if (res.error().Is(kErrDeviceNotFound)) return done(Fail("ble_not_found", res.error().message()));
    return done(FailErr(res.error(), "ble_connect"));
  }
  if (replaced) {
    // A newer connect (or the bridge's close) came while this one was under
    // way: this link must not stay up beside the newer one.
    (void)res.value()->Close();
    return done(FailErr(kErrReplaced, "ble_connect"));
  }
  base::Json j = base::Json::object();
  j["conn"] = c->id;
  j["name"] = c->name;
  // The MTU and the service list are read from the live link.
  j["mtu"] = c->p->MTU();
  j["services"] = base::Json(c->p->Services());
  if (c->p->Services().empty()) j["services"] = base::EmptyList();
  done(JsonReply(200, j));
}

// ---- GATT operations ---------------------------------------------------------------------

void Bridge::gatt(const std::string& op, Request r, desktop::Responder done) {
  std::vector<std::string> values;
  if (op == "write") {
    // Every item is decoded before anything is written: one bad item and
    // nothing goes out.
    for (const auto& item : r.Data) {
      auto bytes = base::Base64Decode(item);
      if (!bytes.ok()) return done(Fail("request", bytes.error().message()));
      values.push_back(std::move(*bytes));
    }
  }
  // Looked up after the write data is decoded, so a bad item fails with "request" even when the
  // connection is gone.
  std::shared_ptr<Conn> c = current(r.Conn);
  if (!c) return done(FailErr(kErrDisconnected, "ble_disconnected"));
  // Queued on the connection's own queue, so operations on one link never overlap.
  c->ops->Post([c, op, r = std::move(r), values = std::move(values),
                done = std::move(done)]() mutable {
    {
      std::lock_guard lock(c->mu);
      // The link may have dropped while this task waited in the queue.
      if (!c->alive) return done(FailErr(kErrDisconnected, "ble_disconnected"));
    }
    // A failure that came with the link dropping, or that the radio marks
    // as a lost link, is the disconnect the pages look for.
    auto failed = [&c](const base::Error& err) {
      bool alive;
      {
        std::lock_guard lock(c->mu);
        alive = c->alive;
      }
      if (!alive || err.AnyCode() == "ble_disconnected") {
        return FailErr(kErrDisconnected, "ble_disconnected");
      }
      return FailErr(err, "ble_gatt");
    };
    if (op == "read") {
      auto v = c->p->Read(r.Service, r.Char);
      if (!v.ok()) return done(failed(v.error()));
      base::Json j = base::Json::object();
      j["data"] = base::Base64Encode(*v);
      return done(JsonReply(200, j));
    }
    if (op == "write") {
      for (const auto& v : values) {
        // Values are written one by one; a failure part-way leaves the earlier values written and
        // reports only the error.
        if (base::Error err = c->p->Write(r.Service, r.Char, v)) return done(failed(err));
      }
      return done(OkReply());
    }
    std::weak_ptr<Conn> weak = c;
    // Holds the connection weakly, so a subscription that outlives it pushes nothing; the service
    // and characteristic are copied into the callback.
    auto push = [weak, service = r.Service, ch = r.Char](const std::string& value) {
      if (auto conn = weak.lock()) Conn::Push(conn, service, ch, value);
    };
    if (base::Error err = c->p->Subscribe(r.Service, r.Char, push)) return done(failed(err));
    done(OkReply());
  });
}

// ---- events ----------------------------------------------------------------------------

void Bridge::events(const Request& r, const desktop::Request& http, desktop::Responder done) {
  // A missing or replaced connection answers at once with no events and connected false, not with
  // an error.
  std::shared_ptr<Conn> c = current(r.Conn);
  if (!c) {
    base::Json j = base::Json::object();
    j["events"] = base::EmptyList();
    j["connected"] = false;
    return done(JsonReply(200, j));
  }
  auto poll = std::make_shared<Poll>();
  poll->conn = c;
  poll->after = r.After;
  poll->done = std::move(done);
  // The wait is capped at 25 s; zero, a negative value or a missing value means answer at once.
  const double wait = std::clamp(r.Wait, 0.0, 25.0);
  if (wait <= 0) {
    // Set without the lock because no other thread can reach this poll yet.
    poll->expired = true;
    return poll->Step();
  }
  // The timer and the client's leaving both end the wait; nothing holds a
  // thread meanwhile.
  auto [timer, stop] = clock_.After(base::CancelToken(), Seconds(wait));
  poll->timer = timer;
  // Both callbacks hold the poll strongly, which keeps it alive while parked, since the
  // connection's waiter list holds it only weakly.
  auto on_timer = timer.OnFire([poll] { poll->Expire(); });
  auto on_gone = http.gone.OnFire([poll] { poll->Expire(); });
  {
    std::lock_guard lock(poll->mu);
    // The callbacks may already have fired and answered; in that case nothing is stored, and the
    // registrations are dropped below.
    if (!poll->finished) {
      poll->on_timer = std::move(on_timer);
      poll->on_gone = std::move(on_gone);
      poll->stop_timer = stop;
    }
  }
  // When it already answered, the registrations are dropped here.
  on_timer.Reset();
  on_gone.Reset();
  // Runs after the registrations are stored, so whichever path answers also releases them.
  poll->Step();
}

// ---- closing ---------------------------------------------------------------------------

void Bridge::close(int64_t number, desktop::Responder done) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    // Number 0 closes whatever connection is current; a number that does not match closes nothing
    // and still answers ok.
    if (conn_ && (number == 0 || conn_->id == number)) {
      c = std::move(conn_);
      conn_ = nullptr;
    }
  }
  if (!c) return done(OkReply());
  c->ops->Post(
      [c, done = std::move(done)] {
        // The close result is ignored; Drop answers parked polls with connected false before this
        // request's reply goes out.
        if (c->p) (void)c->p->Close();
        Conn::Drop(c);
        done(OkReply());
      },
      /*first=*/true);
}

// Sets closed_ so that enable results and in-flight connects are refused, cancels a pending
// connect, and blocks until the current connection has closed.
void Bridge::Close() {
  stopScan();
  std::shared_ptr<Conn> c;
  base::CancelToken::Cancel connecting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    c = std::move(conn_);
    conn_ = nullptr;
    connecting = std::move(connecting_);
    connecting_ = nullptr;
  }
  if (connecting) connecting();
  if (!c) return;
  std::promise<void> closed;
  // The promise lives on this stack frame, and the wait below keeps the frame alive until the task
  // sets it.
  c->ops->Post(
      [c, &closed] {
        if (c->p) (void)c->p->Close();
        Conn::Drop(c);
        closed.set_value();
      },
      /*first=*/true);
  // Blocks the caller until the close task has run on the connection's queue.
  closed.get_future().wait();
}

}  // namespace ble
