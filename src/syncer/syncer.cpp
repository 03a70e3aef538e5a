// The sync manager's job machinery, the catalogue sync run and the update
// check.
#include "syncer/syncer.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "firmware/firmware.h"

namespace syncer {

using base::Error;
using base::Json;

const Error kErrBusy = Error::New("busy", "busy");
const Error kErrTarget = Error::New("target", "target");
const Error kErrInvalidPlay = Error::New("invalid play", "invalid play");
const Error kErrPlayNotFound = Error::New("play not found", "play not found");
const Error kErrFirmwareNotAvailable =
    Error::New("firmware not available", "firmware not available");
const Error kErrNoLibrary = Error::New("no library", "no library");
const Error kErrSameFolder = Error::New("same folder", "same folder");
const Error kErrNested =
    Error::New("folders must not contain each other", "folders must not contain each other");
const Error kErrNotEmpty = Error::New("target folder is not empty", "target folder is not empty");

// ---- JSON forms -----------------------------------------------------------------

std::string FormatLocalTime(const base::Time& t) {
  // The zero time is written as a fixed UTC string and is never passed through the local zone.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = head;
  // Nanoseconds are printed as nine digits with trailing zeros trimmed: 500000000 gives ".5",
  // 120000 gives ".00012". Because nanos is nonzero, a nonzero digit always stops the trim.
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is the offset east of UTC in seconds at that moment, so daylight saving is included;
  // -12600 becomes "-03:30".
  long off = tm.tm_gmtoff;
  // A zero offset is written as "Z" rather than "+00:00".
  if (off == 0) return out + "Z";
  char zone[40];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                (std::labs(off) % 3600) / 60);
  return out + zone;
}

namespace {

Json textJson(const library::Text& t) { return Json{{"zh", t.Zh}, {"en", t.En}}; }

}  // namespace

Json ToJson(const Failure& f) {
  return Json{{"slug", f.Slug}, {"title", textJson(f.Title)}, {"error", f.Error}};
}

Json ToJson(const State& s) {
  Json j = Json::object();
  j["running"] = s.Running;
  j["kind"] = s.Kind;
  j["phase"] = s.Phase;
  // errorCode and error are left out when empty, while counters, lists and times are always
  // present.
  if (!s.ErrorCode.empty()) j["errorCode"] = s.ErrorCode;
  if (!s.Error.empty()) j["error"] = s.Error;
  j["total"] = s.Total;
  j["done"] = s.Done;
  j["firmwareTotal"] = s.FirmwareTotal;
  j["firmwareDone"] = s.FirmwareDone;
  j["failed"] = s.Failed;
  j["added"] = s.Added;
  j["updated"] = s.Updated;
  j["removed"] = s.Removed;
  j["failures"] = base::ListOf(s.Failures, [](const Failure& f) { return ToJson(f); });
  j["bytesDone"] = s.BytesDone;
  j["bytesTotal"] = s.BytesTotal;
  j["speed"] = s.Speed;
  j["current"] = base::ListOf(s.Current, [](const std::string& c) { return Json(c); });
  j["throttledUntil"] = FormatLocalTime(s.ThrottledUntil);
  j["startedAt"] = FormatLocalTime(s.StartedAt);
  j["finishedAt"] = FormatLocalTime(s.FinishedAt);
  return j;
}

Json ToJson(const FetchState& f) {
  Json j = Json::object();
  if (!f.Slug.empty()) j["slug"] = f.Slug;
  j["running"] = f.Running;
  j["done"] = f.Done;
  if (!f.ErrorCode.empty()) j["errorCode"] = f.ErrorCode;
  if (!f.Error.empty()) j["error"] = f.Error;
  j["throttledUntil"] = FormatLocalTime(f.ThrottledUntil);
  return j;
}

