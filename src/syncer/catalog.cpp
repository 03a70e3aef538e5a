// Play folders: meta.json, downloads, the per-play catalogue sync, the shared
// avatar store, and the index built from the folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/files.h"
#include "base/os_error.h"
#include "syncer/syncer.h"

namespace syncer {

using base::Error;
using base::Json;
using base::Result;

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares case-insensitively; it is used below to match SHA-256 hex strings.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

// The path of a URL or reference: scheme and authority, query and fragment
// dropped.
std::string urlPath(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t slash = url.find('/', scheme + 3);
    return slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  }
  if (url.substr(0, 2) == "//") {
    size_t slash = url.find('/', 2);
    return slash == std::string_view::npos ? "" : std::string(url.substr(slash));
  }
  return std::string(url);
}

// Trailing slashes are trimmed except for a lone "/". "/a/b/" gives "b", "/" gives "/", and ""
// gives ".".
std::string lastElement(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  size_t slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() ? "/" : last;
}

library::Text textOf(const remoteText& t) { return library::Text{t.zh, t.en}; }

// A null local gives default values, and any other non-object is an error. A missing or null
// member leaves its default. A value of the wrong type throws and becomes a "meta: " error, while
// an unparsable syncedAt or a non-object assets is simply ignored.
Result<localState> localFromJson(const Json& j) {
  localState l;
  if (j.is_null()) return l;
  if (!j.is_object()) return Error::New("meta: local is not an object");
  try {
    if (j.contains("revisionId") && !j["revisionId"].is_null()) {
      l.RevisionID = j["revisionId"].get<int64_t>();
    }
    if (j.contains("sha256") && !j["sha256"].is_null()) l.SHA256 = j["sha256"].get<std::string>();
    if (j.contains("firmwareSize") && !j["firmwareSize"].is_null()) {
      l.FirmwareSize = j["firmwareSize"].get<int64_t>();
    }
    if (j.contains("assets") && j["assets"].is_object()) {
      for (auto it = j["assets"].begin(); it != j["assets"].end(); ++it) {
        l.Assets[it.key()] = it.value().get<std::string>();
      }
    }
    if (j.contains("avatar") && !j["avatar"].is_null()) l.Avatar = j["avatar"].get<std::string>();
    if (j.contains("syncedAt") && j["syncedAt"].is_string()) {
      auto t = base::ParseRFC3339(j["syncedAt"].get<std::string>());
      if (t.ok()) l.SyncedAt = *t;
    }
  } catch (const std::exception& e) {
    return Error::New(std::string("meta: ") + e.what());
  }
  return l;
}

}  // namespace

// Every member is written even when zero or empty, except avatar, which is omitted when empty;
// localFromJson reads either form back.
Json ToJson(const localState& l) {
  Json j = Json::object();
  j["revisionId"] = l.RevisionID;
  j["sha256"] = l.SHA256;
  j["firmwareSize"] = l.FirmwareSize;
  j["assets"] = base::TableOf(l.Assets, [](const std::string& v) { return Json(v); });
  if (!l.Avatar.empty()) j["avatar"] = l.Avatar;
  j["syncedAt"] = base::FormatRFC3339(l.SyncedAt);
  return j;
}

// Any failure to read or parse gives nullopt, which callers treat like a missing meta.json.
// Members other than remote and local are dropped. Without a local member, local stays null and
// becomes default values.
std::optional<metaFile> readMeta(const std::string& root, const std::string& slug) {
  auto bytes = base::ReadFile(library::Library{root}.MetaPath(slug));
  if (!bytes.ok()) return std::nullopt;
  // The record is taken as bytes; only the local part is parsed into values.
  auto members = RawMembers(*bytes);
  if (!members.ok()) return std::nullopt;
  metaFile m;
  Json local;
  for (auto& [key, raw] : *members) {
    if (key == "remote") {
      m.remote = std::move(raw);
    } else if (key == "local") {
      auto parsed = base::ParseJson(raw);
      if (!parsed.ok()) return std::nullopt;
      local = std::move(parsed).value();
    }
  }
  auto l = localFromJson(local);
  if (!l.ok()) return std::nullopt;
  m.local = std::move(l).value();
  return m;
}

