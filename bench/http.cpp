// Serves a 200 KB picture through /media/ and a small JSON route of the
// headless program under wrk, and the same picture from nginx in the same run.
// Prints one JSON line per case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using bench::Capture;
using bench::Spawn;
using bench::WrkResult;

// The kernel picks the number: a loopback socket is bound to port 0 and the assigned port is read
// back, then the socket is closed so nginx can bind that number.
int FreePort() {
  // Let the kernel pick by asking python-free: bind a socket to port 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zedad-bench-http-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place, so dir names the folder it created.
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // nginx's workers run as another user: they must be able to read the library.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // lib is the program's library folder through settings.json and also nginx's alias target, so
  // both servers read the same cover.png.
  const std::string lib = dir + "/lib", state = dir + "/state";
  fs::create_directories(lib + "/vezev/bench");
  fs::create_directories(state);
  {
    // The PNG signature, then bytes from a fixed-seed generator up to 200 KiB, so every run serves
    // the same content.
    std::string pic = "\x89PNG\r\n\x1a\n";
    std::mt19937 rng(1);
    while (pic.size() < 200 * 1024) pic += static_cast<char>(rng());
    std::ofstream(lib + "/vezev/bench/cover.png", std::ios::binary) << pic;
    std::ofstream(state + "/settings.json")
        << "{\"libraryDir\": \"" << lib << "\", \"language\": \"auto\"}";
  }

  int out_fd = -1;
  pid_t prog = Spawn({ZEDAD_PROGRAM, "-headless", "-state-dir", state}, &out_fd);
  std::string announce = bench::ReadLine(out_fd, std::chrono::seconds(20));
  size_t at = announce.find("http://");
  if (prog < 0 || at == std::string::npos) {
    std::cerr << "bench http: the program did not start\n";
    return 1;
  }
  std::string base_url = announce.substr(at);
  if (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  // One second of settling before VmRSS is taken as the idle figure.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle_rss = bench::StatusMb(prog, "VmRSS:");
  std::string host = base_url.substr(7);
  std::string page = Capture("curl -s " + base_url + "/");
  // 22 is the length of the searched text, and the 48 characters after it are taken as the token;
  // with no tag it is empty and the JSON route gets an empty header value.
  size_t tok_at = page.find("vezev-token\" content=\"");
  std::string token = tok_at == std::string::npos ? "" : page.substr(tok_at + 22, 48);

  // nginx serving the same library folder.
  const int nginx_port = FreePort();
  {
    // nginx runs in the foreground with its pid and error log inside dir, and /media/ is aliased
    // onto the library folder so URL paths match the program's.
    std::ofstream conf(dir + "/nginx.conf");
    conf << "worker_processes 2;\ndaemon off;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/nginx.err;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
            " server {\n  listen 127.0.0.1:"
         << nginx_port << ";\n  location /media/ { alias " << lib << "/; }\n }\n}\n";
  }
  int ngx_out = -1;
  pid_t nginx = Spawn({"nginx", "-c", dir + "/nginx.conf", "-p", dir}, &ngx_out);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  WrkResult ours = bench::Wrk(base_url + "/media/vezev/bench/cover.png", 50);
  // VmHWM is the program's peak so far; it is read again after the JSON run so that both runs are
  // covered.
  double peak = bench::StatusMb(prog, "VmHWM:");
  // When nginx was not spawned the peer result stays zeroed, and the media ratio below becomes 0.
  WrkResult peer = nginx > 0 ? bench::Wrk("http://127.0.0.1:" + std::to_string(nginx_port) +
                                              "/media/vezev/bench/cover.png",
                                          50)
                             : WrkResult{};
  WrkResult json = bench::Wrk(base_url + "/api/ble/state", 50, {"X-Zedad-Token: " + token});
  peak = bench::StatusMb(prog, "VmHWM:");

  auto emit = [](base::Json j) { std::cout << base::EncodeCompact(j) << std::endl; };
  base::Json media = base::Json::object();
  media["case"] = "media_picture_200k";
  media["rps"] = ours.rps;
  media["p99_ms"] = ours.p99_ms;
  media["peer"] = "nginx";
  media["peer_rps"] = peer.rps;
  media["peer_p99_ms"] = peer.p99_ms;
  media["ratio"] = peer.rps > 0 ? ours.rps / peer.rps : 0;
  media["target"] = "ratio at least 0.8";
  media["peak_rss_mb"] = peak;
  emit(media);
  base::Json route = base::Json::object();
  route["case"] = "json_route";
  route["rps"] = json.rps;
  route["p99_ms"] = json.p99_ms;
  route["bound_p99_ms"] = 5.0;
  // Example: a p99 of 4 ms gives 4 / 5.0 = 0.8, within the target.
  route["ratio"] = json.p99_ms / 5.0;
  route["target"] = "ratio at most 1";
  route["peak_rss_mb"] = peak;
  emit(route);
  base::Json idle = base::Json::object();
  idle["case"] = "idle_rss";
  idle["rss_mb"] = idle_rss;
  idle["bound_mb"] = 20.0;
  idle["ratio"] = idle_rss / 20.0;
  idle["target"] = "ratio at most 1";
  idle["peak_rss_mb"] = idle_rss;
  emit(idle);

  ::kill(prog, SIGTERM);
  ::waitpid(prog, nullptr, 0);
  // SIGQUIT asks nginx for a graceful stop; waitpid reaps it before the folder holding its config
  // and pid file is removed.
  if (nginx > 0) {
    ::kill(nginx, SIGQUIT);
    ::waitpid(nginx, nullptr, 0);
  }
  fs::remove_all(dir);
  return 0;
}
