// The community-site fixture as a program, for demos and benchmarks:
//   site_fixture -plays 1500 -gallery 4 -latency-ms 20 -port 0 -firmware-size 0
// prints "listening http://127.0.0.1:PORT" and serves until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/site/site.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: site_fixture [options]\n"
               "  -host TEXT          listen address (default 127.0.0.1)\n"
               "  -port N             port, 0 for any free one (default 0)\n"
               "  -plays N            catalogue size (default 20)\n"
               "  -gallery N          gallery pictures per play (default 4)\n"
               "  -authors N          distinct authors (default plays/3+1)\n"
               "  -latency-ms N       delay added to every answer (default 0)\n"
               "  -firmware-size N    firmware file size in bytes (default: smallest image)\n"
               "  -fault-429 PATH     answer the first request under PATH with 429\n"
               "  -retry-after TEXT   Retry-After of that 429 (default 5)\n");
}

}  // namespace

int main(int argc, char** argv) {
  site::Options options;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string fault_path, retry_after = "5";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string value = argv[++i];
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    bool numeric = end != nullptr && *end == '\0' && !value.empty();
    if (arg == "-host") {
      host = value;
    } else if (arg == "-fault-429") {
      fault_path = value;
    } else if (arg == "-retry-after") {
      retry_after = value;
    } else if (!numeric) {
      usage(stderr);
      return 2;
    } else if (arg == "-port") {
      port = static_cast<int>(n);
    } else if (arg == "-plays") {
      options.plays = static_cast<int>(n);
    } else if (arg == "-gallery") {
      options.gallery = static_cast<int>(n);
    } else if (arg == "-authors") {
      options.authors = static_cast<int>(n);
    } else if (arg == "-latency-ms") {
      options.latency = std::chrono::milliseconds(n);
    } else if (arg == "-firmware-size") {
      options.firmwareSize = n;
    } else {
      usage(stderr);
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  site::Site s(options);
  if (!fault_path.empty()) {
    site::Fault f;
    f.path = fault_path;
    f.kind = site::Fault::kStatus;
    f.status = 429;
    f.retryAfter = retry_after;
    s.AddFault(f);
  }
  if (base::Error e = s.Start(host, port)) {
    std::fprintf(stderr, "site_fixture: %s\n", e.message().c_str());
    return 1;
  }
  std::printf("listening http://%s:%d\n", host.c_str(), s.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  s.Stop();
  return 0;
}
