/*
 * Tests the route table by passing Request records straight to Server::ServeHTTP, with no socket
 * in between, inside a fixture World that supplies the core, the sync manager, the settings store
 * and a fake site. Do adds the token header and waits on a promise, because routes that may block
 * answer later from a work queue. Tests of inline routes call ServeHTTP with a by-reference lambda
 * and read the reply as soon as the call returns. The shell_ and community_ fields set what the
 * next Rebuild hands the server, so a test sets a native function or an origin and then rebuilds.
 * The cases cover the state's keys, catalog sharing and gzip, ports, usage, polling during a sync,
 * POST errors, pickers, backups, the picture limit, the profile routes, site pages and the port
 * permission route.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.h"
#include "core/core.h"
#include "desktop/server.h"
#include "desktop/test_world.h"
#include "platform/platform.h"
#include "tests/site/site.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Inflates a whole gzip stream; window bits of 15 + 16 make zlib expect a gzip header and trailer
// rather than a zlib one.
std::string Gunzip(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out;
  char buf[1 << 14];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  // Each pass fills at most 16 KiB of output and appends what was produced; the loop ends on
  // Z_STREAM_END or on any error, and anything other than the stream end fails the test.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.root();
    // Replaces the port listing: with list_error_ set it fails, otherwise it gives three
    // candidates, one of them without USB ids.
    world_.ports().list = [this]() -> device::Listing {
      if (list_error_) return base::Error::New("udev gone");
      return std::vector<device::Candidate>{
          {"/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "A1"},
          {"/dev/ttyS0", "", 0, 0, ""},
          {"/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12"}};
    };
    core_ = &world_.core();
    sync_ = &world_.sync();
    store_ = &world_.store();
    site_ = world_.site();
    server_ = world_.NewServer();
  }
  std::string lib() const { return root_ + "/lib"; }
  // Sets the library folder and runs one sync to its end, so routes that need an index have one; a
  // failed ASSERT here leaves only this helper, not the calling test.
  void Synced() {
    ASSERT_TRUE(core_->SetLibrary(lib(), "").ok());
    ASSERT_TRUE(core_->StartSync().ok());
    sync_->Wait();
    ASSERT_EQ(sync_->Snapshot().Phase, "done");
  }
  Response Do(const std::string& method, const std::string& path, const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = path;
    req.body = body;
    EXPECT_TRUE(SplitTarget(path, &req.path, &req.query));
    req.headers.Add("X-Zedad-Token", server_->Token());
    // Routes that may block answer later, from a work queue.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto reply = std::make_shared<std::promise<Response>>();
    server_->ServeHTTP(req, [calls, reply](Response r) {
      if (calls->fetch_add(1) == 0) reply->set_value(std::move(r));
    });
    auto answer = reply->get_future();
    // A safety limit only: the 40 MiB picture under the sanitizers on a loaded
    // machine takes a minute.
    if (answer.wait_for(300s) != std::future_status::ready) {
      ADD_FAILURE() << method << " " << path << " never answered";
      // On a time-out the test is marked failed and a default Response, status 200 with no body,
      // is returned so the caller's checks fail rather than hang.
      return Response{};
    }
    Response out = answer.get();
    EXPECT_EQ(calls->load(), 1);
    return out;
  }
  // Every JSON reply of these routes must carry the UTF-8 JSON type and end in a line feed before
  // it is parsed.
  base::Json Body(const Response& r) {
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    return base::Json::parse(r.body);
  }

  testing_support::World world_{5};
  std::string root_;
  bool list_error_ = false;
  site::Site* site_ = nullptr;
  syncer::Manager* sync_ = nullptr;
  settings::Store* store_ = nullptr;
  core::Core* core_ = nullptr;
  std::unique_ptr<Server> server_;
  // What the next Rebuild gives the server: a shell and a community origin.
  Shell shell_;
  std::string community_;
  // Assigning to server_ destroys the previous server.
  void Rebuild() { server_ = world_.NewServer(shell_, community_); }
};

// The state must list exactly these seventeen keys, in the order the object iterates them, with
// the values of a fresh world that has no library and no native shell.
TEST_F(RoutesTest, StateHasTheSeventeenKeysInSortedOrder) {
  Response r = Do("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-store");
  base::Json j = Body(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"batch", "ble", "fetch", "flash", "installer", "language",
                                      "library", "native", "origin", "platform", "ready", "restore",
                                      "sync", "systemLanguage", "update", "version", "worker"}));
  EXPECT_EQ(j["version"], "0.8.0");
  EXPECT_EQ(j["platform"], platform::Name());
  EXPECT_EQ(j["worker"], true);
  EXPECT_EQ(j["native"], false);
  EXPECT_EQ(j["ble"], false);
  EXPECT_EQ(j["origin"], "");
  EXPECT_EQ(j["installer"], "community-bc6850b5");
  EXPECT_EQ(j["language"], "auto");
  EXPECT_EQ(j["library"]["configured"], false);
  EXPECT_EQ(j["restore"]["firmware"], "AI-Velmora-Factory-Default-v1.1.2");
  EXPECT_EQ(j["restore"]["backupDir"], settings::DefaultBackupDir());
  EXPECT_EQ(j["flash"]["logs"], base::Json::array());
  EXPECT_EQ(j["sync"]["phase"], "idle");
}

// Before any sync there is no index and the route answers 404 "no_index"; after one, the body is
// the core's own cached buffer.
TEST_F(RoutesTest, CatalogIsTheCoresCachedEncoding) {
  Response none = Do("GET", "/api/catalog");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Body(none), (base::Json{{"code", "no_index"}, {"error", "library has no index"}}));
  Synced();
  Response r = Do("GET", "/api/catalog");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  auto loaded = core_->Index();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(BodyBytes(r), *loaded->json);
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(base::Json::parse(BodyBytes(r))["vezev"].size(), 5u);
  // The cached bytes themselves go out, not a copy.
  EXPECT_EQ(r.shared, loaded->json);

  // A client that takes gzip gets the same bytes compressed, made once.
  Request req;
  // The catalog route runs inline, so the by-reference lambdas below are filled before each
  // ServeHTTP call returns.
  req.method = "GET";
  req.path = req.target = "/api/catalog";
  req.headers.Add("X-Zedad-Token", server_->Token());
  req.headers.Add("Accept-Encoding", "gzip, deflate, br");
  Response packed, again;
  server_->ServeHTTP(req, [&](Response out) { packed = std::move(out); });
  server_->ServeHTTP(req, [&](Response out) { again = std::move(out); });
  EXPECT_EQ(packed.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.headers.Get("Vary"), "Accept-Encoding");
  ASSERT_TRUE(packed.shared);
  // Both replies hold the same pointer, so the gzip form was made once and reused.
  EXPECT_EQ(packed.shared, again.shared);
  EXPECT_LT(packed.shared->size(), loaded->json->size());
  EXPECT_EQ(Gunzip(*packed.shared), *loaded->json);

  // A new index gives a new compressed form.
  core_->Invalidate();
  ASSERT_TRUE(core_->StartSync().ok());
  sync_->Wait();
  Response fresh;
  server_->ServeHTTP(req, [&](Response out) { fresh = std::move(out); });
  ASSERT_TRUE(fresh.shared);
  EXPECT_NE(fresh.shared, packed.shared);
  EXPECT_EQ(Gunzip(*fresh.shared), *core_->Index()->json);

  base::Json state = Body(Do("GET", "/api/state"));
  EXPECT_EQ(state["library"]["hasIndex"], true);
  EXPECT_EQ(state["library"]["vezev"], 5);
  EXPECT_EQ(state["library"]["dir"], lib());
}

TEST_F(RoutesTest, ReadyListsFetchedFirmware) {
  Synced();
  base::Json before = Body(Do("GET", "/api/ready"));
  EXPECT_EQ(before["slugs"], base::Json::array());
  ASSERT_TRUE(core_->FetchFirmware("play-1").ok());
  sync_->Wait();
  base::Json after = Body(Do("GET", "/api/ready"));
  EXPECT_EQ(after["slugs"], base::Json::array({"play-1"}));
  // The version grows when a firmware is fetched, and the state's "ready" field reports the same
  // number.
  EXPECT_GT(after["version"].get<int64_t>(), before["version"].get<int64_t>());
  EXPECT_EQ(Body(Do("GET", "/api/state"))["ready"], after["version"]);
}

TEST_F(RoutesTest, PortsListAndListingFailure) {
  Response r = Do("GET", "/api/ports");
  ASSERT_EQ(r.status, 200);
  base::Json list = Body(r);
  ASSERT_EQ(list.size(), 2u);  // the port without USB ids is left out
  EXPECT_EQ(list[0]["path"], "/dev/ttyACM0");
  EXPECT_EQ(list[0]["recommended"], true);
  EXPECT_EQ(list[1]["path"], "/dev/ttyUSB0");
  // With the listing failing, the route answers 400 with code "worker".
  list_error_ = true;
  Response bad = Do("GET", "/api/ports");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["code"], "worker");
}

// Before a library is set the usage is all zero; with files of 5 and 3 bytes, one in a subfolder,
// "bytes" is 8 and "files" 2.
TEST_F(RoutesTest, LibraryUsageCountsFiles) {
  base::Json empty = Body(Do("GET", "/api/library/usage"));
  EXPECT_EQ(empty["bytes"], 0);
  EXPECT_EQ(empty["files"], 0);
  ASSERT_TRUE(core_->SetLibrary(lib(), "").ok());
  ASSERT_TRUE(base::WriteFileAtomic(lib() + "/a", "12345").ok());
  ASSERT_TRUE(base::MkdirAll(lib() + "/vezev/x", 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(lib() + "/vezev/x/b", "123").ok());
  base::Json j = Body(Do("GET", "/api/library/usage"));
  EXPECT_EQ(j["bytes"], 8);
  EXPECT_EQ(j["files"], 2);
  EXPECT_GT(j["free"].get<uint64_t>(), 0u);
}

// Four threads poll while a slowed sync runs and count every reply that is not whole JSON of the
// expected shape.
TEST_F(RoutesTest, StateStaysWholeUnderConcurrentPollingDuringASync) {
  Synced();
  // Site requests are answered with a 20 ms latency, so the sync lasts long enough for the polls
  // to overlap it.
  site_->SetLatency(20ms);
  ASSERT_TRUE(core_->StartSync().ok());
  std::atomic<int> bad{0}, polls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&, t] {
      // Polling goes on while the sync runs and until at least 40 polls are done in all threads
      // together, so there are polls even if the sync ends early.
      while (sync_->Running() || polls.load() < 40) {
        Request req;
        req.method = "GET";
        // Odd threads poll the state, even ones the catalog.
        req.path = req.target = t % 2 ? "/api/state" : "/api/catalog";
        req.headers.Add("X-Zedad-Token", server_->Token());
        // Both routes run inline, so the lambda runs before ServeHTTP returns and may read req and
        // bad by reference.
        server_->ServeHTTP(req, [&](Response r) {
          // Parsing with exceptions off gives a discarded value for bad JSON instead of throwing
          // inside the thread.
          auto j = base::Json::parse(BodyBytes(r), nullptr, false);
          // A whole state has all 17 keys; a whole catalog has its "vezev" list.
          bool whole = r.status == 200 && !j.is_discarded() &&
                       (req.path == "/api/catalog" ? j.contains("vezev") : j.size() == 17);
          if (!whole) bad++;
        });
        polls++;
      }
    });
  }
  sync_->Wait();
  for (auto& p : pollers) p.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(polls.load(), 40);
  EXPECT_EQ(Body(Do("GET", "/api/state"))["sync"]["phase"], "done");
}

// The body every failing route sends: its code and its text.
base::Json Err(const std::string& code, const std::string& text) {
  return base::Json{{"code", code}, {"error", text}};
}

TEST_F(RoutesTest, PostRoutesAndTheirErrors) {
  const base::Json ok = {{"ok", true}};
  EXPECT_EQ(Body(Do("POST", "/api/sync/cancel")), ok);
  Response lang = Do("POST", "/api/settings", R"({"language":"fr"})");
  EXPECT_EQ(lang.status, 400);
  EXPECT_EQ(Body(lang), Err("other", "invalid language"));
  // The unknown key "x" is ignored and the language is stored.
  EXPECT_EQ(Body(Do("POST", "/api/settings", R"({"language":"en","x":1})")), ok);
  EXPECT_EQ(store_->Get().Language, "en");
  EXPECT_EQ(Body(Do("POST", "/api/sync/start", "{}")),
            Err("no_library", "choose a library folder first"));
  EXPECT_EQ(Body(Do("POST", "/api/library/set", R"({"dir":"rel"})")),
            Err("path", "choose an absolute folder path"));
  // A trailing slash is accepted, and the folder is stored without it.
  EXPECT_EQ(Body(Do("POST", "/api/library/set", base::Json{{"dir", lib() + "/"}}.dump())), ok);
  EXPECT_EQ(store_->Get().LibraryDir, lib());
  EXPECT_EQ(Body(Do("POST", "/api/flash/start", R"({"slug":"x","port":"/dev/ttyACM0"})"))["code"],
            "not_found");
  // With no restore running, cancelling answers "not_cancellable".
  EXPECT_EQ(Body(Do("POST", "/api/restore/cancel")),
            Err("not_cancellable", "the restore can no longer be stopped"));
  EXPECT_EQ(Body(Do("POST", "/api/flash/reset")), ok);
  EXPECT_EQ(Body(Do("POST", "/api/update/check")), ok);
  EXPECT_EQ(Body(Do("POST", "/api/batch/cancel")), ok);
  // Bad bodies.
  EXPECT_EQ(Body(Do("POST", "/api/sync/cancel", "{"))["code"], "request");
  EXPECT_EQ(Body(Do("POST", "/api/settings", R"({"language":5})"))["code"], "request");
  EXPECT_EQ(Body(Do("POST", "/api/settings", "[1]"))["code"], "request");
  // One byte over kMaxBodyBytes is refused with 400 "request".
  Response big = Do("POST", "/api/settings", std::string(kMaxBodyBytes + 1, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(Body(big)["code"], "request");
}

// The default world's shell has no native functions: pickers answer "no_picker" and the openers
// "not available".
TEST_F(RoutesTest, HeadlessPickersRevealAndOpen) {
  EXPECT_EQ(Body(Do("POST", "/api/file/choose")),
            Err("no_picker", "native file picker unavailable"));
  EXPECT_EQ(Body(Do("POST", "/api/library/choose")),
            Err("no_picker", "native folder picker unavailable"));
  EXPECT_EQ(Body(Do("POST", "/api/backup/choose")),
            Err("no_picker", "native folder picker unavailable"));
  EXPECT_EQ(Body(Do("POST", "/api/reveal")), Err("other", "not available"));
  EXPECT_EQ(Body(Do("POST", "/api/open-web", R"({"slug":"play-0"})")),
            Err("other", "not available"));
  EXPECT_EQ(Body(Do("POST", "/api/open-site", R"({"target":"terms"})")),
            Err("other", "not available"));

  std::vector<std::string> revealed, opened;
  shell_.Reveal = [&](const std::string& p) {
    revealed.push_back(p);
    return base::Error();
  };
  Rebuild();
  shell_.OpenURL = [&](const std::string& u) {
    opened.push_back(u);
    return base::Error();
  };
  Rebuild();
  // Reveal is set now, but with no library chosen the core refuses with "no library".
  EXPECT_EQ(Body(Do("POST", "/api/reveal", R"({"target":"play"})")), Err("other", "no library"));
  Synced();
  // A slug holding ".." is refused before the file manager is called; only play-0's folder is
  // recorded below.
  EXPECT_EQ(Body(Do("POST", "/api/reveal", R"({"target":"play","slug":"../x"})")),
            Err("other", "invalid play"));
  EXPECT_EQ(Body(Do("POST", "/api/reveal", R"({"target":"play","slug":"play-0"})")),
            (base::Json{{"ok", true}}));
  EXPECT_EQ(revealed, (std::vector<std::string>{lib() + "/vezev/play-0"}));
  EXPECT_EQ(Body(Do("POST", "/api/open-web", R"({"slug":"nope"})")),
            Err("other", "play not found"));
  auto play = core_->Play("play-0");
  ASSERT_TRUE(play.ok());
  EXPECT_EQ(Body(Do("POST", "/api/open-web", R"({"slug":"play-0"})")), (base::Json{{"ok", true}}));
  // The opened URL is the site origin, "/vezev/", the play's ID and a slash.
  EXPECT_EQ(opened, (std::vector<std::string>{site_->Origin() + "/vezev/" +
                                              std::to_string(play->ID) + "/"}));

  std::string chosen = root_ + "/picked";
  // Checks the dialog's title and that the backup picker starts at the default backup folder.
  shell_.ChooseDir = [&](const std::string& title, const std::string& start) {
    EXPECT_EQ(title, "选择备份目录 / Choose backup folder");
    EXPECT_EQ(start, settings::DefaultBackupDir());
    return base::Result<std::string>(chosen);
  };
  Rebuild();
  // A non-empty pick is stored as the backup folder, and the reply is just ok.
  EXPECT_EQ(Body(Do("POST", "/api/backup/choose")), (base::Json{{"ok", true}}));
  EXPECT_EQ(store_->Get().BackupDir, chosen);
}

// Every row of the route table is reachable: none answers the 404 of an
// unknown path, whatever body it gets.
TEST_F(RoutesTest, EveryRouteOfTheTableAnswers) {
  // The sync first provides an index, so the catalog row answers 200 instead of its own 404
  // "no_index", which this loop would count as an unreachable row.
  Synced();
  for (const Server::Route& r : Server::Routes()) {
    // POST rows get "{}" and GET rows no body; a refusal for missing fields is fine, and only a
    // 404 or a non-JSON type fails.
    Response resp = Do(std::string(r.method), std::string(r.path), r.method == "POST" ? "{}" : "");
    EXPECT_NE(resp.status, 404) << r.method << " " << r.path << ": " << resp.body;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8") << r.path;
  }
}

TEST_F(RoutesTest, UnknownPathsAndMethods) {
  // A listed path used with the other method is 404, while a method no route uses is 405.
  EXPECT_EQ(Do("GET", "/api/sync/start").status, 404);
  EXPECT_EQ(Do("POST", "/api/state").status, 404);
  EXPECT_EQ(Do("POST", "/api/sync/nothing").status, 404);
  EXPECT_EQ(Do("POST", "/api/this-path-is-far-too-long-to-be-a-route").status, 404);
  EXPECT_EQ(Do("PUT", "/api/state").status, 405);
  // This path is not in the route table, yet it is still answered, with BLE unsupported.
  Response ble = Do("GET", "/api/ble/state");
  EXPECT_EQ(Body(ble), (base::Json{{"supported", false}}));
}

TEST_F(RoutesTest, BackupRoutesOnlyTouchListedImages) {
  const std::string backups = root_ + "/backups";
  ASSERT_TRUE(core_->SetBackupDir(backups).ok());
  EXPECT_EQ(Body(Do("GET", "/api/backups")), base::Json::array());
  // A session folder inside the backup folder; only its -full-flash.bin file is listed, with the
  // MAC taken from its name.
  const std::string session = backups + "/20261201-101500-a0b1c2d3e4f5";
  ASSERT_TRUE(base::MkdirAll(session, 0755).ok());
  const std::string image = session + "/a0b1c2d3e4f5-full-flash.bin";
  ASSERT_TRUE(base::WriteFileAtomic(image, "image").ok());
  ASSERT_TRUE(base::WriteFileAtomic(session + "/report.json", "{}").ok());
  const std::string outside = root_ + "/keep-full-flash.bin";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "keep").ok());

  base::Json list = Body(Do("GET", "/api/backups"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["path"], image);
  EXPECT_EQ(list[0]["kind"], "backup");
  EXPECT_EQ(list[0]["mac"], "a0b1c2d3e4f5");
  EXPECT_EQ(list[0]["size"], 5);

  // A file outside the backup folder, the session's non-image file and a ".." path that leaves the
  // folder are all unknown backups to both delete and restore.
  for (const std::string& path :
       {outside, session + "/report.json", backups + "/../keep-full-flash.bin"}) {
    EXPECT_EQ(Body(Do("POST", "/api/backups/delete", base::Json{{"path", path}}.dump())),
              Err("not_found", "backup not found"));
    EXPECT_EQ(Body(Do("POST", "/api/backups/restore",
                      base::Json{{"path", path}, {"port", "/dev/ttyACM0"}}.dump())),
              Err("not_found", "backup not found"));
  }
  EXPECT_TRUE(fs::exists(outside));
  // A listed image without a port fails on the port instead.
  EXPECT_EQ(Body(Do("POST", "/api/backups/restore", base::Json{{"path", image}}.dump())),
            Err("port", "choose a serial port"));
  // No path, or a path to a file that does not exist, fails with code "image".
  EXPECT_EQ(Body(Do("POST", "/api/flash/file", "{}")), Err("image", "choose a firmware file"));
  EXPECT_EQ(
      Body(Do("POST", "/api/flash/file",
              base::Json{{"path", root_ + "/none.bin"}, {"port", "/dev/ttyACM0"}}.dump()))["code"],
      "image");
  // None of the refused requests started a flash.
  EXPECT_FALSE(world_.flash().Active());

  // Deleting the listed image removes only that file; the report beside it stays, and the list is
  // empty again.
  EXPECT_EQ(Body(Do("POST", "/api/backups/delete", base::Json{{"path", image}}.dump())),
            (base::Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_TRUE(fs::exists(session + "/report.json"));
  EXPECT_EQ(Body(Do("GET", "/api/backups")), base::Json::array());
}

TEST_F(RoutesTest, BackupsRevealShowsOnlyAnExistingFolder) {
  // Without Reveal the route answers "not available" before it looks at the path.
  EXPECT_EQ(Body(Do("POST", "/api/backups/reveal", R"({"path":"/tmp/x"})")),
            Err("other", "not available"));
  std::vector<std::string> revealed;
  shell_.Reveal = [&](const std::string& p) {
    revealed.push_back(p);
    return base::Error();
  };
  Rebuild();
  const std::string session = root_ + "/backups/s";
  ASSERT_TRUE(base::MkdirAll(session, 0755).ok());
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/file", "x").ok());
  // "./x/.." drops out, so the folder revealed is the session folder itself.
  EXPECT_EQ(Body(Do("POST", "/api/backups/reveal",
                    base::Json{{"path", session + "/./x/../img-full-flash.bin"}}.dump())),
            (base::Json{{"ok", true}}));
  // A relative path, a path below a file, a folder that does not exist.
  for (const std::string& path : {std::string("img.bin"), std::string(), root_ + "/file/x",
                                  root_ + "/missing/x", session + std::string("\0/x/y", 5)}) {
    // Each path fails with "other" and none reaches the file manager; the last holds an embedded
    // NUL, built with an explicit length of 5.
    EXPECT_EQ(Body(Do("POST", "/api/backups/reveal", base::Json{{"path", path}}.dump()))["code"],
              "other")
        << path;
  }
  // Only the one valid request reached Reveal.
  EXPECT_EQ(revealed, (std::vector<std::string>{session}));
}

TEST_F(RoutesTest, BatchAndWirelessPlanMapCoreCodes) {
  // Before any library the batch fails with "target"; "slugs" sent as a string is a "request"
  // error; a plan with no index is "other".
  EXPECT_EQ(Body(Do("POST", "/api/batch/start", R"({"slugs":["play-1"]})")),
            Err("target", "no library folder"));
  EXPECT_EQ(Body(Do("POST", "/api/batch/start", R"({"slugs":"play-1"})"))["code"], "request");
  EXPECT_EQ(Body(Do("POST", "/api/wireless/plan", R"({"slug":"play-1"})"))["code"], "other");
  Synced();
  EXPECT_EQ(Body(Do("POST", "/api/wireless/plan", R"({"slug":"play-1"})")),
            Err("not_ready", "firmware not downloaded"));
  EXPECT_EQ(Body(Do("POST", "/api/batch/start", R"({"slugs":["play-1","play-2"]})")),
            (base::Json{{"ok", true}}));
  // The test waits on the sync manager before reading the ready list, which then holds both slugs.
  sync_->Wait();
  EXPECT_EQ(Body(Do("GET", "/api/ready"))["slugs"], (base::Json::array({"play-1", "play-2"})));
  // The fixture's catalogue is on plain http.
  EXPECT_EQ(Body(Do("POST", "/api/wireless/plan", R"({"slug":"play-1"})")),
            Err("wireless_image", "the firmware URL is not HTTPS"));
}

TEST_F(RoutesTest, PicturePickerReadsThePickedFile) {
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")),
            Err("no_picker", "native file picker unavailable"));
  std::string picked;
  shell_.ChooseImage = [&](const std::string& title) {
    EXPECT_EQ(title, "选择图片 / Choose a picture");
    return base::Result<std::string>(picked);
  };
  Rebuild();
  // The picker answers an empty path, taken as a cancel, which gives {}.
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")), base::Json::object());

  picked = root_ + "/avatar.png";
  // A six-byte file with an embedded NUL, built with an explicit length.
  ASSERT_TRUE(base::WriteFileAtomic(picked, std::string("\x89PNG\0\x01", 6)).ok());
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")),
            (base::Json{{"name", "avatar.png"}, {"data", "iVBORwAB"}}));

  // Exactly the limit is read; one byte more is refused.
  picked = root_ + "/big.jpg";
  { std::ofstream(picked) << ""; }
  // Extends the empty file to exactly the limit with zero bytes, so no large write is needed.
  fs::resize_file(picked, 41943040);
  base::Json big = Body(Do("POST", "/api/image/choose"));
  EXPECT_EQ(big["name"], "big.jpg");
  // 41943040 bytes are 13981013 full three-byte groups plus one byte, so Base64 gives 13981013 × 4
  // = 55924052 characters plus one padded group of 4, 55924056 in all, which the expression
  // computes.
  EXPECT_EQ(big["data"].get<std::string>().size(), 41943040u / 3 * 4 + 4);
  fs::resize_file(picked, 41943041);
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")), Err("other", "the picture is too large"));

  // Not a regular file: a folder, a named pipe (which must not block).
  picked = root_;
  // The root folder is not a regular file and gets the same refusal.
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")), Err("other", "the picture is too large"));
  picked = root_ + "/pipe";
  // The named pipe has no writer; the non-blocking open returns at once and the regular-file check
  // refuses it, so the request does not hang.
  ASSERT_EQ(::mkfifo(picked.c_str(), 0600), 0);
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")), Err("other", "the picture is too large"));
  picked = root_ + "/missing.png";
  // A missing file fails at open, with code "other".
  EXPECT_EQ(Body(Do("POST", "/api/image/choose"))["code"], "other");

  shell_.ChooseImage = [](const std::string&) {
    return base::Result<std::string>(base::Error::New("picker crashed"));
  };
  Rebuild();
  // The picker's own error text reaches the pages.
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")), Err("other", "picker crashed"));
}

TEST_F(RoutesTest, ProfileAndAccountRoutesWithoutTheirBackEnds) {
  // The product route answers 400 "request" for a bad SN and accepts mixed case.
  EXPECT_EQ(Body(Do("POST", "/api/velmora/product", R"({"sn":"12345"})")),
            Err("request", "invalid SN"));
  EXPECT_EQ(Body(Do("POST", "/api/velmora/product", R"({"sn":"a0B1c2D3e4F5"})")),
            (base::Json{{"product", "unknown"}}));
  EXPECT_EQ(Body(Do("POST", "/api/velmora/load", R"({"sn":"a0b1c2d3e4f5"})")),
            Err("other", "not available"));
  // The load route answers "other" both for a valid SN and for a bad one, with different texts.
  EXPECT_EQ(Body(Do("POST", "/api/velmora/load", R"({"sn":"a0b1"})")), Err("other", "invalid SN"));
  EXPECT_EQ(Body(Do("POST", "/api/velmora/save", "{"))["code"], "request");
  // An avatar that is not Base64 fails the shape check with "request".
  EXPECT_EQ(Body(Do("POST", "/api/velmora/save", R"({"sn":"a0b1c2d3e4f5","avatar":"%%"})"))["code"],
            "request");
  EXPECT_EQ(Body(Do("POST", "/api/velmora/save", R"({"sn":"a0b1c2d3e4f5","name":"Ann"})")),
            Err("other", "not available"));
  // "../x" passes the shape check but fails validSN.
  EXPECT_EQ(Body(Do("POST", "/api/velmora/save", R"({"sn":"../x","name":"Ann"})")),
            Err("other", "invalid SN"));
  EXPECT_EQ(Body(Do("POST", "/api/community", R"({"method":"GET","path":"/api/me"})")),
            Err("network", "community account unavailable"));
  // The community route reads no body, yet an oversized one still answers "request", so the size
  // limit is applied before the route runs.
  EXPECT_EQ(Body(Do("POST", "/api/community", std::string(kMaxBodyBytes + 1, ' ')))["code"],
            "request");
}

TEST_F(RoutesTest, SitePagesOpenOnTheCommunityOrigin) {
  std::vector<std::string> opened;
  shell_.OpenURL = [&](const std::string& u) {
    opened.push_back(u);
    return base::Error();
  };
  Rebuild();
  // With an opener but no origin, every key is "not available".
  EXPECT_EQ(Body(Do("POST", "/api/open-site", R"({"target":"terms"})")),
            Err("other", "not available"));
  community_ = "https://vezev.example.com";
  Rebuild();
  // The origin also appears in the state.
  EXPECT_EQ(Body(Do("GET", "/api/state"))["origin"], "https://vezev.example.com");
  for (const char* key : {"terms", "privacy", "terms-en", "privacy-en", "account", "creator"}) {
    EXPECT_EQ(Body(Do("POST", "/api/open-site", base::Json{{"target", key}}.dump())),
              (base::Json{{"ok", true}}));
  }
  EXPECT_EQ(Body(Do("POST", "/api/open-site", R"({"target":"../admin"})")),
            Err("other", "not available"));
  // Each key opened one URL, in order, and "../admin" opened nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://vezev.example.com/legal/terms/",
                                              "https://vezev.example.com/legal/privacy/",
                                              "https://vezev.example.com/en/legal/terms/",
                                              "https://vezev.example.com/en/legal/privacy/",
                                              "https://vezev.example.com/account/",
                                              "https://vezev.example.com/creators/"}));
}


// Whatever the dialog answers reaches the pages byte for byte: names with
// spaces, Chinese, quotes, backslashes, tabs and line feeds.
TEST_F(RoutesTest, PickedPathsComeBackUnchanged) {
  // ChooseFile and ChooseDir both return whatever the name currently holds.
  std::string name;
  shell_.ChooseFile = [&](const std::string&) { return base::Result<std::string>(name); };
  shell_.ChooseDir = [&](const std::string&, const std::string&) {
    return base::Result<std::string>(name);
  };
  const std::string picture = root_ + "/图 'p' \"q\"\nr.png";
  shell_.ChooseImage = [&](const std::string&) { return base::Result<std::string>(picture); };
  Rebuild();
  for (const char* n : {"/home/a b/固件 \"1\".bin", "/tmp/it's/x.bin", "/tmp/new\nline/fw.bin",
                        "/tmp/tab\there/\\back\\slash.bin", "/tmp/😀/emoji.bin"}) {
    name = n;
    EXPECT_EQ(Body(Do("POST", "/api/file/choose")), (base::Json{{"path", name}})) << name;
    // The library picker's answer comes back unchanged as "dir", though this route stores nothing.
    EXPECT_EQ(Body(Do("POST", "/api/library/choose")), (base::Json{{"dir", name}})) << name;
  }
  ASSERT_TRUE(base::WriteFileAtomic(picture, "PNG").ok());
  // The name is everything after the last slash, line feed included, and the data is the Base64 of
  // the bytes written.
  EXPECT_EQ(Body(Do("POST", "/api/image/choose")),
            (base::Json{{"name", "图 'p' \"q\"\nr.png"}, {"data", "UE5H"}}));
}

// The permission fix through its route: the port from the body, the answer
// as the pages read it, the codes of its refusals.
TEST_F(RoutesTest, PortPermissionFix) {
  // runs records each argv passed to Run; status is what Run reports, and a zero status makes
  // Access succeed afterwards.
  std::vector<std::vector<std::string>> runs;
  int status = 0;
  bool opens = false;
  device::FixEnv env;
  // A stand-in pkexec: found on the search path, never started (Run is ours).
  env.SearchPath = root_ + "/bin";
  fs::create_directories(env.SearchPath);
  std::ofstream(env.SearchPath + "/pkexec") << "#!/bin/sh\nexit 99\n";
  fs::permissions(env.SearchPath + "/pkexec", fs::perms::owner_all);
  // Access fails with a permission error until a run has reported 0.
  env.Access = [&](const std::string&) {
    return opens ? base::Error() : base::Error::New("permission", "permission denied");
  };
  env.Run = [&](const std::vector<std::string>& argv) {
    runs.push_back(argv);
    opens = status == 0;
    return base::Result<int>(status);
  };
  testing_support::World fixing(0, env);
  server_ = fixing.NewServer();

  // An exit status of 126 comes back as "cancelled".
  status = 126;
  EXPECT_EQ(Body(Do("POST", "/api/ports/fix-permission", R"({"port":"/dev/ttyACM0"})")),
            Err("cancelled", "the administrator password was not given"));
  status = 0;
  EXPECT_EQ(Body(Do("POST", "/api/ports/fix-permission", R"({"port":"/dev/ttyACM0"})")),
            (base::Json{{"fixed", true}, {"command", ""}}));
  // The two requests ran the command once each; the second ran pkexec from the search path with
  // /bin/sh as its program.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1][0], env.SearchPath + "/pkexec");
  EXPECT_EQ(runs[1][1], "/bin/sh");
  // A port outside the serial devices is refused before anything runs, as the unchanged count
  // shows.
  EXPECT_EQ(Body(Do("POST", "/api/ports/fix-permission", R"({"port":"../etc/shadow"})")),
            Err("request", "not a serial device: ../etc/shadow"));
  EXPECT_EQ(runs.size(), 2u);

  // Without pkexec: the one command to run.
  fs::remove(env.SearchPath + "/pkexec");
  opens = false;
  // With no pkexec on the search path nothing runs, and the reply gives fixed false and the manual
  // command.
  EXPECT_EQ(Body(Do("POST", "/api/ports/fix-permission", R"({"port":"/dev/ttyACM0"})")),
            (base::Json{{"fixed", false}, {"command", device::ManualFixCommand()}}));
  // The server built from `fixing` is dropped before the next world is made.
  server_.reset();

  // The administrator prompt left open holds only the dialog queue: the
  // desktop's short calls still answer meanwhile.
  std::ofstream(env.SearchPath + "/pkexec") << "#!/bin/sh\nexit 99\n";
  fs::permissions(env.SearchPath + "/pkexec", fs::perms::owner_all);
  std::promise<void> closed;
  std::shared_future<void> prompt = closed.get_future().share();
  // Run now blocks until the promise is fulfilled, standing for an administrator prompt left open.
  env.Run = [prompt](const std::vector<std::string>&) {
    prompt.wait();
    return base::Result<int>(126);
  };
  testing_support::World prompting(0, env);
  server_ = prompting.NewServer();
  // The request runs on its own thread, since Do waits for the answer.
  auto fix = std::async(std::launch::async, [&] {
    return Do("POST", "/api/ports/fix-permission", R"({"port":"/dev/ttyACM0"})");
  });
  // The open-site route answers while the prompt still holds the dialog queue.
  EXPECT_EQ(Body(Do("POST", "/api/open-site", R"({"target":"terms"})")),
            Err("other", "not available"));
  // The permission request has still not answered.
  EXPECT_EQ(fix.wait_for(0s), std::future_status::timeout);
  // Releasing the prompt lets Run return 126, and the pending request answers "cancelled".
  closed.set_value();
  EXPECT_EQ(Body(fix.get()), Err("cancelled", "the administrator password was not given"));
  // Ends the server before `prompting`, a local, is destroyed at the end of the test.
  server_.reset();
}

}  // namespace
}  // namespace desktop
