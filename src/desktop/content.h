// Serving bytes with the usual static-file rules: content type from the name
// (or the first bytes), Last-Modified and conditional requests, byte ranges,
// HEAD. Used for the embedded pages and for library pictures.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embed.h"
#include "desktop/http.h"

namespace desktop {

// Content type for a file name by its extension; empty when unknown.
std::string TypeByExtension(std::string_view name);
// Content type guessed from the first bytes (pictures, markup, text).
std::string SniffContentType(std::string_view head);

// Reads `len` bytes at `offset`; false on a read error.
using ReadAt = std::function<bool(int64_t offset, int64_t len, std::string* out)>;

// Answers `req` with the content: 200, 206 for one satisfiable range, 304 when
// a conditional request says so, 416 for a range that does not overlap.
// `mtime` is absent for content that has no modification time.
void ServeContent(const Request& req, Response* resp, std::string_view name,
                  std::optional<std::time_t> mtime, int64_t size, const ReadAt& read);

// Puts the content range into the reply; false on a read error.
using SetBody = std::function<bool(int64_t offset, int64_t len, Response* resp)>;
void ServeContent(const Request& req, Response* resp, std::string_view name,
                  std::optional<std::time_t> mtime, int64_t size, const ReadAt& read,
                  const SetBody& set_body);

// ServeContent of an open regular file (taking ownership of `fd`); the body is
// left as a file range for the host to send.
void ServeFile(const Request& req, Response* resp, std::string_view name, int fd);

// Serves `path` (decoded, starting with "/") from an embedded file set:
// files, folder redirects, folder listings and 404s.
void ServeEmbedded(const Request& req, Response* resp, std::span<const embed::File> files);

// Formats t as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace desktop
