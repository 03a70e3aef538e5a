// Starts the real program as a child process and checks what a user sees:
// exit statuses, the announce line, the listener rules, the instance lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output, read end
  int err = -1;  // standard error, read end
};

Child Start(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  std::string prog = ZEDAD_PROGRAM;
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads from fd until `until` appears, EOF, or the time runs out. The limit
// is a safety net for a hung child, far beyond any start on a loaded
// machine; nothing waits for it to pass.
std::string ReadUntil(int fd, const std::string& until, int timeout_ms = 180000) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.find(until) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

int Wait(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  ::close(c.err);
  c.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a child that a failed assertion left running.
struct Reaper {
  Child& c;
  ~Reaper() {
    if (c.pid > 0) {
      ::kill(c.pid, SIGKILL);
      Wait(c);
    }
  }
};

// Runs to the end; returns {status, stdout, stderr}.
std::tuple<int, std::string, std::string> RunToEnd(const std::vector<std::string>& args) {
  Child c = Start(args);
  std::string out = ReadUntil(c.out, "\x01never\x01");
  std::string err = ReadUntil(c.err, "\x01never\x01");
  return {Wait(c), out, err};
}

std::string Http(int port, const std::string& raw) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!::write(fd, raw.data(), raw.size());
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zedad-prog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProgramTest, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err_has;
  } cases[] = {
      {{"-h"}, 0, "Usage of"},
      {{"--help"}, 0, "-state-dir string"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-listen"}, 2, "Usage of"},
      {{"-headless", "-listen", "localhost:8080", "-state-dir", dir_ + "/a"}, 1,
       " the UI listener must use 127.0.0.1\n"},
      {{"-headless", "-listen", "0.0.0.0:8080", "-state-dir", dir_ + "/b"}, 1,
       " the UI listener must use 127.0.0.1\n"},
  };
  for (const auto& c : cases) {
    auto [status, out, err] = RunToEnd(c.args);
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
}

TEST_F(ProgramTest, SelfTestPrintsOneLineAndTouchesNoState) {
  std::string state = dir_ + "/never";
  auto [status, out, err] = RunToEnd({"-self-test", "-state-dir", state});
  EXPECT_EQ(status, 0) << err;
  EXPECT_EQ(out,
            "{\"passed\":true,\"version\":\"0.8.0\",\"chip\":\"ESP32-C3\",\"stub_bytes\":6084,"
            "\"factory\":\"AI-Velmora-Factory-Default-v1.1.2\"}\n");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(ProgramTest, HeadlessServesLocksAndStopsOnSignal) {
  const std::string state = dir_ + "/state";
  Child first = Start({"-headless", "-state-dir", state});
  Reaper reap_first{first};
  std::string announce = ReadUntil(first.out, "/\n");
  const std::string prefix = "AI Velmora 玩法社区 0.8.0 http://127.0.0.1:";
  ASSERT_EQ(announce.rfind(prefix, 0), 0u) << announce;
  int port = std::stoi(announce.substr(prefix.size()));
  ASSERT_GT(port, 0);
  EXPECT_EQ(announce, prefix + std::to_string(port) + "/\n");
  // Serving headless maps none of the window's libraries.
  std::ifstream maps("/proc/" + std::to_string(first.pid) + "/maps");
  std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  EXPECT_NE(mapped.find("libc.so"), std::string::npos);
  EXPECT_EQ(mapped.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(mapped.find("libgtk-3"), std::string::npos);

  // The state folder is private and holds the lock file.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(state + "/instance.lock"));

  std::string page = Http(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(page.find("<meta name=\"vezev-native\" content=\"false\">"), std::string::npos);
  std::string refused = Http(port, "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                       "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403 Forbidden", 0), 0u);
  EXPECT_NE(refused.find("Invalid Host\n"), std::string::npos);

  // A second start on the same folder is refused; another folder runs beside.
  auto [status, out, err] = RunToEnd({"-headless", "-state-dir", state});
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find(" AI Velmora 玩法社区已在运行，请切换回已有窗口\n"), std::string::npos) << err;
  Child other = Start({"-headless", "-state-dir", dir_ + "/other"});
  Reaper reap_other{other};
  ASSERT_EQ(ReadUntil(other.out, "/\n").rfind(prefix, 0), 0u);
  // Sent the moment the address is out, before the program may have got to
  // waiting for it: it must still end in order, whichever of its threads
  // (its libraries' own among them) the signal lands on.
  ::kill(other.pid, SIGINT);
  EXPECT_EQ(Wait(other), 0);

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(Wait(first), 0);
  // After a normal end the folder is free again, the lock file stays.
  Child again = Start({"-headless", "-state-dir", state});
  Reaper reap_again{again};
  EXPECT_EQ(ReadUntil(again.out, "/\n").rfind(prefix, 0), 0u);
  ::kill(again.pid, SIGKILL);
  Wait(again);
  EXPECT_TRUE(fs::exists(state + "/instance.lock"));
}

TEST_F(ProgramTest, CorruptSettingsDoNotStopTheStart) {
  const std::string state = dir_ + "/state";
  fs::create_directories(state);
  std::ofstream(state + "/settings.json") << "{ not json";
  Child c = Start({"-headless", "-state-dir", state});
  Reaper reap{c};
  ASSERT_NE(ReadUntil(c.out, "/\n").find("http://127.0.0.1:"), std::string::npos);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
}

}  // namespace
