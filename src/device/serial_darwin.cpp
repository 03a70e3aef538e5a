// Port listing on macOS (not built on Linux): IOKit's serial services, kept
// to the call-out devices "/dev/cu.*" — the "/dev/tty.*" twins block on open
// until carrier detect, which a card never raises.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>
#include <IOKit/usb/IOUSBLib.h>

#include <cstdio>

#include "device/serial.h"

namespace device {
namespace {

// Gives "" for null, for a non-string value, or for text whose UTF-8 form (with its terminator)
// exceeds 512 bytes.
std::string cfString(CFTypeRef v) {
  if (v == nullptr || CFGetTypeID(v) != CFStringGetTypeID()) return "";
  char buf[512];
  if (!CFStringGetCString(static_cast<CFStringRef>(v), buf, sizeof buf, kCFStringEncodingUTF8)) {
    return "";
  }
  return buf;
}

// Formats as at least four lowercase hex digits, so vendor 0x303A becomes "303a", which
// `parseUSBId` reads back. Gives "" for null or a non-number.
std::string hexNumber(CFTypeRef v) {
  int n = 0;
  if (v == nullptr || CFGetTypeID(v) != CFNumberGetTypeID()) return "";
  CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberIntType, &n);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", n);
  return buf;
}

// Searches the service and then its ancestors, which is where the USB device's ids and strings are
// found. The caller releases the result.
CFTypeRef usbProperty(io_object_t service, CFStringRef key) {
  return IORegistryEntrySearchCFProperty(service, kIOServicePlane, key, kCFAllocatorDefault,
                                         kIORegistryIterateRecursively | kIORegistryIterateParents);
}

}  // namespace

bool usableSerialName(const std::string& name) { return name.rfind("/dev/cu.", 0) == 0; }

base::Result<std::vector<SystemPort>> systemPorts() {
  io_iterator_t it = 0;
  if (IOServiceGetMatchingServices(
          kIOMasterPortDefault, IOServiceMatching(kIOSerialBSDServiceValue), &it) != KERN_SUCCESS) {
    return base::Error::New("listing serial services failed");
  }
  std::vector<SystemPort> out;
  // `IOIteratorNext` returns 0 once the services run out, which ends the loop.
  while (io_object_t s = IOIteratorNext(it)) {
    SystemPort p;
    CFTypeRef path =
        IORegistryEntryCreateCFProperty(s, CFSTR(kIOCalloutDeviceKey), kCFAllocatorDefault, 0);
    p.name = cfString(path);
    if (path) CFRelease(path);
    CFTypeRef vid = usbProperty(s, CFSTR(kUSBVendorID));
    CFTypeRef pid = usbProperty(s, CFSTR(kUSBProductID));
    CFTypeRef serial = usbProperty(s, CFSTR(kUSBSerialNumberString));
    CFTypeRef product = usbProperty(s, CFSTR(kUSBProductString));
    // A port counts as USB only when a vendor id was found above it.
    p.usb = vid != nullptr;
    p.vid = hexNumber(vid);
    p.pid = hexNumber(pid);
    p.serial = cfString(serial);
    p.product = cfString(product);
    for (CFTypeRef r : {vid, pid, serial, product}) {
      if (r) CFRelease(r);
    }
    IOObjectRelease(s);
    // Services with no call-out path are dropped only after their references are released.
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  IOObjectRelease(it);
  return out;
}

}  // namespace device
