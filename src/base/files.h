// File helpers shared by every module that writes to disk.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Creates `path` and missing parents with `mode` (like mkdir -p).
Error MkdirAll(const std::string& path, unsigned mode);

// Replaces `path` atomically: the parent folder is created (0755), the bytes
// go to a new file "." + base name + ".tmp-" + random digits in the same
// folder (created exclusively with permission `mode`, less the process's
// umask like any new file), are flushed to stable storage, and the file is
// renamed over `path`; the folder is then flushed too, so the new name
// survives a crash. Readers see the old or the new file whole; on any
// failure before the rename the old file is untouched and no temporary file
// is left.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Renames `from` to `to` (in the same folder, replacing `to`) and flushes
// the folder, so the new name survives a crash.
Error RenameSynced(const std::string& from, const std::string& to);

// WriteFileAtomic (mode 0600) of the value as two-space indented JSON (no
// final newline).
Error WriteJSONAtomic(const std::string& path, const Json& value);

// Joins path elements with "/".
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest&&... rest) {
  return JoinPath(JoinPath(a, b), std::forward<Rest>(rest)...);
}

// A random unsigned decimal text, for temporary names.
std::string RandomDigits();

}  // namespace base
