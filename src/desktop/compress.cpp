/*
 * Gzip compresses a whole buffer in one deflate call, AcceptsGzip reads an Accept-Encoding value
 * item by item, and GzipCache keeps one compressed copy tied to the body it came from. The cache
 * knows its body only through a weak pointer compared by identity, so passing a different body
 * pointer makes it compress again. Its mutex makes concurrent callers wait while one compression
 * runs.
 */
#include "desktop/compress.h"

#include <zlib.h>

#include <cctype>

namespace desktop {

base::Result<std::string> Gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Error::New("gzip: cannot start the compressor");
  }
  std::string out;
  // deflateBound is the most output this input can produce, so one Z_FINISH call completes the
  // stream, and total_out then trims the spare room.
  out.resize(deflateBound(&zs, static_cast<uLong>(bytes.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Error::New("gzip: compression did not finish");
  out.resize(written);
  return out;
}

bool AcceptsGzip(std::string_view header) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = item.substr(0, semi);
    std::string_view params =
        semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    coding = trim(coding);
    // Only a coding of exactly four letters can be gzip, so "x-gzip" and "gzipx" are passed over.
    if (coding.size() != 4) continue;
    bool gzip = true;
    for (size_t i = 0; i < 4; ++i) {
      if (std::tolower(static_cast<unsigned char>(coding[i])) != "gzip"[i]) gzip = false;
    }
    if (!gzip) continue;
    // "q=0" (with any number of zero decimals) refuses the coding.
    params = trim(params);
    if (params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
      std::string_view q = trim(params.substr(2));
      bool zero = !q.empty() && q[0] == '0';
      // After a leading 0, only a dot in second place and further zeros keep it zero, so "0", "0."
      // and "0.000" refuse gzip while "0.001" allows it.
      for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '0' || (i == 1 && q[i] == '.');
      if (zero) return false;
    }
    return true;
  }
  return false;
}

std::shared_ptr<const std::string> GzipCache::Get(
    const std::shared_ptr<const std::string>& source) {
  std::lock_guard lock(mu_);
  // A freed source locks to null and so never matches the live pointer passed in.
  if (gzip_ && source_.lock() == source) return gzip_;
  auto packed = Gzip(*source);
  if (!packed.ok()) return nullptr;
  gzip_ = std::make_shared<const std::string>(std::move(*packed));
  source_ = source;
  return gzip_;
}

}  // namespace desktop