std::string encodeMeta(const metaFile& meta) {
  // "{\n  \"local\": {...}\n}" with the record put in front of "local".
  std::string local = base::EncodeIndented(Json{{"local", ToJson(meta.local)}});
  // substr(2) drops the leading "{\n" of the indented output, so the raw record is spliced in as
  // the first member. This relies on EncodeIndented starting with exactly those two characters.
  return "{\n  \"remote\": " + meta.remote + ",\n" + local.substr(2);
}

Result<remotePlay> decodeRemote(const metaFile& meta) { return decodePlay(meta.remote); }

// -1 for a missing path or anything but a regular file, so an empty file (0) stays
// distinguishable.
int64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string extOf(std::string_view url) {
  std::string last = lastElement(urlPath(url));
  size_t dot = last.find_last_of('.');
  if (dot == std::string::npos) return ".webp";
  std::string ext = lower(last.substr(dot));
  if (ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp") {
    return ext;
  }
  return ".webp";
}

// Keys are file names inside the play folder. Gallery numbers follow positions in images, and
// empty entries are skipped without renumbering: images of ["", "u.jpg"] give "gallery/1.jpg".
std::map<std::string, std::string> wantedAssets(const remotePlay& play) {
  std::map<std::string, std::string> out;
  if (!play.image.empty()) out["cover" + extOf(play.image)] = play.image;
  if (!play.thumbnail.empty()) out["thumb" + extOf(play.thumbnail)] = play.thumbnail;
  for (size_t n = 0; n < play.images.size(); ++n) {
    const std::string& url = play.images[n];
    if (url.empty()) continue;
    out["gallery/" + std::to_string(n) + extOf(url)] = url;
  }
  return out;
}

