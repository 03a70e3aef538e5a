// The catalogue's wire records as the site sends them.
//
// A decoded play keeps the exact bytes of its JSON object (`raw`) beside the
// fields, so that keys this program does not know travel along into the
// play's meta.json and later reads decode the same record again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace syncer {

struct remoteText {
  std::string zh;
  std::string en;
};

struct remoteAuthor {
  std::string name;
  bool isOfficial = false;
  std::string avatarUrl;
};

struct remoteFirmware {
  bool available = false;
  int64_t size = 0;
  std::string sha256;
  std::string url;
  std::string format;
};

struct remotePlay {
  int64_t id = 0;
  std::string slug;
  std::string source;
  int64_t revisionId = 0;
  remoteText title, description, instructions, changelog;
  std::string categoryKey;
  std::string category;
  std::vector<std::string> tags;
  bool mustPlay = false, multiDevice = false, childFriendly = false, isOfficial = false;
  std::string author;
  std::optional<remoteAuthor> authorProfile;
  std::string image;
  std::string thumbnail;
  std::vector<std::string> images;
  std::string publishedAt;
  std::optional<std::string> updatedAt;
  int64_t downloads = 0, hearts = 0, favorites = 0, commentCount = 0, views = 0;
  std::optional<remoteFirmware> firmware;

  // The object's bytes exactly as received ("null" for a null entry).
  std::string raw;

  // categoryKey when not empty, else category.
  const std::string& CategoryKey() const { return categoryKey.empty() ? category : categoryKey; }
};

struct discoveryTag {
  std::string key;
  remoteText name;
  bool enabled = false;
};

struct discoveryTab {
  std::string key;
  remoteText name;
  bool enabled = false;
  bool visible = false;
};

struct listResponse {
  bool ok = false;
  std::vector<remotePlay> vezev;
  int64_t total = 0;  // pagination.total
  bool hasMore = false;
  std::vector<discoveryTag> discoveryTags;
  std::vector<discoveryTab> discoveryTabs;
  std::string taxonomyVersion;
  // bootstrap.recommendations[].id; nullopt when there is no bootstrap.
  std::optional<std::vector<int64_t>> recommendations;
};

// Decodes one play object from its bytes; `raw` is set to `bytes`. Only the
// keys of remotePlay are converted to values; the others are kept as bytes.
base::Result<remotePlay> decodePlay(std::string_view bytes);

// The members of one JSON object as (key, exact bytes of the value), in
// document order; an error when `text` is not one whole JSON object. Values
// are not converted, so they come back exactly as written.
base::Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text);

// Decodes a whole listing answer, keeping every play's bytes.
base::Result<listResponse> decodeListResponse(std::string_view body);

// A usable firmware offer: available, with a URL, in a format the card takes.
bool usableOffer(const remotePlay& play);

// The only image format the system can flash.
inline constexpr std::string_view kMergedFormat = "esp-merged-0x0";

}  // namespace syncer
