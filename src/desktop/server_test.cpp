/*
 * Tests the desktop HTTP server through its request handler alone, without sockets. Each case
 * builds a Request, calls ServeHTTP with a callback that captures the Response, and checks its
 * status, headers and body. The World fixture supplies a real core in a temporary folder, and each
 * NewServer call builds another server over that same core. The cases cover the start page and its
 * placeholders, the token gate on /api, the Bluetooth paths without a bridge, the security headers
 * on every reply, and which files under the library folder the media route will serve.
 */
#include "desktop/server.h"
#include "desktop/test_world.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace desktop {
namespace {

namespace fs = std::filesystem;

// SetUp only records the library path. Nothing exists there, and the settings do not name it,
// until a test calls Put or UseLibrary.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.root();
    server_ = world_.NewServer();
    lib_ = root_ + "/lib";
  }

  void UseLibrary() { world_.UseLibrary(lib_); }
  // Writes the bytes in binary mode after creating any missing parent folders, so nested library
  // paths can be made in one call.
  void Put(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(lib_ + "/" + rel).parent_path());
    std::ofstream(lib_ + "/" + rel, std::ios::binary) << bytes;
  }
  // Runs one request synchronously, and the callback must have run before ServeHTTP returns. A
  // reply that streams a file must leave body empty. The file is then read into body, so every
  // test compares bytes the same way.
  Response Do(const std::string& method, const std::string& path,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = method;
    req.target = path;
    EXPECT_TRUE(SplitTarget(path, &req.path, &req.query));
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    Response out;
    bool called = false;
    server_->ServeHTTP(req, [&](Response r) {
      out = std::move(r);
      called = true;
    });
    EXPECT_TRUE(called);
    if (out.file) {
      EXPECT_EQ(out.body, "");
      EXPECT_TRUE(out.file->ReadAll(&out.body));
    }
    return out;
  }

  testing_support::World world_;
  std::string root_, lib_;
  std::unique_ptr<Server> server_;
};

// The token must be 48 lowercase hex characters and must appear in a meta tag. No double
// underscore may remain anywhere in the page. "/" and "/index.html" must give the same page.
TEST_F(GateTest, PageHasFilledPlaceholdersAndFreshToken) {
  Response r = Do("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(server_->Token().size(), 48u);
  EXPECT_EQ(server_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r.body.find("<meta name=\"vezev-token\" content=\"" + server_->Token() + "\">"),
            std::string::npos);
  EXPECT_NE(r.body.find("<meta name=\"vezev-native\" content=\"false\">"), std::string::npos);
  EXPECT_NE(r.body.find("<meta name=\"vezev-version\" content=\"0.8.0\">"), std::string::npos);
  EXPECT_EQ(r.body.find("__"), std::string::npos);
  EXPECT_EQ(Do("GET", "/index.html").body, r.body);
  // Each server built draws a fresh token of its own.
  EXPECT_NE(world_.NewServer()->Token(), server_->Token());

  // A shell with a directory picker makes the page report native as true. The empty Shell used in
  // SetUp gives false.
  Shell window;
  window.ChooseDir = [](const std::string&, const std::string&) -> base::Result<std::string> {
    return std::string();
  };
  server_ = world_.NewServer(window);
  EXPECT_NE(Do("GET", "/").body.find("content=\"true\""), std::string::npos);
}

// Every wrong token gets the same 403 plain-text reply, on an existing route and an unknown one
// alike. The empty case sends no token header at all rather than an empty value.
TEST_F(GateTest, ApiNeedsTheExactToken) {
  std::string tok = server_->Token();
  std::string one_off = tok;
  // Swaps one character for another hex digit, so the length and alphabet stay valid.
  one_off[5] = one_off[5] == 'a' ? 'b' : 'a';
  std::string upper = tok;
  // The upper-cased token checks that the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Same length, one character off: at the first place, in the second half,
  // and at the very end (a comparison that stops early passes these).
  auto differ_at = [&](size_t i) {
    std::string t = tok;
    t[i] = t[i] == 'a' ? 'b' : 'a';
    return t;
  };
  // For the 48-character token these change index 0, index 36 (48*3/4) and index 47.
  const std::string first = differ_at(0), late = differ_at(tok.size() * 3 / 4),
                    last = differ_at(tok.size() - 1);
  // Besides the one-character changes, the list holds no token, a token one character too long and
  // one too short.
  for (const std::string& bad :
       {std::string(), one_off, upper, tok + "0", tok.substr(1), first, late, last}) {
    for (const char* path : {"/api/state", "/api/ble/scan", "/api/nothing"}) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!bad.empty()) h.push_back({"X-Zedad-Token", bad});
      Response r = Do("POST", path, h);
      EXPECT_EQ(r.status, 403) << path << " " << bad;
      EXPECT_EQ(r.body, "Forbidden\n");
      EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The right token passes the gate even for a GET to an unknown route. That request then gets
  // 404, still marked no-store.
  Response ok = Do("GET", "/api/nothing", {{"X-Zedad-Token", tok}});
  EXPECT_EQ(ok.status, 404);
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
}

// Without a Bluetooth bridge, state answers 200 with supported false. Scan answers 400 in the same
// code-and-error JSON shape that fail() produces.
TEST_F(GateTest, BridgePathsWithoutBridge) {
  std::vector<std::pair<std::string, std::string>> h{{"X-Zedad-Token", server_->Token()}};
  Response state = Do("GET", "/api/ble/state", h);
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, "{\"supported\":false}\n");
  EXPECT_EQ(state.headers.Get("Content-Type"), "application/json; charset=utf-8");
  Response scan = Do("POST", "/api/ble/scan", h);
  EXPECT_EQ(scan.status, 400);
  EXPECT_EQ(scan.body, "{\"code\":\"ble_unavailable\",\"error\":\"bluetooth is not available\"}\n");
}

