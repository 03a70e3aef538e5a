// udev's tty events on Linux.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/unique_fd.h"
#include "device/port_watch.h"

namespace device {
namespace {

// udev applies access lists (the "uaccess" tag of a seat's user) in its
// last step, after it has marked the device done; give that step a moment.
constexpr uint64_t kSettleUsec = 1000000;

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

class udevWatch final : public PortWatch {
 public:
  udevWatch(UdevPtr ctx, MonitorPtr monitor, base::UniqueFd wake)
      : ctx_(std::move(ctx)), monitor_(std::move(monitor)), wake_(std::move(wake)) {}

  bool Wait(esp::TimePoint until, const base::CancelToken& stop) override {
    if (stop.Fired()) return false;
    const int wake = wake_.get();
    // Runs at once when the token fires between the test above and here.
    auto reg = stop.OnFire([wake] {
      const uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    esp::Clock& clock = esp::SystemClock();
    for (;;) {
      pollfd fds[2] = {{udev_monitor_get_fd(monitor_.get()), POLLIN, 0}, {wake, POLLIN, 0}};
      const esp::Duration left = until - clock.Now();
      const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      const int timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Cannot wait on the socket: sleep out the wait and have the caller
        // look again, as polling would.
        clock.Sleep(left);
        return true;
      }
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        return false;
      }
      if (fds[0].revents != 0 && drain()) return true;
      if (n == 0 && timeout == 0) return false;
      if (n == 0 && clock.Now() >= until) return false;
    }
  }

 private:
  // Reads every queued event; true when one of them was a port's, or when
  // the socket overflowed and events were lost.
  bool drain() {
    bool any = false;
    for (;;) {
      errno = 0;
      DevicePtr dev(udev_monitor_receive_device(monitor_.get()));
      if (!dev) return any || errno == ENOBUFS;
      any = true;
    }
  }

  UdevPtr ctx_;
  MonitorPtr monitor_;   // owns the netlink socket
  base::UniqueFd wake_;  // written when the stop token fires
};

}  // namespace

std::unique_ptr<PortWatch> WatchUdevPorts(const char* control) {
  if (::access(control, F_OK) != 0) return nullptr;
  UdevPtr ctx(udev_new());
  if (!ctx) return nullptr;
  // udev's broadcast, not the kernel's: sent after udev has set the node up.
  MonitorPtr monitor(udev_monitor_new_from_netlink(ctx.get(), "udev"));
  if (!monitor) return nullptr;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0) {
    return nullptr;
  }
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return nullptr;
  return std::make_unique<udevWatch>(std::move(ctx), std::move(monitor), std::move(wake));
}

bool udevSettling(bool initialized, uint64_t usecSinceInitialized) {
  return !initialized || usecSinceInitialized < kSettleUsec;
}

bool UdevPortSettling(const std::string& path, const char* control) {
  if (::access(control, F_OK) != 0) return false;  // nobody will set the node up
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  UdevPtr ctx(udev_new());
  if (!ctx) return false;
  DevicePtr dev(udev_device_new_from_devnum(ctx.get(), 'c', st.st_rdev));
  if (!dev) return false;
  return udevSettling(udev_device_get_is_initialized(dev.get()) > 0,
                      udev_device_get_usec_since_initialized(dev.get()));
}

std::unique_ptr<PortWatch> watchSystemPorts() { return WatchUdevPorts(); }

bool systemPortSettling(const std::string& path) { return UdevPortSettling(path); }

}  // namespace device
