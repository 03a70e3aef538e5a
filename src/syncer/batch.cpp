// Batch download: the firmware of a list of plays, one after another.
#include <unistd.h>

#include <set>

#include "syncer/syncer.h"

namespace syncer {

using base::Error;

namespace {
// The cap counts plays already current as well as queued ones.
constexpr int kBatchLimit = 40;
}

// Slugs are filtered before mu_ is taken. Invalid or repeated slugs, folders with unreadable meta,
// and records that fail to decode or offer nothing usable are dropped and not counted. A play
// whose firmware is already current counts as done and skipped instead of being queued.
Error Manager::StartBatch(const std::string& root, const std::vector<std::string>& slugs) {
  if (root.empty()) return kErrNoLibrary;
  std::set<std::string> seen;
  std::vector<remotePlay> queue;
  int64_t current = 0;
  for (const std::string& slug : slugs) {
    // Once 40 plays are counted, every later slug is ignored, whether valid or not.
    if (current + static_cast<int64_t>(queue.size()) >= kBatchLimit) break;
    if (!library::ValidSlug(slug) || !seen.insert(slug).second) continue;
    auto meta = readMeta(root, slug);
    if (!meta) continue;
    auto record = decodeRemote(*meta);
    if (!record.ok() || !usableOffer(*record)) continue;
    if (firmwareCurrent(root, *record, meta)) {
      ++current;
    } else {
      queue.push_back(std::move(record).value());
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  // Sync, single fetch and batch exclude each other; when busy, the filtering above is discarded.
  if (state_.Running || fetch_.Running || batch_.Running) return kErrBusy;
  auto [token, cancel] = base::CancelToken::WithCancel(life_);
  batchCancel_ = cancel;
  batch_ = BatchState{};
  batch_.Running = !queue.empty();
  // Total is current plus queued; Done and Skipped both start at the current count.
  batch_.Total = current + static_cast<int64_t>(queue.size());
  batch_.Done = current;
  batch_.Skipped = current;
  if (!queue.empty()) {
    base::CancelToken t = token;
    spawn([this, t, root, q = std::move(queue)]() mutable { batchTask(t, root, std::move(q)); });
  } else {
    batch_.EndedAt = base::Time::Now();
    batchCancel_ = nullptr;
    cancel();
  }
  return Error();
}

// Works through the queue one play at a time. It waits on the shared throttle, then fetches with a
// 300 s child token. A 429 strikes the throttle and tries the same play again with no attempt cap.
// Any other error counts as Failed, and a batch cancel ends the loop without counting the current
// play.
void Manager::batchTask(base::CancelToken token, std::string root, std::vector<remotePlay> queue) {
  for (const remotePlay& play : queue) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch_.Current = play.slug;
    }
    Error err;
    bool ended = false;
    for (;;) {
      auto gate = throttle_.Until();
      // ThrottledUntil is published only while the gate lies in the future.
      if (gate > throttle_.Now()) {
        std::lock_guard<std::mutex> lock(mu_);
        batch_.ThrottledUntil = base::Time::FromSystem(gate);
      }
      if (throttle_.wait(token)) {
        ended = true;
        break;
      }
      auto [child, release] = base::CancelToken::WithTimeout(token, std::chrono::seconds(300));
      err = fetchFirmware(child, root, play);
      release();
      // The batch token is checked, not the child: a 300 s timeout alone counts as a failed play,
      // not as the end.
      if (token.Fired()) {
        ended = true;
        break;
      }
      const HTTPError* http = err.Detail<HTTPError>();
      if (err && http != nullptr && http->Status == 429) {
        throttle_.hit(http->RetryAfter);
        continue;
      }
      break;
    }
    if (ended) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch_.ThrottledUntil = base::Time();
      if (err) {
        batch_.Failed++;
        batch_.ErrorCode = "network";
      } else {
        // Only a success resets the throttle's strike count.
        throttle_.ok();
        batch_.Done++;
      }
    }
    // markReady runs outside mu_.
    if (!err) markReady(play.slug);
  }
  // As after a single fetch: an empty temporary folder does not outlive the
  // batch (nothing else downloads while the batch still counts as running).
  ::rmdir(library::Library{root}.TempDir().c_str());
  // The final state is written whether the queue finished or was canceled.
  std::lock_guard<std::mutex> lock(mu_);
  batch_.Running = false;
  batch_.Current.clear();
  batch_.ThrottledUntil = base::Time();
  batch_.EndedAt = base::Time::Now();
  batchCancel_ = nullptr;
}

BatchState Manager::Batch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batch_;
}

// The cancel function is copied under mu_ and called outside it.
void Manager::CancelBatch() {
  std::function<void()> cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = batchCancel_;
  }
  if (cancel) cancel();
}

}  // namespace syncer
