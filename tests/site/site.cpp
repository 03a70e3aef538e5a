/*
 * Serves a fake community site over HTTP: Generate builds a catalogue of plays, Site keeps it
 * under mu_ and maps each request target to an Answer in Handle, and the nested Server accepts TCP
 * connections with one thread per connection. For each request, answer logs the target, applies
 * the configured latency, then takes the first queued Fault whose path prefixes the target. That
 * fault replaces, delays, parks or damages the normal answer. Handle serves the JSON listing at
 * /api/vezev, generated pictures under /media/ and firmware images under /files/, which
 * MergedImage builds and Site caches by slug, revision and size. Server keeps its own mutex for
 * its stop flag, open descriptors and threads.
 */
#include "tests/site/site.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <set>

#include "base/files.h"

namespace site {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Json;

namespace {

// Generate indexes these with i % 7 and g % 4, so those divisors assume these array sizes.
const char* const kCategories[] = {"games", "productivity", "information", "learning",
                                   "media", "social",       "developer"};
const char* const kGalleryExts[] = {".webp", ".gif", ".png", ".jpeg"};

std::string digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Per byte, xors the byte into the state, then multiplies by a fixed prime. Its output seeds the
// pictures and images, so the same path or slug always yields the same bytes.
uint32_t hashOf(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Little-endian, least significant byte first. b must already hold bytes at at..at+3.
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
}

// One ESP32-C3 application image at `at` with one segment of `data_len`
// pseudo-random bytes; returns the image length (checksum and hash included).
size_t writeImage(std::string& b, size_t at, size_t data_len, uint32_t seed, bool hash) {
  // b must already be large enough for the whole image at at. The caller sizes the buffer, and
  // this function only overwrites bytes.
  b[at] = static_cast<char>(0xE9);
  b[at + 1] = 1;  // one segment
  b[at + 2] = 2;  // flash mode (not read)
  b[at + 3] = 0x20;
  put32(b, at + 4, 0x42000020);  // entry point (not read)
  put16(b, at + 12, 5);          // ESP32-C3
  for (size_t i = 14; i < 23; ++i) b[at + i] = 0;
  b[at + 23] = hash ? 1 : 0;
  put32(b, at + 24, 0x3C000020);  // load address (not read)
  put32(b, at + 28, static_cast<uint32_t>(data_len));
  // The checksum starts from a fixed seed and is the xor of every data byte.
  uint8_t sum = 0xEF;
  // Setting the low bit keeps the state nonzero, since a zero state would make this shift-and-xor
  // generator output only zeros.
  uint32_t x = seed | 1;
  for (size_t i = 0; i < data_len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t v = static_cast<uint8_t>(x);
    b[at + 32 + i] = static_cast<char>(v);
    sum ^= v;
  }
  size_t end = 32 + data_len;
  // Pads the data so that one checksum byte ends a 16-byte boundary. For example, data_len 64
  // gives end 96, len 112, zeros in 96..110 and the checksum at 111. A length already on a
  // boundary still gains a full 16 bytes.
  size_t len = (end / 16 + 1) * 16;
  for (size_t i = end; i < len - 1; ++i) b[at + i] = 0;
  b[at + len - 1] = static_cast<char>(sum);
  if (hash) {
    // The SHA-256 covers the whole padded image, checksum included, and is appended right after
    // it.
    std::string h = digest(EVP_sha256(), std::string_view(b).substr(at, len));
    b.replace(at + len, 32, h);
    len += 32;
  }
  return len;
}

void writePartition(std::string& b, size_t at, uint8_t type, uint8_t sub, uint32_t offset,
                    uint32_t size, const char* label) {
  // Each entry is 32 bytes: two marker bytes, type, subtype, offset, size, a 16-byte label and 4
  // bytes of flags.
  b[at] = static_cast<char>(0xAA);
  b[at + 1] = 0x50;
  b[at + 2] = static_cast<char>(type);
  b[at + 3] = static_cast<char>(sub);
  put32(b, at + 4, offset);
  put32(b, at + 8, size);
  for (size_t i = 0; i < 16; ++i) b[at + 12 + i] = 0;
  // Copies at most 15 label characters into the zeroed field, so the label always ends with a NUL.
  std::memcpy(&b[at + 12], label, std::min<size_t>(std::strlen(label), 15));
  put32(b, at + 28, 0);
}

// Turns '+' into a space and %XX into its byte only when two hex digits follow. A stray or
// truncated '%' is kept as it stands.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A part without '=' becomes a key with an empty value. A repeated key keeps its last value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out[percentDecode(part)] = "";
    } else {
      out[percentDecode(part.substr(0, eq))] = percentDecode(part.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

Json textJson(const Text& t) { return Json{{"zh", t.zh}, {"en", t.en}}; }

// Statuses not listed here, such as the 400 that listing returns, get the generic reason text.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// For example, slug play-3 at revision 1 gives /files/play-3-r1.bin, which Handle matches again
// when it is requested.
std::string defaultFirmwareUrl(const PlaySpec& p) {
  return "/files/" + p.slug + "-r" + std::to_string(p.revision) + ".bin";
}

}  // namespace

namespace {

// PNG chunk layout: a big-endian data length, then type and data, then the zlib CRC-32 of type
// plus data.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(data.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  std::string body = type + data;
  out += body;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  out += static_cast<char>(crc >> 24);
  out += static_cast<char>(crc >> 16);
  out += static_cast<char>(crc >> 8);
  out += static_cast<char>(crc);
  return out;
}

// An 8-bit RGB PNG of the given rows (each starting with its filter byte).
std::string encodePNG(uint32_t width, uint32_t height, const std::string& raw) {
  // Width and height are big-endian. Bytes 10..12 (compression, filter, interlace) stay zero.
  std::string ihdr(13, '\0');
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<char>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<char>(height >> (24 - 8 * i));
  }
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  uLongf zlen = compressBound(raw.size());
  std::string z(zlen, '\0');
  // compressBound gives room for the worst case, and z is then shrunk to the length compress2
  // reports.
  compress2(reinterpret_cast<Bytef*>(&z[0]), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), 9);
  z.resize(zlen);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", z) +
         pngChunk("IEND", "");
}

}  // namespace

