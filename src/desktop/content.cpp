/*
 * Implements the static-file rules: ServeContent sets Last-Modified, answers If-Unmodified-Since
 * and If-Modified-Since, picks a content type by extension or by sniffing the first 512 bytes,
 * reduces a Range header to at most one served span and hands that span to a body setter. The
 * reader-only overload copies bytes into the reply body, while ServeFile attaches a file range for
 * the host to send. ServeEmbedded cleans the request path, serves a matching embedded file through
 * ServeContent, or builds a folder listing from name prefixes. Errors are written through
 * PlainError.
 */
#include "desktop/content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cctype>
#include <cstdio>
#include <set>
#include <vector>

namespace desktop {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A range already clamped to the content: its first byte and byte count, both inside [0, size).
struct ByteRange {
  int64_t start, length;
};

// kNone for no header, kInvalid for a malformed one, kNoOverlap when every well-formed range lies
// past the end, kOk when at least one range was kept.
enum class RangeResult { kNone, kOk, kInvalid, kNoOverlap };

// Parses "bytes=a-b, c-, -n" against `size`.
RangeResult ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>* out) {
  // Ranges are appended to `out`, so the caller passes an empty vector.
  if (header.empty()) return RangeResult::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::kInvalid;
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s, int64_t* v) {
    // At most 18 digits, so n * 10 cannot overflow int64_t; a sign, a space or any other non-digit
    // makes the number invalid.
    if (s.empty() || s.size() > 18) return false;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *v = n;
    return true;
  };
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty items, as in "0-1,,4-5", are skipped.
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view a = trim(part.substr(0, dash)), b = trim(part.substr(dash + 1));
    ByteRange r{};
    if (a.empty()) {
      int64_t n;
      if (!number(b, &n)) return RangeResult::kInvalid;
      // A zero-byte suffix selects nothing and only counts as no overlap; a longer suffix than the
      // file is clamped, so "-99" on 16 bytes gives start 0, length 16.
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      int64_t s;
      if (!number(a, &s)) return RangeResult::kInvalid;
      // A start at or past the end cannot overlap, e.g. "16-20" on 16 bytes.
      if (s >= size) {
        no_overlap = true;
        continue;
      }
      int64_t e = size - 1;
      if (!b.empty()) {
        // An end before the start is malformed ("5-2"); an end past the file is clamped, so
        // "10-999" on 16 bytes gives start 10, length 6.
        if (!number(b, &e) || e < s) return RangeResult::kInvalid;
        if (e >= size) e = size - 1;
      }
      r = {s, e - s + 1};
    }
    out->push_back(r);
  }
  // With nothing kept, the answer is no-overlap only if some item was a no-overlap one; "bytes="
  // with no items is invalid.
  if (out->empty()) return no_overlap ? RangeResult::kNoOverlap : RangeResult::kInvalid;
  return RangeResult::kOk;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits, '-', '_', '.', '~' and '/' pass through; every other byte becomes %XX in
    // uppercase hex, so a space is %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  size_t slash = name.find_last_of('/');
  // A dot before the last slash belongs to a folder name, so "a.b/c" has no extension; the
  // extension is lowercased, so ".PNG" matches too.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = Lower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

std::string SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  // Picture signatures are matched on the raw bytes; markup is matched case-insensitively on at
  // most 16 bytes after leading whitespace.
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  std::string_view trimmed = head;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) {
    trimmed.remove_prefix(1);
  }
  std::string lower = Lower(trimmed.substr(0, 16));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  // Any control byte in the first 512 other than newline, carriage return, tab, form feed and
  // escape, or DEL, means binary; empty input counts as text.
  for (unsigned char c : head.substr(0, 512)) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole string must match the format, so trailing text makes it absent; timegm reads the
  // fields as UTC.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

void ServeContent(const Request& req, Response* resp, std::string_view name,
                  std::optional<std::time_t> mtime, int64_t size, const ReadAt& read) {
  // The reader-only form fills resp->body by calling the same reader for the chosen span.
  ServeContent(req, resp, name, mtime, size, read,
               [&read](int64_t off, int64_t len, Response* r) { return read(off, len, &r->body); });
}

