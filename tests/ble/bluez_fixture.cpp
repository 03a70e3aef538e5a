/*
 * A test fixture that runs a private dbus-daemon from a config file generated in a temporary
 * folder, then a Python service script that joins that bus and prints "ready", then opens a
 * control connection to the bus. Start performs these steps in order, each needing the one before;
 * on any failure it returns an error, and destroying the partly built fixture stops whatever was
 * already running. Every setup and query method calls one method on the "/fixture" object of
 * org.bluez through FIXTURE_CALL under a mutex, turning strings into object paths or byte arrays.
 */
#include "ble/bluez_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <filesystem>
#include <fstream>

extern char** environ;

namespace blesim {

namespace {

constexpr char kFixture[] = "test.zedad.Fixture1";
// Debian's interpreter, which has the dbus and gi modules (another python3
// first on PATH may not).
constexpr char kPython[] = "/usr/bin/python3";

// ZEDAD_SOURCE_DIR is a build-time define giving the source tree's root.
std::string ServiceScript() { return std::string(ZEDAD_SOURCE_DIR) + "/tests/ble/bluez_service.py"; }

// Starts `args` with standard output on a pipe; *out gets its read end.
pid_t Spawn(const std::vector<std::string>& args, int* out, bool quiet = false) {
  int p[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto descriptor 1 gives the child
  // its own copy of the write end, which stays open across exec.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants mutable char pointers, so the arguments are copied and pointed into.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be a full path. On failure pid stays -1, but
  // *out still receives the read end and the caller closes it.
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *out = p[0];
  return pid;
}

// One line of output, or empty when the process ends or 30 s pass first.
std::string ReadLine(int fd) {
  std::string line;
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    // The 30 s limit applies to the wait for each byte, not to the whole line. Timeout, poll error
    // and end of file all return "", and any partial line without a newline is dropped.
    if (::poll(&pf, 1, 30000) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void End(pid_t* pid) {
  // A pid of -1 means a failed spawn or an earlier End, so the destructor may call this again
  // after StopService.
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

base::Result<std::unique_ptr<BlueZFixture>> BlueZFixture::Start() {
  // Since f owns everything started, returning an error early destroys it and the destructor
  // cleans up.
  std::unique_ptr<BlueZFixture> f(new BlueZFixture());
  char tmpl[] = "/tmp/zedad-bluez-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place.
  if (::mkdtemp(tmpl) == nullptr) return base::Error::New("bluez fixture: no temporary folder");
  f->dir_ = tmpl;
  if (base::Error err = f->startDaemon()) return err;
  if (base::Error err = f->StartService()) return err;
  try {
    // sdbus-c++ reports connection failures by throwing, which becomes an error here.
    f->control_ = sdbus::createSessionBusConnectionWithAddress(f->address_);
  } catch (const sdbus::Error& e) {
    return base::Error::New(std::string("bluez fixture: ") + e.what());
  }
  return f;
}

base::Error BlueZFixture::startDaemon() {
  // A bus of its own where anyone may own any name and talk to anyone.
  const std::string conf = dir_ + "/bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon starts.
  std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:path="
                      << dir_
                      << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n";
  int out = -1;
  // With --print-address the daemon writes its bus address as the first line on stdout; quiet
  // sends its stderr to /dev/null.
  daemon_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address"},
                  &out, /*quiet=*/true);
  if (daemon_ < 0) return base::Error::New("bluez fixture: cannot start dbus-daemon");
  // Only the first line is read; closing the read end leaves the daemon running.
  address_ = ReadLine(out);
  ::close(out);
  if (address_.empty()) return base::Error::New("bluez fixture: dbus-daemon gave no address");
  return {};
}

base::Error BlueZFixture::StartService() {
  int out = -1;
  // The script receives the bus address as its only argument; its stderr is not silenced.
  service_ = Spawn({kPython, ServiceScript(), address_}, &out);
  if (service_ < 0) return base::Error::New("bluez fixture: cannot start the service");
  std::string line = ReadLine(out);
  ::close(out);
  // Any other first line, or none within the timeout, is a failure; the process is left for the
  // destructor to end.
  if (line != "ready") return base::Error::New("bluez fixture: the service did not start");
  return {};
}

void BlueZFixture::StopService() { End(&service_); }

BlueZFixture::~BlueZFixture() {
  // The control connection is released before the daemon it uses is killed.
  control_.reset();
  End(&service_);
  End(&daemon_);
  std::error_code ec;
  // dir_ stays empty when mkdtemp failed.
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The macro's lock lasts until the calling method returns, and each call creates a fresh proxy.
// Calls ending in storeResultsTo are sent there; the others are sent when the invoker temporary is
// destroyed at the end of the statement.
#define FIXTURE_CALL(method) \
  std::lock_guard lock(mu_); \
  auto p = sdbus::createProxy(*control_, "org.bluez", "/fixture"); \
  p->callMethod(method).onInterface(kFixture)

std::string BlueZFixture::AddAdapter(const std::string& name, const std::string& address,
                                     bool powered, bool power_fails) {
  sdbus::ObjectPath out;
  FIXTURE_CALL("AddAdapter").withArguments(name, address, powered, power_fails).storeResultsTo(out);
  return out;
}

std::string BlueZFixture::AddDevice(const std::string& adapter, const std::string& address,
                                    const std::string& name, int rssi,
                                    const std::vector<std::string>& uuids) {
  sdbus::ObjectPath out;
  FIXTURE_CALL("AddDevice")
      .withArguments(sdbus::ObjectPath(adapter), address, name, static_cast<int16_t>(rssi), uuids)
      .storeResultsTo(out);
  return out;
}

std::string BlueZFixture::AddService(const std::string& device, const std::string& uuid) {
  sdbus::ObjectPath out;
  FIXTURE_CALL("AddService").withArguments(sdbus::ObjectPath(device), uuid).storeResultsTo(out);
  return out;
}

std::string BlueZFixture::AddCharacteristic(const std::string& service, const std::string& uuid,
                                            const std::vector<std::string>& flags,
                                            const std::string& value, int mtu, bool broken) {
  sdbus::ObjectPath out;
  FIXTURE_CALL("AddCharacteristic")
      .withArguments(sdbus::ObjectPath(service), uuid, flags, Bytes(value),
                     static_cast<uint16_t>(mtu), broken)
      .storeResultsTo(out);
  return out;
}

void BlueZFixture::Advertise(const std::string& device, const std::string& name, int rssi) {
  // No result is read, so the call is sent at the end of this statement.
  FIXTURE_CALL("Advertise").withArguments(sdbus::ObjectPath(device), name, static_cast<int16_t>(rssi));
}

bool BlueZFixture::Notify(const std::string& ch, const std::string& value) {
  bool out = false;
  // The result is the boolean returned by the service.
  FIXTURE_CALL("Notify").withArguments(sdbus::ObjectPath(ch), Bytes(value)).storeResultsTo(out);
  return out;
}

void BlueZFixture::DropLink(const std::string& device) {
  FIXTURE_CALL("DropLink").withArguments(sdbus::ObjectPath(device));
}

void BlueZFixture::SetInRange(const std::string& device, bool in_range) {
  FIXTURE_CALL("SetInRange").withArguments(sdbus::ObjectPath(device), in_range);
}

void BlueZFixture::VanishOnWrite(const std::string& device) {
  FIXTURE_CALL("VanishOnWrite").withArguments(sdbus::ObjectPath(device));
}

void BlueZFixture::HoldConnect(const std::string& device, bool hold) {
  FIXTURE_CALL("HoldConnect").withArguments(sdbus::ObjectPath(device), hold);
}

void BlueZFixture::SetValue(const std::string& ch, const std::string& value) {
  FIXTURE_CALL("SetValue").withArguments(sdbus::ObjectPath(ch), Bytes(value));
}

std::vector<std::string> BlueZFixture::Written(const std::string& ch) {
  std::vector<std::vector<uint8_t>> raw;
  FIXTURE_CALL("Written").withArguments(sdbus::ObjectPath(ch)).storeResultsTo(raw);
  std::vector<std::string> out;
  // Each byte array returned is rebuilt as a string, byte for byte.
  for (auto& r : raw) out.emplace_back(r.begin(), r.end());
  return out;
}

std::vector<std::string> BlueZFixture::Calls() {
  std::vector<std::string> out;
  // The service's list of strings is returned unchanged.
  FIXTURE_CALL("Calls").storeResultsTo(out);
  return out;
}

bool BlueZFixture::Connected(const std::string& device) {
  bool out = false;
  FIXTURE_CALL("Connected").withArguments(sdbus::ObjectPath(device)).storeResultsTo(out);
  return out;
}

}  // namespace blesim