std::string GradientPNG(uint32_t seed) {
  constexpr uint32_t kW = 48, kH = 27;
  // Two colours from the seed, kept dark-to-bright so they sit well on a dark page.
  uint32_t x = seed | 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  uint8_t a[3], b[3];
  // The first colour has channels in 20..89 and the second in 60..249, so the first is usually the
  // darker end.
  for (int c = 0; c < 3; ++c) a[c] = static_cast<uint8_t>(20 + next() % 70);
  for (int c = 0; c < 3; ++c) b[c] = static_cast<uint8_t>(60 + next() % 190);
  std::string raw;
  raw.reserve((kW * 3 + 1) * kH);
  for (uint32_t y = 0; y < kH; ++y) {
    // Each row starts with filter byte 0, so the rows are stored unfiltered.
    raw += '\0';
    for (uint32_t col = 0; col < kW; ++col) {
      // For example, at col 47 and y 26: (250 + 246) / 2 = 248. Column 0 of row 0 gives f 0, which
      // is the first colour.
      uint32_t f = (col * 256 / kW + y * 256 / kH) / 2;  // 0..255 along the diagonal
      for (int c = 0; c < 3; ++c) raw += static_cast<char>((a[c] * (255 - f) + b[c] * f) / 255);
    }
  }
  return encodePNG(kW, kH, raw);
}