Json ToJson(const BatchState& b) {
  Json j = Json::object();
  j["running"] = b.Running;
  j["total"] = b.Total;
  j["done"] = b.Done;
  j["skipped"] = b.Skipped;
  j["failed"] = b.Failed;
  if (!b.Current.empty()) j["current"] = b.Current;
  if (!b.ErrorCode.empty()) j["errorCode"] = b.ErrorCode;
  j["throttledUntil"] = FormatLocalTime(b.ThrottledUntil);
  j["endedAt"] = FormatLocalTime(b.EndedAt);
  return j;
}

Json ToJson(const UpdateInfo& u) {
  Json j = Json::object();
  j["checking"] = u.Checking;
  j["available"] = u.Available;
  j["changes"] = u.Changes;
  j["checkedAt"] = FormatLocalTime(u.CheckedAt);
  if (!u.Error.empty()) j["error"] = u.Error;
  return j;
}

// statvfs is tried on the path, then on each parent in turn, so a target folder not yet created
// reports the space of its nearest existing ancestor; f_bavail counts blocks free to unprivileged
// users, in f_frsize units.
std::optional<uint64_t> freeSpace(const std::string& path) {
  std::filesystem::path p(path);
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(p.c_str(), &vfs) == 0) {
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    }
    std::error_code ec;
    // Climbing goes on only when the path is missing; if it exists but statvfs failed, or
    // existence could not be checked, no figure is returned.
    if (std::filesystem::exists(p, ec) || ec) return std::nullopt;
    std::filesystem::path parent = p.parent_path();
    // Stops at the root or at an empty relative parent, where parent_path no longer shortens the
    // path.
    if (parent.empty() || parent == p) return std::nullopt;
    p = parent;
  }
}

// ---- the manager ---------------------------------------------------------------

Manager::Manager(std::unique_ptr<Client> client, int catalog_workers)
    : client_(std::move(client)),
      catalog_workers_(std::max(catalog_workers, 1)),
      firmware_check_([](const std::string& path, int64_t size, const std::string& sha) {
        return firmware::Verify(path, size, sha);
      }) {
  state_.Phase = "idle";
  // Every job token is derived from life_, so firing life_cancel_ in the destructor cancels every
  // running job at once.
  auto [life, cancel] = base::CancelToken::WithCancel(base::CancelToken());
  life_ = life;
  life_cancel_ = cancel;
}

Manager::~Manager() {
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    // closing_ is set under threads_mu_ before cancelling; Wait then joins every thread, including
    // any spawned while it waits.
    closing_ = true;
  }
  life_cancel_();
  Wait();
}

void Manager::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(threads_mu_);
  threads_.emplace_back(std::move(fn));
}

void Manager::Wait() {
  // Wait loops because joined threads may spawn others: it swaps the list out under the lock,
  // joins outside the lock so spawn is not blocked, and returns only when a swap finds the list
  // empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(threads_mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) t.join();
  }
}

base::Result<base::CancelToken> Manager::begin(const std::string& kind) {
  std::lock_guard<std::mutex> lock(mu_);
  // A sync or move is refused while any of the three jobs runs; one lock covers the check and the
  // start, so two callers cannot both begin.
  if (state_.Running || fetch_.Running || batch_.Running) return kErrBusy;
  // cancel_ keeps this job's cancel function for Cancel and finish.
  auto [token, cancel] = base::CancelToken::WithCancel(life_);
  cancel_ = cancel;
  bytes_.store(0);
  // The whole record is reset, so counters and failures of the previous run are dropped when a new
  // one starts.
  state_ = State{};
  state_.Running = true;
  state_.Phase = kind == "move" ? "moving" : "listing";
  state_.Kind = kind;
  state_.StartedAt = base::Time::Now();
  base::CancelToken t = token;
  spawn([this, t] { speedTask(t); });
  return token;
}

