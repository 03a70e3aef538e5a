/*
 * Fetches the community listing over HTTP with libcurl and turns failures into errors that say
 * whether retrying can help. Client::open resolves a reference against the fixed origin, borrows a
 * pooled handle and streams a 200 body to a sink; retryLoop wraps attempts with growing waits,
 * getJSON collects and decodes a body, and page and listAll walk offsets to gather each play once.
 * throttle is a separate back-off clock that grows with consecutive hits and resets its count on
 * success. A fired token's error takes precedence over any other outcome.
 */
#include "syncer/api.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <set>
#include <unordered_set>

namespace syncer {

using base::Error;
using base::Result;

const Error kErrFileTooLarge = Error::New("file too large");
const Error kErrCommunityAPI = Error::New("community API returned an error");

namespace {

// The code given to errors made by permanent().
constexpr std::string_view kPermanentCode = "permanent";

// The detail of an error that retrying cannot cure.
struct Permanent {};

void globalInit() {
  static std::once_flag once;
  // call_once makes the global init run a single time however many Pools are created, from
  // whichever threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns one CURLU handle.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* s = nullptr;
    // A failed lookup, such as a part the URL lacks, yields "", so comparisons see it as absent.
    if (curl_url_get(h, part, &s, flags) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The whole text must be consumed, so trailing characters reject the format; timegm reads the
// fields as UTC, matching the GMT of HTTP dates.
bool parseHTTPDate(std::string_view text, const char* format, std::time_t& out) {
  std::string s(text);
  std::tm tm{};
  const char* end = strptime(s.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') return false;
  out = timegm(&tm);
  return true;
}

}  // namespace

// ---- error values -------------------------------------------------------

Error HTTPError::ToError() const {
  // The detail carries the whole HTTPError, so retryable and retryLoop can read its status and
  // Retry-After later.
  return Error::WithDetail("http_" + std::to_string(Status),
                           "HTTP " + std::to_string(Status) + ": " + URL, *this);
}

Error permanent(const Error& err) {
  // An empty error stays empty, so a result can be wrapped without checking it first.
  if (!err) return err;
  // The original error is kept as the cause and its message reused; only the code and the
  // Permanent detail are added.
  return Error::WithDetail(std::string(kPermanentCode), err.message(), Permanent{}, err);
}

bool isPermanent(const Error& err) { return err.Detail<Permanent>() != nullptr; }

Millis parseRetryAfter(std::string_view text, std::chrono::system_clock::time_point now) {
  if (text.empty()) return Millis(0);
  // Delay-seconds form. More than 12 digits is treated as no wait, which also keeps stoll and the
  // multiplication within int64. Example: "120" gives 120000 ms, "0" gives 0.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 12) return Millis(0);  // not a usable wait
    int64_t secs = std::stoll(std::string(text));
    return secs > 0 ? Millis(secs * 1000) : Millis(0);
  }
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  // The three date forms are tried in turn; a date now or in the past gives no wait, and text
  // matching no form gives 0 too.
  for (const char* form : kForms) {
    std::time_t at;
    if (!parseHTTPDate(text, form, at)) continue;
    auto when = std::chrono::system_clock::from_time_t(at);
    if (when <= now) return Millis(0);
    return std::chrono::duration_cast<Millis>(when - now);
  }
  return Millis(0);
}

// Errors without an HTTP status, such as network failures, are retried unless marked permanent;
// 429 only when the caller allows it, other statuses only from 500 up. Example: 503 retries, 404
// does not.
bool retryable(const Error& err, bool allow429) {
  if (isPermanent(err)) return false;
  const HTTPError* h = err.Detail<HTTPError>();
  if (h == nullptr) return true;
  if (h->Status == 429) return allow429;
  return h->Status >= 500;
}

std::string encodeQuery(const Query& query) {
  static const char kHex[] = "0123456789ABCDEF";
  auto escape = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      // Unreserved characters pass through, space becomes '+', and every other byte becomes %XX in
      // upper-case hex. Example: "a b/ü" becomes "a+b%2F%C3%BC", one escape per UTF-8 byte.
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  // Pairs come out in the Query's own iteration order, joined by '&'.
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

// ---- connection pool ----------------------------------------------------

// Idle easy handles keep their connections open, so a borrowed handle reuses
// a live connection to the origin; DNS answers are shared between handles.
struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  // One share handle serves every easy handle, so a DNS answer found by one is reused by the
  // others; share_mu serialises access to it.
  CURLSH* share = nullptr;
  std::mutex share_mu;

  Pool() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // libcurl hands this pointer to the lock and unlock functions, so the Pool must stay at one
    // address while handles use the share; Client holds it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data, curl_lock_access, void* p) {
          static_cast<Pool*>(p)->share_mu.lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data, void* p) { static_cast<Pool*>(p)->share_mu.unlock(); });
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }
  CURL* Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The most recently released handle is reused first; when none is idle a new one is made
      // outside the lock.
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Release(CURL* h) {
    std::lock_guard<std::mutex> lock(mu);
    // Up to 32 idle handles are kept; any beyond that are closed along with their connections.
    if (idle.size() < 32) {
      idle.push_back(h);
    } else {
      curl_easy_cleanup(h);
    }
  }
};

