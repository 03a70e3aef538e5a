// The library's job manager: catalogue sync, library move, firmware
// downloads (single and batch), the readiness set and the update check.
//
// One Manager lives for the whole process. It runs at most one long job
// (kind "sync" or "move") at a time, one single firmware fetch and one batch,
// with the exclusions between them answered as "busy". Every job runs on
// its own background thread and publishes a state record that callers copy
// with Snapshot, Fetch, Batch and Update.
//
// Locks: `mu_` guards the state records, the readiness set and the cancel
// functions; `metaMu_` serialises every read-modify-write of a play's
// meta.json and is never taken while `mu_` is held. No lock is held while waiting on the
// network. The byte counter is atomic.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "library/library.h"
#include "syncer/api.h"
#include "syncer/remote.h"

namespace syncer {

// Refusals and failures that callers recognise (their text is also their code
// where the core passes texts on as codes).
extern const base::Error kErrBusy;                  // "busy"
extern const base::Error kErrTarget;                // "target"
extern const base::Error kErrInvalidPlay;           // "invalid play"
extern const base::Error kErrPlayNotFound;          // "play not found"
extern const base::Error kErrFirmwareNotAvailable;  // "firmware not available"
extern const base::Error kErrNoLibrary;             // "no library"
extern const base::Error kErrSameFolder;            // "same folder"
extern const base::Error kErrNested;                // "folders must not contain each other"
extern const base::Error kErrNotEmpty;              // "target folder is not empty"

// Size limits of a download.
inline constexpr int64_t kPictureLimit = 20 << 20;
inline constexpr int64_t kAvatarLimit = 5 << 20;
inline constexpr int64_t kFirmwareLimit = 8 << 20;

struct Failure {
  std::string Slug;
  library::Text Title;
  std::string Error;
};

// The `sync` member of the state the pages poll.
struct State {
  bool Running = false;
  std::string Kind;
  std::string Phase = "idle";
  std::string ErrorCode;
  std::string Error;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t FirmwareTotal = 0;
  int64_t FirmwareDone = 0;
  int64_t Failed = 0;
  int64_t Added = 0;
  int64_t Updated = 0;
  int64_t Removed = 0;
  std::vector<Failure> Failures;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Speed = 0;
  std::vector<std::string> Current;
  base::Time ThrottledUntil;
  base::Time StartedAt;
  base::Time FinishedAt;
};

struct FetchState {
  std::string Slug;
  bool Running = false;
  bool Done = false;
  std::string ErrorCode;
  std::string Error;
  base::Time ThrottledUntil;
};

struct BatchState {
  bool Running = false;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::string Current;
  std::string ErrorCode;
  base::Time ThrottledUntil;
  base::Time EndedAt;
};

struct UpdateInfo {
  bool Checking = false;
  bool Available = false;
  int64_t Changes = 0;
  base::Time CheckedAt;
  std::string Error;
};

base::Json ToJson(const Failure& f);
base::Json ToJson(const State& s);
base::Json ToJson(const FetchState& f);
base::Json ToJson(const BatchState& b);
base::Json ToJson(const UpdateInfo& u);

// RFC 3339 with fractional seconds in the local zone's offset; the zero time
// as "0001-01-01T00:00:00Z".
std::string FormatLocalTime(const base::Time& t);

// ---- play files (meta.json) ---------------------------------------------------

struct localState {
  int64_t RevisionID = 0;
  std::string SHA256;
  int64_t FirmwareSize = 0;
  std::map<std::string, std::string> Assets;
  std::string Avatar;
  base::Time SyncedAt;
};

struct metaFile {
  // The play object's bytes exactly as last received ("null" when never):
  // kept as bytes so that no value is ever rounded on its way through.
  std::string remote = "null";
  localState local;
};

base::Json ToJson(const localState& l);

// vezev/<slug>/meta.json decoded, or none when missing or undecodable.
std::optional<metaFile> readMeta(const std::string& root, const std::string& slug);
// The text of a meta.json: two-space indented, with `remote` spliced in as
// its bytes.
std::string encodeMeta(const metaFile& meta);
// The stored play record decoded again.
base::Result<remotePlay> decodeRemote(const metaFile& meta);

// Size of a regular file (links followed), else -1.
int64_t fileSize(const std::string& path);

// ".gif", ".jpg", ".png", ".jpeg" or ".webp" from the URL's last path
// element; ".webp" for anything else.
std::string extOf(std::string_view url);
// Asset key -> URL of the pictures a record asks for.
std::map<std::string, std::string> wantedAssets(const remotePlay& play);
// The position encoded in "gallery/<n>.<ext>"; 0 when not a number.
int64_t galleryIndex(std::string_view key);

// A catalogue record as an index entry, with the folder's local record.
library::Play normalize(const remotePlay& record, const std::string& play_dir,
                        const localState& local);

// The index of the listed plays plus the removed ones kept on disk; also
// returns how many were removed.
std::pair<library::Index, int64_t> buildIndex(const std::string& root,
                                              const std::vector<remotePlay>& listed,
                                              const std::map<std::string, localState>& locals,
                                              const listResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations,
                                              const std::string& origin);

// ok with (sha256, size) when meta.json records a firmware and firmware.bin
// has exactly the recorded size.
std::optional<std::pair<std::string, int64_t>> LocalFirmware(const std::string& root,
                                                             const std::string& slug);

// Space available to the user at `path` (or its nearest existing parent).
std::optional<uint64_t> freeSpace(const std::string& path);

// Preconditions of a library move.
base::Error CheckMoveTarget(const std::string& from, const std::string& to);

// The firmware image check run on a downloaded file before it replaces the
// stored one (size, header, SHA-256).
using FirmwareCheck =
    std::function<base::Error(const std::string& path, int64_t size, const std::string& sha256)>;

class Manager {
 public:
  explicit Manager(std::unique_ptr<Client> client, int catalog_workers = 8);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Called after every successful index write and library move. Set before
  // the first job starts.
  std::function<void()> OnIndex;

