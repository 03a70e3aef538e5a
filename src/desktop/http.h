// Plain HTTP records shared by the request gate and both hosts (the loopback
// listener and the window's page handler). Nothing here knows about sockets,
// so handlers are testable as ordinary functions.
#pragma once

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"

namespace desktop {

// Header list with case-insensitive names; keeps insertion order.
class Headers {
 public:
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& all() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query, percent-encoded
  std::string path;    // percent-decoded path, no query
  std::string query;   // raw query, without "?"
  Headers headers;
  std::string body;
  // The body went past the host's limit and was not read.
  bool body_too_large = false;
  // Fired by the host when the client has gone away (or the host stops);
  // long waits end on it. Never fires for a request made without a host.
  base::CancelToken gone;
};

// A byte range of an open file that is the reply body; the host sends it
// straight from the file (sendfile) instead of copying it into memory.
struct FileBody {
  int fd = -1;  // owned; closed when the last reference goes
  int64_t offset = 0;
  int64_t length = 0;
  FileBody() = default;
  FileBody(int f, int64_t off, int64_t len) : fd(f), offset(off), length(len) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  // Reads the range into `out`; false on a read error.
  bool ReadAll(std::string* out) const;
};

// Reads exactly `len` bytes at `offset` of `fd`; false on a read error or a short file.
bool PreadAll(int fd, int64_t offset, int64_t len, std::string* out);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file range and `body` is empty.
  std::shared_ptr<const FileBody> file;
  // When set, the body is these bytes, shared with a cache instead of copied
  // into every reply; `body` is empty.
  std::shared_ptr<const std::string> shared;
  // True for HEAD: send the headers (Content-Length included) but no body.
  bool head_only = false;
};

// The reply's body bytes, wherever they are held in memory (not a file body).
inline std::string_view BodyBytes(const Response& r) {
  return r.shared ? std::string_view(*r.shared) : std::string_view(r.body);
}

// Called exactly once with the reply; may be called from any thread.
using Responder = std::function<void(Response)>;

// Splits a request target into its decoded path and raw query. False when the
// percent-encoding is malformed.
bool SplitTarget(std::string_view target, std::string* path, std::string* query);
std::string PercentDecode(std::string_view in, bool* ok);

// The standard plain-text error reply: the text and a line feed, as
// text/plain; charset=utf-8 with X-Content-Type-Options nosniff.
void PlainError(Response* resp, int status, std::string_view text);

std::string_view StatusText(int status);

}  // namespace desktop
