// Port listing on Linux: every tty that udev knows with a USB device above it
// (ttyACM for the card's built-in USB serial/JTAG, ttyUSB for UART bridges).
#include <dirent.h>
#include <libudev.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/os_error.h"
#include "device/serial.h"

namespace device {
namespace {

constexpr const char* kTtyClass = "/sys/class/tty";

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string attr(udev_device* dev, const char* name) {
  const char* v = udev_device_get_sysattr_value(dev, name);
  return v ? std::string(v) : std::string();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

bool usableSerialName(const std::string& name) { return name.rfind("/dev/", 0) == 0; }

base::Result<std::vector<SystemPort>> systemPorts() {
  std::unique_ptr<udev, UdevDeleter> ctx(udev_new());
  if (!ctx) return base::OsError("udev_new", "", errno ? errno : ENOMEM);
  // The class folder is read directly rather than through udev_enumerate:
  // a full enumeration reads every tty's uevent (~15 ms on a busy machine),
  // too slow for the waiting phase's 15 ms polling. Consoles and
  // pseudo-terminals, most of the list, are skipped by their link alone.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kTtyClass), ::closedir);
  std::vector<SystemPort> out;
  if (!dir) {
    if (errno == ENOENT) return out;  // no tty class registered: no ports
    return base::OsError("open", kTtyClass, errno);
  }
  while (const dirent* ent = ::readdir(dir.get())) {
    if (ent->d_name[0] == '.') continue;
    const std::string link = std::string(kTtyClass) + "/" + ent->d_name;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (std::strstr(target, "/virtual/") != nullptr) continue;
    }
    std::unique_ptr<udev_device, UdevDeleter> dev(
        udev_device_new_from_subsystem_sysname(ctx.get(), "tty", ent->d_name));
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (node == nullptr) continue;
    SystemPort p;
    p.name = node;
    // Borrowed reference: owned by `dev`.
    udev_device* usb =
        udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    if (usb != nullptr) {
      p.usb = true;
      p.vid = trimmed(attr(usb, "idVendor"));
      p.pid = trimmed(attr(usb, "idProduct"));
      p.serial = trimmed(attr(usb, "serial"));
      p.product = trimmed(attr(usb, "product"));
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace device
