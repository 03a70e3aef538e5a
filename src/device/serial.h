// Finding the USB serial ports that may be a card, and the small system
// helpers the jobs need around them (access test, free disk space).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace device {

inline constexpr int kEspressifVID = 0x303A;
// The ESP32-C3's built-in USB serial/JTAG interface.
inline constexpr int kUSBJTAGPID = 0x1001;
// The ROM loader always starts at this rate.
inline constexpr int kSerialBaud = 115200;

// One USB serial port as the operating system lists it.
struct Candidate {
  std::string Device;       // device path
  std::string Description;  // USB product name, else the device path
  int VID = 0;              // 0 when unknown
  int PID = 0;
  std::string SerialNumber;
};

// One entry of the port list shown by the pages.
struct Port {
  std::string Path;
  int VID = 0;
  int PID = 0;
  std::string Serial;
  std::string Label;
  bool Recommended = false;
};
base::Json ToJson(const Port& port);

// A port listing as the system answered it.
using Listing = base::Result<std::vector<Candidate>>;

// A serial port as the platform's port library reports it, before our rules.
struct SystemPort {
  std::string name;  // device path
  bool usb = false;
  std::string vid, pid;  // hexadecimal texts as the system gives them
  std::string serial, product;
};

// The platform's detailed port list (serial_linux.cpp: libudev;
// serial_darwin.cpp, not built here: IOKit).
base::Result<std::vector<SystemPort>> systemPorts();
// Whether a listed port is one the jobs may use (Linux: any USB tty;
// macOS: the call-out devices "/dev/cu.*").
bool usableSerialName(const std::string& name);

// The system's listing: usable USB ports, ids parsed, sorted by path.
Listing listCandidates();
// The same rules over a given system list (tests, other listers).
std::vector<Candidate> candidatesFrom(const std::vector<SystemPort>& ports);
// A hexadecimal id of at most 16 bits; anything else gives 0.
int parseUSBId(const std::string& text);

// Candidates with the Espressif vendor id or "espressif" in the description.
std::vector<Candidate> espressif(const std::vector<Candidate>& candidates);
// Whether `path` is the built-in USB serial/JTAG interface in `listing`;
// unknown ports and a failed listing count as one (a re-enumerated card gets
// a new name).
bool isUSBJTAG(const Listing& listing, const std::string& path);
// The same over the system's listing.
bool isUSBJTAG(const std::string& path);

// Recommended ports first, each group by path (stable).
void sortPorts(std::vector<Port>& ports);
// The pages' port list from a listing (ids 0/0 left out).
base::Result<std::vector<Port>> portsFrom(const Listing& listing);

// The error is, or wraps, a permission refusal (or says so in its text).
bool permissionDenied(const base::Error& err);
// Whether the current user may read and write `path` (an access check).
base::Error portAccess(const std::string& path);
// Bytes available to an ordinary user on the volume of `path`.
base::Result<uint64_t> diskFree(const std::string& path);

}  // namespace device
