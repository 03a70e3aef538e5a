// The community-site fixture as a program, for demos and benchmarks:
//   site_fixture -plays 1500 -gallery 4 -latency-ms 20 -port 0 -firmware-size 0
// prints "listening http://127.0.0.1:PORT" and serves until SIGINT/SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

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
               "  -retry-after TEXT   Retry-After of that 429 (default 5)\n"
               "  -fault SPEC         PATH,KIND[,TIMES[,STATUS[,VALUE]]]; KIND is one of\n"
               "                      status stall cut corrupt extra body endless redirect huge;\n"
               "                      VALUE is the Retry-After, body, location, stall ms or size;\n"
               "                      TIMES -1 for every request (repeatable)\n"
               "  -bad-slug N         play N gets the slug \"Bad Slug\"\n"
               "  -offsite-picture N  play N's cover lives on another site\n");
}

// PATH,KIND[,TIMES[,STATUS[,VALUE]]]
std::optional<site::Fault> parseFault(const std::string& spec) {
  // Splits at no more than four commas, so the fifth part keeps any commas that follow. For
  // example, "/api,body,1,200,{"a":1,"b":2}" yields the value {"a":1,"b":2} whole.
  std::vector<std::string> parts;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    size_t comma = spec.find(',', start);
    if (comma == std::string::npos) break;
    parts.push_back(spec.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(spec.substr(start));
  // The spec needs at least PATH and KIND. A spec without a comma is rejected.
  if (parts.size() < 2) return std::nullopt;
  static const std::map<std::string, site::Fault::Kind> kKinds = {
      {"status", site::Fault::kStatus},   {"stall", site::Fault::kStall},
      {"cut", site::Fault::kCut},         {"corrupt", site::Fault::kCorrupt},
      {"extra", site::Fault::kExtra},     {"body", site::Fault::kBody},
      {"endless", site::Fault::kEndless}, {"redirect", site::Fault::kRedirect},
      {"huge", site::Fault::kHuge}};
  auto kind = kKinds.find(parts[1]);
  if (kind == kKinds.end()) return std::nullopt;
  site::Fault f;
  f.path = parts[0];
  f.kind = kind->second;
  // TIMES defaults to one request. Text that atoi cannot read gives 0, and Site::takeFault never
  // counts down a fault whose times is not positive, so it then applies to every request, as -1
  // does.
  f.times = parts.size() > 2 ? std::atoi(parts[2].c_str()) : 1;
  if (parts.size() > 3) f.status = std::atoi(parts[3].c_str());
  std::string value = parts.size() > 4 ? parts[4] : "";
  // VALUE is read only by the kinds below. For every other kind it is ignored.
  switch (f.kind) {
    case site::Fault::kStatus:
      f.retryAfter = value;
      break;
    case site::Fault::kBody:
      f.body = value;
      break;
    case site::Fault::kRedirect:
      f.location = value;
      break;
    case site::Fault::kStall:
      f.stall = std::chrono::milliseconds(std::atoll(value.c_str()));
      break;
    case site::Fault::kHuge:
      f.size = std::atoll(value.c_str());
      break;
    default:
      break;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  site::Options options;
  std::string host = "127.0.0.1";
  int port = 0;
  std::string fault_path, retry_after = "5";
  std::vector<site::Fault> faults;
  std::vector<int> bad_slugs, offsite;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "-help") {
      usage(stdout);
      return 0;
    }
    // Every option except -h and -help takes a value, so a flag left at the end prints usage and
    // exits with 2.
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    std::string value = argv[++i];
    char* end = nullptr;
    long long n = std::strtoll(value.c_str(), &end, 10);
    // A value counts as numeric only when strtoll consumes all of it. For example, "20ms" is not
    // numeric.
    bool numeric = end != nullptr && *end == '\0' && !value.empty();
    if (arg == "-host") {
      host = value;
    } else if (arg == "-fault-429") {
      fault_path = value;
    } else if (arg == "-retry-after") {
      retry_after = value;
    } else if (arg == "-fault") {
      auto f = parseFault(value);
      if (!f) {
        usage(stderr);
        return 2;
      }
      faults.push_back(*f);
    } else if (arg == "-bad-slug" && numeric) {
      bad_slugs.push_back(static_cast<int>(n));
    } else if (arg == "-offsite-picture" && numeric) {
      offsite.push_back(static_cast<int>(n));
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

  // SIGINT and SIGTERM are blocked before the site starts its threads, so those threads inherit
  // the mask and the signal can only be taken by the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  site::Catalogue catalogue = site::Generate(options);
  // Indices outside the generated catalogue are ignored.
  for (int i : bad_slugs) {
    if (i >= 0 && i < static_cast<int>(catalogue.plays.size()))
      catalogue.plays[i].slug = "Bad Slug";
  }
  for (int i : offsite) {
    if (i >= 0 && i < static_cast<int>(catalogue.plays.size())) {
      catalogue.plays[i].image = "https://pictures.example/cover.png";
    }
  }
  site::Site s(std::move(catalogue), options);
  for (const site::Fault& f : faults) s.AddFault(f);
  // The 429 fault is added after the -fault faults. Site::takeFault uses the first fault whose
  // path matches, so an earlier -fault for the same path takes precedence.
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
  // With -port 0, s.Port() reports the port that was actually bound.
  std::printf("listening http://%s:%d\n", host.c_str(), s.Port());
  // Flushes at once, because stdout to a pipe is block-buffered and a reader waiting for this line
  // would otherwise stall.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  s.Stop();
  return 0;
}
