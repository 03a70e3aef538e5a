// Crash safety and starved writes: a sync killed with SIGKILL inside its
// writes, and a sync whose disk is full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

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

// The output of a child that ran to its end: its state line and the number
// of temporary-file writes and renames it made.
struct Finished {
  base::Json state;
  long writes = -1;
  long renames = -1;
};

Finished parseFinished(const std::string& out) {
  Finished f;
  size_t nl = out.find('\n');
  auto state = base::ParseJson(out.substr(0, nl));
  if (state.ok()) f.state = *state;
  if (nl != std::string::npos) {
    std::sscanf(out.c_str() + nl + 1, "events %ld %ld", &f.writes, &f.renames);
  }
  return f;
}

// Kills at chosen points inside the writes: each round names the N-th write
// into a temporary file (torn: the child writes half of it, then dies) or the
// N-th rename of a finished temporary into place (the child dies just before
// it). The child reports where it died, so every round proves that its kill
// landed inside a write; the files must stay whole and the next sync must
// complete.
TEST(CrashSafety, KillsInsideWritesLeaveWholeFilesAndTheNextSyncCompletes) {
  site::Options o;
  o.plays = 120;
  o.gallery = 2;
  site::Site s(o);
  ASSERT_FALSE(s.Start());
  TempDir dir;
  std::mt19937 rng(12345);
  // Every run rewrites each play's meta.json, so at least this many of
  // each event happen in any run, whatever is already on disk.
  std::uniform_int_distribution<long> event(1, 120);
  int torn_downloads = 0, torn_records = 0;
  for (int round = 0; round < 12; ++round) {
    if (round % 4 == 2) {
      // The catalogue moves on between crashes, so old and new files mix.
      s.Mutate([round](site::Catalogue& c) {
        for (size_t i = 0; i < c.plays.size(); i += 5) {
          c.plays[i].revision = round + 2;
          c.plays[i].image =
              "/media/p/" + c.plays[i].slug + "/cover-r" + std::to_string(round) + ".gif";
        }
      });
    }
    const bool tear = round % 2 == 0;
    const long n = event(rng);
    const std::string at = std::string(tear ? "write:" : "rename:") + std::to_string(n);
    int out = -1;
    pid_t pid = startChild({s.Origin(), dir.path(), "-kill-at", at}, &out);
    ASSERT_GT(pid, 0);
    std::string said = readFd(out);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << at << ": the child was not killed inside a write: " << said;
    std::istringstream line(said);
    std::string killed, kind, path;
    long k = 0;
    line >> killed >> kind >> k >> path;
    ASSERT_EQ(killed, "killed") << said;
    ASSERT_EQ(kind + ":" + std::to_string(k), at) << said;
    if (tear) {
      long written = -1, wanted = -1, size = -1;
      line >> written >> wanted >> size;
      // The torn temporary is on disk, cut inside the write.
      EXPECT_LT(written, wanted) << said;
      EXPECT_GE(size, written) << said;
      EXPECT_EQ(fileSize(path), size) << said;
      (path.find("/.tmp/dl-") != std::string::npos ? torn_downloads : torn_records)++;
    } else {
      std::string to;
      line >> to;
      EXPECT_GT(fileSize(path), 0) << said;  // whole, but never renamed into place
    }
    expectWholeFiles(dir.path());
    // No stray temporaries other than in .tmp and the atomic writers' own names.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      EXPECT_TRUE(name.find(".tmp-") == std::string::npos ||
                  name.rfind(".meta.json.tmp-", 0) == 0 || name.rfind(".index.json.tmp-", 0) == 0)
          << e.path();
    }
  }
  // The rounds tore downloads and stored records alike.
  EXPECT_GT(torn_downloads, 0);
  EXPECT_GT(torn_records, 0);

  int out = -1;
  pid_t pid = startChild({s.Origin(), dir.path()}, &out);
  ASSERT_GT(pid, 0);
  Finished last = parseFinished(readFd(out));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(last.state["phase"], "done") << last.state.dump();
  EXPECT_GE(last.writes, 122);  // the bound the rounds drew their kill points from
  EXPECT_GE(last.renames, 122);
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
    if (!mounted && limit != nullptr) {
      args.push_back("-max-file");
      args.push_back(limit);
    }
    pid_t pid = startChild(args, &out);
    std::string said = readFd(out);
    int status = 0;
    waitpid(pid, &status, 0);
    return parseFinished(said).state;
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
