/*
 * Decodes the server's JSON for plays and list pages into remotePlay and listResponse, with the
 * strictness of a typed decoder. A play's bytes go through the on-demand parser in three passes
 * over the same buffer: one value followed only by white space, then an object valid in every
 * part, then each member's raw bytes. Only members under known keys are rebuilt into a small
 * object for base::ParseJson and the field readers, and the full original text is kept in raw.
 * decodeListResponse streams the page's top level and sends each vezev element through decodePlay.
 * usableOffer tells whether a play's firmware can be fetched.
 */
#include "syncer/remote.h"

#include <simdjson.h>

#include <limits>
#include <set>

namespace syncer {

namespace {

using base::Error;
using base::Json;

// Field readers with the strictness of a typed decoder: null leaves the zero
// value, a value of the wrong type or an integer that does not fit is an
// error naming the field.
Error typeError(std::string_view field, std::string_view want) {
  // The message begins with "json: " and names the field and the wanted type, for example field
  // size as integer.
  return Error::New("decode",
                    "json: cannot decode field " + base::Quote(field) + " as " + std::string(want));
}

Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // A missing key and an explicit null both leave out as it was, so defaults set by the caller
  // survive.
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_string()) return typeError(key, "string");
  out = it->get<std::string>();
  return Error();
}

Error readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_boolean()) return typeError(key, "bool");
  out = it->get<bool>();
  return Error();
}

Error readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  // Integers held as signed are taken directly. Those held as unsigned are accepted only up to the
  // int64_t maximum, so 9223372036854775807 decodes and 9223372036854775808 is an out-of-range
  // error. Any other number or type is an error.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return Error();
  }
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return typeError(key, "64-bit integer (out of range)");
    }
    out = static_cast<int64_t>(v);
    return Error();
  }
  return typeError(key, "integer");
}

// Reads the two language strings of a text object; an error inside is wrapped with the outer key,
// so it names both levels.
Error readText(const Json& obj, const char* key, remoteText& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_object()) return typeError(key, "object");
  if (Error e = readString(*it, "zh", out.zh)) return Error::Wrap(key, e);
  if (Error e = readString(*it, "en", out.en)) return Error::Wrap(key, e);
  return Error();
}

Error readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Error();
  if (!it->is_array()) return typeError(key, "list of strings");
  // The list is replaced only when the key holds an array. Null elements become empty strings so
  // positions are kept, and any other element type fails the whole list.
  out.clear();
  for (const Json& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return typeError(key, "list of strings");
    }
  }
  return Error();
}