// "gallery/12.png" gives 12. An empty key, a non-digit or more than 18 digits gives 0, and 18
// digits always fit in int64_t.
int64_t galleryIndex(std::string_view key) {
  if (key.rfind("gallery/", 0) == 0) key.remove_prefix(8);
  size_t slash = key.find_last_of('/');
  size_t dot = key.find_last_of('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    key = key.substr(0, dot);
  }
  if (key.empty() || key.size() > 18) return 0;
  int64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Asset paths are relative to the library root under vezev/<slug>/. The play is Ready only when a
// hash is recorded and firmware.bin has exactly the recorded size; it then describes the local
// file in the merged format, otherwise the offer if any.
library::Play normalize(const remotePlay& r, const std::string& play_dir, const localState& local) {
  library::Play p;
  p.ID = r.id;
  p.Slug = r.slug;
  p.Source = r.source;
  p.RevisionID = r.revisionId;
  p.Title = textOf(r.title);
  p.Description = textOf(r.description);
  p.Instructions = textOf(r.instructions);
  p.Changelog = textOf(r.changelog);
  p.Category = r.CategoryKey();
  p.Tags = r.tags;
  p.MustPlay = r.mustPlay;
  p.MultiDevice = r.multiDevice;
  p.ChildFriendly = r.childFriendly;
  p.Official = r.isOfficial;
  p.Author.Name = r.author;
  if (p.Author.Name.empty() && r.authorProfile) p.Author.Name = r.authorProfile->name;
  p.Author.Avatar = local.Avatar;
  p.Author.Official = r.authorProfile ? r.authorProfile->isOfficial : false;
  p.PublishedAt = r.publishedAt;
  p.UpdatedAt = r.updatedAt.value_or("");
  p.Downloads = r.downloads;
  p.Hearts = r.hearts;
  p.Favorites = r.favorites;
  p.Comments = r.commentCount;
  p.Views = r.views;
  std::string prefix = "vezev/" + r.slug + "/";
  std::vector<std::string> gallery;
  for (const auto& [key, url] : local.Assets) {
    // Assets is ordered by key, so when several cover or thumb extensions exist, the first in that
    // order wins.
    if (key.rfind("cover.", 0) == 0 && p.Cover.empty()) p.Cover = prefix + key;
    if (key.rfind("thumb.", 0) == 0 && p.Thumb.empty()) p.Thumb = prefix + key;
    if (key.rfind("gallery/", 0) == 0) gallery.push_back(key);
  }
  // Key order would put gallery/10 before gallery/2; the numeric sort fixes that, and keys that
  // parse to the same index keep their key order.
  std::stable_sort(gallery.begin(), gallery.end(), [](const std::string& a, const std::string& b) {
    return galleryIndex(a) < galleryIndex(b);
  });
  for (const std::string& key : gallery) p.Gallery.push_back(prefix + key);
  p.Ready = !local.SHA256.empty() &&
            fileSize(base::JoinPath(play_dir, "firmware.bin")) == local.FirmwareSize;
  if (p.Ready) {
    p.Firmware = {local.FirmwareSize, local.SHA256, library::kMergedFormat};
  } else if (r.firmware) {
    p.Firmware = {r.firmware->size, r.firmware->sha256, r.firmware->format};
  }
  p.Downloadable = usableOffer(r);
  p.Removed = false;
  return p;
}

// Listed plays come first, in listed order. Then, in name order, come folders under vezev that
// were not listed: each must have a valid name, be a directory, and hold decodable meta whose slug
// equals the folder name. These are marked removed and not downloadable. Returns the index and the
// number of removed entries.
std::pair<library::Index, int64_t> buildIndex(const std::string& root,
                                              const std::vector<remotePlay>& listed,
                                              const std::map<std::string, localState>& locals,
                                              const listResponse& first, bool complete,
                                              const std::vector<library::Topic>& topics,
                                              const std::vector<int64_t>& recommendations,
                                              const std::string& origin) {
  library::Library lib{root};
  library::Index idx;
  idx.Origin = origin;
  idx.SyncedAt = base::Time::Now();
  idx.Complete = complete;
  idx.Taxonomy = first.taxonomyVersion;
  idx.Topics = topics;
  idx.Recommendations = recommendations;
  std::map<std::string, int64_t> counts;
  std::set<std::string> seen;
  static const localState kEmpty;
  for (const remotePlay& r : listed) {
    seen.insert(r.slug);
    auto it = locals.find(r.slug);
    idx.Vezev.push_back(
        normalize(r, lib.PlayDir(r.slug), it == locals.end() ? kEmpty : it->second));
    // Category counts include only listed plays; removed ones are never counted.
    counts[idx.Vezev.back().Category]++;
  }

  int64_t removed = 0;
  std::vector<std::string> names;
  std::string vezev = base::JoinPath(root, "vezev");
  // An unreadable vezev folder adds no removed entries, without an error.
  if (DIR* dir = ::opendir(vezev.c_str())) {
    while (dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (seen.count(name) || !library::ValidSlug(name)) continue;
    struct stat st {};
    if (::stat(base::JoinPath(vezev, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto meta = readMeta(root, name);
    if (!meta) continue;
    auto record = decodeRemote(*meta);
    if (!record.ok() || record->slug != name) continue;
    library::Play p = normalize(*record, lib.PlayDir(name), meta->local);
    p.Downloadable = false;
    p.Removed = true;
    idx.Vezev.push_back(std::move(p));
    ++removed;
  }

  idx.Categories = library::Categories();
  // A category with no listed plays gets 0, because operator[] inserts it.
  for (library::Category& c : idx.Categories) c.Count = counts[c.Key];
  return {std::move(idx), removed};
}

// Returns the recorded hash and size only when meta holds a hash and the firmware file's size
// matches; otherwise nullopt.
std::optional<std::pair<std::string, int64_t>> LocalFirmware(const std::string& root,
                                                             const std::string& slug) {
  if (root.empty() || !library::ValidSlug(slug)) return std::nullopt;
  auto meta = readMeta(root, slug);
  if (!meta || meta->local.SHA256.empty()) return std::nullopt;
  if (fileSize(library::Library{root}.FirmwarePath(slug)) != meta->local.FirmwareSize) {
    return std::nullopt;
  }
  return std::make_pair(meta->local.SHA256, meta->local.FirmwareSize);
}

// ---- Manager: the play-folder operations ----------------------------------------

std::mutex& Manager::metaLock(const std::string& slug) {
  // A fixed set of mutexes shared by slug hash: one slug always maps to the same mutex, and
  // unrelated slugs may share it.
  return metaMu_[std::hash<std::string>{}(slug) % metaMu_.size()];
}

// Reads, changes and rewrites meta.json under the slug's mutex. Unreadable old meta starts from an
// empty record, so its local state is lost. A given remote must decode as a play and is stored
// without surrounding whitespace. SyncedAt is always refreshed, and written receives the local
// state exactly as stored.
Error Manager::updateMeta(const std::string& root, const std::string& slug,
                          const std::optional<std::string>& remote,
                          const std::function<void(localState&)>& change, localState* written) {
  std::lock_guard<std::mutex> lock(metaLock(slug));
  metaFile m;
  if (auto old = readMeta(root, slug)) m = std::move(*old);
  if (remote) {
    // Stored as received; it must be one whole object (or null), since it is
    // spliced into the file as it is.
    auto record = decodePlay(*remote);
    if (!record.ok()) return Error::Wrap("meta", record.error());
    std::string_view bytes = *remote;
    while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.front()))) {
      bytes.remove_prefix(1);
    }
    while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.back()))) {
      bytes.remove_suffix(1);
    }
    m.remote = std::string(bytes);
  }
  if (change) change(m.local);
  m.local.SyncedAt = base::Time::Now();
  if (Error e = base::WriteFileAtomic(library::Library{root}.MetaPath(slug), encodeMeta(m))) {
    return e;
  }
  if (written) *written = m.local;
  return Error();
}