Client::Client(std::string origin, std::string user_agent, std::chrono::seconds timeout,
               bool allow_plain_http)
    : origin_(std::move(origin)),
      user_agent_(std::move(user_agent)),
      timeout_(timeout),
      allow_plain_http_(allow_plain_http),
      sleeper_([](const base::CancelToken& t, Millis d) { return t.Wait(d); }),
      pool_(std::make_unique<Pool>()) {}

Client::~Client() = default;

// Accepts only a reference that resolves to the origin's own scheme, host and port with no user
// part; anything else, including an empty reference, becomes the same refusal.
Result<std::string> Client::absolute(std::string_view ref) const {
  Error refused = Error::New("refusing off-site URL " + base::Quote(ref));
  UrlHandle base;
  if (curl_url_set(base.h, CURLUPART_URL, origin_.c_str(), 0) != CURLUE_OK) return refused;
  std::string scheme = lower(base.get(CURLUPART_SCHEME));
  // A plain http origin is refused unless allow_plain_http_ is set.
  if (scheme != "https" && !(scheme == "http" && allow_plain_http_)) return refused;

  UrlHandle target;
  // The handle made by the member initialiser is freed before being replaced by a copy of the
  // origin, so a relative reference resolves against it.
  curl_url_cleanup(target.h);
  target.h = curl_url_dup(base.h);
  std::string ref_text(ref);
  if (ref_text.empty() || curl_url_set(target.h, CURLUPART_URL, ref_text.c_str(),
                                       CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return refused;
  }
  if (lower(target.get(CURLUPART_SCHEME)) != scheme) return refused;
  if (lower(target.get(CURLUPART_HOST)) != lower(base.get(CURLUPART_HOST))) return refused;
  if (target.get(CURLUPART_PORT, CURLU_DEFAULT_PORT) !=
      base.get(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    return refused;
  }
  if (!target.get(CURLUPART_USER).empty()) return refused;
  std::string url = target.get(CURLUPART_URL);
  if (url.empty()) return refused;
  return url;
}

namespace {

// Per-transfer state shared by the three callbacks through their user pointer; it lives on
// open()'s stack while curl_easy_perform runs.
struct Transfer {
  CURL* handle = nullptr;
  const base::CancelToken* token = nullptr;
  const Client::Sink* sink = nullptr;
  Error sink_error;
  bool refused_status = false;
  std::string retry_after;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A status line starts a new response, dropping any Retry-After from an earlier one; the header
  // name matches in any case, and leading blanks and trailing CR, LF and spaces are trimmed.
  if (line.rfind("HTTP/", 0) == 0) t->retry_after.clear();  // a new response begins
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) {
      v.remove_suffix(1);
    }
    t->retry_after = std::string(v);
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning fewer bytes than offered makes libcurl abort the transfer; open then reports the
  // HTTP status or the sink's saved error instead of that abort.
  if (status != 200) {
    t->refused_status = true;
    return 0;  // the body of a failed answer is not read
  }
  if (Error e = (*t->sink)(std::string_view(data, size * n))) {
    t->sink_error = e;
    return 0;
  }
  return size * n;
}

// A nonzero return aborts the transfer, so a fired token stops it mid-download; NOPROGRESS must be
// 0 for this to be called.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->token->Fired() ? 1 : 0;
}

}  // namespace

