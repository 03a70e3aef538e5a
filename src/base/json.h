// JSON conventions of every reply and file the program writes.
//
// Records are ordered_json objects built in field order; tables (maps) are
// built by inserting keys in sorted order (iterate a std::map). Strings are
// written as UTF-8, with <, >, & and U+2028/U+2029 escaped so that a reply can
// never be mistaken for markup; invalid UTF-8 becomes U+FFFD.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace base {

using Json = nlohmann::ordered_json;

// Compact encoding followed by one line feed: the body of every JSON reply.
std::string EncodeReply(const Json& value);
// Compact encoding without the final line feed.
std::string EncodeCompact(const Json& value);
// Two-space indented encoding, no final line feed: the form of the files.
std::string EncodeIndented(const Json& value);

// Parses text into a Json value; the error text names the position.
Result<Json> ParseJson(std::string_view text);

// Standard Base64 with padding: how byte arrays travel in JSON.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

// An empty JSON array (so lists are never null).
inline Json EmptyList() { return Json::array(); }

template <typename T, typename F>
Json ListOf(const std::vector<T>& items, F&& to_json) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(to_json(item));
  return out;
}

// A table with its keys in sorted order.
template <typename V, typename F>
Json TableOf(const std::map<std::string, V>& table, F&& to_json) {
  Json out = Json::object();
  for (const auto& [k, v] : table) out[k] = to_json(v);
  return out;
}

inline Json TimeJson(const Time& t) { return FormatRFC3339(t); }

// Lower-case hexadecimal, two digits per byte.
std::string HexLower(std::string_view bytes);

// Go-style %q: the text in double quotes with special characters escaped.
std::string Quote(std::string_view text);

}  // namespace base