Error Manager::download(const base::CancelToken& token, const std::string& url,
                        const std::string& root, int64_t limit,
                        const std::function<Error(const std::string&)>& verify,
                        const std::string& destination) {
  std::string tmp_dir = library::Library{root}.TempDir();
  if (Error e = base::MkdirAll(tmp_dir, 0755)) return e;
  std::string tmp = base::JoinPath(tmp_dir, "dl-" + base::RandomDigits());
  // O_EXCL with a random name keeps concurrent downloads from sharing a temporary file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::OsError("open", tmp, errno);
  // The temporary never outlives the attempt, whatever happens.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!path.empty()) ::unlink(path.c_str());
    }
  } cleanup{tmp, fd};

  int64_t written = 0;
  bool too_large = false;
  Error err = client_->open(token, url, [&](std::string_view chunk) -> Error {
    // bytes_ counts every received chunk, including the one that is refused.
    bytes_.fetch_add(static_cast<int64_t>(chunk.size()));
    // With limit 100, written 90 and a 20-byte chunk, the chunk is refused and none of it is
    // written.
    if (written + static_cast<int64_t>(chunk.size()) > limit) {
      too_large = true;
      return permanent(kErrFileTooLarge);
    }
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::OsError("write", tmp, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(chunk.size());
    return Error();
  });
  // The permanent file-too-large error is returned whatever open reported for the stopped
  // transfer.
  if (too_large) return permanent(kErrFileTooLarge);
  if (err) return err;
  // The file is flushed to disk only when a verify step follows.
  if (verify && ::fsync(fd) != 0) return base::OsError("sync", tmp, errno);
  // Cleared before close so the destructor does not close the descriptor a second time.
  cleanup.fd = -1;
  if (::close(fd) != 0) return base::OsError("close", tmp, errno);
  if (verify) {
    if (Error e = verify(tmp)) return e;
  }
  size_t slash = destination.find_last_of('/');
  if (slash != std::string::npos) {
    if (Error e = base::MkdirAll(destination.substr(0, slash), 0755)) return e;
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    return base::OsError("rename", destination, errno);
  }
  // After the rename the temporary name no longer exists, so the destructor must not unlink it.
  cleanup.path.clear();
  return Error();
}