std::string PictureBytes(const std::string& ext, uint32_t seed) {
  // The GIF, WebP and JPEG bodies are fixed and ignore the seed. A failed decode yields an empty
  // body.
  if (ext == ".gif") {
    static const unsigned char kGif[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF,
        0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    return std::string(reinterpret_cast<const char*>(kGif), sizeof kGif);
  }
  if (ext == ".webp") {
    // A 1x1 lossless WebP.
    auto b = base::Base64Decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==");
    return b.ok() ? *b : std::string();
  }
  if (ext == ".jpg" || ext == ".jpeg") {
    // A 1x1 grey JPEG.
    auto b = base::Base64Decode(
        "/9j/4AAQSkZJRgABAQEASABIAAD/2wBDAP//////////////////////////////////////////////////"
        "////////////////////////////////////wgALCAABAAEBAREA/8QAFBABAAAAAAAAAAAAAAAAAAAAAP/"
        "aAAgBAQABPxA=");
    return b.ok() ? *b : std::string();
  }
  // PNG: one RGB pixel whose colour comes from the seed.
  std::string raw("\0", 1);
  raw += static_cast<char>(seed);
  raw += static_cast<char>(seed >> 8);
  raw += static_cast<char>(seed >> 16);
  return encodePNG(1, 1, raw);
}

// Never smaller than the app offset plus the smallest app image. For example, size 0 gives 65632.
int64_t MergedSize(int64_t size) { return std::max<int64_t>(size, 0x10000 + 96); }

std::string MergedImage(int64_t size, uint32_t seed) {
  constexpr size_t kApp = 0x10000;
  size_t total = static_cast<size_t>(MergedSize(size));
  std::string b(total, static_cast<char>(0xFF));
  writeImage(b, 0, 64, seed ^ 0x5A5A5A5A, false);  // second-stage loader
  size_t app_max = total - kApp;
  // The app image is 32 header bytes, the data, 16 bytes of padding and checksum, and 32 hash
  // bytes, so data_len + 80 always fits in app_max. For example, size 0 gives app_max 96, data_len
  // 16 and an app image of exactly 96 bytes.
  size_t data_len = std::max<size_t>(16, (app_max - 80) / 16 * 16);
  uint32_t part = 0x100000;
  size_t app_len_guess = data_len + 80;
  // Larger apps get a factory partition rounded up to 64 KiB and capped. For example, an app
  // length of 0x123456 gives 0x130000.
  if (app_len_guess > part) {
    part = static_cast<uint32_t>(
        std::min<size_t>((app_len_guess + 0xFFFF) & ~size_t{0xFFFF}, 0x7F0000));
  }
  writePartition(b, 0x8000, 1, 2, 0x9000, 0x5000, "nvs");
  writePartition(b, 0x8020, 1, 1, 0xF000, 0x1000, "phy_init");
  writePartition(b, 0x8040, 0, 0, 0x10000, part, "factory");
  // The three 32-byte entries end at 0x8060. This marker and the MD5 of those 0x60 bytes at 0x8070
  // follow, and the bytes between stay 0xFF.
  b[0x8060] = static_cast<char>(0xEB);
  b[0x8061] = static_cast<char>(0xEB);
  b.replace(0x8070, 16, digest(EVP_md5(), std::string_view(b).substr(0x8000, 0x60)));
  writeImage(b, kApp, data_len, seed, true);
  return b;
}

Catalogue Generate(const Options& o) {
  Catalogue c;
  c.topics = {
      {"must-play", {"必玩", "Must play"}, true, true, true},
      {"entry:pocket", {"口袋", "Pocket"}, true, true, false},
      {"entry:hidden", {"隐藏", "Hidden"}, true, false, false},
  };
  // For example, 20 plays with no -authors option give 7 authors, assigned round-robin by i %
  // authors.
  int authors = o.authors > 0 ? o.authors : o.plays / 3 + 1;
  for (int i = 0; i < o.plays; ++i) {
    PlaySpec p;
    p.id = 1000 + i;
    p.slug = "play-" + std::to_string(i);
    p.revision = 1;
    p.title = {"游戏 " + std::to_string(i), "Play " + std::to_string(i)};
    p.description = {"描述 " + std::to_string(i), "Description of play " + std::to_string(i)};
    p.instructions = {"按下按钮", "Press the button"};
    p.changelog = {"首个版本", "First version"};
    p.category = kCategories[i % 7];
    p.tags = {"tag-" + std::to_string(i % 4)};
    p.mustPlay = i % 5 == 0;
    if (p.mustPlay) p.topics.push_back("must-play");
    if (i % 3 == 0) p.topics.push_back("entry:pocket");
    p.multiDevice = i % 4 == 0;
    p.childFriendly = i % 2 == 0;
    p.official = i % 6 == 0;
    int a = i % authors;
    p.author = "Author " + std::to_string(a);
    // Only author 0 is marked official, whatever the author count.
    p.authorOfficial = a == 0;
    p.avatarUrl = "/media/avatars/author-" + std::to_string(a) + ".png";
    p.image = "/media/p/" + p.slug + "/cover-r1.png";
    p.thumbnail = "/media/p/" + p.slug + "/thumb-r1.jpg";
    for (int g = 0; g < o.gallery; ++g) {
      p.images.push_back("/media/p/" + p.slug + "/g" + std::to_string(g) + "-r1" +
                         kGalleryExts[g % 4]);
    }
    if (i % 2 == 1) p.updatedAt = "2026-02-03T04:05:06Z";
    p.downloads = i * 7;
    p.hearts = i * 3;
    p.favorites = i;
    p.comments = i % 9;
    p.views = i * 11;
    p.firmwareSize = o.firmwareSize;
    c.plays.push_back(std::move(p));
  }
  // Recommends ids 1000, 1002, ... for i below the smaller of plays and 5.
  for (int i = 0; i < o.plays && i < 5; ++i) c.recommendations.push_back(1000 + i * 2);
  return c;
}

// ---- the network side -------------------------------------------------------

class Site::Server {
 public:
  explicit Server(Site& site) : site_(site), acceptor_(io_) {}
  ~Server() { Stop(); }

  base::Error Listen(const std::string& host, int port) {
    boost::system::error_code ec;
    // A malformed host fails here, before any socket is opened.
    tcp::endpoint ep(asio::ip::make_address(host, ec), static_cast<unsigned short>(port));
    if (ec) return base::Error::New("listen: " + ec.message());
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Error::New("listen " + host + ": " + ec.message());
    // With port 0 the kernel picks a free port, and local_endpoint reports it.
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { acceptLoop(); });
    return base::Error();
  }

  int Port() const { return port_; }

  // Can be called more than once: only the first call acts, so the destructor's call after
  // Site::Stop returns at once.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      // Shutting down each open socket makes a serve thread blocked in http::read return an error
      // and leave its loop.
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    // The accept thread sees stopping_ within one 100 ms poll. The acceptor is closed only after
    // the join, so the loop never polls a closed handle.
    if (accept_thread_.joinable()) accept_thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The threads are joined outside the lock, because each serve thread takes mu_ to remove its
      // descriptor as it exits.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Sleeps unless the server stops first; false when stopping.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // The wait ends early when Stop notifies cv_, which returns false so the caller drops the
    // connection.
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      if (Stopping()) return;
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      // A timed poll instead of a blocking accept lets the loop recheck Stopping.
      if (::poll(&pfd, 1, 100) <= 0) continue;
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) continue;
      sock.set_option(tcp::no_delay(true), ec);
      std::lock_guard<std::mutex> lock(mu_);
      // The check under the same lock as Stop's shutdown sweep ensures that every registered
      // connection is either shut down by Stop or never registered. A socket accepted after
      // stopping is closed as it goes out of scope.
      if (stopping_) return;
      site_.connections_.fetch_add(1);
      open_fds_.insert(sock.native_handle());
      threads_.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    int fd = sock.native_handle();
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(sock, buffer, req, ec);
      if (ec) break;
      {
        std::lock_guard<std::mutex> lock(site_.mu_);
        // Records the header of the most recent request on any connection. An absent header is
        // stored as an empty string.
        site_.last_user_agent_ = std::string(req[http::field::user_agent]);
      }
      bool keep = req.keep_alive() && answer(sock, std::string(req.target()));
      if (!keep) break;
    }
    {
      // The descriptor leaves the set before close, so Stop never shuts down a number that the
      // system has reused.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.erase(fd);
    }
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  static bool send(tcp::socket& sock, std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  static std::string head(int status, const std::string& type, int64_t length,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!type.empty()) h += "Content-Type: " + type + "\r\n";
    // A negative length selects chunked transfer, which kEndless uses.
    if (length >= 0) {
      h += "Content-Length: " + std::to_string(length) + "\r\n";
    } else {
      h += "Transfer-Encoding: chunked\r\n";
    }
    for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
    return h + "\r\n";
  }

  // Writes one answer; false when the connection must close.
  bool answer(tcp::socket& sock, const std::string& target) {
    std::chrono::milliseconds latency;
    {
      std::lock_guard<std::mutex> lock(site_.mu_);
      latency = site_.options_.latency;
      site_.requests_.push_back(target);
    }
    site_.request_count_.fetch_add(1);
    // Latency applies before the fault is taken, so a stalled request waits for both.
    if (latency.count() > 0 && !Sleep(latency)) return false;
    uint64_t hold_ticket = 0;
    std::optional<Fault> fault = site_.takeFault(target, &hold_ticket);
    // kStall and kHold only delay. Afterwards, neither matches a branch below, so the request gets
    // the normal answer.
    if (fault && fault->kind == Fault::kStall && !Sleep(fault->stall)) return false;
    if (fault && fault->kind == Fault::kHold && !site_.hold(hold_ticket)) return false;

    if (fault && fault->kind == Fault::kStatus) {
      std::vector<std::pair<std::string, std::string>> hs;
      if (!fault->retryAfter.empty()) hs.emplace_back("Retry-After", fault->retryAfter);
      return send(sock,
                  head(fault->status, "text/plain", static_cast<int64_t>(fault->body.size()), hs) +
                      fault->body);
    }
    if (fault && fault->kind == Fault::kRedirect) {
      return send(sock, head(302, "", 0, {{"Location", fault->location}}));
    }
    if (fault && fault->kind == Fault::kBody) {
      return send(sock,
                  head(200, "application/json", static_cast<int64_t>(fault->body.size()), {}) +
                      fault->body);
    }
    if (fault && fault->kind == Fault::kEndless) {
      if (!send(sock, head(200, "application/octet-stream", -1, {}))) return false;
      std::string chunk(65536, 'x');
      // "10000" is 65536 in hex, the length of the chunk. No final chunk is ever sent, so the body
      // only ends when the server stops or the write fails.
      std::string framed = "10000\r\n" + chunk + "\r\n";
      while (!Stopping()) {
        if (!send(sock, framed)) return false;
      }
      return false;
    }
    if (fault && fault->kind == Fault::kHuge) {
      // Declares fault->size bytes and sends them as 'x' in 64 KiB pieces.
      if (!send(sock, head(200, "application/octet-stream", fault->size, {}))) return false;
      std::string chunk(65536, 'x');
      for (int64_t left = fault->size; left > 0 && !Stopping();) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, chunk.size()));
        if (!send(sock, std::string_view(chunk).substr(0, n))) return false;
        left -= static_cast<int64_t>(n);
      }
      return true;
    }

    Answer a = site_.Handle(target);
    // Body faults apply only to a non-empty 200 answer, so for example a 404 passes through
    // unchanged.
    if (fault && a.status == 200 && !a.body.empty()) {
      // Flips the low bit of the middle byte. For a 10-byte body that is byte 5.
      if (fault->kind == Fault::kCorrupt) a.body[a.body.size() / 2] ^= 0x01;
      // The extra zeros are counted in Content-Length, so the body arrives complete but 16 bytes
      // longer.
      if (fault->kind == Fault::kExtra) a.body += std::string(16, '\0');
      // Declares the full length but sends only half the body, then closes. For example, with 1000
      // bytes declared, 500 are sent.
      if (fault->kind == Fault::kCut) {
        send(sock, head(a.status, a.contentType, static_cast<int64_t>(a.body.size()), a.headers) +
                       a.body.substr(0, a.body.size() / 2));
        return false;
      }
    }
    return send(
        sock,
        head(a.status, a.contentType, static_cast<int64_t>(a.body.size()), a.headers) + a.body);
  }

  Site& site_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
};

