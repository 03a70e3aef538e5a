// The one HTTP handler behind both ways of showing the interface: the window's
// page handler and the headless loopback listener. It serves the embedded
// pages, library pictures under /media/, and the JSON API under /api/, which
// only a page served by this process can call: every API request must carry
// the per-run token that is written into the served page.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "desktop/compress.h"
#include "desktop/http.h"
#include "settings/settings.h"

namespace core {
class Core;
}

namespace desktop {

// Largest request body the API reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

using PickDir =
    std::function<base::Result<std::string>(const std::string& title, const std::string& start)>;
using PickFile = std::function<base::Result<std::string>(const std::string& title)>;
using PathAction = std::function<base::Error(const std::string&)>;
using Handler = std::function<void(const Request&, Responder)>;

// Built once by New; its fields are written only before serving starts (by
// start-up and the window shell) and read-only afterwards, so ServeHTTP may
// run on many threads at once.
class Server {
 public:
  std::string Token;  // 48 lower-case hex characters, new every run
  PickDir ChooseDir;  // empty without a native window
  PickFile ChooseFile;
  PickFile ChooseImage;
  PathAction Reveal;   // show a path in the file manager
  PathAction OpenURL;  // open a web address outside the program
  Handler BLE;         // the Bluetooth bridge; empty when there is none
  // The community account client's origin (site pages open on it); empty
  // when there is no community client.
  std::string CommunityOrigin;

  const std::string& version() const { return version_; }
  const std::string& systemLanguage() const { return system_language_; }
  settings::Store* settings() const { return settings_; }
  // The facade the JSON routes call; none in a server built without one.
  core::Core* core() const { return core_; }

  // The request gate. Calls `done` exactly once, possibly later and on
  // another thread (long polls).
  void ServeHTTP(const Request& req, Responder done) const;

 private:
  friend std::unique_ptr<Server> New(std::string version, settings::Store* store);
  // Same, with the Core the JSON routes call (start-up builds both together).
  std::unique_ptr<Server> New(std::string version, settings::Store* store, core::Core* core);
  friend std::unique_ptr<Server> New(std::string version, settings::Store* store, core::Core* core);
  Server() = default;

  void api(const Request& req, Responder done) const;
  void media(const Request& req, Response* resp) const;
  void index(Response* resp) const;
  // The JSON GET routes (routes.cpp); false when `req` is none of them.
  bool getRoute(const Request& req, const Responder& done) const;
  // The plain POST routes (routes.cpp); false for an unknown path.
  bool postRoute(const Request& req, const Responder& done) const;
  // Opens one of the community site's fixed pages.
  base::Error openSite(const std::string& key) const;
  // Shows the folder that holds `path` in the file manager.
  base::Error revealFolderOf(const std::string& path) const;
  // The snapshot that /api/state answers.
  base::Json state() const;

  std::string version_;
  settings::Store* settings_ = nullptr;
  core::Core* core_ = nullptr;
  std::string system_language_;
  // The catalogue's gzip form, made again whenever the core's copy changes.
  mutable GzipCache catalog_gzip_;
};

// Makes the per-run token from the system's random source (the process ends
// if that fails: there is no safe fallback) and reads the system language.
std::unique_ptr<Server> New(std::string version, settings::Store* store);
// Same, with the Core the JSON routes call (start-up builds both together).
std::unique_ptr<Server> New(std::string version, settings::Store* store, core::Core* core);

// The content security policy sent with every reply of the gate.
std::string ContentSecurityPolicy();

// A JSON reply: compact, line feed at the end, markup characters escaped.
Response reply(int status, const base::Json& value);
// apiError {code, error} with status 400.
Response fail(std::string_view code, const base::Error& err);
Response fail(int status, std::string_view code, std::string_view message);

}  // namespace desktop