  Client& client() { return *client_; }

  // Catalogue sync (runs in the background).
  base::Error Start(const std::string& root);
  void Cancel();
  State Snapshot() const;
  bool Running() const;

  // Firmware: single fetch and readiness.
  base::Error FetchOne(const std::string& root, const std::string& slug);
  FetchState Fetch() const;
  std::pair<std::vector<std::string>, int64_t> Ready() const;
  void ResetReady();
  base::Result<std::string> FirmwareURL(const std::string& root, const std::string& slug) const;

  // Batch download of firmware for later offline installs.
  base::Error StartBatch(const std::string& root, const std::vector<std::string>& slugs);
  BatchState Batch() const;
  void CancelBatch();

  // Library move; `save` switches the settings to `to`.
  base::Error Move(const std::string& from, const std::string& to,
                   std::function<base::Error()> save);

  // Update check against the first catalogue page (runs on the caller's task).
  void CheckUpdates(const base::CancelToken& token, const library::Index* index);
  UpdateInfo Update() const;

  // Replaces the firmware image check (tests; the default is the firmware
  // module's Verify).
  void SetFirmwareCheck(FirmwareCheck check) { firmware_check_ = std::move(check); }
  // Waits until every background task of this manager has returned (tests).
  void Wait();

  // ---- internal operations, public for the tests of this module ----
  base::Result<base::CancelToken> begin(const std::string& kind);
  void finish(const std::string& phase, const std::string& code, const base::Error& err);
  void set(const std::function<void(State&)>& change);
  void stop(const base::CancelToken& token, const base::Error& err);

  // `written`, when given, receives the local record as stored.
  base::Error updateMeta(const std::string& root, const std::string& slug,
                         const std::optional<std::string>& remote,
                         const std::function<void(localState&)>& change,
                         localState* written = nullptr);
  base::Error download(const base::CancelToken& token, const std::string& url,
                       const std::string& root, int64_t limit,
                       const std::function<base::Error(const std::string& tmp)>& verify,
                       const std::string& destination);
  // Returns the play's local record as written to meta.json (none when the
  // folder or the record could not be written, or the token fired).
  // `previous`, when given, is the play's meta.json as read just before
  // (the run reads every record once up front; nothing else writes them
  // while a sync runs).
  std::optional<localState> syncCatalog(const base::CancelToken& token, const std::string& root,
                                        const remotePlay& play,
                                        const std::optional<metaFile>* previous = nullptr);
  std::string ensureAvatar(const base::CancelToken& token, const std::string& root,
                           const std::string& url);
  bool firmwareCurrent(const std::string& root, const remotePlay& record,
                       const std::optional<metaFile>& meta) const;
  base::Error fetchFirmware(const base::CancelToken& token, const std::string& root,
                            const remotePlay& record);
  void markReady(const std::string& slug);
  int64_t BytesCounter() const { return bytes_.load(); }
  // The shared rate-limit gate (tests set its clock).
  throttle& Throttle() { return throttle_; }

 private:
  struct AvatarSignal {
    std::promise<void> promise;
    std::shared_future<void> done = promise.get_future().share();
  };

  void spawn(std::function<void()> fn);
  void speedTask(base::CancelToken token);
  void run(base::CancelToken token, std::string root);
  void fetchAlone(std::string root, remotePlay record);
  void batchTask(base::CancelToken token, std::string root, std::vector<remotePlay> queue);
  void moveTask(base::CancelToken token, std::string from, std::string to,
                std::function<base::Error()> save);
  base::Error moveWork(const base::CancelToken& token, const std::string& from,
                       const std::string& to, const std::function<base::Error()>& save);
  std::vector<library::Topic> fetchTopics(const base::CancelToken& token, const listResponse& first,
                                          const std::optional<library::Index>& previous);
  base::Error writeIndex(const std::string& root, const std::vector<remotePlay>& plays,
                         const std::vector<std::optional<localState>>& known,
                         const listResponse& first, bool complete,
                         const std::vector<library::Topic>& topics,
                         const std::vector<int64_t>& recommendations);

  std::unique_ptr<Client> client_;
  int catalog_workers_;
  FirmwareCheck firmware_check_;

  mutable std::mutex mu_;
  State state_;
  UpdateInfo update_;
  FetchState fetch_;
  std::function<void()> cancel_;
  std::atomic<int64_t> bytes_{0};
  std::mutex avatars_mu_;
  std::map<std::string, std::shared_ptr<AvatarSignal>> avatars_;
  // Read-modify-writes of meta.json are serialised per play: a lock chosen by
  // the slug, so that writes of different plays (each flushed to disk) can
  // overlap while two writers of the same play never do.
  std::array<std::mutex, 64> metaMu_;
  std::mutex& metaLock(const std::string& slug);
  throttle throttle_;
  std::set<std::string> ready_;
  int64_t readyVersion_ = 0;
  BatchState batch_;
  std::function<void()> batchCancel_;

  base::CancelToken life_;  // parent of every token; fires when the manager goes away
  std::function<void()> life_cancel_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> cancels_on_exit_;
  bool closing_ = false;
};

}  // namespace syncer
