// Port listing on Linux: every tty that udev knows with a USB device above it
// (ttyACM for the card's built-in USB serial/JTAG, ttyUSB for UART bridges).
#include <libudev.h>

#include <cerrno>
#include <memory>

#include "base/os_error.h"
#include "device/serial.h"

namespace device {
namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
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
  std::unique_ptr<udev_enumerate, UdevDeleter> en(udev_enumerate_new(ctx.get()));
  if (!en) return base::OsError("udev_enumerate_new", "", errno ? errno : ENOMEM);
  if (int rc = udev_enumerate_add_match_subsystem(en.get(), "tty"); rc < 0) {
    return base::OsError("udev match tty", "", -rc);
  }
  if (int rc = udev_enumerate_scan_devices(en.get()); rc < 0) {
    return base::OsError("udev scan", "", -rc);
  }
  std::vector<SystemPort> out;
  for (udev_list_entry* e = udev_enumerate_get_list_entry(en.get()); e != nullptr;
       e = udev_list_entry_get_next(e)) {
    std::unique_ptr<udev_device, UdevDeleter> dev(
        udev_device_new_from_syspath(ctx.get(), udev_list_entry_get_name(e)));
    if (!dev) continue;
    const char* node = udev_device_get_devnode(dev.get());
    if (node == nullptr) continue;
    SystemPort p;
    p.name = node;
    // Borrowed reference: owned by `dev`.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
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
