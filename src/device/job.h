// The frame shared by the device jobs: what a job is asked (Request), what it
// reports (Event), its coded errors, the crash guard, closing the card when
// the job's token fires, and the Runner through which the job manager starts jobs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "device/device.h"
#include "device/env.h"
#include "device/serial.h"
#include "esp/clock.h"

namespace device {

struct Request {
  std::string Command;  // "backup" selects the backup; else a factory restore
  std::string Port;
  std::string Image;
  std::string SHA256;
  int64_t Size = 0;
  int Baud = 0;
  std::string BackupDir;
  std::string FirmwareDir;
  bool FullBackup = false;
  std::string ExpectMAC;
};
base::Json ToJson(const Request& r);

// What an Event reports. As JSON it is the lower-case name: "stage",
// "progress", "log", "identified", "cardid", "hint", "complete".
enum class EventType { kStage, kProgress, kLog, kIdentified, kCardID, kHint, kComplete };
std::string_view Name(EventType type);

struct Event {
  EventType Type = EventType::kLog;
  std::string Stage;
  int Percent = 0;
  std::string Message;
  std::string Code;
  std::string Chip;
  std::string MAC;
  std::string Flash;
  std::string Port;
  std::string Session;
  std::string File;
  std::string CardID;
  std::string Status;
  bool Overwrite = false;
  bool Restarted = false;
};
base::Json ToJson(const Event& e);

using Emit = std::function<void(const Event&)>;

// A job's error (CodedError): a code the pages translate and an English
// message (the error's text). The code travels as this detail record, so
// lower layers' errors, which carry codes of their own ("permission", ...),
// are never taken for one: use codeOf, not Error::AnyCode.
struct JobCode {
  std::string code;
};
base::Error coded(std::string code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The code of the CodedError that `err` is or wraps; empty when there is none.
std::string codeOf(const base::Error& err);

// Runs `job`; a crash (an exception escaping it) becomes the plain error
// "internal error: <what>\n<stack>" instead of ending the process.
base::Error guard(const std::function<base::Error()>& job);

// Closes `dev` when `ctx` fires (at once when it has fired already), so a
// blocked read or write fails at once. The close runs on the task that fires
// the token; Device::Close allows that. Drop the returned registration when
// the job ends, before closing the device yourself.
[[nodiscard]] base::CancelToken::Registration closeOnDone(const base::CancelToken& ctx,
                                                          Device& dev);

// Checks each segment against the card's MD5 of the same region.
base::Error verify(Device& dev, const std::vector<esp::Segment>& segments);
// Progress callback that emits "progress" only when the whole percent changes.
esp::Progress percent(const Emit& emit);

// Identity area (partition "cardid").
inline constexpr uint32_t kCardIDOffset = 0x356000;
inline constexpr uint32_t kCardIDSize = 0x4000;
inline constexpr uint32_t kCardIDEnd = kCardIDOffset + kCardIDSize;
inline constexpr int64_t kMaxImage = 0x800000;
inline constexpr int kDefaultBaud = 460800;

// "bad_length", "blank_ff", "blank_00", "keys" or "unknown".
std::string cardIDStatus(const std::vector<uint8_t>& area);
bool isESP32C3(const std::string& chip);
std::string compactMAC(const std::string& mac);
// Trimmed at both ends and cut to 2000 bytes: the form of a "log" event.
std::string clip(std::string_view line);
// "unknown" for an empty size name.
std::string orUnknown(const std::string& s);

// How the job manager starts jobs: a small value, copied freely. It reaches
// the system through an Env (the real one unless given; it must outlive the
// Runner and its copies) and opens cards through its Connector.
class Runner {
 public:
  Runner() : Runner(SystemEnv()) {}
  explicit Runner(Env& env) : env_(&env) {}

  // How a card is opened; empty: ConnectSerial over the Runner's Env.
  Connector Connect;
  // How long the restore and backup job waits for a card; zero: 150 s.
  esp::Duration WaitTimeout{};

  Env& env() const { return *env_; }
  bool Available() const { return true; }
  base::Result<std::vector<Port>> Ports(const base::CancelToken& ctx) const;
  base::Error Flash(const base::CancelToken& ctx, const Request& req, const Emit& emit) const;
  // `stop` is the job manager's request to stop. The job honours it at its
  // checkpoints until a restore starts writing or a backup starts checking
  // its image; during a read before then it closes the port, so the read
  // ends at once. It never closes the port while the card is being written.
  // Emit is called synchronously: the job announces the stage from which it
  // no longer stops ("writing", or "verifying" for a backup) before its last
  // checkpoint, so a caller that refuses stops from that stage on, deciding
  // under the lock its event handler takes, never accepts one that is then
  // ignored.
  base::Error Restore(const base::CancelToken& ctx, const Request& req, const Emit& emit,
                      const base::CancelToken& stop) const;

  Connector connector() const;
  bool portPresent(const std::string& port) const;

 private:
  Env* env_;
};

// Steps of the flash job, exposed for tests.
base::Result<std::vector<uint8_t>> validateImage(const Request& req);
base::Error checkBootloader(const std::vector<uint8_t>& bytes);
// Before an image that reaches into the identity area is written: reads the
// card's area, refuses an image that carries another identity ("wrong_device",
// unless the request writes a backup back to the card it came from), and,
// with a BackupDir, keeps a copy of the area under BackupDir/cardid/<mac>/
// when the write changes it and the area is not blank. A failed read or copy
// refuses the write ("cardid_backup"). Sends the "cardid" event once the
// write may go on.
base::Error protectCardID(Device& dev, const std::vector<uint8_t>& image, const std::string& mac,
                          const Request& req, const Emit& emit);

}  // namespace device
