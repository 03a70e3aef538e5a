// The library folder: an offline copy of the community catalogue.
//
//   index.json                 the Index record below
//   vezev/<slug>/              one folder per play (meta.json, firmware.bin, pictures)
//   avatars/<name>             author avatars shared by all plays
//   .tmp/                      download temporaries
//
// Library is a value (just the root path): no state, no lock. Concurrent
// readers are safe because index.json is only ever replaced by rename.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace library {

struct Text {
  std::string Zh;
  std::string En;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Category {
  std::string Key;
  std::string Icon;
  Text Name;
  int64_t Count = 0;
  friend bool operator==(const Category&, const Category&) = default;
};

struct Topic {
  std::string Key;
  std::string Tag;
  Text Name;
  std::vector<int64_t> IDs;
  friend bool operator==(const Topic&, const Topic&) = default;
};

struct Author {
  std::string Name;
  std::string Avatar;  // "avatars/<name>" when stored
  bool Official = false;
  friend bool operator==(const Author&, const Author&) = default;
};

struct Firmware {
  int64_t Size = 0;
  std::string SHA256;
  std::string Format;
  friend bool operator==(const Firmware&, const Firmware&) = default;
};

// The only firmware format the card can be flashed with: one merged image at offset 0.
inline constexpr char kMergedFormat[] = "esp-merged-0x0";

struct Play {
  int64_t ID = 0;
  std::string Slug;
  std::string Source;
  int64_t RevisionID = 0;
  Text Title;
  Text Description;
  Text Instructions;
  Text Changelog;
  std::string Category;
  std::vector<std::string> Tags;
  bool MustPlay = false;
  bool MultiDevice = false;
  bool ChildFriendly = false;
  bool Official = false;
  library::Author Author;
  std::string PublishedAt;
  std::string UpdatedAt;
  int64_t Downloads = 0;
  int64_t Hearts = 0;
  int64_t Favorites = 0;
  int64_t Comments = 0;
  int64_t Views = 0;
  std::string Cover;
  std::string Thumb;
  std::vector<std::string> Gallery;
  library::Firmware Firmware;
  bool Ready = false;
  bool Downloadable = false;
  bool Removed = false;
  friend bool operator==(const Play&, const Play&) = default;
};

struct Index {
  int64_t Version = 1;
  std::string Origin;
  base::Time SyncedAt;
  bool Complete = false;
  std::string Taxonomy;
  std::vector<Category> Categories;
  std::vector<Topic> Topics;
  std::vector<int64_t> Recommendations;
  std::vector<Play> Vezev;
  friend bool operator==(const Index&, const Index&) = default;
};

// The seven fixed categories in their display order, with zero counts.
const std::vector<Category>& Categories();

// JSON forms (keys in field order; optional keys left out when empty/false;
// lists never null).
base::Json ToJson(const Text& t);
base::Json ToJson(const Category& c);
base::Json ToJson(const Topic& t);
base::Json ToJson(const Author& a);
base::Json ToJson(const Firmware& f);
base::Json ToJson(const Play& p);
base::Json ToJson(const Index& idx);

// Decoders: unknown keys are ignored, missing keys stay zero, a value of the
// wrong type is an error naming the key.
base::Result<Text> TextFromJson(const base::Json& j);
base::Result<Play> PlayFromJson(const base::Json& j);
base::Result<Index> IndexFromJson(const base::Json& j);

// 1 to 128 characters of [a-z0-9._-], not starting with '.', '_' or '-', and
// no "..": the only names that become folders.
bool ValidSlug(std::string_view s);

struct Library {
  std::string Root;

  std::string IndexPath() const;
  std::string PlayDir(std::string_view slug) const;
  std::string MetaPath(std::string_view slug) const;
  std::string FirmwarePath(std::string_view slug) const;
  std::string TempDir() const;

  // index.json exists and is (after links) a regular file.
  bool HasIndex() const;
  // Errors: the read error (missing file included), the decode error, or
  // "unsupported index version".
  base::Result<Index> LoadIndex() const;
  // Forces Version to 1 and replaces index.json atomically.
  base::Error SaveIndex(Index index) const;

  // Maps a library-relative picture path from a page onto a file under
  // vezev/ or avatars/; nullopt for anything else.
  std::optional<std::string> Resolve(std::string_view rel) const;

  // Total bytes and number of regular files below Root; never fails.
  std::pair<int64_t, int64_t> Usage() const;
};

// Lexical clean of a slash path: collapses "//", drops ".", resolves ".."
// against the element before it (never above the root of an absolute path).
std::string CleanPath(std::string_view path);

}  // namespace library
