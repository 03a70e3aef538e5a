// The headless loopback listener: HTTP/1.1 on 127.0.0.1 only, a 5-second limit
// for reading request headers, a Host check that admits only the listener's
// own address text (so other sites cannot reach the API by DNS rebinding),
// and the request gate behind it. Requests run on a small pool of I/O threads
// and never block one while waiting: a handler may answer later.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/http.h"
#include "desktop/server.h"

namespace desktop {

class LoopbackHost {
 public:
  // Splits "host:port" and opens the listener. The host must be exactly
  // "127.0.0.1"; port 0 lets the system choose.
  static base::Result<std::unique_ptr<LoopbackHost>> Listen(const std::string& listen,
                                                            Handler handler, int threads = 2);
  ~LoopbackHost();  // stops serving and joins the threads
  LoopbackHost(const LoopbackHost&) = delete;
  LoopbackHost& operator=(const LoopbackHost&) = delete;

  // "127.0.0.1:<actual port>".
  const std::string& address() const;
  // Starts accepting on background threads; returns at once.
  void Start();
  // Stops serving and joins the threads; connections and replies still on
  // their way are dropped when the host is destroyed. Replies handed over
  // after Stop are discarded, so a handler's work queue may still finish
  // (and answer) while the host object lives.
  void Stop();

  struct Impl;

 private:
  explicit LoopbackHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr char kLoopbackOnly[] = "the UI listener must use 127.0.0.1";

}  // namespace desktop
