/*
 * Runs one device job at a time and keeps the State record the pages poll. Start and StartRestore
 * reset State under the lock, make a token that fires at a time limit (restores also get a
 * separate stop token), join the previous task and launch a new thread. runFlash checks the image
 * file first. Both run functions then hand a device::Request to the Runner, whose events go
 * through event into State. finish, fail or the cancelled branch clear Active and stamp EndedAt,
 * and each run function ends by calling its cancel to release the time limit.
 */
#include "flasher/flasher.h"

#include "firmware/firmware.h"

namespace flasher {

// Empty strings are left out, and Cancelling, CardIDOverwritten and Restarted appear only when
// true. active, stage, percent, logs and both times are always written, so a fresh State encodes
// as active false, stage "idle", percent 0, "logs":[] and two zero times.
base::Json ToJson(const State& s) {
  base::Json j;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["active"] = s.Active;
  text("kind", s.Kind);
  text("slug", s.Slug);
  text("port", s.Port);
  j["stage"] = s.Stage;
  j["percent"] = s.Percent;
  text("chip", s.Chip);
  text("mac", s.MAC);
  text("flash", s.Flash);
  text("errorCode", s.ErrorCode);
  text("error", s.Error);
  // The array is created before the loop so an empty Logs still gives "logs":[] rather than no
  // key.
  j["logs"] = base::Json::array();
  for (const auto& l : s.Logs) j["logs"].push_back(l);
  text("hint", s.Hint);
  text("session", s.Session);
  text("file", s.File);
  text("cardid", s.CardID);
  if (s.Cancelling) j["cancelling"] = true;
  if (s.CardIDOverwritten) j["cardidOverwritten"] = true;
  if (s.Restarted) j["restarted"] = true;
  j["startedAt"] = base::FormatRFC3339(s.StartedAt);
  j["endedAt"] = base::FormatRFC3339(s.EndedAt);
  return j;
}

// Set here so a snapshot taken before any job reports "idle" rather than an empty stage.
Manager::Manager(Runner& runner) : runner_(runner) { state_.Stage = "idle"; }

// The tokens are fired under the lock so a concurrent start cannot swap them meanwhile. The join
// comes after the lock is released because the job's event, finish and fail calls take the same
// lock.
Manager::~Manager() {
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    if (stop_) stop_();
  }
  if (task_.joinable()) task_.join();
}

base::Error Manager::Start(const Job& job) {
  std::unique_lock lock(mu_);
  if (state_.Active) return base::Error::New("busy");
  // The returned token fires after flash_limit. cancel_ keeps its early-end function so the
  // destructor can end the job.
  auto [ctx, cancel] = base::CancelToken::WithTimeout(base::CancelToken(), flash_limit);
  cancel_ = cancel;
  // Replacing the whole State drops the previous job's logs, error, hint and times.
  state_ = State{};
  state_.Active = true;
  state_.Kind = "flash";
  state_.Slug = job.Slug;
  state_.Port = job.Port;
  state_.Stage = "checking";
  state_.StartedAt = base::Time::Now();
  // Launch under the lock so two starts cannot both join/replace the task.
  if (task_.joinable()) task_.join();
  // The lambda captures job and both tokens by value, so the thread owns its copies after Start
  // returns.
  task_ = std::thread([this, job, ctx = ctx, cancel = cancel] { runFlash(job, ctx, cancel); });
  return {};
}

void Manager::runFlash(Job job, base::CancelToken ctx, base::CancelToken::Cancel cancel) {
  // Verification failures map to codes: a SHA-256 or size mismatch gives "checksum", a wrong chip
  // gives "image_chip", and anything else, such as a missing file, gives "image". The runner is
  // not called, so Logs stays empty.
  if (auto err = firmware::Verify(job.Image, job.Size, job.SHA256)) {
    std::string code = "image";
    if (err.Is(firmware::ErrSHA256Mismatch) || err.Is(firmware::ErrSizeMismatch)) {
      code = "checksum";
    } else if (err.Is(firmware::ErrWrongChip)) {
      code = "image_chip";
    }
    fail(code, err);
    cancel();
    return;
  }
  device::Request req;
  req.Port = job.Port;
  req.Image = job.Image;
  req.SHA256 = job.SHA256;
  req.Size = job.Size;
  req.Baud = job.Baud;
  req.BackupDir = job.BackupDir;
  req.ExpectMAC = job.ExpectMAC;
  // The runner blocks this thread for the whole job. Each event it emits is applied by event under
  // the lock, which runFlash itself never holds.
  auto err = runner_.Flash(ctx, req, [this](const device::Event& e) { event(e); });
  finish(err);
  cancel();
}

base::Error Manager::StartRestore(const RestoreJob& job) {
  std::unique_lock lock(mu_);
  if (state_.Active) return base::Error::New("busy");
  auto [ctx, cancel] = base::CancelToken::WithTimeout(base::CancelToken(), restore_limit);
  // stop is separate from the time limit: Cancel fires only stop, so the runner gets the user's
  // request and the deadline as two tokens.
  auto [stop, fire_stop] = base::CancelToken::WithCancel();
  cancel_ = cancel;
  stop_ = fire_stop;
  state_ = State{};
  state_.Active = true;
  state_.Kind = job.Backup ? "backup" : "restore";
  state_.Stage = "preparing";
  state_.StartedAt = base::Time::Now();
  if (task_.joinable()) task_.join();
  task_ = std::thread(
      [this, job, ctx = ctx, cancel = cancel, stop = stop] { runRestore(job, ctx, cancel, stop); });
  return {};
}

