// A stand-in for the community site, on 127.0.0.1.
//
// It serves a generated catalogue of any size through the listing API
// ("/api/vezev?limit=&offset=&tag=", "/api/vezev?bootstrap=true&limit=1"),
// pictures under "/media/" (real PNG, JPEG, WebP and GIF bytes chosen by the
// extension; a path without one gets WebP), avatars under "/media/avatars/",
// and merged firmware images under "/files/" that pass the image checks (a
// second-stage loader at 0, a partition table with its MD5 entry at 0x8000,
// an application with checksum and SHA-256 at 0x10000).
//
// Tests change the catalogue between runs with Mutate and ask for faults
// with AddFault. Every request is logged (path and query) so that a test can
// tell exactly what a client asked for. Connections are kept alive and
// counted, so reuse is visible.
//
// Thread-safety: every public operation may be called from any thread while
// the server runs; each connection is served on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace site {

struct Text {
  std::string zh;
  std::string en;
};

// One catalogue entry. URLs are as the record carries them: relative ones
// ("/media/...") are on the site itself, absolute ones may name other hosts.
struct PlaySpec {
  int64_t id = 0;
  std::string slug;
  int64_t revision = 1;
  Text title, description, instructions, changelog;
  std::string category;  // sent as categoryKey
  std::vector<std::string> tags;
  std::vector<std::string> topics;  // query tags that list this play
  bool mustPlay = false, multiDevice = false, childFriendly = false, official = false;
  std::string author;
  bool authorOfficial = false;
  std::string avatarUrl;  // empty: no authorProfile avatar
  std::string image, thumbnail;
  std::vector<std::string> images;
  std::string publishedAt = "2026-01-02T03:04:05Z";
  std::optional<std::string> updatedAt;
  int64_t downloads = 0, hearts = 0, favorites = 0, comments = 0, views = 0;

  bool hasFirmware = true;
  bool firmwareAvailable = true;
  std::string firmwareFormat = "esp-merged-0x0";
  int64_t firmwareSize = 0;  // 0: the smallest merged image the generator makes
  std::string firmwareUrl;   // empty: "/files/<slug>-r<revision>.bin"
  // When set, the record claims these instead of the served file's own.
  std::optional<std::string> claimedSHA256;
  std::optional<int64_t> claimedSize;

  // Keys merged into the object as sent (keys unknown to the client).
  base::Json extra = base::Json::object();
  // Members appended to the object as sent, byte for byte (numbers no JSON
  // value type can hold, such as 30-digit integers): "\"k\":1,\"l\":2".
  std::string extraRaw;
  // When set, sent instead of the whole generated object (wrong types etc.).
  std::optional<std::string> rawOverride;
};

struct TopicSpec {
  std::string key;  // "must-play" (a discovery tag) or "entry:<x>" (a tab)
  Text name;
  bool enabled = true;
  bool visible = true;
  bool isTag = false;  // listed under discoveryTags instead of discoveryTabs
};

struct Catalogue {
  std::vector<PlaySpec> plays;
  std::vector<TopicSpec> topics;
  std::vector<int64_t> recommendations;
  std::string taxonomyVersion = "tx-1";
  // When >= 0, pagination.total claims this instead of the real count.
  int64_t claimedTotal = -1;
};

struct Options {
  int plays = 20;
  int gallery = 4;                       // gallery pictures per play
  int authors = 0;                       // distinct authors (avatars); 0: plays / 3 + 1
  int64_t firmwareSize = 0;              // 0: smallest image
  std::chrono::milliseconds latency{0};  // added before every answer
  // PNG pictures as 48x27 colour gradients instead of one pixel, so that
  // screenshots of the pages look like pictures (the other formats stay tiny).
  bool gradients = false;
};

// Builds the generated catalogue the site starts with.
Catalogue Generate(const Options& options);