void ServeFile(const Request& req, Response* resp, std::string_view name, int fd) {
  auto file = std::make_shared<FileBody>(fd, 0, 0);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    PlainError(resp, 404, "404 page not found");
    return;
  }
  // Only the sniffing path reads through pread here; the body is left as the shared FileBody with
  // the chosen offset and length.
  ServeContent(
      req, resp, name, st.st_mtime, static_cast<int64_t>(st.st_size),
      [fd](int64_t off, int64_t len, std::string* out) { return PreadAll(fd, off, len, out); },
      [&file](int64_t off, int64_t len, Response* r) {
        file->offset = off;
        file->length = len;
        r->file = file;
        return true;
      });
}

void ServeContent(const Request& req, Response* resp, std::string_view name,
                  std::optional<std::time_t> mtime, int64_t size, const ReadAt& read,
                  const SetBody& set_body) {
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  if (mtime) {
    resp->headers.Set("Last-Modified", HttpDate(*mtime));
    std::string ius = req.headers.Get("If-Unmodified-Since");
    if (!ius.empty()) {
      // If-Unmodified-Since applies to every method and is checked first: content changed after
      // the given date gets 412. An unparsable date is ignored.
      if (auto t = ParseHttpDate(ius); t && *mtime > *t) {
        resp->status = 412;
        resp->body.clear();
        return;
      }
    }
    std::string ims = req.headers.Get("If-Modified-Since");
    // If-Modified-Since counts only for GET and HEAD and only without If-None-Match; content not
    // newer than the date gets 304 with no body, e.g. mtime 1000 against a date of 1000.
    if (get_or_head && !ims.empty() && req.headers.Get("If-None-Match").empty()) {
      if (auto t = ParseHttpDate(ims); t && *mtime <= *t) {
        resp->status = 304;
        resp->headers.Del("Content-Type");
        resp->headers.Del("Content-Length");
        resp->body.clear();
        return;
      }
    }
  }

  std::string type = TypeByExtension(name);
  if (type.empty()) {
    std::string head;
    // Sniffing reads at most the first 512 bytes; a failed read becomes 500.
    if (!read(0, std::min<int64_t>(size, 512), &head)) {
      PlainError(resp, 500, "500 Internal Server Error");
      return;
    }
    type = SniffContentType(head);
  }
  resp->headers.Set("Content-Type", type);
  resp->headers.Set("Accept-Ranges", "bytes");

  std::string range = req.headers.Get("Range");
  // A Range with an If-Range that does not match the modification time is ignored.
  std::string if_range = req.headers.Get("If-Range");
  if (!range.empty() && !if_range.empty()) {
    auto t = ParseHttpDate(if_range);
    // If-Range must equal the modification time exactly; without an mtime, or with an unparsable
    // date, the range is dropped and the whole content is served.
    if (!mtime || !t || *t != *mtime) range.clear();
  }
  // Ranges are honoured only for GET and HEAD; other methods always get the whole content.
  if (!get_or_head) range.clear();

  int64_t start = 0, length = size;
  std::vector<ByteRange> ranges;
  switch (ParseRanges(range, size, &ranges)) {
    case RangeResult::kNone:
      break;
    case RangeResult::kInvalid:
      PlainError(resp, 416, "invalid range");
      return;
    case RangeResult::kNoOverlap:
      resp->headers.Set("Content-Range", "bytes */" + std::to_string(size));
      PlainError(resp, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::kOk: {
      int64_t total = 0;
      for (const auto& r : ranges) total += r.length;
      // One range is answered with 206. Several ranges, or ranges adding up to
      // more than the file, get the whole content, which HTTP allows.
      if (ranges.size() == 1 && total <= size) {
        // Example: "bytes=-2" on 16 bytes gives start 14 and length 2, announced as "bytes
        // 14-15/16".
        start = ranges[0].start;
        length = ranges[0].length;
        resp->status = 206;
        resp->headers.Set("Content-Range", "bytes " + std::to_string(start) + "-" +
                                               std::to_string(start + length - 1) + "/" +
                                               std::to_string(size));
      }
      break;
    }
  }
  // Any status left in the response other than 206 is replaced with 200.
  if (resp->status != 206) resp->status = 200;
  resp->headers.Set("Content-Length", std::to_string(length));
  // HEAD gets the headers and the length, and set_body is never called.
  if (req.method == "HEAD") {
    resp->head_only = true;
    resp->body.clear();
    return;
  }
  if (!set_body(start, length, resp)) {
    // Content-Range is dropped so the 500 does not carry a partial-content header.
    resp->headers.Del("Content-Range");
    PlainError(resp, 500, "500 Internal Server Error");
  }
}

void ServeEmbedded(const Request& req, Response* resp, std::span<const embed::File> files) {
  // A path without a leading slash gets one, so the cleaning loop can start at index 1 and path is
  // never empty.
  std::string path = req.path.empty() || req.path.front() != '/' ? "/" + req.path : req.path;
  // Any path ending in "/index.html" redirects to its folder with a relative Location, so
  // "/x/index.html" gets "./".
  if (path.size() >= 11 && path.compare(path.size() - 11, 11, "/index.html") == 0) {
    resp->status = 301;
    resp->headers.Set("Location", "./");
    return;
  }
  // Clean the path the way a file server does before looking it up.
  std::vector<std::string> parts;
  // Empty and "." elements are dropped, and ".." removes the last element but never climbs above
  // the root, so "/velmora-ble/../app.js" becomes "app.js".
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!elem.empty() && elem != ".") {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string rel;
  for (size_t k = 0; k < parts.size(); ++k) rel += (k ? "/" : "") + parts[k];
  const bool trailing_slash = path.back() == '/';

  // The root has no file of its own and goes straight to the folder listing.
  if (const embed::File* f = rel.empty() ? nullptr : embed::Find(files, rel)) {
    if (trailing_slash) {
      resp->status = 301;
      // A file asked for as a folder redirects up to its own name, e.g. "/app.js/" to "../app.js".
      resp->headers.Set("Location", "../" + parts.back());
      return;
    }
    std::string_view data = f->data;
    // Embedded files have no modification time, so they get no Last-Modified and no conditional
    // answers; ranges are already clamped, so the substring stays within data.
    ServeContent(req, resp, rel, std::nullopt, static_cast<int64_t>(data.size()),
                 [data](int64_t off, int64_t len, std::string* out) {
                   *out = std::string(data.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
                   return true;
                 });
    return;
  }

  // A folder is any prefix of embedded names.
  const std::string prefix = rel.empty() ? "" : rel + "/";
  std::set<std::string> entries;
  for (const embed::File& f : files) {
    // Names outside the folder, or equal to the prefix itself, are skipped; each other name
    // contributes its next element, with a trailing slash when that element is a subfolder. The
    // set sorts entries and drops duplicates.
    if (f.name.substr(0, prefix.size()) != prefix || f.name.size() == prefix.size()) continue;
    std::string_view rest = f.name.substr(prefix.size());
    size_t slash = rest.find('/');
    entries.insert(std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1)));
  }
  if (entries.empty()) {
    PlainError(resp, 404, "404 page not found");
    return;
  }
  // A folder asked for without a trailing slash redirects to the same name with one, relative to
  // its parent, so "/velmora-ble" gets "velmora-ble/".
  if (!trailing_slash) {
    resp->status = 301;
    resp->headers.Set("Location", parts.back() + "/");
    return;
  }
  std::string listing = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const std::string& e : entries) {
    // The link is percent-escaped and then HTML-escaped; the visible text is only HTML-escaped.
    listing += "<a href=\"" + HtmlEscape(PathEscape(e)) + "\">" + HtmlEscape(e) + "</a>\n";
  }
  listing += "</pre>\n";
  resp->status = 200;
  resp->headers.Set("Content-Type", "text/html; charset=utf-8");
  resp->headers.Set("Content-Length", std::to_string(listing.size()));
  // HEAD keeps the listing's Content-Length but sends no body.
  if (req.method == "HEAD") {
    resp->head_only = true;
    return;
  }
  resp->body = std::move(listing);
}

}  // namespace desktop
