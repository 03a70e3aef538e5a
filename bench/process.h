// What the benchmarks share: starting a separate program with its standard
// output on a pipe, reading its announce lines, running a shell command for
// its output, memory and processor figures, and wrk's summary.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

// Starts `args` (the program is looked up on PATH unless it has a slash)
// with its standard output on a pipe whose read end goes to *out_fd.
inline pid_t Spawn(const std::vector<std::string>& args, int* out_fd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  *out_fd = p[0];
  return pid;
}

// One line from `fd` without its line feed, waiting at most `timeout`;
// empty on time-out or end of input.
inline std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return "";
    char c;
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return got;
    got.push_back(c);
  }
}

// The standard output of a shell command.
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A figure of /proc/PID/status in MB: "VmRSS:" now, "VmHWM:" the peak so far.
inline double StatusMb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

// This process's processor time so far (user and system), in seconds.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// This process's peak resident set so far, in MB.
inline double PeakRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

struct WrkResult {
  double rps = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  long non2xx = 0;
};

// wrk's latency texts ("812.00us", "4.28ms", "1.02s") in milliseconds.
inline double ToMs(const std::string& v) {
  double x = std::stod(v);
  if (v.find("us") != std::string::npos) return x / 1000.0;
  if (v.find("ms") != std::string::npos) return x;
  if (v.find('s') != std::string::npos) return x * 1000.0;
  return x;
}

// Ten seconds of wrk with two threads against `url`, one -H per header.
inline WrkResult Wrk(const std::string& url, int connections,
                     const std::vector<std::string>& headers = {}) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d10s --latency ";
  for (const auto& h : headers) cmd += "-H '" + h + "' ";
  cmd += "'" + url + "' 2>&1";
  const std::string out = Capture(cmd);
  WrkResult r;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string a, b, c, d;
    ls >> a >> b >> c >> d;
    if (a == "Requests/sec:") r.rps = std::stod(b);
    if (a == "99%") r.p99_ms = ToMs(b);
    if (a == "50%") r.p50_ms = ToMs(b);
    if (a == "Non-2xx") r.non2xx = std::stol(d);
  }
  if (r.rps == 0) std::cerr << "wrk said:\n" << out;
  return r;
}

}  // namespace bench
