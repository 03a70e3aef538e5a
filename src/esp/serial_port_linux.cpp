// termios2 lets us set any baud rate (BOTHER) rather than the fixed Bxxx set.
// <asm/termbits.h> and <termios.h> cannot share a translation unit, so this
// file talks to the driver through ioctl only.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/os_error.h"
#include "esp/serial_port.h"

namespace esp {

// Every closed-port error wraps this value, so callers test for it with Is.
const base::Error kErrPortClosed = base::Error::New("port_closed", "port is closed");

namespace {

// Negative durations clamp to zero. The count is split as nanoseconds: 1.5 s gives {1, 500000000}.
timespec ToTimespec(Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  timespec ts;
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return ts;
}

// With raw_from_scratch (used at open), every flag and control character is cleared. Otherwise
// (used by SetBaudRate) the existing flags are kept and only 8N1 without hardware flow control is
// forced. Both paths then select BOTHER, so c_ispeed and c_ospeed carry the exact integer rate.
base::Error ApplyMode(int fd, int baud, bool raw_from_scratch) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return base::OsError("get serial mode", "", errno);
  if (raw_from_scratch) {
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    // With VMIN and VTIME both zero, read returns whatever is available at once; the timeout is
    // enforced by ppoll.
    for (auto& c : tio.c_cc) c = 0;
  } else {
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
  }
  tio.c_cflag &= ~CBAUD;
  tio.c_cflag |= BOTHER;
  // The input speed code sits above IBSHIFT. Setting BOTHER there too makes the input rate come
  // from c_ispeed.
  tio.c_cflag &= ~(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_ispeed = static_cast<speed_t>(baud);
  tio.c_ospeed = static_cast<speed_t>(baud);
  if (ioctl(fd, TCSETS2, &tio) != 0) return base::OsError("set serial mode", "", errno);
  return {};
}

// Every call that touches fd_ holds a Use guard for its duration. Close sets closing_, signals the
// eventfd to end any ppoll in flight and waits for users_ to reach zero. It then closes both
// descriptors, sets them to -1 and notifies, which lets a concurrent second Close return.
class LinuxSerialPort final : public Port, public SerialExtras {
 public:
  LinuxSerialPort(std::string path, int fd, int wake_fd, int baud)
      : path_(std::move(path)), fd_(fd), wake_fd_(wake_fd), baud_(baud) {}
  ~LinuxSerialPort() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    Use use(*this);
    if (!use.ok()) return Closed("read");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    timespec ts = ToTimespec(read_timeout_);
    for (;;) {
      int r = ppoll(fds, 2, &ts, nullptr);
      // A signal interrupting ppoll restarts the wait instead of reporting an error.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::OsError("read", path_, errno);
      break;
    }
    // The wake descriptor is tested first, so Close wins even when data is pending.
    if (fds[1].revents != 0 || closing_.load()) return Closed("read");
    // No event on the device means the timeout passed in silence, which is reported as 0 bytes.
    if (fds[0].revents == 0) return size_t{0};
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      // A spurious wake-up reads nothing and is reported as 0 bytes, the same as a silent timeout.
      if (errno == EAGAIN || errno == EINTR) return size_t{0};
      return base::OsError("read", path_, errno);
    }
    // Readable with nothing to read: the other end hung up (USB unplugged).
    if (n == 0) return base::OsError("read", path_, EIO);
    return static_cast<size_t>(n);
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    Use use(*this);
    if (!use.ok()) return Closed("write");
    // A device that stops draining must not hold the caller forever: allow the
    // transmission time at the current rate plus a generous margin.
    const Duration budget = std::chrono::seconds(10) +
                            std::chrono::microseconds(data.size() * 10'000'000ULL /
                                                      static_cast<uint64_t>(baud_ > 0 ? baud_ : 1));
    // One deadline covers the whole call, so each stall uses up part of the same budget.
    const auto deadline = std::chrono::steady_clock::now() + budget;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return base::OsError("write", path_, errno);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return base::OsError("write", path_, ETIMEDOUT);
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      timespec ts = ToTimespec(std::chrono::duration_cast<Duration>(left));
      int r = ppoll(fds, 2, &ts, nullptr);
      if (r < 0 && errno != EINTR) return base::OsError("write", path_, errno);
      if (fds[1].revents != 0 || closing_.load()) return Closed("write");
      // An error or hang-up on the device while waiting for room is reported as EIO.
      if (fds[0].revents & (POLLERR | POLLHUP)) return base::OsError("write", path_, EIO);
    }
    // The loop exits only once every byte has been written, so done equals data.size().
    return done;
  }

  base::Error SetReadTimeout(Duration timeout) override {
    read_timeout_ = timeout;
    return {};
  }

  base::Error ResetInputBuffer() override {
    Use use(*this);
    if (!use.ok()) return Closed("discard input");
    if (ioctl(fd_, TCFLSH, TCIFLUSH) != 0) return base::OsError("discard input", path_, errno);
    return {};
  }

  base::Error SetDTR(bool on) override {
    // dtr_ is stored before the ioctl, so DTR() keeps the requested level even where the driver
    // refuses, as on a pty.
    dtr_ = on;
    return SetLine(TIOCM_DTR, on, "set DTR");
  }
  base::Error SetRTS(bool on) override { return SetLine(TIOCM_RTS, on, "set RTS"); }
  bool DTR() const override { return dtr_; }
  int BaudRate() const override { return baud_; }

  base::Error SetBaudRate(int baud) override {
    Use use(*this);
    if (!use.ok()) return Closed("set baud rate");
    // Non-positive rates are rejected before the driver is touched.
    if (baud <= 0) return base::OsError("set baud rate", path_, EINVAL);
    // Passing false keeps the raw flags set at open and changes only the framing and the rate.
    if (auto err = ApplyMode(fd_, baud, false)) return base::Error::Wrap(path_, err);
    baud_ = baud;
    return {};
  }

  base::Error Close() override {
    std::unique_lock lock(mu_);
    // A later caller waits until the first has set fd_ to -1, so no Close returns before the
    // descriptor is released.
    if (closing_.exchange(true)) {
      cv_.wait(lock, [&] { return fd_ < 0; });
      return {};
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    cv_.wait(lock, [&] { return users_ == 0; });
    int rc = ::close(fd_);
    // errno is saved before the second close can overwrite it.
    int close_errno = errno;
    ::close(wake_fd_);
    fd_ = -1;
    wake_fd_ = -1;
    cv_.notify_all();
    // EINTR from close is not reported as an error.
    if (rc != 0 && close_errno != EINTR) return base::OsError("close", path_, close_errno);
    return {};
  }

  base::Error Drain() override {
    Use use(*this);
    if (!use.ok()) return Closed("drain");
    // On Linux, TCSBRK with a non-zero argument waits for output to drain; with 0 it sends a
    // break.
    if (ioctl(fd_, TCSBRK, 1) != 0) return base::OsError("drain", path_, errno);
    return {};
  }
  base::Error ResetOutputBuffer() override {
    Use use(*this);
    if (!use.ok()) return Closed("discard output");
    if (ioctl(fd_, TCFLSH, TCOFLUSH) != 0) return base::OsError("discard output", path_, errno);
    return {};
  }
  base::Error SendBreak() override {
    Use use(*this);
    if (!use.ok()) return Closed("send break");
    if (ioctl(fd_, TCSBRK, 0) != 0) return base::OsError("send break", path_, errno);
    return {};
  }
  base::Result<int> ModemStatus() override {
    Use use(*this);
    if (!use.ok()) return Closed("modem status");
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return base::OsError("modem status", path_, errno);
    return bits;
  }

 private:
  // Counts a call in flight so that Close waits for it before freeing the fd.
  class Use {
   public:
    // The check of closing_ and the increment happen under mu_ together, so Close's wait on users_
    // cannot miss a call that has started.
    explicit Use(LinuxSerialPort& p) : p_(p) {
      std::lock_guard lock(p_.mu_);
      ok_ = !p_.closing_.load();
      if (ok_) ++p_.users_;
    }
    ~Use() {
      // A refused guard was never counted, so it must not decrement users_.
      if (!ok_) return;
      std::lock_guard lock(p_.mu_);
      // The last user leaving wakes Close's wait on users_ reaching zero.
      if (--p_.users_ == 0) p_.cv_.notify_all();
    }
    bool ok() const { return ok_; }

   private:
    LinuxSerialPort& p_;
    bool ok_ = false;
  };

  base::Error Closed(std::string_view op) const {
    return base::Error::Wrap(std::string(op) + " " + path_, kErrPortClosed);
  }

  // Sets or clears one modem-line bit under a Use guard, through TIOCMBIS or TIOCMBIC.
  base::Error SetLine(int bit, bool on, std::string_view op) {
    Use use(*this);
    if (!use.ok()) return Closed(op);
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) != 0) return base::OsError(op, path_, errno);
    return {};
  }

  const std::string path_;
  int fd_;
  int wake_fd_;
  int baud_;
  bool dtr_ = false;
  Duration read_timeout_ = std::chrono::milliseconds(100);
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace

base::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  // O_NONBLOCK keeps read and write from blocking, so all waiting happens in ppoll, where the
  // eventfd can interrupt it.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", path, errno);
  // Keep other programs (modem managers, terminals) off the line while we use it.
  (void)ioctl(fd, TIOCEXCL);
  if (auto err = ApplyMode(fd, baud, true)) {
    ::close(fd);
    return base::Error::Wrap("open " + path, err);
  }
  // Both lines off so that opening never resets the chip. A pty has no modem
  // lines and refuses this; that is not a reason to refuse the port.
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (ioctl(fd, TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    return base::OsError("open", path, e);
  }
  (void)ioctl(fd, TCFLSH, TCIOFLUSH);
  // The eventfd is non-blocking and close-on-exec; any write to it makes it readable.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return base::OsError("open", path, e);
  }
  // The port takes ownership of both descriptors, and its destructor closes them through Close.
  return std::unique_ptr<Port>(new LinuxSerialPort(path, fd, wake, baud));
}

}  // namespace esp