// A null previous_meta means reading meta.json; a pointer to nullopt means no previous assets. An
// asset is kept without a request when its key and URL are unchanged and its file is non-empty;
// otherwise it is downloaded with retries. A failed download leaves the key out of Assets. A
// cancel returns nullopt before meta is written.
std::optional<localState> Manager::syncCatalog(const base::CancelToken& token,
                                               const std::string& root, const remotePlay& play,
                                               const std::optional<metaFile>* previous_meta) {
  library::Library lib{root};
  std::string dir = lib.PlayDir(play.slug);
  if (base::MkdirAll(dir, 0755)) return std::nullopt;
  std::map<std::string, std::string> previous;
  if (previous_meta != nullptr) {
    if (*previous_meta) previous = (*previous_meta)->local.Assets;
  } else if (auto meta = readMeta(root, play.slug)) {
    previous = meta->local.Assets;
  }

  std::map<std::string, std::string> wanted = wantedAssets(play);
  std::map<std::string, std::string> kept;
  for (const auto& [key, url] : wanted) {
    if (token.Fired()) return std::nullopt;
    std::string path = base::JoinPath(dir, key);
    auto old = previous.find(key);
    if (old != previous.end() && old->second == url && fileSize(path) > 0) {
      kept[key] = url;
      continue;
    }
    Error e = client_->retryLoop(token, true, [&, &link = url] {
      return download(token, link, root, kPictureLimit, nullptr, path);
    });
    if (!e) kept[key] = url;
  }
  // Only keys that are no longer wanted are deleted; a wanted asset whose download failed keeps
  // any old file on disk.
  for (const auto& [key, url] : previous) {
    if (!wanted.count(key)) ::unlink(base::JoinPath(dir, key).c_str());
  }
  std::string avatar;
  if (play.authorProfile && !play.authorProfile->avatarUrl.empty()) {
    avatar = ensureAvatar(token, root, play.authorProfile->avatarUrl);
  }
  std::optional<std::string> offered_sha;
  if (play.firmware) offered_sha = play.firmware->sha256;
  int64_t revision = play.revisionId;
  localState written;
  Error e = updateMeta(
      root, play.slug, play.raw,
      [&](localState& l) {
        l.Assets = kept;
        l.Avatar = avatar;
        // The revision is taken over only when the stored firmware hash equals the offered one. A
        // revision that offers different firmware therefore leaves the local state stale.
        if (offered_sha && !l.SHA256.empty() && equalFold(l.SHA256, *offered_sha)) {
          l.RevisionID = revision;
        }
      },
      &written);
  if (e) return std::nullopt;
  return written;
}

// Avatars are shared across plays, one file per name under avatars/. The first caller for a path
// owns the download and signals when done, while later callers wait on that signal. After a
// failure the map entry is removed if it is still this signal, so a later call tries again; a
// successful entry stays.
std::string Manager::ensureAvatar(const base::CancelToken& token, const std::string& root,
                                  const std::string& url) {
  std::string name = lastElement(urlPath(url));
  if (!library::ValidSlug(lower(name))) return "";
  std::string rel = "avatars/" + name;
  std::string file = base::JoinPath(root, "avatars", name);

  std::shared_ptr<AvatarSignal> signal;
  bool owner = false;
  {
    std::lock_guard<std::mutex> lock(avatars_mu_);
    auto it = avatars_.find(file);
    if (it == avatars_.end()) {
      signal = std::make_shared<AvatarSignal>();
      avatars_[file] = signal;
      owner = true;
    } else {
      signal = it->second;
    }
  }
  if (owner) {
    // An existing non-empty file is reused without a request.
    if (fileSize(file) <= 0) {
      (void)client_->retryLoop(
          token, true, [&] { return download(token, url, root, kAvatarLimit, nullptr, file); });
    }
    // Signalled even after a failed download, so waiters never block forever.
    signal->promise.set_value();
  } else {
    signal->done.wait();
  }
  if (fileSize(file) > 0) return rel;
  std::lock_guard<std::mutex> lock(avatars_mu_);
  auto it = avatars_.find(file);
  if (it != avatars_.end() && it->second == signal) avatars_.erase(it);
  return "";
}

}  // namespace syncer