// ---- the site ---------------------------------------------------------------

Site::Site(Options options) : Site(Generate(options), options) {}

Site::Site(Catalogue catalogue, Options options)
    : catalogue_(std::move(catalogue)), options_(options) {}

Site::~Site() { Stop(); }

base::Error Site::Start(const std::string& host, int port) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Clears a stop left by an earlier Stop, so the site can be started again.
    hold_stopping_ = false;
  }
  server_ = std::make_unique<Server>(*this);
  if (base::Error e = server_->Listen(host, port)) return e;
  port_ = server_->Port();
  return base::Error();
}

void Site::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Held requests are woken before the server joins its threads, since a request parked in hold
    // would otherwise keep its thread from finishing.
    hold_stopping_ = true;
  }
  hold_cv_.notify_all();
  if (server_) server_->Stop();
}

std::string Site::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Site::Mutate(const std::function<void(Catalogue&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  change(catalogue_);
}

Catalogue Site::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return catalogue_;
}

void Site::SetLatency(std::chrono::milliseconds latency) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.latency = latency;
}

void Site::AddFault(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(fault));
}

void Site::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

bool Site::hold(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  // held_ counts parked requests, and the notify lets WaitHeld see each new one.
  ++held_;
  hold_cv_.notify_all();
  // For example, after tickets 1 and 2 were issued, ReleaseHeld sets released_ to 2 and frees
  // both, while a third request gets ticket 3 and waits for the next release.
  hold_cv_.wait(lock, [&] { return hold_stopping_ || released_ >= ticket; });
  --held_;
  return !hold_stopping_;
}