void Manager::runRestore(RestoreJob job, base::CancelToken ctx, base::CancelToken::Cancel cancel,
                         base::CancelToken stop) {
  device::Request req;
  // Only a backup sets Command, and Port is left empty for both kinds.
  if (job.Backup) req.Command = "backup";
  req.FirmwareDir = job.FirmwareDir;
  req.BackupDir = job.BackupDir;
  req.FullBackup = job.FullBackup;
  auto err = runner_.Restore(
      ctx, req, [this](const device::Event& e) { event(e); }, stop);
  // An error coded "cancelled" ends in the "cancelled" stage with ErrorCode and Error left empty,
  // whereas finish would record it as "failed".
  if (err && device::codeOf(err) == "cancelled") {
    std::lock_guard lock(mu_);
    state_.Active = false;
    state_.Stage = "cancelled";
    state_.Cancelling = false;
    state_.EndedAt = base::Time::Now();
  } else {
    finish(err);
  }
  cancel();
}

// A flash job, or no active job, is refused outright. Otherwise the stage checks below decide.
bool Manager::Cancel() {
  std::lock_guard lock(mu_);
  if (!state_.Active || state_.Kind == "flash") return false;
  // The jobs send these stages before their last checkpoint (device::Runner::
  // Restore), so a stop refused here is one the job would no longer see, and
  // one accepted here is one it will: a restore that writes the card, a
  // backup that checks and saves an image it has read whole.
  const std::string& st = state_.Stage;
  if (state_.Kind == "restore" &&
      (st == "writing" || st == "verifying" || st == "cardid" || st == "resetting")) {
    return false;
  }
  if (state_.Kind == "backup" && (st == "verifying" || st == "resetting")) return false;
  // Cancelling is cleared by whichever path ends the job. A repeated call passes the same checks
  // and fires stop_ again.
  state_.Cancelling = true;
  if (stop_) stop_();
  return true;
}

void Manager::Reset() {
  std::lock_guard lock(mu_);
  // A running job's events still write into state_, so wiping it now is refused.
  if (state_.Active) return;
  state_ = State{};
  state_.Stage = "idle";
}

State Manager::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;  // the copy owns its own Logs vector
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return state_.Active;
}

// On success Percent is forced to 100, whatever the last progress event said.
void Manager::finish(const base::Error& err) {
  if (!err) {
    std::lock_guard lock(mu_);
    state_.Active = false;
    state_.Cancelling = false;
    state_.Stage = "done";
    state_.Percent = 100;
    state_.EndedAt = base::Time::Now();
    return;
  }
  // An error without a device code is recorded as "other". For example, "internal error: boom"
  // gives ErrorCode "other" and that full message as Error.
  std::string code = device::codeOf(err);
  fail(code.empty() ? "other" : code, err);
}

void Manager::fail(const std::string& code, const base::Error& err) {
  std::lock_guard lock(mu_);
  state_.Active = false;
  state_.Cancelling = false;
  state_.Stage = "failed";
  state_.ErrorCode = code;
  state_.Error = err.message();
  state_.EndedAt = base::Time::Now();
}

// Runs on the job's thread once per emitted event, and each case touches only its own fields.
void Manager::event(const device::Event& e) {
  using device::EventType;
  std::lock_guard lock(mu_);
  switch (e.Type) {
    case EventType::kLog:
      if (state_.Logs.size() >= kLogLimit) {
        state_.Logs.erase(state_.Logs.begin(), state_.Logs.begin() + kLogDrop);
      }
      state_.Logs.push_back(e.Message);
      break;
    case EventType::kHint:
      state_.Hint = e.Code;
      if (!e.Port.empty()) state_.Port = e.Port;
      break;
    case EventType::kStage:
      state_.Stage = e.Stage;
      // Each of these stages starts its own progress count, so Percent restarts at 0.
      if (e.Stage == "writing" || e.Stage == "verifying" || e.Stage == "backup") state_.Percent = 0;
      // Reaching "connecting" clears an earlier hint such as "replug".
      if (e.Stage == "connecting") state_.Hint.clear();
      break;
    case EventType::kProgress:
      state_.Percent = e.Percent;
      break;
    case EventType::kIdentified:
      state_.Chip = e.Chip;
      state_.MAC = e.MAC;
      state_.Flash = e.Flash;
      state_.Hint.clear();
      break;
    case EventType::kCardID:
      state_.CardID = e.Status;
      // This is true only when the overwrite came with status "keys": Overwrite with "unknown"
      // leaves it false.
      state_.CardIDOverwritten = e.Overwrite && e.Status == "keys";
      break;
    case EventType::kComplete:
      state_.Restarted = e.Restarted;
      state_.File = e.File;
      // An empty Session or CardID keeps the earlier value, so a CardID set by a kCardID event
      // survives. A kComplete event does not clear Active; that waits until the runner returns.
      if (!e.Session.empty()) state_.Session = e.Session;
      if (!e.CardID.empty()) state_.CardID = e.CardID;
      break;
  }
}

}  // namespace flasher
