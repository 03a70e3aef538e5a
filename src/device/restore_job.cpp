// The restore and backup job: waits for a card, keeps copies of what it is
// about to touch, writes the factory set around the identity area (restore)
// or reads the whole flash (backup), and proves the result.
#include "device/restore_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/files.h"
#include "base/json.h"
#include "base/os_error.h"
#include "device/env.h"
#include "device/job.h"
#include "factory/factory.h"
#include "firmware/digest.h"

namespace device {
namespace {

using namespace std::chrono_literals;

// Headroom demanded on top of the data being saved: a full backup during a restore needs this much
// free space, and a firmware backup needs the flash size plus this. For example, an 8 MiB card
// needs 8388608 + 33554432 = 41943040 bytes free.
constexpr uint64_t kSpare = 33554432;  // 32 MiB
// Right after a port appears, udev may not have given it its group and
// access list yet: a refusal then is waited out this long before it counts.
constexpr esp::Duration kSettleGrace = 2s;
// 8388608 bytes. A restore refuses a card of any other size, and its full backup reads exactly
// this many bytes from offset 0.
constexpr uint32_t kFlash8M = 0x800000;

// Looks at the vector's bytes as text without copying them, so the view is only valid while the
// vector lives and is not resized.
std::string_view view(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Formats the current local time with strftime into a 64-byte buffer. "%Y%m%d-%H%M%S" gives a
// 15-character stamp, which is short enough to fit.
std::string localFormat(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// The attribute makes the compiler check the variadic arguments (from position 2) against the
// printf format in argument 1.
std::string sformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sformat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = base::VStrFormat(fmt, ap);
  va_end(ap);
  return s;
}

// Every file of the backup folder is readable by others (umask permitting).
constexpr unsigned kFileMode = 0644;

// Returns the part after the last '/', or the whole string when there is none. For example,
// "a/b/c.bin" gives "c.bin", and "dir/" gives "".
std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a finished run hands to Runner::Restore for the completion event. `file` is the checked
// image for a backup and empty for a restore. `restarted` says whether the final reset succeeded.
struct Outcome {
  std::string mac, session, cardid, file;
  bool restarted = false;
};

// The state of one job. Runner::Restore fills in the public fields, then calls run, which connects
// and dispatches to restore or backup by `mode`.
class restoreJob {
 public:
  std::string mode;
  std::string firmwareDir, backupRoot;
  bool fullBackup = false;
  Emit emit;
  base::CancelToken cancel;  // the job manager's stop request
  base::CancelToken ctx;     // the job's time limit
  std::string port;
  Connector connect;
  // Runner::Restore replaces this default with the runner's own environment.
  Env* env = &SystemEnv();  // ports, capture, access, free space, clock
  // The auto-connect deadline, measured from the start of scanning. It is only replaced when the
  // runner's WaitTimeout is positive.
  esp::Duration timeout = 150s;
  // Passed to PortWaiter as its polling interval when no hot-plug events are available.
  esp::Duration interval = 15ms;
  // Once true, checkCancel no longer reports stops, and fail codes uncoded errors as "write"
  // instead of "connect".
  bool writeStarted = false;
  // When empty, log lines are only emitted and kept in `lines`. run points it at
  // last-connection.log, and session moves it into the session folder.
  std::string logPath;
  // Every logged line, in order. session replays them into the new log file, so that file starts
  // with the connection history.
  std::vector<std::string> lines;
  // The port whose permission refusal is being waited out, and since when.
  std::string settlePort;
  // Meaningful only while settlePort is non-empty.
  esp::TimePoint settleSince{};

  base::Result<Outcome> run();

 private:
  base::Result<std::unique_ptr<Device>> autoConnect();
  base::Result<std::unique_ptr<Device>> tryWindow(PortWaiter& ports, esp::TimePoint deadline,
                                                  std::string& lastErr);
  // Whether a permission refusal on `path` is still waited out: udev may be
  // setting the node up and the grace period has not run out (`wake` is
  // brought forward to its end).
  bool settling(const std::string& path, esp::TimePoint now, esp::TimePoint& wake);
  std::vector<Candidate> espressifCandidates();
  base::Result<std::unique_ptr<Device>> open(const std::string& p, const std::string& reset,
                                             int attempts);
  base::Result<std::pair<std::string, std::string>> identify(Device& dev);
  base::Result<std::string> session(const std::string& name, const std::string& logName);
  base::Result<Outcome> restore(Device& dev, const std::vector<esp::Segment>& segments);
  base::Result<Outcome> backup(Device& dev);
  base::Result<std::vector<uint8_t>> readTo(Device& dev, uint32_t offset, uint32_t length,
                                            const std::string& file, const std::string& shown = "");
  base::Error checkCancel() const;
  base::Error fail(const std::string& what, const base::Error& err) const;
  uint64_t free(const std::string& folder) const;
  void stage(const char* s);
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void raw(std::string_view line);
  void hint(const std::string& code);
};

// Emits a kStage event. Existing comments below rely on the job manager gating stops on the
// "writing" and "verifying" stage events.
void restoreJob::stage(const char* s) {
  Event e;
  e.Type = EventType::kStage;
  e.Stage = s;
  emit(e);
}

// The codes sent are "not_seen", "replug" and "multiple".
void restoreJob::hint(const std::string& code) {
  Event e;
  e.Type = EventType::kHint;
  e.Code = code;
  emit(e);
}

// Prefixes the formatted message with the local clock in brackets, then hands it to raw.
void restoreJob::log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = base::VStrFormat(fmt, ap);
  va_end(ap);
  raw("[" + base::LocalClock() + "] " + msg);
}

// Trailing spaces, tabs, CR and LF are stripped, so "abc \r\n" becomes "abc", and a line that is
// blank after stripping is dropped. Each kept line goes to three places: `lines`, a kLog event
// (clipped), and the log file.
void restoreJob::raw(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                           line.back() == '\n')) {
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  lines.emplace_back(line);
  Event e;
  e.Type = EventType::kLog;
  e.Message = clip(line);
  emit(e);
  if (logPath.empty()) return;
  // Opened and closed per line so the file is complete at every moment.
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
  // If the file cannot be opened, the line is skipped there only; the event and `lines` still
  // carry it.
  if (fd < 0) return;
  std::string out(line);
  out += '\n';
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

// Either token having fired yields "cancelled". After writeStarted this always returns success, so
// no later checkpoint abandons a write or verify.
base::Error restoreJob::checkCancel() const {
  if (writeStarted) return {};
  if (cancel.Fired() || ctx.Fired())
    return coded("cancelled", "Stopped before anything was written");
  return {};
}

// An error that already carries a code passes through unchanged. Otherwise the message becomes
// "<what> failed: <message>", coded by the write phase; for example, "read failed: …" is coded
// "connect" before writing starts.
base::Error restoreJob::fail(const std::string& what, const base::Error& err) const {
  if (!codeOf(err).empty()) return err;
  return coded(writeStarted ? "write" : "connect", "%s failed: %s", what.c_str(),
               err.message().c_str());
}

// When free space cannot be determined, the maximum is returned, so the space checks pass rather
// than block the job.
uint64_t restoreJob::free(const std::string& folder) const {
  auto got = env->FreeSpace(folder);
  if (!got.ok()) return std::numeric_limits<uint64_t>::max();
  return *got;
}

// A failed port listing counts as no candidates, so the scan simply waits and looks again.
std::vector<Candidate> restoreJob::espressifCandidates() {
  auto all = env->ListPorts();
  if (!all.ok()) return {};
  return espressif(*all);
}

// Used for an explicitly requested port. Coded connector errors pass through, a permission refusal
// becomes "port_permission" with install advice, and anything else is coded "connect".
base::Result<std::unique_ptr<Device>> restoreJob::open(const std::string& p,
                                                       const std::string& reset, int attempts) {
  auto dev = connect(p, reset, attempts, [this](std::string_view line) { raw(line); });
  if (dev.ok()) return dev;
  const base::Error& err = dev.error();
  if (!codeOf(err).empty()) return err;
  if (permissionDenied(err)) {
    return coded("port_permission",
                 "No permission to open %s. Install the .deb package (it adds a udev rule) and "
                 "replug the device, or add yourself to the dialout group and log in again.",
                 p.c_str());
  }
  return coded("connect", "%s", err.message().c_str());
}

// The grace period runs from the first refusal seen on this path; a different path restarts it.
// For example, a refusal at t=0 sets the end to 2 s: at t=1.5 this returns true and pulls `wake`
// to 2 s, and from t=2 it returns false. A false answer leaves settlePort set, so later calls for
// the same path stay false.
bool restoreJob::settling(const std::string& path, esp::TimePoint now, esp::TimePoint& wake) {
  if (!env->PortSettling(path)) return false;
  if (settlePort != path) {
    settlePort = path;
    settleSince = now;
  }
  const esp::TimePoint end = settleSince + kSettleGrace;
  if (now >= end) return false;
  wake = std::min(wake, end);
  return true;
}

base::Result<std::unique_ptr<Device>> restoreJob::tryWindow(PortWaiter& ports,
                                                            esp::TimePoint deadline,
                                                            std::string& lastErr) {
  esp::Clock& clock = env->Clock();
  // The window lasts at most 4 s and is cut short by the overall deadline; with the deadline 1 s
  // away, the window is 1 s.
  const esp::TimePoint end = std::min(deadline, clock.Now() + 4s);
  while (clock.Now() < end) {
    if (auto err = checkCancel()) return err;
    auto cands = espressifCandidates();
    esp::TimePoint wake = end;
    // Only a lone candidate is tried. With zero or several candidates, the loop just waits for the
    // port list to change or the window to end.
    if (cands.size() == 1) {
      const Candidate& c = cands[0];
      // The caller has just reset the card toward its bootloader, so this connects without
      // resetting, with 10 attempts.
      auto dev = connect(c.Device, "no-reset", 10, [this](std::string_view line) { raw(line); });
      if (!dev.ok()) {
        // The card re-enumerated under a node that udev may not have set up yet.
        if (!permissionDenied(dev.error()) || !settling(c.Device, clock.Now(), wake)) {
          // Any other failure ends the window with a null device rather than an error. The message
          // is kept for the waiting hints and the final not_found text.
          lastErr = "ROM handshake: " + dev.error().message();
          return std::unique_ptr<Device>();
        }
      } else {
        // The caught port is recorded for the log lines and the restore or backup report.
        port = c.Device;
        stage("connecting");
        log("Caught %s (%s)", c.Device.c_str(), c.Description.c_str());
        return dev;
      }
    } else {
      // Forgets any grace period, so a later refusal starts a fresh one.
      settlePort.clear();
    }
    // Returns early when the port list changes or the stop token fires, and otherwise at `wake`.
    ports.Wait(wake);
  }
  // A null device means the window ran out; autoConnect keeps scanning.
  return std::unique_ptr<Device>();
}

// Scans until the deadline. A lone candidate is checked for access, reset toward its bootloader at
// most once every 3 s, and then caught in tryWindow. The possible results are a device, or
// "cancelled", "port_permission", "not_found", or an error passed on from tryWindow.
base::Result<std::unique_ptr<Device>> restoreJob::autoConnect() {
  // One token for the two ways a wait ends early: the user's stop and the
  // job's time limit.
  auto [stop, fireStop] = base::CancelToken::WithCancel(ctx);
  // While this registration lives, the user's stop also fires `stop`; it ends when autoConnect
  // returns.
  const auto stopOnCancel = cancel.OnFire(fireStop);
  // Watching begins before the first look, so a card that appears between a
  // look and the next wait is not missed.
  PortWaiter ports(*env, interval, stop);
  stage("waiting");
  log("Scanning for an Espressif USB device; a port that appears for only a few hundred ms is "
      "still caught");
  esp::Clock& clock = env->Clock();
  const esp::TimePoint start = clock.Now();
  const esp::TimePoint deadline = start + timeout;
  std::string lastErr;
  bool seen = false;
  bool prevSingle = false;
  bool announcedMultiple = false;
  std::optional<esp::TimePoint> lastCapture, lastHint;
  // Drops any grace period left from an earlier call.
  settlePort.clear();
  while (clock.Now() < deadline) {
    if (auto err = checkCancel()) return err;
    auto cands = espressifCandidates();
    const esp::TimePoint now = clock.Now();
    // When the next pass is due even if the port list stays as it is.
    esp::TimePoint wake = deadline;
    bool waitOut = false;  // a permission refusal that udev may still lift
    if (!cands.empty()) seen = true;
    if (cands.size() == 1) {
      const Candidate& c = cands[0];
      auto acc = env->CheckAccess(c.Device);
      // A refusal is first checked against udev settling. Once the grace period is over, the job
      // fails at once rather than waiting out the timeout.
      if (acc && permissionDenied(acc)) {
        waitOut = settling(c.Device, now, wake);
        if (!waitOut) {
          return coded("port_permission",
                       "No permission to open %s. Install the .deb package (it adds a udev rule) "
                       "and replug the device, or add yourself to the dialout group and log in "
                       "again.",
                       c.Device.c_str());
        }
      } else {
        settlePort.clear();
      }
      if (!waitOut) {
        // Resets again when the lone card is new to this pass, has never been tried, or was last
        // tried 3 s ago. The same card seen at t=0 and t=1 is reset once, then again at t=3.
        if (!prevSingle || !lastCapture || now - *lastCapture >= 3s) {
          // When the reset fails, no window is opened, but lastCapture is still set, so the next
          // attempt waits 3 s.
          if (quickBootloaderReset(*env, c)) {
            auto dev = tryWindow(ports, deadline, lastErr);
            // An error or a caught device ends the scan; a null device means the window ran out.
            if (!dev.ok() || *dev) return dev;
            // The window took the port list's news; this pass's list is old.
            wake = clock.Now();
          }
          lastCapture = now;
        }
        // Ensures the loop wakes in time for the next reset attempt.
        wake = std::min(wake, *lastCapture + 3s);
      }
    } else {
      settlePort.clear();
    }
    // With zero or one candidate, a hint goes out at most every 10 s. "not_seen" is sent only when
    // no candidate has ever appeared and 20 s have passed: nothing at t=0 or t=10 gives "replug",
    // and at t=20 it gives "not_seen".
    if (cands.size() < 2) {
      const esp::TimePoint t = clock.Now();
      if (!lastHint || t - *lastHint >= 10s) {
        const bool notSeen = !seen && t - start >= 20s;
        hint(notSeen ? "not_seen" : "replug");
        std::string text =
            notSeen ? "No AI Velmora has appeared on USB yet" : "Still waiting for the device";
        if (!lastErr.empty()) text += " (last error: " + lastErr + ")";
        log("%s", text.c_str());
        lastHint = t;
      }
      wake = std::min(wake, *lastHint + 10s);
    } else {
      const esp::TimePoint t = clock.Now();
      // lastHint is shared with the other branch, so the notice repeats only after more than 5 s
      // since any hint.
      if (!announcedMultiple || (lastHint && t - *lastHint > 5s)) {
        hint("multiple");
        log("More than one Espressif device is connected; keep only the one to restore");
        announcedMultiple = true;
        lastHint = t;
      }
      // The extra tick is needed because the test above is strictly greater than 5 s; waking at
      // exactly 5 s would find nothing due.
      wake = std::min(wake, *lastHint + 5s + esp::Duration(1));
    }
    ports.Wait(wake);
    // A port still being set up has not been tried: it counts as new.
    prevSingle = cands.size() == 1 && !waitOut;
  }
  // The timeout is shown in whole seconds, for example 150.
  std::string msg = sformat(
      "No device was caught within %d s. Close any serial monitor, then hold BOOT while plugging "
      "in USB.",
      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  if (!lastErr.empty()) msg += " Last error: " + lastErr;
  return coded("not_found", "%s", msg.c_str());
}

// Rejects any chip that is not an ESP32-C3 as "wrong_chip" before reading the MAC, and returns
// both values.
base::Result<std::pair<std::string, std::string>> restoreJob::identify(Device& dev) {
  if (auto err = checkCancel()) return err;
  auto chip = dev.Chip();
  if (!chip.ok()) return fail("identify", chip.error());
  if (!isESP32C3(*chip)) {
    return coded("wrong_chip", "Detected %s; AI Velmora uses ESP32-C3", chip->c_str());
  }
  auto mac = dev.MAC();
  if (!mac.ok()) return fail("read MAC", mac.error());
  log("ESP32-C3 locked on %s, MAC %s", port.c_str(), mac->c_str());
  return std::make_pair(*chip, *mac);
}

// mkdir fails when the folder already exists, so two sessions with the same stamp and MAC collide
// and report a "backup" error. The lines logged so far are then written into the new log, which
// all further lines append to; a failed write is ignored.
base::Result<std::string> restoreJob::session(const std::string& name, const std::string& logName) {
  const std::string folder = base::JoinPath(backupRoot, name);
  if (::mkdir(folder.c_str(), 0755) != 0) {
    return coded("backup", "%s", base::OsError("mkdir", folder, errno).message().c_str());
  }
  logPath = base::JoinPath(folder, logName);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd >= 0) {
    (void)!::write(fd, all.data(), all.size());
    ::close(fd);
  }
  log("Backup folder: %s", folder.c_str());
  return folder;
}

base::Result<std::vector<uint8_t>> restoreJob::readTo(Device& dev, uint32_t offset, uint32_t length,
                                                      const std::string& file,
                                                      const std::string& shown) {
  // Starts as an empty success value; it is overwritten by the read.
  base::Result<std::vector<uint8_t>> bytes = std::vector<uint8_t>();
  {
    // Before writing starts a read may take minutes and changes nothing on
    // the card: a stop closes the port under it instead of waiting for the
    // next checkpoint.
    base::CancelToken::Registration stopping;
    // The registration lives only to the end of this block, so a stop can close the port during
    // the read but not afterwards.
    if (!writeStarted) stopping = closeOnDone(cancel, dev);
    // Progress events are emitted only for reads over 16 KiB: the 4096-byte table read has none,
    // while an 8 MiB read does.
    bytes = dev.Read(offset, length, length > 16384 ? percent(emit) : esp::Progress{});
  }
  // Checked before the read result, so a stop that closed the port mid-read is reported as
  // "cancelled" rather than as a read failure.
  if (auto err = checkCancel()) return err;
  if (!bytes.ok()) return fail("read", bytes.error());
  // A short read writes nothing. `shown` only changes the name in this message, for example the
  // final image name instead of its ".part" file.
  if (bytes->size() != length) {
    return coded("backup", "Backup %s has %d of %d bytes",
                 baseName(shown.empty() ? file : shown).c_str(), static_cast<int>(bytes->size()),
                 static_cast<int>(length));
  }
  if (auto err = base::WriteFileAtomic(file, view(*bytes), kFileMode))
    return coded("backup", "%s", err.message().c_str());
  return bytes;
}

// Runs the steps in order: identify, open the session, check security, confirm 8 MB, back up,
// write, verify, compare cardid, then report and reset. Every refusal happens before writeStarted
// is set.
base::Result<Outcome> restoreJob::restore(Device& dev, const std::vector<esp::Segment>& segments) {
  auto id = identify(dev);
  if (!id.ok()) return id.error();
  const auto& [chip, mac] = *id;
  const std::string stamp = localFormat("%Y%m%d-%H%M%S");
  auto folder = session(stamp + "-" + compactMAC(mac), "factory-restore.log");
  if (!folder.ok()) return folder.error();

  stage("checking");
  auto sec = dev.Security();
  if (!sec.ok()) {
    return coded("secure", "Could not confirm the security settings: %s",
                 sec.error().message().c_str());
  }
  // The write is refused when either protection is on. A failed security read was already refused
  // above.
  if (sec->secure_boot || sec->flash_encryption) {
    return coded("secure", "Secure Boot or Flash Encryption is enabled; refusing to write");
  }
  log("Secure Boot and Flash Encryption are both disabled");
  auto size = dev.Prepare(kDefaultBaud);
  if (!size.ok()) return fail("prepare", size.error());
  if (*size != kFlash8M) {
    return coded("flash_size", "The factory firmware needs exactly 8 MB flash, found %s",
                 orUnknown(esp::SizeName(*size)).c_str());
  }
  {
    Event e;
    e.Type = EventType::kIdentified;
    e.Chip = chip;
    e.MAC = mac;
    e.Flash = "8MB";
    emit(e);
  }
  log("8 MB flash confirmed");
  if (auto err = checkCancel()) return err;

  stage("backup");
  log("Backing up the partition table");
  // Saves the 4096 bytes at 0x8000.
  auto table = readTo(dev, 0x8000, 4096, base::JoinPath(*folder, "partition-table-before.bin"));
  if (!table.ok()) return table.error();
  log("Backing up the cardid identity area");
  // This copy is both the saved backup and the reference for the unchanged check after writing.
  auto before =
      readTo(dev, kCardIDOffset, kCardIDSize, base::JoinPath(*folder, "cardid-before.bin"));
  if (!before.ok()) return before.error();
  const std::string beforeSHA = firmware::Sha256Hex(view(*before));
  const std::string status = cardIDStatus(*before);
  log("cardid SHA-256 %s, status %s", beforeSHA.c_str(), status.c_str());
  if (fullBackup) {
    // Checked only for the full backup; the small reads above need no check.
    if (free(*folder) < kSpare) {
      return coded("disk_space", "Less than 32 MB free in the backup folder");
    }
    log("Backing up the whole 8 MB flash; this takes a few minutes");
    auto whole = readTo(dev, 0, kFlash8M, base::JoinPath(*folder, "full-flash-before-restore.bin"));
    if (!whole.ok()) return whole.error();
    log("Full backup SHA-256 %s", firmware::Sha256Hex(view(*whole)).c_str());
  }
  // The job manager refuses stops from the "writing" stage on, deciding under
  // the lock that also applies this event: announcing the stage first and
  // checking after it means every stop it accepted is seen here.
  stage("writing");
  if (auto err = checkCancel()) return err;
  // From here on checkCancel is silent, and failures are coded "write".
  writeStarted = true;
  log("Writing the four factory segments (no erase_flash, cardid untouched)");
  if (auto err = dev.Write(segments, percent(emit))) return fail("write", err);
  stage("verifying");
  log("Verifying every segment");
  if (auto err = verify(dev, segments)) return fail("verify", err);
  stage("cardid");
  auto after = readTo(dev, kCardIDOffset, kCardIDSize, base::JoinPath(*folder, "cardid-after.bin"));
  if (!after.ok()) return after.error();
  // Compares the read-back bytes with the copy taken before writing.
  if (*after != *before) {
    return coded("cardid_changed",
                 "cardid changed during the restore; stop using this device and contact Tandrel");
  }
  log("cardid is byte-for-byte unchanged");
  // The report records the cardid hash and status taken before the write. A failure to write the
  // report is ignored.
  const std::string report =
      "tool=AI Velmora Zedad factory restore\n"
      "factory_firmware=" +
      std::string(factory::kFirmwareName) + "\n" + "time=" + localFormat("%Y-%m-%dT%H:%M:%S") +
      "\n" + "port=" + port + "\n" + "chip=esp32c3\n" + "mac=" + mac + "\n" +
      "flash_size=8MB\n"
      "secure_boot=disabled\n"
      "flash_encryption=disabled\n" +
      "cardid_sha256=" + beforeSHA + "\n" + "cardid_status=" + status + "\n" +
      "full_backup=" + (fullBackup ? "yes" : "no") + "\n" +
      "erase_flash=no\n"
      "verify_flash=passed\n"
      "cardid_unchanged=yes\n"
      "result=success\n";
  (void)base::WriteFileAtomic(base::JoinPath(*folder, "factory-restore-report.txt"), report,
                              kFileMode);
  stage("resetting");
  // A failed reset is not an error: the job succeeds with `restarted` false and asks for a replug.
  const bool restarted = dev.Reset().ok();
  if (!restarted) {
    log("Firmware verified, but the device did not restart by itself; unplug and replug USB");
  }
  log("Factory restore finished: firmware verified, cardid unchanged");
  // `file` stays empty for a restore; the session folder holds its outputs.
  return Outcome{mac, *folder, status, "", restarted};
}

// Read-only on the card. Unlike restore, an unreadable security state is only recorded as
// "unknown", and any nonzero flash size is taken.
base::Result<Outcome> restoreJob::backup(Device& dev) {
  auto id = identify(dev);
  if (!id.ok()) return id.error();
  const auto& [chip, mac] = *id;
  const std::string stamp = localFormat("%Y%m%d-%H%M%S");
  auto folder = session(stamp + "-" + compactMAC(mac) + "-firmware-backup", "firmware-backup.log");
  if (!folder.ok()) return folder.error();

  stage("checking");
  std::string security;
  auto sec = dev.Security();
  if (!sec.ok()) {
    security = "unknown (" + sec.error().message() + ")";
  } else {
    auto enabled = [](bool on) { return on ? "enabled" : "disabled"; };
    security = std::string("secure_boot=") + enabled(sec->secure_boot) +
               ", flash_encryption=" + enabled(sec->flash_encryption);
    if (sec->flash_encryption) {
      log("Flash Encryption is enabled; the backup holds encrypted data and only fits this device");
    }
  }
  auto size = dev.Prepare(kDefaultBaud);
  if (!size.ok()) return fail("prepare", size.error());
  // A size of 0 means the size was not detected.
  if (*size == 0) return coded("flash_size", "Could not detect the flash size");
  const std::string sizeName = esp::SizeName(*size);
  {
    Event e;
    e.Type = EventType::kIdentified;
    e.Chip = chip;
    e.MAC = mac;
    e.Flash = sizeName;
    emit(e);
  }
  if (auto err = checkCancel()) return err;

  stage("backup");
  const std::string name = "AI-Velmora-" + compactMAC(mac) + "-" + stamp + "-full-flash.bin";
  const std::string file = base::JoinPath(*folder, name);
  // The image keeps a name the backup list does not offer until the card has
  // confirmed it; an interrupted or failed check leaves only this file.
  const std::string unchecked = file + ".part";
  log("Reading the whole %s flash; this takes a few minutes", sizeName.c_str());
  // Needs the image size plus 32 MiB free; for a 4 MiB flash that is 4194304 + 33554432 = 37748736
  // bytes.
  if (free(*folder) < uint64_t{*size} + kSpare) {
    return coded("disk_space", "Not enough free space in the backup folder");
  }
  // Reads into the ".part" file, while a short read is reported under the final name.
  auto image = readTo(dev, 0, *size, unchecked, file);
  if (!image.ok()) return image.error();

  // The job manager refuses stops from here on (see restore); a stop it took
  // before this stage applied is honoured now.
  stage("verifying");
  if (auto err = checkCancel()) return err;
  // The card computes an MD5 over the same range. It is compared case-insensitively with the
  // lowercase hex MD5 of the saved bytes.
  auto md5 = dev.MD5(0, *size);
  if (!md5.ok()) {
    return coded("backup", "Could not check the backup against the device: %s",
                 md5.error().message().c_str());
  }
  if (!firmware::EqualFoldAscii(*md5, base::HexLower(firmware::Md5(view(*image))))) {
    return coded("backup", "The saved backup does not match the device; try again");
  }
  // An image that does not reach kCardIDEnd gets "bad_length" instead of a cardid status.
  std::string status = "bad_length";
  if (*size >= kCardIDEnd) {
    // Takes the bytes in [kCardIDOffset, kCardIDEnd) from the image just checked.
    status = cardIDStatus(
        std::vector<uint8_t>(image->begin() + kCardIDOffset, image->begin() + kCardIDEnd));
  }
  const std::string sha = firmware::Sha256Hex(view(*image));
  // The checksum goes first, so a listed image always has one beside it.
  (void)base::WriteFileAtomic(file + ".sha256", sha + "  " + name + "\n", kFileMode);
  // The final name appears only after the checksum file is written; a failed rename leaves the
  // ".part" file.
  if (auto err = base::RenameSynced(unchecked, file)) {
    return coded("backup", "%s", err.message().c_str());
  }
  const std::string report =
      "tool=AI Velmora Zedad firmware backup\n"
      "time=" +
      localFormat("%Y-%m-%dT%H:%M:%S") + "\n" + "port=" + port + "\n" + "chip=esp32c3\n" +
      "mac=" + mac + "\n" + "flash_size=" + sizeName + "\n" + "security=" + security + "\n" +
      "file=" + name + "\n" + "sha256=" + sha + "\n" + "md5_device_match=yes\n" +
      "cardid_status=" + status + "\n" +
      "written_to_device=no\n"
      "result=success\n";
  (void)base::WriteFileAtomic(base::JoinPath(*folder, "firmware-backup-report.txt"), report,
                              kFileMode);
  log("Backup saved and checked against the device: %s", file.c_str());
  stage("resetting");
  const bool restarted = dev.Reset().ok();
  if (!restarted) {
    log("Backup finished, but the device did not restart by itself; unplug and replug USB");
  }
  // `file` is the full path of the checked image.
  return Outcome{mac, *folder, status, file, restarted};
}

// Creates the backup root, empties last-connection.log, loads and checks the factory segments
// (restore only), connects, and runs restore or backup with the device closed on every path.
base::Result<Outcome> restoreJob::run() {
  if (auto err = base::MkdirAll(backupRoot, 0755))
    return coded("backup", "%s", err.message().c_str());
  // Until a session folder exists, lines are appended here.
  logPath = base::JoinPath(backupRoot, "last-connection.log");
  (void)base::WriteFileAtomic(logPath, "", kFileMode);
  stage("preparing");
  std::vector<esp::Segment> segments;
  if (mode == "restore") {
    log("Factory firmware %s", std::string(factory::kFirmwareName).c_str());
    auto loaded = loadFactory(firmwareDir);
    if (!loaded.ok()) return loaded.error();
    segments = std::move(*loaded);
    log("Factory firmware size, SHA-256 and cardid layout checked");
  } else {
    log("Firmware backup (read only; nothing is written to the device)");
  }
  base::Result<std::unique_ptr<Device>> dev = std::unique_ptr<Device>();
  // An explicit port is opened at once with a default reset and 10 attempts, without waiting; an
  // empty port means scanning for a card.
  if (!port.empty()) {
    stage("connecting");
    dev = open(port, "default-reset", 10);
  } else {
    dev = autoConnect();
  }
  if (!dev.ok()) return dev.error();
  Device& d = **dev;
  // closeOnDone(ctx, d) closes the device if the job's time limit fires. On every return, the
  // destructor drops that registration first and then closes the device.
  struct Closer {
    base::CancelToken::Registration closing;
    Device& dev;
    ~Closer() {
      closing.Reset();
      (void)dev.Close();
    }
  } closer{closeOnDone(ctx, d), d};
  return mode == "backup" ? backup(d) : restore(d, segments);
}

}  // namespace

// Checks the factory layout, then reads each segment file from `folder`. Its size and SHA-256 must
// match the table; any failure is coded "firmware" and names the file. Segments are returned with
// their offsets, in the table's order.
base::Result<std::vector<esp::Segment>> loadFactory(const std::string& folder) {
  if (auto err = factory::CheckLayout(factory::Segments())) {
    return coded("firmware", "%s", err.message().c_str());
  }
  std::vector<esp::Segment> out;
  for (const auto& seg : factory::Segments()) {
    auto bytes = base::ReadFile(base::JoinPath(folder, seg.Name));
    if (!bytes.ok())
      return coded("firmware", "Factory firmware file missing: %s", seg.Name.c_str());
    if (static_cast<int64_t>(bytes->size()) != seg.Size ||
        firmware::Sha256Hex(*bytes) != seg.SHA256) {
      return coded("firmware", "Factory firmware failed its check: %s", seg.Name.c_str());
    }
    out.push_back(esp::Segment{static_cast<uint32_t>(seg.Offset),
                               std::vector<uint8_t>(bytes->begin(), bytes->end())});
  }
  return out;
}

// A Command of "backup" selects backup, and anything else selects restore. `ctx` becomes the job's
// time limit and `stop` the user's stop request. The completion event is emitted only when run
// succeeds, inside guard.
base::Error Runner::Restore(const base::CancelToken& ctx, const Request& req, const Emit& emit,
                            const base::CancelToken& stop) const {
  restoreJob job;
  job.mode = req.Command == "backup" ? "backup" : "restore";
  job.firmwareDir = req.FirmwareDir;
  job.backupRoot = req.BackupDir;
  job.fullBackup = req.FullBackup;
  job.emit = emit;
  job.cancel = stop;
  job.ctx = ctx;
  job.port = req.Port;
  job.connect = connector();
  job.env = env_;
  if (WaitTimeout > esp::Duration::zero()) job.timeout = WaitTimeout;
  return guard([&]() -> base::Error {
    auto out = job.run();
    if (!out.ok()) return out.error();
    Event e;
    e.Type = EventType::kComplete;
    e.MAC = out->mac;
    e.Session = out->session;
    e.CardID = out->cardid;
    e.File = out->file;
    e.Restarted = out->restarted;
    emit(e);
    return {};
  });
}

}  // namespace device
