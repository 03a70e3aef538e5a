/*
 * Builds the jobs' view of USB serial ports and offers a few system checks beside it.
 * `systemPorts` supplies the platform's raw list. `candidatesFrom` keeps the usable USB entries,
 * parses their hex ids and sorts them by path, and `listCandidates` wraps this as a `Listing`.
 * `espressif` and `isUSBJTAG` query a listing. `portsFrom` turns one into the pages' `Port` list,
 * marking Espressif vendor ids as recommended and putting them first. `permissionDenied`,
 * `portAccess` and `diskFree` are separate helpers built on POSIX `access` and `statvfs`.
 */
#include "device/serial.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/os_error.h"

namespace device {

base::Json ToJson(const Port& port) {
  base::Json j;
  j["path"] = port.Path;
  j["vid"] = port.VID;
  j["pid"] = port.PID;
  j["serial"] = port.Serial;
  j["label"] = port.Label;
  j["recommended"] = port.Recommended;
  return j;
}

// Reads plain hex digits with no prefix, so "303A" gives 0x303A. Any other character, "0x303A"
// included, gives 0, and so does an empty text.
int parseUSBId(const std::string& text) {
  const std::string& digits = text;
  if (digits.empty()) return 0;
  uint32_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    value = value * 16 + static_cast<uint32_t>(d);
    // Checking after every digit keeps `value` from overflowing: "10000" fails on its fifth digit.
    if (value > 0xFFFF) return 0;
  }
  return static_cast<int>(value);
}

std::vector<Candidate> candidatesFrom(const std::vector<SystemPort>& ports) {
  std::vector<Candidate> out;
  for (const auto& p : ports) {
    if (!p.usb || !usableSerialName(p.name)) continue;
    Candidate c;
    c.Device = p.name;
    // An empty product name falls back to the device path.
    c.Description = p.product.empty() ? p.name : p.product;
    c.VID = parseUSBId(p.vid);
    c.PID = parseUSBId(p.pid);
    c.SerialNumber = p.serial;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const Candidate& a, const Candidate& b) { return a.Device < b.Device; });
  return out;
}

Listing listCandidates() {
  auto ports = systemPorts();
  if (!ports.ok()) return ports.error();
  return candidatesFrom(*ports);
}

static std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<Candidate> espressif(const std::vector<Candidate>& candidates) {
  std::vector<Candidate> out;
  for (const auto& c : candidates) {
    // `lower` makes the name match case-insensitive.
    if (c.VID == kEspressifVID || lower(c.Description).find("espressif") != std::string::npos) {
      out.push_back(c);
    }
  }
  return out;
}

bool isUSBJTAG(const Listing& listing, const std::string& path) {
  // A failed listing counts as the JTAG interface. Paths are compared case-insensitively, and the
  // first matching device decides.
  if (!listing.ok()) return true;
  const std::string want = lower(path);
  for (const auto& c : *listing) {
    if (lower(c.Device) == want) return c.VID == kEspressifVID && c.PID == kUSBJTAGPID;
  }
  // A path missing from the listing also counts as the JTAG interface.
  return true;
}

bool isUSBJTAG(const std::string& path) { return isUSBJTAG(listCandidates(), path); }

void sortPorts(std::vector<Port>& ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const Port& a, const Port& b) {
    // A recommended port sorts before an unrecommended one. Equal flags fall back to path order.
    if (a.Recommended != b.Recommended) return a.Recommended;
    return a.Path < b.Path;
  });
}

base::Result<std::vector<Port>> portsFrom(const Listing& listing) {
  if (!listing.ok()) return base::Error::Wrap("listing serial ports failed", listing.error());
  std::vector<Port> ports;
  for (const auto& c : *listing) {
    // Skips ports whose ids are both unknown or failed to parse.
    if (c.VID == 0 && c.PID == 0) continue;
    ports.push_back(Port{c.Device, c.VID, c.PID, c.SerialNumber,
                         c.Description.empty() ? c.Device : c.Description, c.VID == kEspressifVID});
  }
  sortPorts(ports);
  return ports;
}

bool permissionDenied(const base::Error& err) {
  if (err.ok()) return false;
  if (err.Is(base::kErrPermission)) return true;
  // When the error carries no permission kind, its message text is searched instead.
  return lower(err.message()).find("permission denied") != std::string::npos;
}

base::Error portAccess(const std::string& path) {
  // `errno` is read straight after the failed call, before anything can overwrite it.
  if (::access(path.c_str(), R_OK | W_OK) != 0) return base::OsError("access", path, errno);
  return {};
}

base::Result<uint64_t> diskFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return base::OsError("statfs", path, errno);
  // `f_bavail` counts blocks free to unprivileged users. Multiplying it by the fragment size gives
  // bytes, done in 64 bits.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace device
