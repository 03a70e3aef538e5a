// Firmware downloads on demand and the readiness set.
#include <unistd.h>

#include <cctype>

#include "base/files.h"
#include "syncer/syncer.h"

namespace syncer {

using base::Error;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Time timeOf(throttle::Clock::time_point tp) { return base::Time::FromSystem(tp); }

// The stored record of a play, checked the way every firmware path needs it.
base::Result<remotePlay> storedRecord(const std::string& root, const std::string& slug,
                                      std::optional<metaFile>* meta_out) {
  if (root.empty() || !library::ValidSlug(slug)) return kErrInvalidPlay;
  auto meta = readMeta(root, slug);
  if (!meta) return kErrPlayNotFound;
  auto record = decodeRemote(*meta);
  if (!record.ok()) return record.error();
  if (meta_out) *meta_out = std::move(meta);
  return record;
}

}  // namespace

bool Manager::firmwareCurrent(const std::string& root, const remotePlay& record,
                              const std::optional<metaFile>& meta) const {
  if (!record.firmware || !meta) return false;
  if (lower(meta->local.SHA256) != lower(record.firmware->sha256)) return false;
  return fileSize(library::Library{root}.FirmwarePath(record.slug)) == record.firmware->size;
}

Error Manager::fetchFirmware(const base::CancelToken& token, const std::string& root,
                             const remotePlay& record) {
  const remoteFirmware& offer = *record.firmware;
  std::string dest = library::Library{root}.FirmwarePath(record.slug);
  Error err = client_->retryLoop(token, false, [&] {
    return download(
        token, offer.url, root, kFirmwareLimit,
        [&](const std::string& tmp) { return firmware_check_(tmp, offer.size, offer.sha256); },
        dest);
  });
  if (err) return err;
  std::string sha = lower(offer.sha256);
  int64_t size = offer.size, revision = record.revisionId;
  if (Error e = updateMeta(root, record.slug, std::nullopt, [&](localState& l) {
        l.SHA256 = sha;
        l.FirmwareSize = size;
        l.RevisionID = revision;
      })) {
    return e;
  }
  markReady(record.slug);
  return Error();
}

Error Manager::FetchOne(const std::string& root, const std::string& slug) {
  std::optional<metaFile> meta;
  auto record = storedRecord(root, slug, &meta);
  if (!record.ok()) return record.error();
  if (!usableOffer(*record)) return kErrFirmwareNotAvailable;
  if (firmwareCurrent(root, *record, meta)) {
    markReady(slug);
    std::lock_guard<std::mutex> lock(mu_);
    // A running single fetch keeps its record: it goes on excluding syncs,
    // batches and moves until its download ends, and its outcome is the one
    // the pages wait for. This play needs no download, so it has no record
    // of its own to show; its readiness is marked above.
    if (!fetch_.Running) {
      fetch_ = FetchState{};
      fetch_.Slug = slug;
      fetch_.Done = true;
    }
    return Error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (fetch_.Running || batch_.Running || state_.Running) return kErrBusy;
  fetch_ = FetchState{};
  fetch_.Slug = slug;
  fetch_.Running = true;
  remotePlay r = std::move(record).value();
  spawn([this, root, r] { fetchAlone(root, r); });
  return Error();
}

void Manager::fetchAlone(std::string root, remotePlay record) {
  auto gate = throttle_.Until();
  if (gate > throttle_.Now()) {
    std::lock_guard<std::mutex> lock(mu_);
    fetch_ = FetchState{};
    fetch_.Slug = record.slug;
    fetch_.ErrorCode = "rate_limited";
    fetch_.Error = "rate limited";
    fetch_.ThrottledUntil = timeOf(gate);
    return;
  }
  // Not tied to any job and not cancellable from the pages; bounded in time.
  auto [token, cancel] = base::CancelToken::WithTimeout(life_, std::chrono::seconds(300));
  Error err = fetchFirmware(token, root, record);
  cancel();
  // Each attempt removed its own temporary; the folder made for them goes
  // too when nothing else is in it (no other download runs beside a single
  // fetch, and the record below still says running).
  ::rmdir(library::Library{root}.TempDir().c_str());
  std::lock_guard<std::mutex> lock(mu_);
  fetch_ = FetchState{};
  fetch_.Slug = record.slug;
  const HTTPError* http = err.Detail<HTTPError>();
  if (err && http != nullptr && http->Status == 429) {
    fetch_.ErrorCode = "rate_limited";
    fetch_.Error = err.message();
    fetch_.ThrottledUntil = timeOf(throttle_.hit(http->RetryAfter));
  } else if (err) {
    fetch_.ErrorCode = "network";
    fetch_.Error = err.message();
  } else {
    throttle_.ok();
    fetch_.Done = true;
  }
}

FetchState Manager::Fetch() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetch_;
}

std::pair<std::vector<std::string>, int64_t> Manager::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {std::vector<std::string>(ready_.begin(), ready_.end()), readyVersion_};
}

void Manager::ResetReady() {
  std::lock_guard<std::mutex> lock(mu_);
  ready_.clear();
  ++readyVersion_;
}

void Manager::markReady(const std::string& slug) {
  std::lock_guard<std::mutex> lock(mu_);
  ready_.insert(slug);
  ++readyVersion_;
}

base::Result<std::string> Manager::FirmwareURL(const std::string& root,
                                               const std::string& slug) const {
  auto record = storedRecord(root, slug, nullptr);
  if (!record.ok()) return record.error();
  if (!usableOffer(*record)) return kErrFirmwareNotAvailable;
  return client_->absolute(record->firmware->url);
}

}  // namespace syncer
