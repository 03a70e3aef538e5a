/*
 * Encodes job requests and events as JSON objects that leave out empty fields, and builds job
 * errors whose code travels in a JobCode detail record. It also holds the small helpers the jobs
 * share: a crash guard that turns exceptions into errors with a stack trace, closing the card when
 * a token fires, and MD5 checks of written segments. Further helpers send progress only in
 * whole-percent steps, classify the identity area and normalize chip names, MACs and log lines.
 * Runner picks its Connector and lists ports through the Env it points at, so that Env must
 * outlive every Runner copy.
 */
#include "device/job.h"

#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <exception>

#include "base/format.h"
#include "base/json.h"
#include "factory/factory.h"
#include "firmware/digest.h"

namespace device {

// The factory set is laid out around the same identity area that the jobs
// copy and compare; one place moving it without the other would let a restore
// write over a card's keys.
static_assert(kCardIDOffset == factory::kIdentityStart && kCardIDEnd == factory::kIdentityEnd,
              "the identity area differs from the factory set's");
static_assert(kMaxImage == factory::kFlashSize, "the largest image is the whole 8 MiB flash");

// Command is always written, even when empty; every other field appears only when non-empty,
// non-zero or true, so a default Request encodes as {"command":""}.
base::Json ToJson(const Request& r) {
  base::Json j;
  j["command"] = r.Command;
  if (!r.Port.empty()) j["port"] = r.Port;
  if (!r.Image.empty()) j["image"] = r.Image;
  if (!r.SHA256.empty()) j["sha256"] = r.SHA256;
  if (r.Size != 0) j["size"] = r.Size;
  if (r.Baud != 0) j["baud"] = r.Baud;
  if (!r.BackupDir.empty()) j["backupDir"] = r.BackupDir;
  if (!r.FirmwareDir.empty()) j["firmwareDir"] = r.FirmwareDir;
  if (r.FullBackup) j["fullBackup"] = true;
  if (!r.ExpectMAC.empty()) j["expectMac"] = r.ExpectMAC;
  return j;
}

std::string_view Name(EventType type) {
  switch (type) {
    case EventType::kStage:
      return "stage";
    case EventType::kProgress:
      return "progress";
    case EventType::kLog:
      return "log";
    case EventType::kIdentified:
      return "identified";
    case EventType::kCardID:
      return "cardid";
    case EventType::kHint:
      return "hint";
    case EventType::kComplete:
      return "complete";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer, which then
  // gets an empty name.
  return "";
}

// The type key is always present; strings, Percent and the two flags are left out at their
// defaults, so a progress event at 0 percent carries no percent key.
base::Json ToJson(const Event& e) {
  base::Json j;
  j["type"] = std::string(Name(e.Type));
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("stage", e.Stage);
  if (e.Percent != 0) j["percent"] = e.Percent;
  text("message", e.Message);
  text("code", e.Code);
  text("chip", e.Chip);
  text("mac", e.MAC);
  text("flash", e.Flash);
  text("port", e.Port);
  text("session", e.Session);
  text("file", e.File);
  text("cardid", e.CardID);
  text("status", e.Status);
  if (e.Overwrite) j["overwrite"] = true;
  if (e.Restarted) j["restarted"] = true;
  return j;
}

// The code ends up in two places: as the Error's own code and, copied first, in a JobCode detail.
// codeOf reads only the detail, so a lower layer's coded error is never taken for a job's.
base::Error coded(std::string code, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = base::VStrFormat(fmt, ap);
  va_end(ap);
  JobCode detail{code};
  return base::Error::WithDetail(std::move(code), std::move(msg), std::move(detail));
}

// A job error stays findable through Wrap, as the tests check; an error without the detail gives
// an empty string.
std::string codeOf(const base::Error& err) {
  const JobCode* c = err.Detail<JobCode>();
  return c != nullptr ? c->code : "";
}

// At most 64 frames are taken. If backtrace_symbols returns null, each frame prints as "?", so the
// trace still has one line per frame; its array is a single block, freed once.
static std::string stackTrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    out += names ? names[i] : "?";
  }
  std::free(names);
  return out;
}

// Both catch arms build an uncoded error, so codeOf on the result is empty. An exception not
// derived from std::exception gets the text "unknown exception".
base::Error guard(const std::function<base::Error()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return base::Error::New("internal error: " + std::string(e.what()) + "\n" + stackTrace());
  } catch (...) {
    return base::Error::New("internal error: unknown exception\n" + stackTrace());
  }
}

base::CancelToken::Registration closeOnDone(const base::CancelToken& ctx, Device& dev) {
  // The lambda holds dev by reference, so the device must outlive the registration. Close's error
  // is dropped because nothing waits on it once the token has fired.
  return ctx.OnFire([&dev] { (void)dev.Close(); });
}