void Manager::speedTask(base::CancelToken token) {
  int64_t last = bytes_.load();
  double speed = 0;
  while (!token.Wait(std::chrono::seconds(1))) {
    int64_t now = bytes_.load();
    // Speed is bytes per second smoothed with weight 0.3 on the latest second: from 0, a steady
    // 1000 B/s reads 300, then 510, then 657.
    speed = 0.7 * speed + 0.3 * static_cast<double>(now - last);
    last = now;
    set([&](State& s) { s.Speed = speed; });
  }
}

void Manager::finish(const std::string& phase, const std::string& code, const Error& err) {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_.Running = false;
    state_.Phase = phase;
    state_.Current.clear();
    state_.Speed = 0;
    state_.ThrottledUntil = base::Time();
    state_.FinishedAt = base::Time::Now();
    // The final counter value is copied in; while running, Snapshot fills BytesDone from the
    // counter instead.
    state_.BytesDone = bytes_.load();
    if (err) {
      state_.ErrorCode = code;
      state_.Error = err.message();
    }
    // cancel_ is copied under mu_ and called after the lock is released, which also ends the speed
    // task and any work holding the token.
    cancel = cancel_;
  }
  if (cancel) cancel();
}

void Manager::set(const std::function<void(State&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(state_);
}

void Manager::stop(const base::CancelToken& token, const Error& err) {
  // A fired token means Cancel or the destructor stopped the job, reported without error; any
  // other failure is recorded with code network.
  if (token.Fired()) {
    finish("cancelled", "", Error());
  } else {
    finish("failed", "network", err);
  }
}

Error Manager::Start(const std::string& root) {
  // Only an empty root is refused here; folder problems show later as a failed run with code
  // target.
  if (root.empty()) return kErrTarget;
  auto token = begin("sync");
  if (!token.ok()) return token.error();
  base::CancelToken t = *token;
  spawn([this, t, root] { run(t, root); });
  return Error();
}

void Manager::Cancel() {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Does nothing when no sync or move is running.
    if (state_.Running) cancel = cancel_;
  }
  if (cancel) cancel();
}

State Manager::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  State s = state_;
  s.BytesDone = bytes_.load();
  return s;
}

bool Manager::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.Running;
}