Error Client::open(const base::CancelToken& token, std::string_view ref, const Sink& sink) const {
  // A token that has already fired costs no request.
  if (Error e = token.Err()) return e;
  auto url = absolute(ref);
  // The refusal is this program's own rule, not the network's mood: asking
  // again cannot change it, so it is never retried.
  if (!url.ok()) return permanent(url.error());
  // Counts each request actually started, each retry included; a refused URL is not counted.
  requests_.fetch_add(1);

  CURL* h = pool_->Acquire();
  if (h == nullptr) return Error::New("network", "Get " + base::Quote(*url) + ": no HTTP handle");
  // give_back returns the handle to the pool on every path out of this function.
  struct Return {
    Pool* pool;
    CURL* h;
    ~Return() { pool->Release(h); }
  } give_back{pool_.get(), h};

  // Reset clears options left by the previous borrower while the handle keeps its connections.
  curl_easy_reset(h);
  Transfer t;
  t.handle = h;
  t.token = &token;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters when transfers run
  // on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Redirects are not followed and the allowed protocols repeat the scheme rule, so a transfer
  // cannot leave the URL that absolute() approved.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, allow_plain_http_ ? "http,https" : "https");
  // Example: a 30 s timeout becomes 30000 ms for the whole transfer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count() * 1000));
  curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

  CURLcode rc = curl_easy_perform(h);
  // Checks run in this order: cancellation, sink failure, a status other than 200, a transport
  // failure, then no status at all. Example: a 429 with "Retry-After: 5" becomes an HTTPError with
  // 5000 ms whatever curl_easy_perform returned.
  if (Error e = token.Err()) return e;
  if (t.sink_error) return t.sink_error;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0 && status != 200) {
    return HTTPError{static_cast<int>(status), *url, parseRetryAfter(t.retry_after)}.ToError();
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Error::New("network", "Get " + base::Quote(*url) + ": " + why);
  }
  if (status != 200) {
    return Error::New("network", "Get " + base::Quote(*url) + ": no HTTP status");
  }
  return Error();
}

// At most three attempts. The waits before attempts 2 and 3 are 1.5 s and 6 s (i*i*1500); after a
// 429 they are at least 10 s and 20 s, or Retry-After when longer. A non-retryable error ends the
// loop and is returned as is.
Error Client::retryLoop(const base::CancelToken& token, bool allow429,
                        const std::function<Error()>& attempt) const {
  Error last;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      Millis wait(static_cast<int64_t>(i) * i * 1500);
      if (const HTTPError* h = last.Detail<HTTPError>(); h != nullptr && h->Status == 429) {
        wait = std::max(h->RetryAfter, Millis(static_cast<int64_t>(i) * 10000));
      }
      // If the sleep fails after the token fired, the token's error is returned instead of the
      // sleeper's.
      if (Error e = sleeper_(token, wait)) return token.Err() ? token.Err() : e;
    }
    last = attempt();
    if (!last) return Error();
    // Cancellation during an attempt wins over that attempt's error.
    if (token.Fired()) return token.Err();
    if (!retryable(last, allow429)) break;
  }
  if (Error e = token.Err()) return e;
  return last;
}

Result<listResponse> Client::getJSON(const base::CancelToken& token, std::string_view ref) const {
  listResponse out;
  // allow429 is true, so a rate-limited request is retried with the longer waits; body is declared
  // inside the attempt, so each retry starts empty.
  Error err = retryLoop(token, true, [&]() -> Error {
    std::string body;
    Error e = open(token, ref, [&](std::string_view chunk) -> Error {
      // The size check runs before appending, so the body never exceeds kMaxJSONBytes.
      if (body.size() + chunk.size() > kMaxJSONBytes) {
        return Error::New("decode", "invalid JSON: body larger than 64 MiB");
      }
      body.append(chunk);
      return Error();
    });
    if (e) return e;
    auto decoded = decodeListResponse(body);
    if (!decoded.ok()) return decoded.error();
    // out is set only by a successful attempt; a failed decode returns before it.
    out = std::move(decoded).value();
    return Error();
  });
  if (err) return err;
  return out;
}

