// The one HTTP handler behind both ways of showing the interface: the window's
// page handler and the headless loopback listener. It serves the embedded
// pages, library pictures under /media/, and the JSON API under /api/, which
// only a page served by this process can call: every API request must carry
// the per-run token that is written into the served page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/compress.h"
#include "desktop/http.h"

namespace core {
class Core;
}

namespace desktop {

class WorkQueue;

// Largest request body the API reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

using PickDir =
    std::function<base::Result<std::string>(const std::string& title, const std::string& start)>;
using PickFile = std::function<base::Result<std::string>(const std::string& title)>;
using PathAction = std::function<base::Error(const std::string&)>;
using Handler = std::function<void(const Request&, Responder)>;

// What the shell around the pages offers the routes: the native window has
// pickers; headless serving has none. A picker answers an empty path when the
// user cancels, and may block until the user closes it (the routes call it on
// a worker thread, never on an I/O thread).
struct Shell {
  PickDir ChooseDir;  // empty without a native window
  PickFile ChooseFile;
  PickFile ChooseImage;
  PathAction Reveal;   // show a path in the file manager
  PathAction OpenURL;  // open a web address outside the program
};

// Everything a server is built from; read-only once it is built.
struct Config {
  std::string Version;
  // The facade the JSON routes call; none in a server built for the gate
  // and the pages alone (the API then answers 404 and /media/ nothing).
  core::Core* Core = nullptr;
  Shell Native;
  Handler BLE;  // the Bluetooth bridge; empty when there is none
  // The community account client's origin (site pages open on it); empty
  // when there is no community client.
  std::string CommunityOrigin;
  std::string SystemLanguage;  // "zh", "en" or empty
};

// The request gate, the pages and the API routes. ServeHTTP may run on many
// threads at once; handlers that may block run on the server's own work
// queues, so ServeHTTP itself never waits.
class Server {
 public:
  // Makes the per-run token from the system's random source (the process
  // ends if that fails: there is no safe fallback).
  static std::unique_ptr<Server> New(Config config);
  ~Server();  // finishes the queued handlers
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Token() const { return token_; }  // 48 lower-case hex characters
  const Config& config() const { return config_; }
  core::Core* core() const { return config_.Core; }
  bool Native() const { return static_cast<bool>(config_.Native.ChooseDir); }

  // The request gate. Calls `done` exactly once, possibly later and on
  // another thread (long polls, handlers run on a work queue).
  void ServeHTTP(const Request& req, Responder done) const;

  // ---- for the routes (routes.cpp) ----

  // The snapshot that /api/state answers.
  base::Json State() const;
  // Opens one of the community site's fixed pages.
  base::Error OpenSite(const std::string& key) const;
  // Shows the folder that holds `path` in the file manager.
  base::Error RevealFolderOf(const std::string& path) const;
  // The catalogue's gzip form, made again whenever the core's copy changes.
  GzipCache& CatalogGzip() const { return catalog_gzip_; }

  // Kinds of work a route does, each served by its own queue; kInline runs
  // on the I/O thread and must not block. kPicker holds whatever waits for
  // the user to answer a dialog (the file choosers, the administrator prompt
  // of the port permission fix), so an open dialog never delays the short
  // desktop calls of kSystem (reveal, open a web page).
  enum class Runs { kInline, kFiles, kPorts, kPicker, kSystem };

  // One row of the route table.
  struct Route {
    std::string_view method;
    std::string_view path;
    Runs runs;
    Response (*handle)(const Server& server, const Request& req);
  };
  // Every JSON route, GET and POST (routes.cpp).
  static const std::vector<Route>& Routes();

 private:
  explicit Server(Config config);

  void api(const Request& req, Responder done) const;
  void media(const Request& req, Response* resp) const;
  void index(Response* resp) const;
  // Answers a JSON route; false when no route has this method and path.
  bool route(const Request& req, const Responder& done) const;
  // Runs `task` on the queue for `runs`, or at once for kInline.
  void run(Runs runs, std::function<void()> task) const;

  Config config_;
  std::string token_;
  mutable GzipCache catalog_gzip_;
  std::unique_ptr<WorkQueue> files_, ports_, picker_, system_;
};

// The content security policy sent with every reply of the gate.
std::string ContentSecurityPolicy();

// A JSON reply: compact, line feed at the end, markup characters escaped.
Response reply(int status, const base::Json& value);
// apiError {code, error} with status 400.
Response fail(std::string_view code, const base::Error& err);
Response fail(int status, std::string_view code, std::string_view message);

}  // namespace desktop
