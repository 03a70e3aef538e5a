// A private D-Bus daemon with the BlueZ-shaped service (bluez_service.py) on
// it, for the BlueZ radio's tests and benchmarks; no radio and no system bus
// are needed. The fixture starts both processes itself and ends them when it
// goes; Restart ends the service and starts a new one, as BlueZ restarting
// looks on the bus (the name's owner changes).
//
// The control calls go to the service's test interface; they throw
// sdbus::Error when the service refuses (tests treat that as a failure).
//
// Thread-safety: the control calls may be made from any thread (one at a
// time: they share one bus connection).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace sdbus {
class IConnection;
}

namespace blesim {

class BlueZFixture {
 public:
  static base::Result<std::unique_ptr<BlueZFixture>> Start();
  ~BlueZFixture();
  BlueZFixture(const BlueZFixture&) = delete;
  BlueZFixture& operator=(const BlueZFixture&) = delete;

  // The private bus's address, for BlueZOptions::bus_address.
  const std::string& Address() const { return address_; }

  // BlueZ goes away (its name loses its owner) / comes back empty.
  void StopService();
  base::Error StartService();

  std::string AddAdapter(const std::string& name, const std::string& address, bool powered,
                         bool power_fails = false);
  std::string AddDevice(const std::string& adapter, const std::string& address,
                        const std::string& name, int rssi, const std::vector<std::string>& uuids);
  std::string AddService(const std::string& device, const std::string& uuid);
  // `flags` as BlueZ names them ("read", "write", "notify"); `mtu` 0: no MTU
  // property; `broken`: the characteristic has no UUID (undiscoverable).
  std::string AddCharacteristic(const std::string& service, const std::string& uuid,
                                const std::vector<std::string>& flags,
                                const std::string& value = "", int mtu = 0, bool broken = false);
  void Advertise(const std::string& device, const std::string& name, int rssi);
  bool Notify(const std::string& ch, const std::string& value);
  void DropLink(const std::string& device);
  void SetInRange(const std::string& device, bool in_range);
  void VanishOnWrite(const std::string& device);
  void HoldConnect(const std::string& device, bool hold);
  void SetValue(const std::string& ch, const std::string& value);
  std::vector<std::string> Written(const std::string& ch);
  std::vector<std::string> Calls();
  bool Connected(const std::string& device);

 private:
  BlueZFixture() = default;
  base::Error startDaemon();

  std::string dir_;
  std::string address_;
  pid_t daemon_ = -1;
  pid_t service_ = -1;
  std::mutex mu_;
  std::unique_ptr<sdbus::IConnection> control_;
};

}  // namespace blesim