bool Site::WaitHeld(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns false if fewer than n requests are parked when limit runs out.
  return hold_cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void Site::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = tickets_;
  }
  hold_cv_.notify_all();
}

int Site::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::vector<std::string> Site::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string Site::LastUserAgent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_user_agent_;
}

void Site::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

std::optional<Fault> Site::takeFault(const std::string& target, uint64_t* hold_ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // Matches by prefix, in insertion order, and the first matching fault wins.
    if (target.rfind(it->path, 0) != 0) continue;
    Fault f = *it;
    // Only positive counts are decremented. A fault reaching zero is removed after it is copied,
    // and any count at or below zero never runs out.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    // Taken under the same lock as ReleaseHeld: a request caught before a
    // release is let go by it, however late it reaches the gate.
    if (f.kind == Fault::kHold) *hold_ticket = ++tickets_;
    return f;
  }
  return std::nullopt;
}

std::string Site::FirmwareBytes(const PlaySpec& p) const {
  std::string key =
      p.slug + "#" + std::to_string(p.revision) + "#" + std::to_string(p.firmwareSize);
  // Only images of 1 MiB or more are cached.
  bool keep = MergedSize(p.firmwareSize) >= (1 << 20);  // large images are kept, small ones remade
  if (keep) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = image_cache_.find(key);
    if (it != image_cache_.end()) return *it->second;
  }
  // The seed depends only on slug and revision, so two sizes of the same revision share their
  // pseudo-random data.
  auto bytes = std::make_shared<const std::string>(
      MergedImage(p.firmwareSize, hashOf(p.slug + "#" + std::to_string(p.revision))));
  if (keep) {
    std::lock_guard<std::mutex> lock(mu_);
    // When more than four images are cached, the cache is emptied before insertion, so at most
    // five are kept. Two concurrent builds of one key are both done outside the lock, and the
    // later one is stored.
    if (image_cache_.size() > 4) image_cache_.clear();
    image_cache_[key] = bytes;
  }
  return *bytes;
}

