#include "sim/pty_card.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_error.h"

namespace sim {

base::Result<std::unique_ptr<PtyCard>> PtyCard::Start(CardConfig config) {
  config.start_in_download = true;
  std::unique_ptr<PtyCard> p(new PtyCard(std::move(config)));
  p->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (p->master_ < 0) return base::OsError("posix_openpt", "", errno);
  if (grantpt(p->master_) != 0 || unlockpt(p->master_) != 0) {
    return base::OsError("unlockpt", "", errno);
  }
  char name[128];
  if (ptsname_r(p->master_, name, sizeof name) != 0) return base::OsError("ptsname", "", errno);
  p->path_ = name;
  // Raw from the start, so that nothing the card sends before the host opens
  // the slave is echoed or translated.
  termios tio{};
  if (tcgetattr(p->master_, &tio) == 0) {
    cfmakeraw(&tio);
    tcsetattr(p->master_, TCSANOW, &tio);
  }
  if (pipe2(p->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::OsError("pipe", "", errno);
  p->card_.SetOutput(p.get());
  p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
  return p;
}

PtyCard::~PtyCard() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  card_.SetOutput(nullptr);
  for (int fd : {master_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void PtyCard::Emit(TimePoint, std::vector<uint8_t> bytes) {
  // Called with mu_ held (from Run or WithCard).
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

void PtyCard::Run() {
  std::vector<uint8_t> buf(16384);
  while (!stop_) {
    bool want_out;
    {
      std::lock_guard lock(mu_);
      want_out = !pending_.empty();
    }
    pollfd fds[2] = {{master_, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                     {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, 20);
    if (r < 0 && errno != EINTR) break;
    if (stop_) break;
    if ((fds[0].revents & POLLHUP) && !(fds[0].revents & POLLIN)) {
      // No one has the slave open (yet, or any more): wait instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fds[0].revents & POLLIN) {
      ssize_t n = read(master_, buf.data(), buf.size());
      if (n > 0) {
        std::lock_guard lock(mu_);
        card_.Receive(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
                      std::chrono::steady_clock::now());
      }
    }
    std::lock_guard lock(mu_);
    card_.AdvanceTo(std::chrono::steady_clock::now());
    while (!pending_.empty()) {
      const size_t n = std::min(pending_.size(), buf.size());
      std::copy_n(pending_.begin(), n, buf.begin());
      ssize_t w = write(master_, buf.data(), n);
      if (w <= 0) break;  // pty full or no reader yet: try again later
      pending_.erase(pending_.begin(), pending_.begin() + w);
    }
  }
}

}  // namespace sim
