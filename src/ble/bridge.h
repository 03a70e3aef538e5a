// The Bluetooth bridge: the pages' web view has no usable Web Bluetooth, so
// the process owns the radio and offers a small HTTP interface under
// /api/ble/: radio state, scanning with a deadline, the devices seen, one
// GATT connection at a time with read, write and subscribe, notifications
// by long polling, and close. The bridge only moves bytes; every card
// protocol runs in the pages.
//
// No request thread waits here: radio work runs on the bridge's own tasks
// and long polls are parked until a notification, the link dropping, their
// timer or the client leaving answers them.
//
// Locks: the bridge's `mu_` guards its fields and is never held while the
// radio is called or while a connection's lock is taken. Each connection
// runs its GATT operations and its closing one at a time, in order (its
// Serial), and guards its queue of events with its own lock.
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "ble/clock.h"
#include "ble/radio.h"
#include "ble/workers.h"
#include "desktop/http.h"

namespace ble {

// Limits of the protocol.
inline constexpr size_t kMaxBodyBytes = 1 << 20;        // POST bodies
inline constexpr size_t kMaxQueuedEvents = 2000;        // per connection
inline constexpr size_t kMaxQueuedBytes = 1 << 20;      // values held per connection
inline constexpr auto kMinScan = std::chrono::seconds(3);
inline constexpr auto kMaxScan = std::chrono::seconds(60);
inline constexpr auto kDeviceFresh = std::chrono::seconds(12);
inline constexpr auto kEnableRetry = std::chrono::seconds(3);
inline constexpr auto kConnectLimit = std::chrono::seconds(25);
inline constexpr auto kMaxWait = std::chrono::seconds(25);

// One notification as the pages receive it.
struct Event {
  int64_t Seq = 0;
  std::string Service;
  std::string Char;
  std::string Data;
};

struct BridgeOptions {
  // The time source; the system clock when none is given.
  Clock* clock = nullptr;
  // Threads for radio work; connects, a scan and one task per connection
  // may run at once.
  int threads = 8;
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `radio` may be null: then every operation answers "ble_unavailable".
  static std::shared_ptr<Bridge> New(std::unique_ptr<Radio> radio, BridgeOptions options = {});
  // Closes, then waits for the bridge's own tasks.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Answers one request whose path begins with "/api/ble/". Calls `done`
  // exactly once, possibly later and on another thread.
  void ServeHTTP(const desktop::Request& req, desktop::Responder done);

  // Stops the scan and closes the current connection (and a connect still
  // under way); returns once the link is closed. Called at exit.
  void Close();

  // For tests and benchmarks: events queued on the current connection.
  size_t QueuedEvents() const;

  struct Conn;
  struct Poll;

 private:
  Bridge(std::unique_ptr<Radio> radio, BridgeOptions options);

  // A request body decoded; every field optional.
  struct Request {
    double Seconds = 0;
    std::string ID;
    int64_t Conn = 0;
    std::string Service;
    std::string Char;
    std::vector<std::string> Data;  // still Base64
    int64_t After = 0;
    double Wait = 0;
  };
  static base::Result<Request> decode(const desktop::Request& req);

  base::Json state() const;
  base::Json devices();
  void scan(const Request& r, desktop::Responder done);
  void startScan();
  void armScanDeadline(Clock::time_point until);
  void stopScan();
  void connect(const Request& r, const desktop::Request& http, desktop::Responder done);
  // On a task: the radio's connect, then the reply.
  void finishConnect(std::shared_ptr<Conn> c, base::CancelToken token, desktop::Responder done);
  void gatt(const std::string& op, Request r, desktop::Responder done);
  void events(const Request& r, const desktop::Request& http, desktop::Responder done);
  void close(int64_t number, desktop::Responder done);
  // Runs the switch-on rule on a task, then `next` with its outcome.
  void enable(std::function<void(base::Error)> next);
  base::Error enableNow();
  std::shared_ptr<Conn> current(int64_t number) const;
  void found(const Advert& a);

  std::unique_ptr<Radio> radio_;
  Clock& clock_;

  mutable std::mutex mu_;
  bool enabled_ = false;
  base::Error enable_err_;
  std::optional<Clock::time_point> tried_at_;
  struct Seen {
    Advert ad;
    Clock::time_point at;
  };
  std::map<std::string, Seen> devices_;
  base::CancelToken::Cancel scan_stop_;  // set while a scan runs
  base::CancelToken scan_token_;         // the running scan's token
  uint64_t scan_gen_ = 0;                // counts scans started
  Clock::time_point scan_until_{};
  base::Error scan_err_;
  // The timer of the scan's deadline; replaced whenever the deadline moves.
  std::shared_ptr<base::CancelToken::Registration> scan_timer_;
  base::CancelToken::Cancel scan_timer_cancel_;
  base::CancelToken scan_timer_token_;  // held: a timer nobody holds never fires
  std::shared_ptr<Conn> conn_;
  int64_t next_conn_ = 0;  // the last connection number handed out
  // The newest connect under way (it ends an older one still under way).
  base::CancelToken::Cancel connecting_;
  uint64_t connect_gen_ = 0;  // counts connects begun
  bool closed_ = false;

  // Last, so that it is destroyed first: its threads are joined while
  // everything they touch is still there.
  Workers workers_;
};

// The handler that start-up installs as the server's Bluetooth handler.
using Handler = std::function<void(const desktop::Request&, desktop::Responder)>;
Handler HandlerOf(const std::shared_ptr<Bridge>& bridge);

}  // namespace ble