std::string Site::FirmwareSHA256(const PlaySpec& p) const {
  std::string key =
      p.slug + "#" + std::to_string(p.revision) + "#" + std::to_string(p.firmwareSize);
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sha_cache_.find(key);
    if (it != sha_cache_.end()) return it->second;
  }
  // Hashes the full merged image. The result is cached for every size, and the build happens
  // outside the lock because FirmwareBytes locks mu_ itself.
  std::string hex = base::HexLower(digest(EVP_sha256(), FirmwareBytes(p)));
  std::lock_guard<std::mutex> lock(mu_);
  sha_cache_[key] = hex;
  return hex;
}

std::string Site::playJson(const PlaySpec& p) const {
  // A raw override is returned verbatim, with none of the fields below.
  if (p.rawOverride) return *p.rawOverride;
  Json o = Json::object();
  o["id"] = p.id;
  o["slug"] = p.slug;
  o["source"] = "community";
  o["revisionId"] = p.revision;
  o["title"] = textJson(p.title);
  o["description"] = textJson(p.description);
  o["instructions"] = textJson(p.instructions);
  o["changelog"] = textJson(p.changelog);
  o["categoryKey"] = p.category;
  o["category"] = p.category;
  o["tags"] = p.tags;
  o["mustPlay"] = p.mustPlay;
  o["multiDevice"] = p.multiDevice;
  o["childFriendly"] = p.childFriendly;
  o["isOfficial"] = p.official;
  o["author"] = p.author;
  if (!p.avatarUrl.empty() || !p.author.empty()) {
    o["authorProfile"] =
        Json{{"name", p.author}, {"isOfficial", p.authorOfficial}, {"avatarUrl", p.avatarUrl}};
  } else {
    o["authorProfile"] = nullptr;
  }
  o["image"] = p.image;
  o["thumbnail"] = p.thumbnail;
  o["images"] = p.images;
  o["publishedAt"] = p.publishedAt;
  o["updatedAt"] = p.updatedAt ? Json(*p.updatedAt) : Json(nullptr);
  o["downloads"] = p.downloads;
  o["hearts"] = p.hearts;
  o["favorites"] = p.favorites;
  o["commentCount"] = p.comments;
  o["views"] = p.views;
  if (p.hasFirmware) {
    // The claimed values override the real hash and size, so the metadata can disagree with the
    // bytes that /files/ serves.
    std::string bytes_sha = p.claimedSHA256 ? *p.claimedSHA256 : FirmwareSHA256(p);
    int64_t size = p.claimedSize ? *p.claimedSize : MergedSize(p.firmwareSize);
    o["firmware"] = Json{{"available", p.firmwareAvailable},
                         {"size", size},
                         {"sha256", bytes_sha},
                         {"url", p.firmwareUrl.empty() ? defaultFirmwareUrl(p) : p.firmwareUrl},
                         {"format", p.firmwareFormat}};
  } else {
    o["firmware"] = nullptr;
  }
  // Entries in extra are written last and replace any field above that has the same key.
  for (auto it = p.extra.begin(); it != p.extra.end(); ++it) o[it.key()] = it.value();
  std::string out = o.dump();
  // extraRaw is spliced as text just before the closing brace, so it must itself form valid JSON
  // members.
  if (!p.extraRaw.empty()) out.insert(out.size() - 1, "," + p.extraRaw);
  return out;
}

