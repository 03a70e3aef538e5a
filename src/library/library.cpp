/*
 * Converts the library catalogue records to and from JSON and maps slugs and page paths onto files
 * under the library root. Encoders build objects key by key, leaving some keys out when empty or
 * false. Decoders pass each object through a Reader that copies present, non-null fields and keeps
 * only the first type mismatch, so a caller checks err() once after all reads. IndexFromJson nests
 * a Reader per list element, and PlayFromJson nests one each for author and firmware. Resolve
 * joins CleanPath with prefix and extension checks, and Usage walks the tree to total regular-file
 * sizes.
 */
#include "library/library.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/files.h"

namespace library {

namespace {

using base::Error;
using base::Json;

// Reads typed fields out of a JSON object, remembering the first type error.
class Reader {
 public:
  // A null value is taken as an object with no keys, because Get then returns nullptr for every
  // key; any other non-object records an error naming where_ itself.
  Reader(const Json& j, std::string where) : j_(j), where_(std::move(where)) {
    if (!j_.is_object() && !j_.is_null()) Fail("", "object");
  }
  void Str(const char* key, std::string* out) {
    if (const Json* v = Get(key)) {
      if (v->is_string()) *out = v->get<std::string>(); else Fail(key, "string");
    }
  }
  void Int(const char* key, int64_t* out) {
    if (const Json* v = Get(key)) {
      // Values the JSON library reports as unsigned and above INT64_MAX would not fit int64_t, so
      // they fail like floats and strings do; 9223372036854775807 still reads.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
        *out = v->get<int64_t>();
      } else {
        Fail(key, "int64");
      }
    }
  }
  void Bool(const char* key, bool* out) {
    if (const Json* v = Get(key)) {
      if (v->is_boolean()) *out = v->get<bool>(); else Fail(key, "bool");
    }
  }
  void Strs(const char* key, std::vector<std::string>* out) {
    if (const Json* v = Get(key)) {
      // Stops at the first bad element; elements already appended stay in out.
      if (!v->is_array()) return Fail(key, "array");
      for (const Json& e : *v) {
        if (!e.is_string()) return Fail(key, "string");
        out->push_back(e.get<std::string>());
      }
    }
  }
  void Ints(const char* key, std::vector<int64_t>* out) {
    if (const Json* v = Get(key)) {
      if (!v->is_array()) return Fail(key, "array");
      for (const Json& e : *v) {
        if (!e.is_number_integer()) return Fail(key, "int64");
        out->push_back(e.get<int64_t>());
      }
    }
  }
  void TextField(const char* key, Text* out) {
    if (const Json* v = Get(key)) {
      auto t = TextFromJson(*v);
      // Any failure inside the nested Text is reported as this key having the wrong type, not as
      // the inner field.
      if (!t.ok()) return Fail(key, "object");
      *out = *t;
    }
  }
  // Calls fn(element) for each element of an array field.
  template <typename F>
  void Each(const char* key, F&& fn) {
    if (const Json* v = Get(key)) {
      if (!v->is_array()) return Fail(key, "array");
      for (const Json& e : *v) {
        // Stops as soon as any error is recorded, whether from an earlier element or from another
        // field, so only the first error survives.
        if (!err_.ok()) return;
        // The element's error is wrapped with where_ and the key, for example Index.vezev, so a
        // Play.id error shows which list it came from.
        if (Error e2 = fn(e)) err_ = Error::Wrap(where_ + "." + key, e2);
      }
    }
  }
  const Json* Get(const char* key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    // Absent and null keys are treated alike, so an explicit null leaves the target at its
    // default.
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const std::string& key, const char* want) {
    // Later reads still run after a failure but cannot overwrite the first error.
    if (err_.ok()) {
      err_ = Error::New("bad_json", "json: cannot unmarshal value into field " + where_ +
                                        (key.empty() ? "" : "." + key) + " of type " + want);
    }
  }
  const Error& err() const { return err_; }

