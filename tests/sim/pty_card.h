// A simulated card on the master side of a pseudo-terminal, so that the real
// termios Port (esp::OpenSerial) can be driven against it. A pty has no
// modem lines, so the card starts in download mode (connect without reset)
// and baud rates are not modelled.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "sim/card.h"

namespace sim {

class PtyCard final : public Output {
 public:
  // Starts the bridge thread; `config.start_in_download` is forced on.
  static base::Result<std::unique_ptr<PtyCard>> Start(CardConfig config = {});
  ~PtyCard() override;

  // The slave device to open, e.g. "/dev/pts/7".
  const std::string& path() const { return path_; }
  // Runs `fn` on the card while the bridge is paused (inspection, faults).
  template <typename Fn>
  auto WithCard(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(card_);
  }

  void Emit(TimePoint at, std::vector<uint8_t> bytes) override;

 private:
  explicit PtyCard(CardConfig config) : card_(std::move(config)) {}
  void Run();

  Card card_;
  int master_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::mutex mu_;
  std::deque<uint8_t> pending_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
