// The catalogue client: the only way the library talks to the community site.
//
// Every request goes to one origin; references from the catalogue are
// resolved against it and anything on another site is refused before a
// request is made. Failures are classified so that retryLoop retries only
// what is worth retrying, with fixed back-off and the server's Retry-After.
//
// Thread-safety: a Client holds no changing state besides a pool of idle
// connections (guarded inside); its operations may run on many tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "syncer/remote.h"

namespace syncer {

using Millis = std::chrono::milliseconds;

// A non-200 answer. Its error text is "HTTP %d: %s" with the status and the
// absolute URL, and the error carries this record as its detail: read it
// back through any wrapping with err.Detail<HTTPError>().
struct HTTPError {
  int Status = 0;
  std::string URL;
  Millis RetryAfter{0};  // what Retry-After asked for; 0 when absent or unusable

  base::Error ToError() const;
};

// Marks an error as not worth retrying; the text stays the wrapped error's.
base::Error permanent(const base::Error& err);
bool isPermanent(const base::Error& err);

// "file too large", always wrapped in permanent by the downloads.
extern const base::Error kErrFileTooLarge;
// "community API returned an error"
extern const base::Error kErrCommunityAPI;

// Seconds or an HTTP date (IMF-fixdate, RFC 850, asctime) as a wait from
// `now`; 0 for anything else, zero or negative or past.
Millis parseRetryAfter(std::string_view text, std::chrono::system_clock::time_point now =
                                                  std::chrono::system_clock::now());

// Whether retryLoop should try again after `err`.
bool retryable(const base::Error& err, bool allow429);

// Query parameters, encoded sorted by name as in HTML form encoding.
using Query = std::map<std::string, std::string>;
std::string encodeQuery(const Query& query);

class Client {
 public:
  // A streamed body chunk; an error stops the transfer and is returned.
  using Sink = std::function<base::Error(std::string_view chunk)>;
  // How retryLoop waits; tests swap it to record the back-off without sleeping.
  using Sleeper = std::function<base::Error(const base::CancelToken&, Millis)>;
  using Progress = std::function<void(int collected, int64_t total)>;

  struct Listing {
    std::vector<remotePlay> plays;
    listResponse first;
  };

  // `origin` is scheme and host (and port) without a path. The plain web
  // scheme is refused unless `allow_plain_http` (tests and local fixtures).
  Client(std::string origin, std::string user_agent,
         std::chrono::seconds timeout = std::chrono::seconds(180), bool allow_plain_http = false);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Origin() const { return origin_; }
  const std::string& UserAgent() const { return user_agent_; }

  // Resolves `ref` against the origin; "refusing off-site URL %q" unless the
  // result has the origin's scheme, host and port.
  base::Result<std::string> absolute(std::string_view ref) const;

  // GET of `ref` with the User-Agent; only status 200 succeeds, and then the
  // body is streamed into `sink`. Other statuses give an HTTPError. An
  // off-site `ref` is refused before any request, marked permanent.
  base::Error open(const base::CancelToken& token, std::string_view ref, const Sink& sink) const;

  // retryLoop (429 retryable) around open, decoding at most 64 MiB of body.
  base::Result<listResponse> getJSON(const base::CancelToken& token, std::string_view ref) const;

  base::Result<listResponse> page(const base::CancelToken& token, const Query& query,
                                  int64_t offset) const;
  base::Result<Listing> listAll(const base::CancelToken& token, const Query& query,
                                const Progress& progress) const;
  base::Result<std::vector<int64_t>> listIDs(const base::CancelToken& token,
                                             const Query& query) const;
  base::Result<std::vector<int64_t>> recommendations(const base::CancelToken& token) const;

  // At most 3 attempts with the fixed back-off between them.
  base::Error retryLoop(const base::CancelToken& token, bool allow429,
                        const std::function<base::Error()>& attempt) const;

  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Requests made so far (each attempt counts).
  int64_t Requests() const { return requests_.load(); }

  static constexpr int kPageSize = 50;
  static constexpr size_t kMaxJSONBytes = 64u << 20;

 private:
  struct Pool;
  std::string origin_;
  std::string user_agent_;
  std::chrono::seconds timeout_;
  bool allow_plain_http_;
  Sleeper sleeper_;
  std::unique_ptr<Pool> pool_;
  mutable std::atomic<int64_t> requests_{0};
};

// The shared rate-limit gate of the firmware downloads: one 429 pauses all.
class throttle {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  // Replaces the clock the gate reads (tests); set before the gate is used.
  void SetClock(NowFn now) { now_ = std::move(now); }
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  // Counts a strike and pushes `until` to now + max(back-off, retryAfter);
  // never moves it backwards. Returns the new `until`.
  Clock::time_point hit(Millis retryAfter);
  // A success: the strike count starts again; `until` stays.
  void ok();
  Clock::time_point Until() const;
  // Sleeps (at most 1 s at a time) until `until` has passed.
  base::Error wait(const base::CancelToken& token) const;

 private:
  mutable std::mutex mu_;
  Clock::time_point until_{};
  int strikes_ = 0;
  NowFn now_;
};

}  // namespace syncer