 private:
  // Held by reference, so a Reader must not outlive the JSON it reads.
  const Json& j_;
  std::string where_;
  Error err_;
};

Json Ints(const std::vector<int64_t>& v) {
  Json a = Json::array();
  for (int64_t x : v) a.push_back(x);
  return a;
}

Json Strs(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

// Compares the text from the last dot, lowercased, so cover.WEBP matches and a bare ".png" counts;
// a name with no dot fails.
bool HasPictureExt(std::string_view name) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

const std::vector<Category>& Categories() {
  // A function-local static is built once on the first call and shared after that; callers copy
  // the list before setting counts.
  static const std::vector<Category> kCategories = {
      {"games", "✦", {"游戏与互动", "Games & Interaction"}, 0},
      {"productivity", "ϟ", {"效率与工具", "Productivity & Tools"}, 0},
      {"information", "▤", {"信息与展示", "Information & Display"}, 0},
      {"learning", "◇", {"学习与创作", "Learning & Creation"}, 0},
      {"media", "♪", {"音乐与影像", "Music & Visuals"}, 0},
      {"social", "◉", {"活动与社交", "Events & Social"}, 0},
      {"developer", "⌘", {"开发者实验", "Developer Experiments"}, 0},
  };
  return kCategories;
}

Json ToJson(const Text& t) {
  Json j = Json::object();
  j["zh"] = t.Zh;
  j["en"] = t.En;
  return j;
}

Json ToJson(const Category& c) {
  Json j = Json::object();
  j["key"] = c.Key;
  j["icon"] = c.Icon;
  j["name"] = ToJson(c.Name);
  j["count"] = c.Count;
  return j;
}

Json ToJson(const Topic& t) {
  Json j = Json::object();
  j["key"] = t.Key;
  j["tag"] = t.Tag;
  j["name"] = ToJson(t.Name);
  j["ids"] = Ints(t.IDs);
  return j;
}

Json ToJson(const Author& a) {
  Json j = Json::object();
  j["name"] = a.Name;
  if (!a.Avatar.empty()) j["avatar"] = a.Avatar;
  if (a.Official) j["official"] = true;
  return j;
}

Json ToJson(const Firmware& f) {
  Json j = Json::object();
  j["size"] = f.Size;
  j["sha256"] = f.SHA256;
  j["format"] = f.Format;
  return j;
}

Json ToJson(const Play& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["slug"] = p.Slug;
  j["source"] = p.Source;
  j["revisionId"] = p.RevisionID;
  j["title"] = ToJson(p.Title);
  j["description"] = ToJson(p.Description);
  j["instructions"] = ToJson(p.Instructions);
  j["changelog"] = ToJson(p.Changelog);
  j["category"] = p.Category;
  j["tags"] = Strs(p.Tags);
  j["mustPlay"] = p.MustPlay;
  j["multiDevice"] = p.MultiDevice;
  j["childFriendly"] = p.ChildFriendly;
  j["official"] = p.Official;
  j["author"] = ToJson(p.Author);
  j["publishedAt"] = p.PublishedAt;
  if (!p.UpdatedAt.empty()) j["updatedAt"] = p.UpdatedAt;
  j["downloads"] = p.Downloads;
  j["hearts"] = p.Hearts;
  j["favorites"] = p.Favorites;
  j["comments"] = p.Comments;
  j["views"] = p.Views;
  if (!p.Cover.empty()) j["cover"] = p.Cover;
  if (!p.Thumb.empty()) j["thumb"] = p.Thumb;
  j["gallery"] = Strs(p.Gallery);
  j["firmware"] = ToJson(p.Firmware);
  j["ready"] = p.Ready;
  j["downloadable"] = p.Downloadable;
  if (p.Removed) j["removed"] = true;
  return j;
}

Json ToJson(const Index& idx) {
  Json j = Json::object();
  j["version"] = idx.Version;
  j["origin"] = idx.Origin;
  // Written even for a zero time, which encodes as year 1.
  j["syncedAt"] = base::TimeJson(idx.SyncedAt);
  j["complete"] = idx.Complete;
  if (!idx.Taxonomy.empty()) j["taxonomy"] = idx.Taxonomy;
  j["categories"] = base::ListOf(idx.Categories, [](const Category& c) { return ToJson(c); });
  j["topics"] = base::ListOf(idx.Topics, [](const Topic& t) { return ToJson(t); });
  j["recommendations"] = Ints(idx.Recommendations);
  j["vezev"] = base::ListOf(idx.Vezev, [](const Play& p) { return ToJson(p); });
  return j;
}

base::Result<Text> TextFromJson(const Json& j) {
  Text t;
  Reader r(j, "Text");
  r.Str("zh", &t.Zh);
  r.Str("en", &t.En);
  if (r.err()) return r.err();
  return t;
}

base::Result<Play> PlayFromJson(const Json& j) {
  Play p;
  Reader r(j, "Play");
  r.Int("id", &p.ID);
  r.Str("slug", &p.Slug);
  r.Str("source", &p.Source);
  r.Int("revisionId", &p.RevisionID);
  r.TextField("title", &p.Title);
  r.TextField("description", &p.Description);
  r.TextField("instructions", &p.Instructions);
  r.TextField("changelog", &p.Changelog);
  r.Str("category", &p.Category);
  r.Strs("tags", &p.Tags);
  r.Bool("mustPlay", &p.MustPlay);
  r.Bool("multiDevice", &p.MultiDevice);
  r.Bool("childFriendly", &p.ChildFriendly);
  r.Bool("official", &p.Official);
  // Author and firmware use their own Readers so errors name Play.author or Play.firmware; such an
  // error returns at once, ahead of any error the outer Reader holds.
  if (const Json* a = r.Get("author")) {
    Reader ar(*a, "Play.author");
    ar.Str("name", &p.Author.Name);
    ar.Str("avatar", &p.Author.Avatar);
    ar.Bool("official", &p.Author.Official);
    if (ar.err()) return ar.err();
  }
  r.Str("publishedAt", &p.PublishedAt);
  r.Str("updatedAt", &p.UpdatedAt);
  r.Int("downloads", &p.Downloads);
  r.Int("hearts", &p.Hearts);
  r.Int("favorites", &p.Favorites);
  r.Int("comments", &p.Comments);
  r.Int("views", &p.Views);
  r.Str("cover", &p.Cover);
  r.Str("thumb", &p.Thumb);
  r.Strs("gallery", &p.Gallery);
  if (const Json* f = r.Get("firmware")) {
    Reader fr(*f, "Play.firmware");
    fr.Int("size", &p.Firmware.Size);
    fr.Str("sha256", &p.Firmware.SHA256);
    fr.Str("format", &p.Firmware.Format);
    if (fr.err()) return fr.err();
  }
  r.Bool("ready", &p.Ready);
  r.Bool("downloadable", &p.Downloadable);
  r.Bool("removed", &p.Removed);
  if (r.err()) return r.err();
  return p;
}

base::Result<Index> IndexFromJson(const Json& j) {
  Index idx;
  // Zeroed before reading so an index with no version key fails the version check in LoadIndex
  // instead of passing with the default 1.
  idx.Version = 0;
  Reader r(j, "Index");
  r.Int("version", &idx.Version);
  r.Str("origin", &idx.Origin);
  if (const Json* t = r.Get("syncedAt")) {
    // Only a string is accepted; its RFC 3339 parse error is returned unchanged.
    if (!t->is_string()) return Error::New("bad_json", "json: syncedAt is not a time");
    auto parsed = base::ParseRFC3339(t->get<std::string>());
    if (!parsed.ok()) return parsed.error();
    idx.SyncedAt = *parsed;
  }
  r.Bool("complete", &idx.Complete);
  r.Str("taxonomy", &idx.Taxonomy);
  r.Each("categories", [&](const Json& e) -> Error {
    Category c;
    Reader cr(e, "Category");
    cr.Str("key", &c.Key);
    cr.Str("icon", &c.Icon);
    cr.TextField("name", &c.Name);
    cr.Int("count", &c.Count);
    // Appended even when its Reader failed, but that error then stops Each and no Index is
    // returned.
    idx.Categories.push_back(c);
    return cr.err();
  });
  r.Each("topics", [&](const Json& e) -> Error {
    Topic t;
    Reader tr(e, "Topic");
    tr.Str("key", &t.Key);
    tr.Str("tag", &t.Tag);
    tr.TextField("name", &t.Name);
    tr.Ints("ids", &t.IDs);
    idx.Topics.push_back(t);
    return tr.err();
  });
  r.Ints("recommendations", &idx.Recommendations);
  r.Each("vezev", [&](const Json& e) -> Error {
    auto p = PlayFromJson(e);
    if (!p.ok()) return p.error();
    idx.Vezev.push_back(std::move(p.value()));
    return Error();
  });
  if (r.err()) return r.err();
  return idx;
}

bool ValidSlug(std::string_view s) {
  // Example: "a..b" passes the character loop and is refused only by the final search.
  if (s.empty() || s.size() > 128) return false;
  auto allowed_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!allowed_first(s[0])) return false;
  for (char c : s) {
    if (!allowed_first(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return s.find("..") == std::string_view::npos;
}

std::string Library::IndexPath() const { return base::JoinPath(Root, "index.json"); }
// The slug is joined as given; ValidSlug is the check for names that become folders.
std::string Library::PlayDir(std::string_view slug) const {
  return base::JoinPath(Root, "vezev", slug);
}
std::string Library::MetaPath(std::string_view slug) const {
  return base::JoinPath(PlayDir(slug), "meta.json");
}
std::string Library::FirmwarePath(std::string_view slug) const {
  return base::JoinPath(PlayDir(slug), "firmware.bin");
}
std::string Library::TempDir() const { return base::JoinPath(Root, ".tmp"); }

bool Library::HasIndex() const {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file also counts.
  return ::stat(IndexPath().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<Index> Library::LoadIndex() const {
  auto text = base::ReadFile(IndexPath());
  if (!text.ok()) return text.error();
  auto doc = base::ParseJson(*text);
  if (!doc.ok()) return doc.error();
  auto idx = IndexFromJson(*doc);
  if (!idx.ok()) return idx.error();
  // Runs after a full decode, so type errors are reported ahead of a wrong version.
  if (idx->Version != 1) return Error::New("unsupported index version");
  return idx;
}

Error Library::SaveIndex(Index index) const {
  // The index is taken by value, so forcing the version leaves the caller's copy untouched.
  index.Version = 1;
  return base::WriteJSONAtomic(IndexPath(), ToJson(index));
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the element after the last slash be read: for "a/b", i reaches 2 and reads "b",
  // then becomes 4 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      // A ".." removes the element before it unless that is itself "..", which only happens in
      // relative paths; in a rooted path a ".." at the top is dropped, so "/../a" becomes "/a"
      // while "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  // A rooted path already starts as "/", so only an empty relative result becomes ".".
  if (out.empty()) out = ".";
  return out;
}

std::optional<std::string> Library::Resolve(std::string_view rel) const {
  // A NUL would cut the path short at the system call.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  // The leading "/" roots the path so ".." can never climb above it: "../outside.png" cleans to
  // "/outside.png" and then fails the prefix check.
  std::string clean = CleanPath("/" + std::string(rel));
  // Empty input, or input made only of slashes, dots and "..", cleans to "/" and names no file.
  if (clean == "/") return std::nullopt;
  std::string_view r = std::string_view(clean).substr(1);
  // After cleaning, ".." can remain only inside an element such as "a..b.png", which is refused as
  // well.
  if (r.find("..") != std::string_view::npos) return std::nullopt;
  // rfind with position 0 is a prefix test; the trailing slash in each prefix keeps "vezevx/" out.
  if (r.rfind("vezev/", 0) != 0 && r.rfind("avatars/", 0) != 0) return std::nullopt;
  // The prefix check guarantees a slash, so this is the final element.
  std::string_view last = r.substr(r.find_last_of('/') + 1);
  if (!HasPictureExt(last)) return std::nullopt;
  return base::JoinPath(Root, r);
}

std::pair<int64_t, int64_t> Library::Usage() const {
  namespace fs = std::filesystem;
  int64_t bytes = 0, files = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(Root, fs::directory_options::skip_permission_denied, ec);
  // A missing or unreadable root gives zero bytes and zero files.
  if (ec) return {0, 0};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Errors met during the walk are cleared and skipped so one bad entry does not fail the total.
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    // symlink_status does not follow links, so a link to a file is neither a regular file nor
    // counted.
    fs::file_status st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    uintmax_t size = it->file_size(sec);
    if (sec) continue;
    bytes += static_cast<int64_t>(size);
    ++files;
  }
  return {bytes, files};
}

}  // namespace library