Site::Answer Site::listing(const std::map<std::string, std::string>& q) {
  Answer a;
  a.contentType = "application/json";
  auto get = [&](const char* k) {
    auto it = q.find(k);
    return it == q.end() ? std::string() : it->second;
  };
  if (get("bootstrap") == "true") {
    Json recs = Json::array();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int64_t id : catalogue_.recommendations) recs.push_back(Json{{"id", id}});
    }
    a.body =
        "{\"ok\":true,\"vezev\":[],\"bootstrap\":" + Json{{"recommendations", recs}}.dump() + "}";
    return a;
  }
  std::string tag = get("tag");
  int64_t limit = 50, offset = 0;
  try {
    // Text that stoll cannot read gives 400. A number followed by other text, such as "12abc", is
    // read as 12.
    if (!get("limit").empty()) limit = std::stoll(get("limit"));
    if (!get("offset").empty()) offset = std::stoll(get("offset"));
  } catch (...) {
    a.status = 400;
    a.body = "{\"ok\":false}";
    return a;
  }
  // For example, limit 500 becomes 100, limit 0 becomes 1, and a negative offset becomes 0.
  limit = std::clamp<int64_t>(limit, 1, 100);
  offset = std::max<int64_t>(offset, 0);
  // Only the page's plays are copied out from under the lock.
  std::vector<PlaySpec> slice;
  std::vector<TopicSpec> topics;
  std::string taxonomy;
  int64_t n = 0, total = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const PlaySpec& p : catalogue_.plays) {
      if (!tag.empty() && std::find(p.topics.begin(), p.topics.end(), tag) == p.topics.end()) {
        continue;
      }
      // For example, 120 matching plays with offset 100 and limit 50 copy plays 100..119, and
      // hasMore is then 150 < 120, which is false.
      if (n >= offset && n < offset + limit) slice.push_back(p);
      ++n;
    }
    // claimedTotal is reported only for an unfiltered listing and only when it is not negative. A
    // tag filter always reports the real match count.
    total = tag.empty() && catalogue_.claimedTotal >= 0 ? catalogue_.claimedTotal : n;
    topics = catalogue_.topics;
    taxonomy = catalogue_.taxonomyVersion;
  }
  std::string body = "{\"ok\":true,\"vezev\":[";
  for (size_t i = 0; i < slice.size(); ++i) {
    if (i > 0) body += ",";
    body += playJson(slice[i]);
  }
  body +=
      "],\"pagination\":" +
      Json{{"total", total}, {"limit", limit}, {"offset", offset}, {"hasMore", offset + limit < n}}
          .dump();
  // Tags, tabs and the taxonomy version are sent only with the first page.
  if (offset == 0) {
    Json tags = Json::array(), tabs = Json::array();
    for (const TopicSpec& t : topics) {
      if (t.isTag) {
        tags.push_back(Json{{"key", t.key}, {"name", textJson(t.name)}, {"enabled", t.enabled}});
      } else {
        tabs.push_back(Json{{"key", t.key},
                            {"name", textJson(t.name)},
                            {"enabled", t.enabled},
                            {"visible", t.visible}});
      }
    }
    body += ",\"discoveryTags\":" + tags.dump() + ",\"discoveryTabs\":" + tabs.dump() +
            ",\"taxonomyVersion\":" + Json(taxonomy).dump();
  }
  body += "}";
  a.body = std::move(body);
  return a;
}

