// The device job manager: runs one flash, restore or backup job at a time on
// a background task and keeps the State record that the pages poll.
//
// Thread-safety: every operation may be called from any task. One lock guards
// the State; it is never held while a job runs or a device is used. Jobs
// report through events, each applied under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "device/job.h"

namespace flasher {

// What the manager needs of the device layer (device::Runner provides it).
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Error Flash(const base::CancelToken& ctx, const device::Request& req,
                            const device::Emit& emit) = 0;
  // `stop` fires when Cancel asks the job to stop; `ctx` at its time limit.
  virtual base::Error Restore(const base::CancelToken& ctx, const device::Request& req,
                              const device::Emit& emit, const base::CancelToken& stop) = 0;
};

// The device Runner behind the flasher interface.
class DeviceRunner final : public Runner {
 public:
  explicit DeviceRunner(device::Runner r = {}) : r_(std::move(r)) {}
  base::Error Flash(const base::CancelToken& ctx, const device::Request& req,
                    const device::Emit& emit) override {
    return r_.Flash(ctx, req, emit);
  }
  base::Error Restore(const base::CancelToken& ctx, const device::Request& req,
                      const device::Emit& emit, const base::CancelToken& stop) override {
    return r_.Restore(ctx, req, emit, stop);
  }

 private:
  device::Runner r_;
};

struct Job {
  std::string Slug, Port, Image, SHA256;
  int64_t Size = 0;
  int Baud = 0;
  std::string BackupDir, ExpectMAC;
};

struct RestoreJob {
  std::string FirmwareDir, BackupDir;
  bool FullBackup = false;
  bool Backup = false;
};

struct State {
  bool Active = false;
  std::string Kind, Slug, Port;
  std::string Stage;
  int Percent = 0;
  std::string Chip, MAC, Flash;
  std::string ErrorCode, Error;
  std::vector<std::string> Logs;
  std::string Hint, Session, File, CardID;
  bool Cancelling = false;
  bool CardIDOverwritten = false;
  bool Restarted = false;
  base::Time StartedAt{};
  base::Time EndedAt{};
};
base::Json ToJson(const State& s);

inline constexpr size_t kLogLimit = 400;
inline constexpr size_t kLogDrop = 100;

class Manager {
 public:
  // `runner` must outlive the manager.
  explicit Manager(Runner& runner);
  ~Manager();  // waits for a running job
  // Same as the constructor, for callers that keep managers by pointer.
  static std::unique_ptr<Manager> New(Runner& runner) { return std::make_unique<Manager>(runner); }
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts a flash job; the only error is "busy".
  base::Error Start(const Job& job);
  // Starts a factory restore or backup; the only error is "busy".
  base::Error StartRestore(const RestoreJob& job);
  // Asks a restore or backup to stop; false when nothing can be stopped.
  bool Cancel();
  // Back to "idle" when no job runs.
  void Reset();
  State Snapshot() const;
  bool Active() const;

  // Time limits of the jobs' cancel tokens.
  std::chrono::seconds flash_limit{600};
  std::chrono::seconds restore_limit{1800};

  // The event handler given to the jobs (exposed for tests of its rules).
  void event(const device::Event& e);

 private:
  void runFlash(Job job, base::CancelToken ctx, base::CancelToken::Cancel cancel);
  void runRestore(RestoreJob job, base::CancelToken ctx, base::CancelToken::Cancel cancel,
                  base::CancelToken stop);
  void finish(const base::Error& err);
  void fail(const std::string& code, const base::Error& err);

  Runner& runner_;
  mutable std::mutex mu_;
  State state_;
  base::CancelToken::Cancel cancel_;  // ends the running job's time limit early
  base::CancelToken::Cancel stop_;    // fires the running restore's stop token
  std::thread task_;  // the last job's task, joined before the next one
};

}  // namespace flasher