Result<listResponse> Client::page(const base::CancelToken& token, const Query& query,
                                  int64_t offset) const {
  Query q = query;
  // limit and offset replace any keys of the same name in the caller's query.
  q["limit"] = std::to_string(kPageSize);
  q["offset"] = std::to_string(offset);
  auto resp = getJSON(token, "/api/vezev?" + encodeQuery(q));
  if (!resp.ok()) return resp.error();
  // A reply whose ok flag is false is checked after getJSON's retries, so it is not retried here.
  if (!resp->ok) return kErrCommunityAPI;
  return resp;
}

// Pages are read until the server reports no more or sends an empty page; ids already seen are
// skipped, so shifting offsets add no duplicates. If the plays gathered fall short of the first
// page's total, one second pass from offset 0 picks up any missed. Example: total 120 with 118
// gathered runs the second pass; the result is returned even if still short.
Result<Client::Listing> Client::listAll(const base::CancelToken& token, const Query& query,
                                        const Progress& progress) const {
  Listing out;
  std::unordered_set<int64_t> seen;
  bool have_first = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (int64_t offset = 0;; offset += kPageSize) {
      auto resp = page(token, query, offset);
      if (!resp.ok()) return resp.error();
      for (remotePlay& p : resp->vezev) {
        if (seen.insert(p.id).second) out.plays.push_back(std::move(p));
      }
      bool more = resp->hasMore && !resp->vezev.empty();
      int64_t total = resp->total;
      if (!have_first) {
        // The first page's plays were already moved into out.plays or skipped as duplicates, so
        // only its other fields are kept in out.first.
        resp->vezev.clear();  // the plays live in out.plays
        out.first = std::move(resp).value();
        have_first = true;
      }
      // progress gets the count so far and the latest page's total, which can differ between
      // pages.
      if (progress) progress(static_cast<int>(out.plays.size()), total);
      if (!more) break;
    }
    if (static_cast<int64_t>(out.plays.size()) >= out.first.total) break;
  }
  return out;
}

Result<std::vector<int64_t>> Client::listIDs(const base::CancelToken& token,
                                             const Query& query) const {
  auto listing = listAll(token, query, nullptr);
  if (!listing.ok()) return listing.error();
  std::vector<int64_t> ids;
  ids.reserve(listing->plays.size());
  for (const remotePlay& p : listing->plays) ids.push_back(p.id);
  return ids;
}

Result<std::vector<int64_t>> Client::recommendations(const base::CancelToken& token) const {
  // A one-item bootstrap request; absent recommendations give an empty list rather than an error.
  auto resp = getJSON(token, "/api/vezev?bootstrap=true&limit=1");
  if (!resp.ok()) return resp.error();
  if (!resp->recommendations) return std::vector<int64_t>{};
  return *resp->recommendations;
}

// ---- throttle -------------------------------------------------------------

throttle::Clock::time_point throttle::hit(Millis retryAfter) {
  std::lock_guard<std::mutex> lock(mu_);
  // strikes_ counts consecutive hits; the back-off doubles from 30 s, capped at 10 min. Example:
  // the 1st hit gives 30 s, the 3rd 120 s, the 6th 960 s capped to 600 s; a longer Retry-After
  // wins.
  int s = strikes_++;
  Millis backoff = Millis(30000) * (int64_t{1} << std::min(s, 6));
  backoff = std::min(backoff, Millis(600000));
  Clock::time_point candidate = Now() + std::max(backoff, retryAfter);
  // until_ only moves later, so a shorter hit never cuts a wait already set.
  if (candidate > until_) until_ = candidate;
  return until_;
}

void throttle::ok() {
  std::lock_guard<std::mutex> lock(mu_);
  // Resets the strike count but not until_, so a wait already set still runs out.
  strikes_ = 0;
}

throttle::Clock::time_point throttle::Until() const {
  std::lock_guard<std::mutex> lock(mu_);
  return until_;
}

// Until is re-read each step of at most one second, so a hit from another thread during the wait
// extends it; a cancel returns the token's error.
Error throttle::wait(const base::CancelToken& token) const {
  for (;;) {
    auto left = Until() - Now();
    if (left <= Clock::duration::zero()) return Error();
    auto step = std::min<Clock::duration>(left, std::chrono::seconds(1));
    if (Error e =
            token.Wait(std::chrono::duration_cast<base::CancelToken::Clock::duration>(step))) {
      return e;
    }
  }
}

}  // namespace syncer
