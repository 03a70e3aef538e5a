// One file carried inside the program by zedad_embed() (cmake/zedad.cmake).
#pragma once

#include <span>
#include <string_view>

namespace embed {

struct File {
  std::string_view name;  // path relative to the embedded root, "/" separated
  std::string_view data;  // the file's bytes; static storage, never freed
};

// Finds `name` in `files`; nullptr when absent.
inline const File* Find(std::span<const File> files, std::string_view name) {
  for (const File& f : files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace embed