Site::Answer Site::Handle(const std::string& target) {
  // Without '?', the whole target is the path and the query is empty.
  size_t qmark = target.find('?');
  std::string path = target.substr(0, qmark);
  std::string query = qmark == std::string::npos ? "" : target.substr(qmark + 1);
  if (path == "/api/vezev") return listing(parseQuery(query));

  Answer a;
  if (path.rfind("/media/", 0) == 0) {
    std::string last = path.substr(path.find_last_of('/') + 1);
    size_t dot = last.find_last_of('.');
    // A name without an extension, or with an unknown one, is served as WebP.
    std::string ext = dot == std::string::npos ? ".webp" : last.substr(dot);
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    static const std::set<std::string> kKnown = {".png", ".jpg", ".jpeg", ".webp", ".gif"};
    if (!kKnown.count(ext)) ext = ".webp";
    a.contentType = ext == ".jpg" || ext == ".jpeg" ? "image/jpeg" : "image/" + ext.substr(1);
    bool gradients;
    {
      std::lock_guard<std::mutex> lock(mu_);
      gradients = options_.gradients;
    }
    if (last.rfind("broken", 0) == 0) {
      // Served as a picture, but no decoder can read it.
      a.body = "<svg onload=alert(1)>not a picture</svg>";
    } else if (gradients && ext == ".png") {
      // Seeding from the path hash gives each path a stable picture.
      a.body = GradientPNG(hashOf(path));
    } else {
      a.body = PictureBytes(ext, hashOf(path));
    }
    return a;
  }
  if (path.rfind("/files/", 0) == 0) {
    std::optional<PlaySpec> found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The first play with firmware whose default or explicit URL equals the path wins. A
      // firmwareUrl outside /files/ is never served here.
      for (const PlaySpec& p : catalogue_.plays) {
        if (!p.hasFirmware) continue;
        std::string url = p.firmwareUrl.empty() ? defaultFirmwareUrl(p) : p.firmwareUrl;
        if (url == path) {
          found = p;
          break;
        }
      }
    }
    if (found) {
      a.contentType = "application/octet-stream";
      a.body = FirmwareBytes(*found);
      return a;
    }
  }
  // An unmatched /files/ path, like any other path, ends here.
  a.status = 404;
  a.contentType = "text/plain";
  a.body = "not found\n";
  return a;
}

}  // namespace site