// A null play decodes to no change and success. The readers run in a fixed order and the chain
// stops at the first error, which is returned unwrapped; later fields stay unread while earlier
// ones are already filled.
Error decodeFields(const Json& o, remotePlay& p) {
  if (!o.is_object()) {
    if (o.is_null()) return Error();
    return Error::New("decode", "json: cannot decode play: not an object");
  }
  Error e;
  if ((e = readInt(o, "id", p.id)) || (e = readString(o, "slug", p.slug)) ||
      (e = readString(o, "source", p.source)) || (e = readInt(o, "revisionId", p.revisionId)) ||
      (e = readText(o, "title", p.title)) || (e = readText(o, "description", p.description)) ||
      (e = readText(o, "instructions", p.instructions)) ||
      (e = readText(o, "changelog", p.changelog)) ||
      (e = readString(o, "categoryKey", p.categoryKey)) ||
      (e = readString(o, "category", p.category)) || (e = readStrings(o, "tags", p.tags)) ||
      (e = readBool(o, "mustPlay", p.mustPlay)) ||
      (e = readBool(o, "multiDevice", p.multiDevice)) ||
      (e = readBool(o, "childFriendly", p.childFriendly)) ||
      (e = readBool(o, "isOfficial", p.isOfficial)) || (e = readString(o, "author", p.author)) ||
      (e = readString(o, "image", p.image)) || (e = readString(o, "thumbnail", p.thumbnail)) ||
      (e = readStrings(o, "images", p.images)) ||
      (e = readString(o, "publishedAt", p.publishedAt)) ||
      (e = readInt(o, "downloads", p.downloads)) || (e = readInt(o, "hearts", p.hearts)) ||
      (e = readInt(o, "favorites", p.favorites)) ||
      (e = readInt(o, "commentCount", p.commentCount)) || (e = readInt(o, "views", p.views))) {
    return e;
  }
  // updatedAt, authorProfile and firmware are assigned only when present and not null; the two
  // objects are built in locals and assigned whole only after all their fields have been read.
  if (auto it = o.find("updatedAt"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("updatedAt", "string");
    p.updatedAt = it->get<std::string>();
  }
  if (auto it = o.find("authorProfile"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("authorProfile", "object");
    remoteAuthor a;
    if ((e = readString(*it, "name", a.name)) || (e = readBool(*it, "isOfficial", a.isOfficial)) ||
        (e = readString(*it, "avatarUrl", a.avatarUrl))) {
      return Error::Wrap("authorProfile", e);
    }
    p.authorProfile = std::move(a);
  }
  if (auto it = o.find("firmware"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("firmware", "object");
    remoteFirmware f;
    if ((e = readBool(*it, "available", f.available)) || (e = readInt(*it, "size", f.size)) ||
        (e = readString(*it, "sha256", f.sha256)) || (e = readString(*it, "url", f.url)) ||
        (e = readString(*it, "format", f.format))) {
      return Error::Wrap("firmware", e);
    }
    p.firmware = std::move(f);
  }
  return Error();
}

// Only the four JSON white space characters are removed.
void trimRight(std::string_view& s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
}

// The exact bytes of an on-demand value: objects and arrays by their extent,
// scalars by their token (which may carry trailing white space).
simdjson::error_code rawOf(simdjson::ondemand::value v, std::string_view& out) {
  simdjson::ondemand::json_type t;
  if (auto err = v.type().get(t)) return err;
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (auto err = v.get_object().get(o)) return err;
    if (auto err = o.raw_json().get(out)) return err;
    trimRight(out);
    return simdjson::SUCCESS;
  }
  if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (auto err = v.get_array().get(a)) return err;
    if (auto err = a.raw_json().get(out)) return err;
    trimRight(out);
    return simdjson::SUCCESS;
  }
  // A scalar's token may run into the white space after it, hence the trim; a string token keeps
  // its quotes and escapes as written, so it can be pasted back into JSON.
  out = v.raw_json_token();
  trimRight(out);
  return simdjson::SUCCESS;
}

Error jsonError(simdjson::error_code code) {
  return Error::New("decode", std::string("invalid JSON: ") + simdjson::error_message(code));
}

Error decodeTagName(const Json& o, const char* what, std::string& key, remoteText& name) {
  if (!o.is_object()) return typeError(what, "object");
  if (Error e = readString(o, "key", key)) return Error::Wrap(what, e);
  if (Error e = readText(o, "name", name)) return Error::Wrap(what, e);
  return Error();
}

// The keys decodeFields reads. Only these are handed to the JSON value
// parser: the values of other keys are kept as bytes and never converted, so
// a number no machine type can hold (1e400, a 30-digit integer) under a key
// this program does not know cannot spoil the record.
bool knownKey(std::string_view key) {
  // The set is built once, on first call, and holds views of string literals, so lookups copy
  // nothing.
  static const std::set<std::string_view> kKnown = {
      "id",           "slug",          "source",        "revisionId", "title",     "description",
      "instructions", "changelog",     "categoryKey",   "category",   "tags",      "mustPlay",
      "multiDevice",  "childFriendly", "isOfficial",    "author",     "image",     "thumbnail",
      "images",       "publishedAt",   "downloads",     "hearts",     "favorites", "commentCount",
      "views",        "updatedAt",     "authorProfile", "firmware"};
  return kKnown.count(key) > 0;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The JSON number grammar, checked on the token itself: a number is kept as
// its text, so its size never matters, only its form.
bool validNumber(std::string_view s) {
  // Follows the grammar step by step: an optional minus, then 0 or a digit run not starting with
  // 0, an optional fraction, an optional exponent, and nothing left over. "-0.5e+3" passes with i
  // reaching 7. "01" stops at i 1 of 2, "1." lacks a fraction digit, and "+1" and ".5" fail the
  // first digit check.
  auto digit = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  // digit(i) has just shown i is in range, so s[i] can be read here.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

// Walks a whole value and checks every part of it against the JSON grammar
// (the on-demand parser checks only what it is asked for), without turning
// numbers into machine values.
simdjson::error_code validate(simdjson::ondemand::value v) {
  simdjson::ondemand::json_type t;
  if (auto err = v.type().get(t)) return err;
  switch (t) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (auto err = v.get_object().get(o)) return err;
      for (auto field_result : o) {
        simdjson::ondemand::field field;
        if (auto err = std::move(field_result).get(field)) return err;
        std::string_view key;
        // Reading the key makes the parser check it; each member value is then checked in turn,
        // and the first failure ends the walk.
        if (auto err = field.unescaped_key().get(key)) return err;
        if (auto err = validate(field.value())) return err;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (auto err = v.get_array().get(a)) return err;
      for (auto item_result : a) {
        simdjson::ondemand::value item;
        if (auto err = std::move(item_result).get(item)) return err;
        if (auto err = validate(item)) return err;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view text;
      return v.get_string().get(text);
    }
    // Numbers go through validNumber instead of a conversion, so 1e400 or a 30-digit integer
    // counts as valid JSON.
    case simdjson::ondemand::json_type::number: {
      std::string_view token = v.raw_json_token();
      trimRight(token);
      return validNumber(token) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    // A value typed as null must also read as null; a false result becomes N_ATOM_ERROR.
    case simdjson::ondemand::json_type::null: {
      bool null = false;
      if (auto err = v.is_null().get(null)) return err;
      return null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  // Reached only for a type outside the six handled above.
  return simdjson::TAPE_ERROR;
}

// The members of the object in `text` (copied into `padded`), as views into
// `text`; `what` names the object in the error for another kind of value.
base::Result<std::vector<std::pair<std::string, std::string_view>>> rawMembers(
    std::string_view text, const simdjson::padded_string& padded, std::string_view what) {
  // One parser per thread: its buffers are reused from record to record.
  thread_local simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  {
    // One value, then only white space.
    if (auto err = parser.iterate(padded).get(doc)) return jsonError(err);
    std::string_view whole;
    if (auto err = doc.raw_json().get(whole)) return jsonError(err);
    // padded is a copy of text, so an offset into one is the same offset into the other; end is
    // the index just past the value, and every later byte must be white space.
    size_t end = static_cast<size_t>(whole.data() - padded.data()) + whole.size();
    for (size_t i = end; i < text.size(); ++i) {
      if (!isSpace(text[i])) {
        return Error::New("decode", "invalid JSON: trailing data after the value");
      }
    }
  }
  {
    // An object, valid in every part.
    if (auto err = parser.iterate(padded).get(doc)) return jsonError(err);
    // Anything but an object, null included, is reported with what, as in json: cannot decode
    // play: not an object.
    simdjson::ondemand::json_type type;
    if (auto err = doc.type().get(type)) return jsonError(err);
    if (type != simdjson::ondemand::json_type::object) {
      return Error::New("decode", "json: cannot decode " + std::string(what) + ": not an object");
    }
    simdjson::ondemand::value whole;
    if (auto err = doc.get_value().get(whole)) return jsonError(err);
    if (auto err = validate(whole)) return jsonError(err);
  }
  // The document reads forward only, so each check starts a fresh iteration over the same padded
  // bytes.
  if (auto err = parser.iterate(padded).get(doc)) return jsonError(err);
  simdjson::ondemand::object root;
  if (auto err = doc.get_object().get(root)) return jsonError(err);
  // Members come out in document order, with duplicates kept; each raw value is a view into text,
  // valid only while the caller's bytes live.
  std::vector<std::pair<std::string, std::string_view>> out;
  for (auto field_result : root) {
    simdjson::ondemand::field field;
    if (auto err = std::move(field_result).get(field)) return jsonError(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return jsonError(err);
    std::string_view raw;
    if (auto err = rawOf(field.value(), raw)) return jsonError(err);
    // Views into `padded` are views into the caller's bytes at the same place.
    out.emplace_back(std::string(key),
                     text.substr(static_cast<size_t>(raw.data() - padded.data()), raw.size()));
  }
  return out;
}

}  // namespace

// The views are copied into owned strings, so the result outlives both text and padded.
base::Result<std::vector<std::pair<std::string, std::string>>> RawMembers(std::string_view text) {
  simdjson::padded_string padded(text);
  auto members = rawMembers(text, padded, "object");
  if (!members.ok()) return members.error();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(members->size());
  for (auto& [key, raw] : *members) out.emplace_back(std::move(key), std::string(raw));
  return out;
}

// A play whose text is just null, with any white space around it, decodes to an empty record that
// keeps those bytes as raw.
base::Result<remotePlay> decodePlay(std::string_view bytes) {
  remotePlay p;
  if (trimmed(bytes) == "null") {
    p.raw = std::string(bytes);
    return p;
  }
  simdjson::padded_string padded(bytes);
  auto members = rawMembers(bytes, padded, "play");
  if (!members.ok()) {
    // Errors already worded like a type error, such as not an object, pass through unchanged;
    // parse errors get the decode play context.
    if (members.error().message().rfind("json: ", 0) == 0) return members.error();
    return Error::Wrap("decode", "decode play", members.error());
  }
  // Only known keys go into the rebuilt object, with their values copied byte for byte:
  // {"id":7,"x":1e400,"slug":"a"} becomes {"id":7,"slug":"a"}, so the 1e400 is never converted.
  std::string known = "{";
  for (const auto& [key, raw] : *members) {
    if (!knownKey(key)) continue;
    if (known.size() > 1) known += ',';
    // Keys are matched after unescaping and written back without escapes; this gives valid JSON
    // because every known key is plain letters.
    known += '"';
    known += key;
    known += "\":";
    known += raw;
  }
  known += '}';
  auto parsed = base::ParseJson(known);
  if (!parsed.ok()) return Error::Wrap("decode", "decode play", parsed.error());
  if (Error e = decodeFields(*parsed, p)) return e;
  // raw holds the full original text, unknown keys included, and is set only after every field has
  // decoded.
  p.raw = std::string(bytes);
  return p;
}

base::Result<listResponse> decodeListResponse(std::string_view body) {
  simdjson::padded_string padded(body);
  // Uses its own parser, not the thread's, because decodePlay below iterates the thread-local
  // parser while this document is still being read.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  {
    // Only white space may follow the value.
    if (auto err = parser.iterate(padded).get(doc)) return jsonError(err);
    std::string_view whole;
    if (auto err = doc.raw_json().get(whole)) return jsonError(err);
    size_t end = static_cast<size_t>(whole.data() - padded.data()) + whole.size();
    for (size_t i = end; i < body.size(); ++i) {
      char c = body[i];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
        return Error::New("decode", "invalid JSON: trailing data after the value");
      }
    }
  }
  if (auto err = parser.iterate(padded).get(doc)) return jsonError(err);
  simdjson::ondemand::object root;
  // A top level that is not an object fails here as a JSON error.
  if (auto err = doc.get_object().get(root)) return jsonError(err);

  listResponse out;
  for (auto field_result : root) {
    simdjson::ondemand::field field;
    if (auto err = std::move(field_result).get(field)) return jsonError(err);
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return jsonError(err);
    simdjson::ondemand::value value = field.value();

    if (key == "vezev") {
      simdjson::ondemand::json_type t;
      if (auto err = value.type().get(t)) return jsonError(err);
      // Each occurrence of vezev replaces the list, and null leaves it empty.
      out.vezev.clear();
      if (t == simdjson::ondemand::json_type::null) {
        value.raw_json_token();
        continue;
      }
      simdjson::ondemand::array arr;
      // Any value that is neither an array nor null is a type error.
      if (value.get_array().get(arr) != simdjson::SUCCESS) return typeError("vezev", "list");
      for (auto item_result : arr) {
        simdjson::ondemand::value item;
        if (auto err = std::move(item_result).get(item)) return jsonError(err);
        std::string_view raw;
        if (auto err = rawOf(item, raw)) return jsonError(err);
        // Each element's exact bytes go through decodePlay, so every play gets the same strict
        // checks and keeps its own raw text; a null element gives an empty play.
        auto play = decodePlay(raw);
        if (!play.ok()) return Error::Wrap("vezev", play.error());
        out.vezev.push_back(std::move(play).value());
      }
      continue;
    }
    // Keys this decoder does not use are read only as raw bytes and never converted, so odd
    // numbers under them cannot fail the page.
    if (key != "ok" && key != "pagination" && key != "discoveryTags" && key != "discoveryTabs" &&
        key != "taxonomyVersion" && key != "bootstrap") {
      std::string_view skip;
      if (auto err = rawOf(value, skip)) return jsonError(err);
      continue;
    }
    std::string_view raw;
    if (auto err = rawOf(value, raw)) return jsonError(err);
    // The few keys used are parsed whole by base::ParseJson; a null value then leaves its default.
    auto parsed = base::ParseJson(raw);
    if (!parsed.ok()) return Error::Wrap("decode", std::string(key), parsed.error());
    const Json& v = *parsed;
    if (v.is_null()) continue;
    if (key == "ok") {
      if (!v.is_boolean()) return typeError("ok", "bool");
      out.ok = v.get<bool>();
    } else if (key == "taxonomyVersion") {
      if (!v.is_string()) return typeError("taxonomyVersion", "string");
      out.taxonomyVersion = v.get<std::string>();
    } else if (key == "pagination") {
      if (!v.is_object()) return typeError("pagination", "object");
      // An error inside pagination is wrapped, so it names the outer key.
      if (Error e = readInt(v, "total", out.total)) return Error::Wrap("pagination", e);
      if (Error e = readBool(v, "hasMore", out.hasMore)) return Error::Wrap("pagination", e);
    } else if (key == "discoveryTags") {
      if (!v.is_array()) return typeError("discoveryTags", "list");
      out.discoveryTags.clear();
      for (const Json& item : v) {
        // Null entries keep their place as default tags or tabs.
        if (item.is_null()) {
          out.discoveryTags.emplace_back();
          continue;
        }
        discoveryTag tag;
        if (Error e = decodeTagName(item, "discoveryTags", tag.key, tag.name)) return e;
        if (Error e = readBool(item, "enabled", tag.enabled)) return e;
        out.discoveryTags.push_back(std::move(tag));
      }
    } else if (key == "discoveryTabs") {
      if (!v.is_array()) return typeError("discoveryTabs", "list");
      out.discoveryTabs.clear();
      for (const Json& item : v) {
        if (item.is_null()) {
          out.discoveryTabs.emplace_back();
          continue;
        }
        discoveryTab tab;
        if (Error e = decodeTagName(item, "discoveryTabs", tab.key, tab.name)) return e;
        if (Error e = readBool(item, "enabled", tab.enabled)) return e;
        if (Error e = readBool(item, "visible", tab.visible)) return e;
        out.discoveryTabs.push_back(std::move(tab));
      }
    } else if (key == "bootstrap") {
      if (!v.is_object()) return typeError("bootstrap", "object");
      std::vector<int64_t> ids;
      // A missing or null recommendations list still replaces the stored ids with an empty list,
      // since ids is assigned whenever bootstrap is an object. Null entries give id 0, so
      // positions match.
      if (auto it = v.find("recommendations"); it != v.end() && !it->is_null()) {
        if (!it->is_array()) return typeError("recommendations", "list");
        for (const Json& rec : *it) {
          int64_t id = 0;
          if (!rec.is_null()) {
            if (!rec.is_object()) return typeError("recommendations", "object");
            if (Error e = readInt(rec, "id", id)) return Error::Wrap("recommendations", e);
          }
          ids.push_back(id);
        }
      }
      out.recommendations = std::move(ids);
    }
  }
  return out;
}

// Usable means an offer marked available, with a url, whose format is either empty or
// kMergedFormat.
bool usableOffer(const remotePlay& play) {
  if (!play.firmware) return false;
  const remoteFirmware& f = *play.firmware;
  return f.available && !f.url.empty() && (f.format.empty() || f.format == kMergedFormat);
}

}  // namespace syncer