struct Fault {
  enum Kind {
    kStatus,    // answer `status` (with Retry-After when given) and `body`
    kStall,     // wait `stall`, then answer normally
    kCut,       // announce the full length, send half, close
    kCorrupt,   // flip one byte of the body
    kExtra,     // append 16 bytes to the body (wrong size)
    kBody,      // answer 200 with `body` (malformed JSON and such)
    kEndless,   // a chunked body that never ends
    kRedirect,  // 302 to `location`
    kHuge,      // 200 with `size` bytes of 'x'
    kHold,      // wait until the test calls ReleaseHeld (or the site stops), then answer normally
  };
  std::string path;  // matches requests whose target starts with it
  Kind kind = kStatus;
  int status = 503;
  std::string retryAfter;
  std::string body;
  std::string location;
  std::chrono::milliseconds stall{0};
  int64_t size = 0;
  int times = 1;  // how many matching requests it hits; -1 for all
};

class Site {
 public:
  explicit Site(Options options = {});
  explicit Site(Catalogue catalogue, Options options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // Listens on host:port (0 picks a free port) and serves on own threads.
  base::Error Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const { return port_; }
  std::string Origin() const;

  void Mutate(const std::function<void(Catalogue&)>& change);
  Catalogue Snapshot() const;
  void SetLatency(std::chrono::milliseconds latency);

  void AddFault(Fault fault);
  void ClearFaults();

  // Requests caught by a kHold fault wait at this gate. WaitHeld blocks until
  // at least `n` of them are waiting (false when `limit` passes first: a
  // safety bound, not a timing); ReleaseHeld lets every waiting one go on.
  bool WaitHeld(int n, std::chrono::milliseconds limit = std::chrono::seconds(60));
  void ReleaseHeld();
  int Held() const;

  // Request targets (path and query) in arrival order.
  std::vector<std::string> Requests() const;
  void ClearRequests();
  int64_t RequestCount() const { return request_count_.load(); }
  int64_t Connections() const { return connections_.load(); }
  std::string LastUserAgent() const;

  // The bytes served for a play's firmware, and their SHA-256 (hex).
  std::string FirmwareBytes(const PlaySpec& play) const;
  std::string FirmwareSHA256(const PlaySpec& play) const;
  // The play object exactly as the listing sends it.
  std::string PlayJSON(const PlaySpec& play) const { return playJson(play); }

  // What the site answers for a target, without a network (tests of the
  // handler itself); status, content type, body, extra headers.
  struct Answer {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  Answer Handle(const std::string& target);

 private:
  class Server;
  std::optional<Fault> takeFault(const std::string& target, uint64_t* hold_ticket);
  bool hold(uint64_t ticket);  // false when the site stops first
  std::string playJson(const PlaySpec& p) const;
  Answer listing(const std::map<std::string, std::string>& query);

  mutable std::mutex mu_;
  Catalogue catalogue_;
  Options options_;
  std::vector<Fault> faults_;
  std::condition_variable hold_cv_;
  uint64_t tickets_ = 0;   // requests caught by a hold so far
  uint64_t released_ = 0;  // tickets up to this one may go on
  int held_ = 0;           // requests waiting at the gate now
  bool hold_stopping_ = false;
  std::vector<std::string> requests_;
  std::string last_user_agent_;
  mutable std::map<std::string, std::string> sha_cache_;
  mutable std::map<std::string, std::shared_ptr<const std::string>> image_cache_;
  std::atomic<int64_t> request_count_{0};
  std::atomic<int64_t> connections_{0};
  int port_ = 0;
  std::unique_ptr<Server> server_;
  friend class Server;
};

// Picture bytes by extension (".png", ".jpg", ".jpeg", ".webp", ".gif");
// PNGs differ by `seed`, so a changed picture has changed bytes.
std::string PictureBytes(const std::string& ext, uint32_t seed);

// A 48x27 PNG: a diagonal gradient between two colours taken from `seed`.
std::string GradientPNG(uint32_t seed);

// A merged firmware image of at least `size` bytes (exactly `size` when it
// is large enough to hold the layout), made from `seed`.
std::string MergedImage(int64_t size, uint32_t seed);
// The length of MergedImage(size, ...).
int64_t MergedSize(int64_t size);

}  // namespace site