// Returns at the first segment whose MD5 read fails or differs; an empty segment list passes.
base::Error verify(Device& dev, const std::vector<esp::Segment>& segments) {
  for (const auto& seg : segments) {
    auto md5 = dev.MD5(seg.Offset, static_cast<uint32_t>(seg.Data.size()));
    if (!md5.ok()) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "verify at 0x%x", seg.Offset);
      return base::Error::Wrap(buf, md5.error());
    }
    const std::string want = base::HexLower(firmware::Md5(
        std::string_view(reinterpret_cast<const char*>(seg.Data.data()), seg.Data.size())));
    // The compare ignores ASCII case because want is lower-case hex, while the card's digest may
    // come in either case.
    if (!firmware::EqualFoldAscii(*md5, want)) {
      return base::Error::New([&] {
        char buf[96];
        std::snprintf(buf, sizeof buf, "verify at 0x%x failed: the flash does not match",
                      seg.Offset);
        return std::string(buf);
      }());
    }
  }
  return {};
}

// last is shared so that every copy of the returned callback agrees on the last percent sent. It
// starts at -1, so the first call always emits, even at 0.
esp::Progress percent(const Emit& emit) {
  auto last = std::make_shared<int64_t>(-1);
  return [emit, last](uint64_t done, uint64_t total) {
    int64_t p = 0;
    // A zero total reports 0 instead of dividing by zero. For example, done 2 and total 3 gives
    // 200 / 3 = 66.
    if (static_cast<int64_t>(total) > 0) {
      p = static_cast<int64_t>(done * 100 / total);
    }
    if (p == *last) return;
    *last = p;
    Event e;
    e.Type = EventType::kProgress;
    e.Percent = static_cast<int>(p);
    emit(e);
  };
}

// Checks run in order: length, all 0xFF, all 0x00, then whether all three key names occur
// anywhere, in any order and with case kept. An area that is all 0xFF but for one byte is
// "unknown".
std::string cardIDStatus(const std::vector<uint8_t>& area) {
  if (area.size() != kCardIDSize) return "bad_length";
  bool ff = true, zero = true;
  for (uint8_t b : area) {
    ff = ff && b == 0xFF;
    zero = zero && b == 0x00;
  }
  if (ff) return "blank_ff";
  if (zero) return "blank_00";
  const std::string_view text(reinterpret_cast<const char*>(area.data()), area.size());
  if (text.find("ProductKey") != std::string_view::npos &&
      text.find("DeviceKey") != std::string_view::npos &&
      text.find("DeviceSecret") != std::string_view::npos) {
    return "keys";
  }
  return "unknown";
}

// Drops dashes and lower-cases the rest, so "ESP32-C3" and "esp32c3" match but "ESP32-C3X" does
// not.
bool isESP32C3(const std::string& chip) {
  std::string s;
  for (char c : chip) {
    if (c != '-') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s == "esp32c3";
}

// Drops ':' and '-' and lower-cases the rest, so "58-CF-79-12-34-56" and "58:cf:79:12:34:56" both
// become "58cf79123456".
std::string compactMAC(const std::string& mac) {
  std::string s;
  for (char c : mac) {
    if (c != ':' && c != '-') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

std::string clip(std::string_view line) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  // Trimming comes first, so leading blanks do not count toward the 2000-byte cap.
  if (line.size() > 2000) line = line.substr(0, 2000);
  return std::string(line);
}

std::string orUnknown(const std::string& s) { return s.empty() ? "unknown" : s; }

// A set Connect wins. Otherwise the lambda captures the Env pointer rather than the Runner, so it
// stays usable after the Runner copy that made it is gone, as long as the Env lives.
Connector Runner::connector() const {
  if (Connect) return Connect;
  Env* env = env_;
  return [env](const std::string& path, const std::string& mode, int attempts, LogFn log) {
    return ConnectSerial(*env, path, mode, attempts, std::move(log));
  };
}

// A token that has already fired returns its error before the system is asked for ports.
base::Result<std::vector<Port>> Runner::Ports(const base::CancelToken& ctx) const {
  if (base::Error err = ctx.Err()) return err;
  return portsFrom(env_->ListPorts());
}

// A failed listing counts as present, so an error in listing alone never reports the card as gone;
// the name match ignores ASCII case.
bool Runner::portPresent(const std::string& port) const {
  if (port.empty()) return false;
  auto cands = env_->ListPorts();
  if (!cands.ok()) return true;
  for (const auto& c : *cands) {
    if (firmware::EqualFoldAscii(c.Device, port)) return true;
  }
  return false;
}

}  // namespace device