std::vector<library::Topic> Manager::fetchTopics(const base::CancelToken& token,
                                                 const listResponse& first,
                                                 const std::optional<library::Index>& previous) {
  std::vector<library::Topic> defs;
  for (const discoveryTag& t : first.discoveryTags) {
    // From the tags only must-play becomes a topic. Tabs become topics when enabled, visible and
    // keyed "entry:<name>": the part after the six-character prefix is the topic key, and the full
    // key is its tag.
    if (t.enabled && t.key == "must-play") {
      defs.push_back({"must-play", "must-play", {t.name.zh, t.name.en}, {}});
    }
  }
  for (const discoveryTab& t : first.discoveryTabs) {
    if (t.enabled && t.visible && t.key.rfind("entry:", 0) == 0) {
      defs.push_back({t.key.substr(6), t.key, {t.name.zh, t.name.en}, {}});
    }
  }
  // The member lists are independent, so they are read side by side.
  std::vector<std::thread> readers;
  for (library::Topic& topic : defs) {
    // Each reader writes only its own topic, and defs is not resized after this, so the pointers
    // stay valid until the joins.
    readers.emplace_back([&, t = &topic] {
      auto ids = client_->listIDs(token, {{"tag", t->Tag}});
      if (ids.ok()) {
        t->IDs = std::move(ids).value();
        return;
      }
      // When a list cannot be read, the topic keeps the IDs of the same key from the previous
      // index, or stays empty.
      if (previous) {
        for (const library::Topic& old : previous->Topics) {
          if (old.Key == t->Key) t->IDs = old.IDs;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  return defs;
}

Error Manager::writeIndex(const std::string& root, const std::vector<remotePlay>& plays,
                          const std::vector<std::optional<localState>>& known,
                          const listResponse& first, bool complete,
                          const std::vector<library::Topic>& topics,
                          const std::vector<int64_t>& recommendations) {
  // Records this run wrote are known; only the others are read back. No
  // other writer touches meta.json while a sync runs (fetch and batch are
  // refused), so both give the same result.
  std::map<std::string, localState> locals;
  for (size_t i = 0; i < plays.size(); ++i) {
    // known is matched to plays by index; a play with neither a record from this run nor a
    // readable meta.json is left out of locals.
    if (i < known.size() && known[i]) {
      locals[plays[i].slug] = *known[i];
    } else if (auto meta = readMeta(root, plays[i].slug)) {
      locals[plays[i].slug] = meta->local;
    }
  }
  auto [index, removed] =
      buildIndex(root, plays, locals, first, complete, topics, recommendations, client_->Origin());
  set([&, removed = removed](State& s) { s.Removed = removed; });
  if (Error e = library::Library{root}.SaveIndex(std::move(index))) return e;
  ResetReady();
  if (OnIndex) OnIndex();
  return Error();
}

void Manager::run(base::CancelToken token, std::string root) {
  library::Library lib{root};
  for (const std::string& dir :
       {root, base::JoinPath(root, "vezev"), base::JoinPath(root, "avatars"), lib.TempDir()}) {
    // The folders are made before any network call, so a bad target fails with code target without
    // listing.
    if (Error e = base::MkdirAll(dir, 0755)) {
      finish("failed", "target", e);
      return;
    }
  }

  auto listing = client_->listAll(token, {}, [this](int collected, int64_t total) {
    set([&](State& s) {
      s.Done = collected;
      s.Total = total;
    });
  });
  if (!listing.ok()) {
    stop(token, listing.error());
    return;
  }
  std::optional<library::Index> previous;
  // An unreadable previous index only removes the fallback for topics and recommendations.
  if (auto idx = lib.LoadIndex(); idx.ok()) previous = std::move(idx).value();

  set([](State& s) {
    s.Phase = "topics";
    s.Total = s.Done = 0;
  });
  std::optional<base::Result<std::vector<int64_t>>> recs;
  // Recommendations are read on a second thread while the topics are read, and the thread is
  // joined before either result is used.
  std::thread rec_reader([&] { recs = client_->recommendations(token); });
  std::vector<library::Topic> topics = fetchTopics(token, listing->first, previous);
  rec_reader.join();
  std::vector<int64_t> recommendations;
  // A failed recommendations read falls back to the previous index's list, or to none.
  if (recs && recs->ok()) {
    recommendations = std::move(*recs).value();
  } else if (previous) {
    recommendations = previous->Recommendations;
  }
  // A cancel during listing, topics or recommendations is caught here, before any play is written.
  if (token.Fired()) {
    stop(token, token.Err());
    return;
  }

  std::vector<remotePlay> plays;
  for (remotePlay& p : listing->plays) {
    // Plays whose slug fails ValidSlug are dropped from the rest of the run, including the index.
    if (library::ValidSlug(p.slug)) plays.push_back(std::move(p));
  }
  std::vector<std::optional<metaFile>> before(plays.size());
  // Every meta.json is read once before the workers start; added and updated are counted against
  // these copies, not against what the run writes.
  for (size_t i = 0; i < plays.size(); ++i) before[i] = readMeta(root, plays[i].slug);

  set([&](State& s) {
    s.Phase = "catalog";
    s.Total = static_cast<int64_t>(plays.size());
    s.Done = 0;
  });

  std::vector<std::optional<localState>> written(plays.size());
  // Workers take plays in listing order, one at a time, until the token fires.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (;;) {
      if (token.Fired()) return;
      // fetch_add hands each index to exactly one worker, and before and written have one slot per
      // index, so workers never share an element.
      size_t i = next.fetch_add(1);
      if (i >= plays.size()) return;
      const remotePlay& p = plays[i];
      set([&](State& s) { s.Current.push_back(p.title.zh); });
      written[i] = syncCatalog(token, root, p, &before[i]);
      set([&](State& s) {
        // Only the first equal title is removed, so two plays with the same zh title still leave
        // Current balanced.
        auto it = std::find(s.Current.begin(), s.Current.end(), p.title.zh);
        if (it != s.Current.end()) s.Current.erase(it);
        // A play that ends after the token fired is not counted as done.
        if (!token.Fired()) s.Done++;
      });
    }
  };
  {
    std::vector<std::thread> pool;
    for (int w = 0; w < catalog_workers_; ++w) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }

  if (token.Fired()) {
    (void)writeIndex(root, plays, written, listing->first, false, topics, recommendations);
    finish("cancelled", "", Error());
    return;
  }

  int64_t added = 0, updated = 0;
  for (size_t i = 0; i < plays.size(); ++i) {
    // No meta.json before the run counts as added; a stored revision that differs from the listed
    // one (stored 4, listed 5) counts as updated.
    if (!before[i]) {
      ++added;
    } else if (before[i]->local.RevisionID != plays[i].revisionId) {
      ++updated;
    }
  }
  set([&](State& s) {
    s.Added = added;
    s.Updated = updated;
  });

  if (Error e = writeIndex(root, plays, written, listing->first, true, topics, recommendations)) {
    finish("failed", "target", e);
    return;
  }
  set([](State& s) {
    s.Phase = "firmware";
    s.Total = s.Done = s.FirmwareTotal = s.FirmwareDone = s.BytesTotal = 0;
  });
  set([](State& s) { s.Phase = "indexing"; });
  if (Error e = writeIndex(root, plays, written, listing->first, !token.Fired(), topics,
                           recommendations)) {
    finish("failed", "target", e);
    return;
  }
  std::error_code ec;
  // The temp folder is removed on every path that reaches here; errors are ignored.
  std::filesystem::remove_all(lib.TempDir(), ec);
  if (!token.Fired()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A finished sync resets the update info to no changes, stamped with the current time.
      update_ = UpdateInfo{};
      update_.CheckedAt = base::Time::Now();
    }
    finish("done", "", Error());
  } else {
    finish("cancelled", "", Error());
  }
}

// ---- update check ------------------------------------------------------------

void Manager::CheckUpdates(const base::CancelToken& token, const library::Index* index) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One check at a time, and none during a sync or move; the early return leaves the record
    // untouched.
    if (update_.Checking || state_.Running) return;
    update_.Checking = true;
  }
  UpdateInfo info;
  info.CheckedAt = base::Time::Now();
  // Only the first page is fetched.
  auto page = client_->page(token, {}, 0);
  if (!page.ok()) {
    info.Error = page.error().message();
  } else if (index != nullptr) {
    std::map<int64_t, int64_t> revisions;
    for (const library::Play& p : index->Vezev) {
      // Local revisions by play ID, skipping plays marked removed.
      if (!p.Removed) revisions[p.ID] = p.RevisionID;
    }
    int64_t n = static_cast<int64_t>(revisions.size());
    int64_t changes = 0;
    for (const remotePlay& p : page->vezev) {
      auto it = revisions.find(p.id);
      // A play on the page is a change when it is not in the local index or its revision differs.
      if (it == revisions.end() || it->second != p.revisionId) ++changes;
    }
    // Plays beyond the first page cannot be compared, so changes is raised to at least the growth
    // in total: total 120, 100 local plays and 5 differing on the page give 20.
    if (page->total - n > changes) changes = page->total - n;
    info.Changes = changes;
    info.Available = changes > 0;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Assigning info replaces the whole record, which also clears Checking; with a null index only
  // the time or the error is set.
  update_ = info;
}

UpdateInfo Manager::Update() const {
  std::lock_guard<std::mutex> lock(mu_);
  return update_;
}

}  // namespace syncer
