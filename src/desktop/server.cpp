/*
 * Answers every HTTP request the desktop program receives. ServeHTTP sorts each request by path
 * into the token-checked JSON API, library media, a method guard, the index page or the embedded
 * assets, and adds the same security headers to every answer. The api method hands Bluetooth paths
 * to the bridge and the rest to route, which finds a handler in a table built once from Routes and
 * runs it inline or posts it to one of four work queues. New makes the token once, and index
 * writes it into the page, so only that page can call the API. OpenBelow keeps media reads inside
 * the library root.
 */
#include "desktop/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "desktop/assets.h"
#include "desktop/content.h"
#include "core/core.h"
#include "desktop/workers.h"

#ifndef ZEDAD_DEFAULT_ORIGIN
#define ZEDAD_DEFAULT_ORIGIN "https://vezev.velmora.ai"
#endif
#ifndef ZEDAD_STATIC_IMAGE_ORIGIN
#define ZEDAD_STATIC_IMAGE_ORIGIN "https://static.velmora.ai"
#endif

namespace desktop {

namespace {

// Opens `rel` below `root` one element at a time, refusing a symbolic link at
// any step below the root, so no link inside the library can lead out of it.
// The result must be a regular file.
base::UniqueFd OpenBelow(const std::string& root, const std::string& rel, struct stat* st) {
  // A NUL byte would cut short the C string passed to openat, so the name opened would differ from
  // the name checked; such a path is refused outright.
  if (rel.find('\0') != std::string::npos) return base::UniqueFd();
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::UniqueFd();
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string elem = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Empty elements (from "a//b" or a leading or trailing slash), "." and ".." are refused, so
    // the walk only ever goes down; for example "x/../y" fails at "..".
    if (elem.empty() || elem == "." || elem == "..") return base::UniqueFd();
    if (slash == std::string::npos) {
      // O_NOFOLLOW makes a final symbolic link fail to open. O_NONBLOCK keeps a FIFO or device
      // from hanging the open before fstat rejects it as not a regular file.
      base::UniqueFd file(::openat(dir.get(), elem.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (file.get() < 0 || ::fstat(file.get(), st) != 0 || !S_ISREG(st->st_mode)) return base::UniqueFd();
      return file;
    }
    base::UniqueFd next(::openat(dir.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return base::UniqueFd();
    // Moving into dir closes the previous directory descriptor, so at most two directories are
    // open at once during the walk.
    dir = std::move(next);
    start = slash + 1;
  }
}

// CRYPTO_memcmp takes the same time whatever the bytes, so the reply time does not show how many
// leading characters matched. An empty expected token never matches anything.
bool TokenMatches(const std::string& got, const std::string& want) {
  return got.size() == want.size() && !want.empty() &&
         CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again; replacing "a" with "aa" in "a" gives "aa" and stops.
  for (size_t pos = s->find(from); pos != std::string::npos; pos = s->find(from, pos + to.size())) {
    s->replace(pos, from.size(), to);
  }
}

}  // namespace

std::string ContentSecurityPolicy() {
  return std::string(
             "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
             "img-src 'self' data: blob: ") +
         ZEDAD_DEFAULT_ORIGIN + " " + ZEDAD_STATIC_IMAGE_ORIGIN +
         "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

Server::Server(Config config)
    : config_(std::move(config)),
      files_(std::make_unique<WorkQueue>("http-files", 2)),
      ports_(std::make_unique<WorkQueue>("http-ports", 1)),
      picker_(std::make_unique<WorkQueue>("http-picker", 1)),
      system_(std::make_unique<WorkQueue>("http-system", 1)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::New(Config config) {
  // 24 random bytes become the 48 lower-case hex characters of the token.
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    base::Log("internal error: cannot read the system random source for the API token");
    std::abort();
  }
  std::unique_ptr<Server> s(new Server(std::move(config)));
  s->token_ = base::HexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return s;
}

void Server::run(Runs runs, std::function<void()> task) const {
  switch (runs) {
    case Runs::kInline:
      task();
      return;
    case Runs::kFiles:
      files_->Post(std::move(task));
      return;
    case Runs::kPorts:
      ports_->Post(std::move(task));
      return;
    case Runs::kPicker:
      picker_->Post(std::move(task));
      return;
    case Runs::kSystem:
      system_->Post(std::move(task));
      return;
  }
}

Response reply(int status, const base::Json& value) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = base::EncodeReply(value);
  return r;
}

Response fail(int status, std::string_view code, std::string_view message) {
  base::Json e = base::Json::object();
  e["code"] = code;
  e["error"] = message;
  return reply(status, e);
}

Response fail(std::string_view code, const base::Error& err) { return fail(400, code, err.message()); }

void Server::ServeHTTP(const Request& req, Responder done) const {
  // Every reply of the gate carries these, whatever answers it.
  auto finish = [done = std::move(done)](Response resp) {
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    resp.headers.Set("Content-Security-Policy", ContentSecurityPolicy());
    done(std::move(resp));
  };

  const std::string& path = req.path;
  // rfind with position 0 only compares at the start, so it works as a prefix test.
  if (path.rfind("/api/", 0) == 0) {
    // The token is checked before the method, the body or the route, so a request without it gets
    // the same 403 whatever path it names.
    if (!TokenMatches(req.headers.Get("X-Zedad-Token"), token_)) {
      Response resp;
      resp.headers.Set("Cache-Control", "no-store");
      PlainError(&resp, 403, "Forbidden");
      finish(std::move(resp));
      return;
    }
    // The wrapper adds no-store to every API answer, including answers sent later from a work
    // queue. finish is copied into the wrapper because done was already moved into finish.
    api(req, [finish](Response resp) {
      resp.headers.Set("Cache-Control", "no-store");
      finish(std::move(resp));
    });
    return;
  }

  Response resp;
  if (path.rfind("/media/", 0) == 0) {
    // This branch comes before the method guard, so every method reaches media.
    media(req, &resp);
  } else if (req.method != "GET" && req.method != "HEAD") {
    PlainError(&resp, 405, "Method not allowed");
  } else if (path == "/" || path == "/index.html") {
    index(&resp);
    // For HEAD the full body and Content-Length are still built; head_only only flags the
    // response.
    resp.head_only = req.method == "HEAD";
  } else {
    resp.headers.Set("Cache-Control", "no-cache");
    ServeEmbedded(req, &resp, assets::Web());
  }
  finish(std::move(resp));
}

void Server::index(Response* resp) const {
  const embed::File* page = embed::Find(assets::Web(), "index.html");
  // A missing page gives an empty body that is still answered with status 200.
  std::string body = page ? std::string(page->data) : std::string();
  // One pass per placeholder; none of the replacements can contain another.
  ReplaceAll(&body, "__TOKEN__", token_);
  ReplaceAll(&body, "__NATIVE__", Native() ? "true" : "false");
  ReplaceAll(&body, "__VERSION__", config_.Version);
  resp->status = 200;
  resp->headers.Set("Content-Type", "text/html; charset=utf-8");
  resp->headers.Set("Cache-Control", "no-store");
  resp->headers.Set("Content-Length", std::to_string(body.size()));
  resp->body = std::move(body);
}

void Server::media(const Request& req, Response* resp) const {
  // substr(7) drops the seven characters of "/media/", so "/media/a/b.jpg" looks up "a/b.jpg".
  // Without a Core every media request is a 404.
  auto file = config_.Core ? config_.Core->Media(req.path.substr(7)) : std::nullopt;
  if (!file) {
    PlainError(resp, 404, "404 page not found");
    return;
  }
  struct stat st{};
  base::UniqueFd fd = OpenBelow(file->Root, file->Rel, &st);
  if (fd.get() < 0) {
    PlainError(resp, 404, "404 page not found");
    return;
  }
  resp->headers.Set("Cache-Control", "no-cache");
  // Release passes ownership of the descriptor to ServeFile, so it is not closed when fd goes out
  // of scope.
  ServeFile(req, resp, file->Rel, fd.Release());
}

void Server::api(const Request& req, Responder done) const {
  // Bluetooth bridge paths go to the bridge when there is one.
  if (req.path.rfind("/api/ble/", 0) == 0) {
    if (config_.BLE) {
      config_.BLE(req, std::move(done));
      return;
    }
    // Without a bridge, only the state path answers, with supported false; every other BLE path
    // gets 400 ble_unavailable.
    if (req.path == "/api/ble/state") {
      base::Json j = base::Json::object();
      j["supported"] = false;
      done(reply(200, j));
      return;
    }
    done(fail(400, "ble_unavailable", "bluetooth is not available"));
    return;
  }
  // When route finds no entry, an unknown GET or POST gets 404 and any other method gets 405.
  if (config_.Core && route(req, done)) return;
  Response resp;
  if (req.method == "GET" || req.method == "POST") {
    PlainError(&resp, 404, "404 page not found");
  } else {
    PlainError(&resp, 405, "Method not allowed");
  }
  done(std::move(resp));
}

bool Server::route(const Request& req, const Responder& done) const {
  // Any POST body over the limit is refused before its path is looked at.
  if (req.method == "POST" && (req.body_too_large || req.body.size() > kMaxBodyBytes)) {
    done(fail(400, "request", "http: request body too large"));
    return true;
  }
  // Looked up by method and path; the table is small and fixed.
  static const auto* const kIndex = [] {
    // The map is never freed. Its keys are views into the rows that Routes returns. If two rows
    // share a method and path, the later row wins.
    auto* index = new std::map<std::pair<std::string_view, std::string_view>, const Route*>();
    for (const Route& r : Routes()) (*index)[{r.method, r.path}] = &r;
    return index;
  }();
  auto it = kIndex->find({std::string_view(req.method), std::string_view(req.path)});
  if (it == kIndex->end()) return false;
  const Route& r = *it->second;
  if (r.runs == Runs::kInline) {
    // An inline handler answers on the calling thread before route returns.
    done(r.handle(*this, req));
    return true;
  }
  // The request is copied: the host's record lives only for this call.
  run(r.runs, [this, handle = r.handle, req, done] { done(handle(*this, req)); });
  return true;
}

}  // namespace desktop