TEST_F(GateTest, EveryReplyCarriesSecurityHeaders) {
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
      "data: blob: https://vezev.velmora.ai https://static.velmora.ai; object-src 'none'; "
      "base-uri 'none'; frame-ancestors 'none'";
  // Covers successes, 404, 405 and 403 on the page, static files, media and the API, so the
  // headers cannot depend on the route or the outcome.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/", 200},          {"GET", "/logo.svg", 200},     {"HEAD", "/logo.svg", 200},
      {"POST", "/logo.svg", 405}, {"PUT", "/", 405},             {"GET", "/missing", 404},
      {"GET", "/api/state", 403}, {"GET", "/media/x.png", 404}, {"DELETE", "/media/x.png", 404},
  };
  for (const auto& c : cases) {
    Response r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), csp) << c.path;
  }
  // A wrong method on a static file gets a plain reason body. Static files are sent with no-cache
  // rather than no-store.
  EXPECT_EQ(Do("POST", "/logo.svg").body, "Method not allowed\n");
  EXPECT_EQ(Do("GET", "/logo.svg").headers.Get("Cache-Control"), "no-cache");
}

TEST_F(GateTest, MediaServesOnlyPicturesInsideTheLibrary) {
  // While no library is set, media answers 404 before any file is looked up.
  EXPECT_EQ(Do("GET", "/media/vezev/x/cover.png").status, 404);  // no library yet
  UseLibrary();
  Put("vezev/x/cover.png", "\x89PNG\r\n\x1a\npicture");
  Put("vezev/x/firmware.bin", "fw");
  Put("vezev/x/meta.json", "{}");
  Put("index.json", "{}");
  Put("avatars/a.webp", "RIFF....WEBP");
  fs::create_directories(root_ + "/outside/vezev/y");
  std::ofstream(root_ + "/outside/secret.png") << "secret";
  std::ofstream(root_ + "/outside/vezev/y/cover.png") << "secret";
  // Each of these links has a name that passes the picture-extension check but resolves outside
  // the library, and each must still be refused.
  fs::create_symlink(root_ + "/outside/secret.png", lib_ + "/vezev/x/link.png");
  fs::create_symlink(root_ + "/outside/vezev/y", lib_ + "/vezev/y");
  fs::create_symlink(root_ + "/outside", lib_ + "/avatars/dir.png");
  fs::create_directories(lib_ + "/vezev/x/folder.png");

  Response ok = Do("GET", "/media/vezev/x/cover.png");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "\x89PNG\r\n\x1a\npicture");
  EXPECT_EQ(ok.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-cache");
  EXPECT_FALSE(ok.headers.Get("Last-Modified").empty());
  EXPECT_EQ(Do("GET", "/media/avatars/a.webp").status, 200);
  // A Range request returns only bytes 0 to 3, the file's first four bytes.
  EXPECT_EQ(Do("GET", "/media/vezev/x/cover.png", {{"Range", "bytes=0-3"}}).body, "\x89PNG");
  // Dot segments that stay inside the library are resolved and allowed.
  EXPECT_EQ(Do("GET", "/media/avatars/../vezev/x/cover.png").status, 200);

  // Every refusal, whether a non-picture, an escape by dots, encoded dots or links, a folder, a
  // missing file or an embedded NUL, looks exactly like a missing file.
  for (const char* bad : {
           "/media/vezev/x/firmware.bin", "/media/vezev/x/meta.json", "/media/index.json",
           "/media/../settings.json", "/media/..%2fstate/settings.json",
           "/media/vezev/%2e%2e/%2e%2e/outside/secret.png", "/media/vezev/x/link.png",
           "/media/vezev/y/cover.png", "/media/avatars/dir.png", "/media/vezev/x/folder.png",
           "/media/vezev/x/missing.png", "/media/", "/media/vezev/x/cover.png%00.png"}) {
    Response r = Do("GET", bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "404 page not found\n") << bad;
  }
}

TEST(Reply, JsonFormsAndErrors) {
  base::Json v = base::Json::object();
  v["html"] = "<b>&";
  Response r = reply(200, v);
  EXPECT_EQ(r.body, "{\"html\":\"\\u003cb\\u003e\\u0026\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  Response f = fail("busy", base::Error::New("busy", "a job is running"));
  EXPECT_EQ(f.status, 400);
  EXPECT_EQ(f.body, "{\"code\":\"busy\",\"error\":\"a job is running\"}\n");
}

}  // namespace
}  // namespace desktop
