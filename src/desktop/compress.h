// Compressed forms of large JSON replies. The catalogue is over a megabyte
// and the pages fetch it whole; compressed it is several times smaller, so
// more replies fit through the loopback and the page's parser starts sooner.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

// The gzip (RFC 1952) form of `bytes`.
base::Result<std::string> Gzip(std::string_view bytes);

// True when an Accept-Encoding header value allows gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// Keeps the gzip form of one shared body, made again when the body changes.
// Safe to use from many threads; a second caller waits for the first's work.
class GzipCache {
 public:
  // The gzip form of `source`; none when compressing fails.
  std::shared_ptr<const std::string> Get(const std::shared_ptr<const std::string>& source);

 private:
  std::mutex mu_;
  std::weak_ptr<const std::string> source_;
  std::shared_ptr<const std::string> gzip_;
};

}  // namespace desktop
