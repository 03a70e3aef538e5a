// macOS form of OpenSerial (built only on Apple platforms). Same contract as
// serial_port_linux.cpp; the differences: any baud rate goes through
// IOSSIOSPEED after tcsetattr (termios only knows the fixed Bxxx set), and the
// wake-up for Close is a pipe instead of an eventfd.
#include <IOKit/serial/ioss.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "base/os_error.h"
#include "esp/serial_port.h"

namespace esp {

// Every closed-port error wraps this value, so callers test for it with Is rather than by
// comparing text.
const base::Error kErrPortClosed = base::Error::New("port_closed", "port is closed");

namespace {

// The termios speed fields are left as read, so the rate comes only from the IOSSIOSPEED ioctl. If
// that ioctl fails, the raw mode set by tcsetattr stays applied.
base::Error ApplyMode(int fd, int baud) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return base::OsError("get serial mode", "", errno);
  cfmakeraw(&tio);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cflag &= ~(PARENB | CSTOPB | CRTSCTS);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return base::OsError("set serial mode", "", errno);
  speed_t speed = static_cast<speed_t>(baud);
  if (ioctl(fd, IOSSIOSPEED, &speed) != 0) return base::OsError("set baud rate", "", errno);
  return {};
}

// Read and Write register themselves as users through Enter and Leave. Close sets closing_ and
// writes a byte to the wake pipe so that any poll in flight returns. It then waits for users_ to
// reach zero before closing all three descriptors.
class DarwinSerialPort final : public Port, public SerialExtras {
 public:
  DarwinSerialPort(std::string path, int fd, int wake_r, int wake_w, int baud)
      : path_(std::move(path)), fd_(fd), wake_r_(wake_r), wake_w_(wake_w), baud_(baud) {}
  // Close is a no-op here if the owner already called it, because closing_ is already set.
  ~DarwinSerialPort() override { (void)Close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!Enter()) return Closed("read");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
    // poll takes whole milliseconds, so sub-millisecond timeouts truncate: 500 µs becomes 0 and
    // poll returns at once.
    const int ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count());
    int r = poll(fds, 2, ms);
    // Zero bytes without an error covers a poll timeout, EINTR and EAGAIN from read alike.
    base::Result<size_t> out = size_t{0};
    if (r < 0 && errno != EINTR) {
      out = base::OsError("read", path_, errno);
    } else if (fds[1].revents || closing_) {
      out = Closed("read");
    } else if (fds[0].revents) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno != EAGAIN)
        out = base::OsError("read", path_, errno);
      else if (n == 0)
        out = base::OsError("read", path_, EIO);
      else if (n > 0)
        out = static_cast<size_t>(n);
    }
    // Read has a single exit through Leave, so the user count is always returned and Close can
    // finish.
    Leave();
    return out;
  }

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (!Enter()) return Closed("write");
    size_t done = 0;
    // The result is preset to the full size and changes only when an error ends the loop.
    base::Result<size_t> out = data.size();
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        out = base::OsError("write", path_, errno);
        break;
      }
      // When the driver's buffer is full, the call waits for room. Each stall gets its own
      // 10-second limit, and a wait that ends without room is reported as ETIMEDOUT unless a close
      // caused it.
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_r_, POLLIN, 0}};
      if (poll(fds, 2, 10000) <= 0 || fds[1].revents || closing_) {
        out = closing_ ? Closed("write") : base::OsError("write", path_, ETIMEDOUT);
        break;
      }
    }
    Leave();
    return out;
  }

  base::Error SetReadTimeout(Duration t) override {
    timeout_ = t;
    return {};
  }
  base::Error ResetInputBuffer() override { return Ctl(tcflush(fd_, TCIFLUSH), "discard input"); }
  base::Error SetDTR(bool on) override {
    // dtr_ is recorded before the ioctl, so DTR() reports the requested level even when the driver
    // refuses the line change.
    dtr_ = on;
    int bit = TIOCM_DTR;
    return Ctl(ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit), "set DTR");
  }
  base::Error SetRTS(bool on) override {
    int bit = TIOCM_RTS;
    return Ctl(ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit), "set RTS");
  }
  bool DTR() const override { return dtr_; }
  int BaudRate() const override { return baud_; }
  base::Error SetBaudRate(int baud) override {
    // baud_ changes only after the mode is applied, so BaudRate() keeps the old rate on failure.
    if (auto err = ApplyMode(fd_, baud)) return base::Error::Wrap(path_, err);
    baud_ = baud;
    return {};
  }
  base::Error Close() override {
    std::unique_lock lock(mu_);
    // exchange lets only the first caller go on; any later call returns without waiting.
    if (closing_.exchange(true)) return {};
    (void)!::write(wake_w_, "x", 1);
    // The wait releases mu_, so Leave can decrement users_ and notify.
    cv_.wait(lock, [&] { return users_ == 0; });
    ::close(fd_);
    ::close(wake_r_);
    ::close(wake_w_);
    return {};
  }
  base::Error Drain() override { return Ctl(tcdrain(fd_), "drain"); }
  base::Error ResetOutputBuffer() override { return Ctl(tcflush(fd_, TCOFLUSH), "discard output"); }
  base::Error SendBreak() override { return Ctl(tcsendbreak(fd_, 0), "send break"); }
  base::Result<int> ModemStatus() override {
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0) return base::OsError("modem status", path_, errno);
    return bits;
  }

 private:
  // Checking closing_ and incrementing users_ under mu_ means Close cannot miss a call that has
  // already entered.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--users_ == 0) cv_.notify_all();
  }
  // Produces text such as "read <path>: port is closed" while keeping the kErrPortClosed match.
  base::Error Closed(std::string_view op) const {
    return base::Error::Wrap(std::string(op) + " " + path_, kErrPortClosed);
  }
  // A return code of 0 becomes no error; any other code becomes an OS error built from errno.
  base::Error Ctl(int rc, std::string_view op) const {
    return rc == 0 ? base::Error() : base::OsError(op, path_, errno);
  }

  std::string path_;
  int fd_, wake_r_, wake_w_;
  int baud_;
  bool dtr_ = false;
  Duration timeout_ = std::chrono::milliseconds(100);
  std::mutex mu_;
  std::condition_variable cv_;
  int users_ = 0;
  std::atomic<bool> closing_{false};
};

}  // namespace

base::Result<std::unique_ptr<Port>> OpenSerial(const std::string& path, int baud) {
  // O_NONBLOCK keeps read and write from blocking, so all waiting is done in poll, where the wake
  // pipe can interrupt it.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::OsError("open", path, errno);
  (void)ioctl(fd, TIOCEXCL);
  if (auto err = ApplyMode(fd, baud)) {
    ::close(fd);
    return base::Error::Wrap("open " + path, err);
  }
  int lines = TIOCM_DTR | TIOCM_RTS;
  (void)ioctl(fd, TIOCMBIC, &lines);
  // Discards anything buffered before the port was opened.
  tcflush(fd, TCIOFLUSH);
  int wake[2];
  // The pipe's read end is polled alongside the device, and its write end is what Close signals
  // on.
  if (pipe(wake) != 0) {
    int e = errno;
    ::close(fd);
    return base::OsError("open", path, e);
  }
  return std::unique_ptr<Port>(new DarwinSerialPort(path, fd, wake[0], wake[1], baud));
}

}  // namespace esp
