// Crash safety and starved writes: a sync killed with SIGKILL at random
// points, and a sync whose disk is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "base/files.h"
#include "syncer/syncer.h"
#include "syncer/test_util.h"

namespace syncer {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Starts the child sync; returns its pid, its output on `out_fd` when asked.
pid_t startChild(const std::vector<std::string>& args, int* out_fd = nullptr) {
  int p[2] = {-1, -1};
  if (out_fd != nullptr && pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (out_fd != nullptr) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
    }
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    std::vector<char*> argv;
    std::string prog = SYNCER_CRASH_CHILD;
    argv.push_back(prog.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  if (out_fd != nullptr) {
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

std::string readFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Every index.json and meta.json below `root` is a whole JSON document.
void expectWholeFiles(const std::string& root) {
  if (fs::exists(root + "/index.json")) {
    auto idx = library::Library{root}.LoadIndex();
    EXPECT_TRUE(idx.ok()) << idx.error().message();
  }
  if (!fs::exists(root + "/vezev")) return;
  for (const auto& entry : fs::directory_iterator(root + "/vezev")) {
    std::string meta = entry.path().string() + "/meta.json";
    if (!fs::exists(meta)) continue;
    auto bytes = base::ReadFile(meta);
    ASSERT_TRUE(bytes.ok());
    auto parsed = base::ParseJson(*bytes);
    EXPECT_TRUE(parsed.ok()) << meta;
    EXPECT_TRUE(parsed.ok() && (*parsed)["local"].is_object()) << meta;
  }
}

TEST(CrashSafety, KilledSyncsLeaveWholeFilesAndTheNextSyncCompletes) {
  site::Options o;
  o.plays = 120;
  o.gallery = 2;
  site::Site s(o);
  ASSERT_FALSE(s.Start());
  s.SetLatency(std::chrono::milliseconds(3));
  TempDir dir;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(0, 1500);
  for (int round = 0; round < 10; ++round) {
    if (round % 3 == 1) {
      // The catalogue moves on between crashes, so old and new files mix.
      s.Mutate([round](site::Catalogue& c) {
        for (size_t i = 0; i < c.plays.size(); i += 5) {
          c.plays[i].revision = round + 2;
          c.plays[i].image =
              "/media/p/" + c.plays[i].slug + "/cover-r" + std::to_string(round) + ".gif";
        }
      });
    }
    pid_t pid = startChild({s.Origin(), dir.path()});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    expectWholeFiles(dir.path());
    // No stray temporaries other than in .tmp and the atomic writers' own names.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name.find(".tmp-") == std::string::npos ||
                  name.rfind(".meta.json.tmp-", 0) == 0 || name.rfind(".index.json.tmp-", 0) == 0)
          << e.path();
    }
  }
  s.SetLatency(std::chrono::milliseconds(0));
  int out = -1;
  pid_t pid = startChild({s.Origin(), dir.path()}, &out);
  ASSERT_GT(pid, 0);
  std::string line = readFd(out);
  int status = 0;
  waitpid(pid, &status, 0);
  auto state = base::ParseJson(line);
  ASSERT_TRUE(state.ok()) << line;
  EXPECT_EQ((*state)["phase"], "done") << line;
  auto idx = library::Library{dir.path()}.LoadIndex();
  ASSERT_TRUE(idx.ok());
  EXPECT_TRUE(idx->Complete);
  EXPECT_EQ(idx->Vezev.size(), 120u);
  for (const library::Play& p : idx->Vezev) {
    EXPECT_FALSE(p.Cover.empty()) << p.Slug;
    EXPECT_GT(fileSize(dir.path() + "/" + p.Cover), 0) << p.Slug;
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/.tmp"));
}

// A full disk: the sync fails with a clear error and every file stays whole.
TEST(FullDisk, SyncFailsCleanlyAndKeepsTheOldIndex) {
  site::Options o;
  o.plays = 10;
  o.gallery = 1;
  site::Site s(o);
  ASSERT_FALSE(s.Start());
  TempDir dir;
  std::string root = dir.path() + "/lib";
  ASSERT_FALSE(base::MkdirAll(root, 0755));
  bool mounted = ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") == 0;
  struct Unmount {
    std::string path;
    bool on;
    ~Unmount() {
      if (on) ::umount(path.c_str());
    }
  } unmount{root, mounted};

  auto sync = [&](const char* limit) {
    int out = -1;
    std::vector<std::string> args = {s.Origin(), root};
    if (!mounted && limit != nullptr) args.push_back(limit);
    pid_t pid = startChild(args, &out);
    std::string line = readFd(out);
    int status = 0;
    waitpid(pid, &status, 0);
    auto j = base::ParseJson(line);
    return j.ok() ? *j : base::Json();
  };
  base::Json first = sync(nullptr);
  ASSERT_EQ(first["phase"], "done") << first.dump();
  auto before = base::ReadFile(root + "/index.json");
  ASSERT_TRUE(before.ok());

  s.Mutate([](site::Catalogue& c) { c.plays = site::Generate(site::Options{200, 1}).plays; });
  if (mounted) {
    // Fill the volume up to the last few pages.
    auto free = freeSpace(root);
    ASSERT_TRUE(free.has_value());
    std::string filler(static_cast<size_t>(*free > 8192 ? *free - 8192 : 0), 'f');
    int fd = ::open((root + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    (void)!::write(fd, filler.data(), filler.size());
    ::close(fd);
  }
  base::Json second = sync("16384");
  EXPECT_EQ(second["phase"], "failed") << second.dump();
  EXPECT_EQ(second["errorCode"], "target");
  std::string err = second.value("error", "");
  EXPECT_TRUE(err.find("no space left on device") != std::string::npos ||
              err.find("File too large") != std::string::npos ||
              err.find("file too large") != std::string::npos)
      << err;
  auto after = base::ReadFile(root + "/index.json");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  expectWholeFiles(root);
}

}  // namespace
}  // namespace syncer
