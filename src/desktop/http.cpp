/*
 * Small HTTP helpers: a header list with case-insensitive names kept in insertion order, a file
 * range that closes its descriptor when destroyed, a full positional read, percent-decoding of
 * request paths, plain-text error replies and reason phrases. The listener relies on SplitTarget
 * to reject bad targets and on PlainError for its own 403 and 400 replies.
 */
#include "desktop/http.h"

#include <unistd.h>

#include <cerrno>

namespace desktop {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // Compares byte by byte through tolower on unsigned char, so ASCII letters match in either case,
  // and strings of different length never match.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for any character that is not a hex digit, which PercentDecode treats as a malformed
// escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // The first matching entry wins, and a missing header gives "" just as an empty value does.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& kv) { return EqualFold(kv.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  // Removes every entry with this name in any case, then appends one, so the header moves to the
  // end of the list.
  Del(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  // Keeps duplicates, so a header repeated in a request is kept once for each time it was sent.
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& kv) { return EqualFold(kv.first, name); }),
               items_.end());
}

FileBody::~FileBody() {
  // A negative fd marks no open file, so nothing is closed.
  if (fd >= 0) ::close(fd);
}

bool FileBody::ReadAll(std::string* out) const { return PreadAll(fd, offset, length, out); }

bool PreadAll(int fd, int64_t offset, int64_t len, std::string* out) {
  // out is resized to len first. A read that ends early (pread returning 0) or fails returns
  // false, leaving out at len bytes but only partly filled. EINTR is retried.
  out->resize(static_cast<size_t>(len));
  int64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out->data() + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

std::string PercentDecode(std::string_view in, bool* ok) {
  *ok = true;
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      // Both hex digits must lie inside the input. For "ab%4", i is 2 and i + 2 is 4, which is not
      // less than the size of 4, so it fails.
      if (i + 2 >= in.size()) {
        *ok = false;
        return "";
      }
      int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
      if (hi < 0 || lo < 0) {
        *ok = false;
        return "";
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool SplitTarget(std::string_view target, std::string* path, std::string* query) {
  // Only the path is decoded, and the query after the first '?' stays raw. For "/a%20b?x=1" the
  // path is "/a b" and the query is "x=1".
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  *query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  bool ok = false;
  *path = PercentDecode(raw_path, &ok);
  return ok;
}

void PlainError(Response* resp, int status, std::string_view text) {
  resp->status = status;
  // Any Content-Length is dropped so the reply is sized from its new body, the text plus a
  // newline.
  resp->headers.Del("Content-Length");
  resp->headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp->headers.Set("X-Content-Type-Options", "nosniff");
  resp->body = std::string(text) + "\n";
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Codes not listed give an empty phrase.
    default: return "";
  }
}

}  // namespace desktop
