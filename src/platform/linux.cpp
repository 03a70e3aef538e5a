/*
 * Implements the platform interface on Linux from environment variables and the XDG user-dirs
 * file, and starts xdg-open as a child process for Open. Every function reads the environment
 * afresh on each call, so a setenv made earlier takes effect on the next call.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/os_error.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

// An unset variable and one set to the empty string both give "", so callers treat the two alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads XDG_DOCUMENTS_DIR from ~/.config/user-dirs.dirs, the file that
// xdg-user-dir itself reads; "$HOME/..." is expanded as it does.
std::string XdgDocumentsFromFile(const std::string& home) {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = base::JoinPath(home, ".config");
  std::ifstream in(base::JoinPath(config, "user-dirs.dirs"));
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test; the first matching line wins and later ones are never
    // read.
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Example: with home "/home/u", the line XDG_DOCUMENTS_DIR="$HOME/Docs" loses its quotes and
    // then becomes "/home/u/Docs".
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    // An empty or relative result is rejected, so DocumentsDir falls back to home/Documents.
    if (v.empty() || v.front() != '/') return "";
    // A documents folder equal to home means "not configured" to xdg-user-dirs.
    if (v == home || v == home + "/") return "";
    return v;
  }
  return "";
}

}  // namespace

const char* Name() { return "linux"; }

base::Result<std::string> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir.front() != '/') {
      return base::Error::New("path in $XDG_CONFIG_HOME is relative");
    }
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return base::JoinPath(home, ".config");
}

std::string HomeDir() { return Env("HOME"); }

std::string DocumentsDir() {
  std::string home = HomeDir();
  if (home.empty()) return "";
  std::string xdg = XdgDocumentsFromFile(home);
  if (!xdg.empty()) return xdg;
  return base::JoinPath(home, "Documents");
}

std::string PreferredLanguageTag() {
  // Variables are tried in this order and the first usable one wins; "C", "POSIX" and "C.*"
  // locales carry no language and are skipped. Example: only LANGUAGE "ja:en" set gives "ja".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    std::string v = Env(name);
    // LANGUAGE is a colon-separated priority list; its first entry counts.
    if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));
    if (v.empty() || v == "C" || v == "POSIX" || v.rfind("C.", 0) == 0) continue;
    return v;
  }
  return "";
}

base::Error Open(const std::string& target) {
  std::string what = target;
  struct stat st{};
  // An existing non-folder is replaced by its parent folder; a path that does not exist, such as a
  // web address, is passed unchanged. Example: "/a/b.txt" opens "/a", "/b.txt" opens "/".
  if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    size_t slash = target.find_last_of('/');
    if (slash != std::string::npos) what = slash == 0 ? "/" : target.substr(0, slash);
  }
  const char* argv[] = {"xdg-open", what.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv),
                          environ);
  // posix_spawnp returns the error number itself rather than setting errno.
  if (rc != 0) return base::OsError("exec", "xdg-open", rc);
  // Reap the opener whenever it ends; nobody waits for its result.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Error();
}

}  // namespace platform
