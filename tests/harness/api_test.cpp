// The local API over real HTTP, against the whole program built as start-up
// builds it, the community-site fixture and a simulated card.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "desktop/server.h"
#include "device/job.h"
#include "factory/factory.h"
#include "firmware/digest.h"
#include "harness/harness.h"
#include "tests/site/site.h"

// environ is declared here because posix_spawn in the last test hands the test's own environment
// to the harness program, and the POSIX headers included need not declare it.
extern char** environ;

namespace harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;

// Reads the whole file as raw bytes. A missing or unreadable file yields an empty string instead
// of an error, so a comparison such as ReadAll(x) == image simply fails.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Copies `size` bytes of the simulated card's flash, starting at `offset`, into a string that can
// be compared with image files. No bounds are checked, so offset + size must stay within the
// flash. Example: FlashText(card, 0x10000, 0x1000) gives the 4096 bytes starting at 64 KiB.
std::string FlashText(sim::Card& card, size_t offset, size_t size) {
  return std::string(card.flash().begin() + offset, card.flash().begin() + offset + size);
}

// Lists every regular file below `dir` at any depth. A missing `dir` gives an empty list instead
// of the iterator's exception, so listings taken before and after a step can be compared directly
// with EXPECT_EQ.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  // Directory iteration order is unspecified. Sorting makes two listings of an unchanged tree
  // compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// Lists only the immediate subfolders, sorted. The tests use it to count the session folders in
// the backup folder.
std::vector<std::string> Folders(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory()) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// These are the phases and stages the concurrent pollers accept. In a final phase or stage the
// matching running or active flag must be false, and in every other one it must be true.
const std::set<std::string> kSyncPhases = {"idle",     "listing",  "moving", "topics", "catalog",
                                           "firmware", "indexing", "done",   "failed", "cancelled"};
const std::set<std::string> kFinalSyncPhases = {"idle", "done", "failed", "cancelled"};
const std::set<std::string> kJobStages = {
    "idle",      "checking", "preparing", "waiting", "connecting", "backup",   "writing",
    "verifying", "cardid",   "resetting", "done",    "failed",     "cancelled"};
const std::set<std::string> kFinalJobStages = {"idle", "done", "failed", "cancelled"};

// Each test gets a freshly started harness built with default options and one client bound to it.
// h_ owns the running program, and client_ sends the test's requests to it.
class Api : public ::testing::Test {
 protected:
  void SetUp() override { Build(Options{}); }

  // Starts a harness with `o` and builds a new client from it. The client is made only after h_
  // holds the harness, because it is constructed from it.
  void Build(Options o) {
    auto h = Harness::Start(o);
    ASSERT_TRUE(h.ok()) << h.error().message();
    h_ = std::move(h.value());
    client_ = std::make_unique<Client>(*h_);
  }

  // A transport failure is recorded as a nonfatal failure and yields a default Reply. The status
  // checks that follow then fail as well, instead of dereferencing an empty result.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = client_->Do(method, target, body);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : Reply{};
  }
  // A POST that must answer {"ok":true}.
  void Ok(const std::string& target, const Json& body = Json::object()) {
    Reply r = Call("POST", target, base::EncodeCompact(body));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_EQ(r.json(), (Json{{"ok", true}})) << target;
  }
  // A POST that must be refused with `code` (and `message` when given).
  void Refused(const std::string& target, const Json& body, const std::string& code,
               const std::string& message = "") {
    Reply r = Call("POST", target, base::EncodeCompact(body));
    // A refusal answers HTTP 400 with a JSON object carrying `code` and `error`. The error text is
    // compared only when `message` is non-empty.
    EXPECT_EQ(r.status, 400) << target << ": " << r.body;
    Json j = r.json();
    // This ASSERT returns only from the helper. On a non-object body the field reads are skipped,
    // but the calling test continues.
    ASSERT_TRUE(j.is_object()) << target << ": " << r.body;
    EXPECT_EQ(j.value("code", ""), code) << target << ": " << r.body;
    if (!message.empty()) {
      EXPECT_EQ(j.value("error", ""), message) << target;
    }
  }
  Json State() {
    Reply r = Call("GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  // Polls /api/state the way the pages do until `done` holds; the limit is
  // only a safety net against a hung job.
  Json WaitFor(const std::function<bool(const Json&)>& done, const std::string& what) {
    // The 300-second bound only catches a hung job. Normally the loop returns on the first state
    // that satisfies `done`, polling every 50 ms. A state that failed to parse is never passed to
    // `done`.
    const auto give_up = std::chrono::steady_clock::now() + 300s;
    Json s;
    while (std::chrono::steady_clock::now() < give_up) {
      s = State();
      if (!s.is_discarded() && done(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    // On giving up, the last state is still returned, so the caller's checks print what it was.
    ADD_FAILURE() << "gave up waiting for " << what << "; last state " << s.dump();
    return s;
  }
  Json WaitJob() {
    // Waits until flash.active turns false. A job that has already ended returns at once, so the
    // job must be started before calling this.
    return WaitFor([](const Json& s) { return !s["flash"]["active"].get<bool>(); }, "the job");
  }

  // Chooses the library folder and syncs the catalogue through the routes.
  void SyncLibrary() {
    // The library folder is chosen first because the sync that follows fills it.
    Ok("/api/library/set", {{"dir", h_->LibraryDir()}});
    Ok("/api/sync/start");
    Json s = WaitFor([](const Json& s) { return !s["sync"]["running"].get<bool>(); }, "the sync");
    // The sync succeeds only when it stops with phase "done". Any other final phase fails the test
    // and prints the sync object.
    ASSERT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
  }
  void Fetch(const std::string& slug) {
    Ok("/api/firmware/fetch", {{"slug", slug}});
    Json s = WaitFor(
        [&](const Json& s) {
          // Matching the slug stops a finished fetch of some other play, still shown in the state,
          // from satisfying this wait.
          return s["fetch"].value("slug", "") == slug && !s["fetch"]["running"].get<bool>();
        },
        "the fetch");
    ASSERT_EQ(s["fetch"]["done"], true) << s["fetch"].dump();
    // The download must also appear in /api/ready's slug list, the list the flash-by-slug tests
    // rely on.
    Json ready = Call("GET", "/api/ready").json();
    ASSERT_NE(std::find(ready["slugs"].begin(), ready["slugs"].end(), slug), ready["slugs"].end());
  }
  // A card that restarted drops off the bus for a moment; like the pages,
  // refresh the port list until it is back before choosing it.
  void WaitPort() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      Json list = Call("GET", "/api/ports").json();
      // The wait succeeds only when the first listed port is the card's port. The list may be
      // empty while the card is away.
      if (list.is_array() && !list.empty() && list[0]["path"] == kCardPort) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the card did not come back on " << kCardPort;
  }
  // ASSERT_NO_FATAL_FAILURE stops the caller when a helper hit a fatal assertion, because such an
  // assertion returns only from the helper itself.
  void Installable() {
    ASSERT_NO_FATAL_FAILURE(SyncLibrary());
    ASSERT_NO_FATAL_FAILURE(Fetch(h_->InstallSlug()));
  }

  std::unique_ptr<Harness> h_;
  std::unique_ptr<Client> client_;
};

// Syncs the library, fetches the install play and flashes it by slug. It then checks the job's
// reported fields, the card's flash contents and the single identity-area copy in the backup
// folder.
TEST_F(Api, WholeInstallOfALibraryPlay) {
  ASSERT_NO_FATAL_FAILURE(Installable());
  const std::string slug = h_->InstallSlug();
  const std::string image = h_->FirmwareBytes(slug);
  // The image must reach past kCardIDEnd, so the write covers the identity area. That is what
  // makes cardidOverwritten true and causes the backup copy checked at the end.
  ASSERT_GT(image.size(), size_t{device::kCardIDEnd});  // reaches into the identity area
  // The fetch stored the bytes at <library>/vezev/<slug>/firmware.bin.
  EXPECT_EQ(ReadAll(h_->LibraryDir() + "/vezev/" + slug + "/firmware.bin"), image);

  Reply ports = Call("GET", "/api/ports");
  ASSERT_EQ(ports.status, 200);
  Json list = ports.json();
  ASSERT_EQ(list.size(), 1u) << ports.body;
  EXPECT_EQ(list[0]["path"], kCardPort);
  EXPECT_EQ(list[0]["vid"], 0x303A);
  EXPECT_EQ(list[0]["pid"], 0x1001);
  // The single listed port is the card's. It carries the card's USB vendor and product IDs and is
  // marked as the recommended choice.
  EXPECT_EQ(list[0]["recommended"], true);

  Ok("/api/flash/start", {{"slug", slug}, {"port", kCardPort}});
  Json s = WaitJob();
  const Json& f = s["flash"];
  ASSERT_EQ(f["stage"], "done") << f.dump();
  EXPECT_EQ(f["kind"], "flash");
  EXPECT_EQ(f["slug"], slug);
  EXPECT_EQ(f["port"], kCardPort);
  EXPECT_EQ(f["mac"], kCardMAC);
  EXPECT_EQ(f["percent"], 100);
  EXPECT_EQ(f["cardid"], "keys");
  EXPECT_EQ(f["cardidOverwritten"], true);
  EXPECT_FALSE(f["logs"].empty());

  // The whole merged image is on the card from offset 0, the application
  // at its own offset included.
  EXPECT_TRUE(FlashText(h_->Card(), 0, image.size()) == image);
  EXPECT_TRUE(FlashText(h_->Card(), 0x10000, 0x1000) == image.substr(0x10000, 0x1000));

  // The identity area it overwrote was copied once into the backup folder.
  const std::string copies = h_->BackupDir() + "/cardid/58cf79123456";
  // The folder for this card holds exactly one file. Its name is the first 16 hex digits of the
  // SHA-256 of the area plus ".bin", so identical areas map to the same name.
  auto files = FilesUnder(copies);
  ASSERT_EQ(files.size(), 1u);
  const auto area = IdentityArea();
  EXPECT_EQ(ReadAll(files[0]), std::string(area.begin(), area.end()));
  EXPECT_EQ(fs::path(files[0]).filename().string(),
            firmware::Sha256Hex(std::string(area.begin(), area.end())).substr(0, 16) + ".bin");
  // Nothing else appeared anywhere under the backup folder.
  EXPECT_EQ(FilesUnder(h_->BackupDir()).size(), 1u);
}

// Runs a factory restore with a full backup, then one without, then a firmware backup. Each run
// checks the session folder it produced, its report files and the card's contents.
TEST_F(Api, FactoryRestoreWithAndWithoutFullBackupAndAFirmwareBackup) {
  // The card holds something of its own before the restore.
  for (size_t i = 0; i < h_->Card().flash().size(); i += 4096) {
    if (i < device::kCardIDOffset || i >= device::kCardIDEnd) {
      h_->Card().flash()[i] = static_cast<uint8_t>(i >> 12);
    }
  }
  const std::string before = FlashText(h_->Card(), 0, h_->Card().flash().size());

  // An empty body makes the restore take a full backup first.
  Ok("/api/restore/start", Json::object());  // {}: with a full backup
  Json s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  EXPECT_EQ(s["flash"]["kind"], "restore");
  const std::string first = s["flash"].value("session", "");
  ASSERT_FALSE(first.empty());
  // The job's session is a folder created directly inside the backup folder.
  EXPECT_EQ(fs::path(first).parent_path(), fs::path(h_->BackupDir()));
  // The full dump, taken before anything was written, must equal the marked flash byte for byte.
  EXPECT_TRUE(ReadAll(first + "/full-flash-before-restore.bin") == before);
  EXPECT_TRUE(fs::exists(first + "/factory-restore-report.txt"));
  // Every factory segment is on the card; the identity area is untouched.
  const std::string factory_dir =
      h_->StateDir() + "/factory-firmware/" + std::string(factory::kFirmwareName);
  // Each factory segment file under the state folder must be non-empty and sit on the card at its
  // own offset.
  for (const auto& seg : factory::Segments()) {
    const std::string bytes = ReadAll(factory_dir + "/" + seg.Name);
    ASSERT_FALSE(bytes.empty()) << seg.Name;
    EXPECT_TRUE(FlashText(h_->Card(), seg.Offset, bytes.size()) == bytes) << seg.Name;
  }
  EXPECT_TRUE(FlashText(h_->Card(), device::kCardIDOffset, device::kCardIDSize) ==
              before.substr(device::kCardIDOffset, device::kCardIDSize));

  // Resets the finished job to idle, and the state confirms it, before the second restore starts.
  Ok("/api/flash/reset");
  EXPECT_EQ(State()["flash"]["stage"], "idle");
  Ok("/api/restore/start", {{"fullBackup", false}});
  s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  const std::string second = s["flash"].value("session", "");
  ASSERT_FALSE(second.empty());
  // Every job gets its own session folder, so the two restores differ.
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(second + "/factory-restore-report.txt"));
  EXPECT_FALSE(fs::exists(second + "/full-flash-before-restore.bin"));

  // Takes a snapshot after the second restore; the firmware backup must equal it exactly.
  const std::string restored = FlashText(h_->Card(), 0, h_->Card().flash().size());
  Ok("/api/firmware-backup/start");
  s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  EXPECT_EQ(s["flash"]["kind"], "backup");
  const std::string file = s["flash"].value("file", "");
  ASSERT_FALSE(file.empty());
  // The backup image lies directly in the session folder the job reports.
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(s["flash"].value("session", "")));
  const std::string image = ReadAll(file);
  EXPECT_TRUE(image == restored);
  // The checksum file uses the sha256sum layout: the hex digest, two spaces, the file name and a
  // newline.
  EXPECT_EQ(ReadAll(file + ".sha256"),
            firmware::Sha256Hex(image) + "  " + fs::path(file).filename().string() + "\n");
  EXPECT_EQ(Folders(h_->BackupDir()).size(), 3u);  // two restores and a backup
}

TEST_F(Api, ARestoreWaitingForACardCanBeCancelled) {
  // With no card plugged in, the restore parks in the "waiting" stage, where it can still be
  // cancelled.
  h_->Cards().Unplug(h_->Card());
  Ok("/api/restore/start", {{"fullBackup", false}});
  Json s = WaitFor([](const Json& s) { return s["flash"]["stage"] == "waiting"; }, "waiting");
  EXPECT_EQ(s["flash"]["active"], true);
  // While a device job is active, the backup folder cannot be changed.
  Refused("/api/backup/set", {{"dir", h_->Root() + "/elsewhere"}}, "busy",
          "a device job is running");
  Ok("/api/restore/cancel");
  s = WaitJob();
  EXPECT_EQ(s["flash"]["stage"], "cancelled") << s["flash"].dump();
  EXPECT_EQ(s["flash"]["kind"], "restore");
  // A cancel is not a failure, so there is no errorCode. The cancelling flag is gone once the job
  // has ended.
  EXPECT_FALSE(s["flash"].contains("errorCode"));
  EXPECT_FALSE(s["flash"].contains("cancelling"));
  // A second cancel after the job has ended is refused, because nothing is left to stop.
  Refused("/api/restore/cancel", Json::object(), "not_cancellable");
  // The stopped job wrote nothing to a card; the folder choice is free again.
  Ok("/api/backup/set", {{"dir", h_->Root() + "/elsewhere"}});
  EXPECT_EQ(State()["restore"]["backupDir"], h_->Root() + "/elsewhere");
}

// Checks in both directions which routes a running device job and a running sync refuse, and which
// work they let run alongside.
TEST_F(Api, ExclusionsBetweenTheDeviceJobAndTheSync) {
  ASSERT_NO_FATAL_FAILURE(Installable());
  const std::string slug = h_->InstallSlug();

  // A flash held mid-transfer: the sync, the folders and a second job wait.
  h_->Cards().Hold();
  Ok("/api/flash/start", {{"slug", slug}, {"port", kCardPort}});
  Refused("/api/sync/start", Json::object(), "busy", "flashing in progress");
  Refused("/api/library/set", {{"dir", h_->Root() + "/elsewhere"}}, "busy",
          "another task is running");
  Refused("/api/backup/set", {{"dir", h_->Root() + "/elsewhere"}}, "busy",
          "a device job is running");
  Refused("/api/flash/start", {{"slug", slug}, {"port", kCardPort}}, "busy", "busy");
  Refused("/api/restore/start", Json::object(), "busy", "busy");
  Refused("/api/firmware-backup/start", Json::object(), "busy", "busy");
  // Unlike the waiting restore in the previous test, a job that is already writing is refused as
  // no longer stoppable.
  Refused("/api/restore/cancel", Json::object(), "not_cancellable",
          "the restore can no longer be stopped");
  // A single download is no sync: it may run beside the flash.
  const std::string other = h_->Site()->Snapshot().plays[1].slug;
  Ok("/api/firmware/fetch", {{"slug", other}});
  Json during = State();
  EXPECT_EQ(during["flash"]["active"], true) << during["flash"].dump();
  // The refused folder changes left no trace on disk.
  EXPECT_FALSE(fs::exists(h_->Root() + "/elsewhere"));
  h_->Cards().Release();
  Json s = WaitJob();
  EXPECT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  // Waits out the fetch started during the flash, so it is not still running in the second half.
  WaitFor([](const Json& s) { return !s["fetch"]["running"].get<bool>(); }, "the fetch");

  // The other way round: a running sync (its first listing request held by
  // the site until the flash has started) lets a flash start, and the sync
  // itself refuses a second start.
  site::Fault hold;
  hold.path = "/api/vezev";
  hold.kind = site::Fault::kHold;
  h_->Site()->AddFault(hold);
  // Resets the previous job, then waits for the port, because the card drops off the bus briefly
  // after a flash.
  Ok("/api/flash/reset");
  WaitPort();
  Ok("/api/sync/start");
  // WaitHeld(1) confirms the sync's listing request has reached the site and is parked before the
  // refusals are checked.
  ASSERT_TRUE(h_->Site()->WaitHeld(1));
  // Only the code is compared here; the message text is not pinned for this refusal.
  Refused("/api/sync/start", Json::object(), "busy");
  Refused("/api/library/set", {{"dir", h_->Root() + "/elsewhere"}}, "busy",
          "another task is running");
  Ok("/api/flash/start", {{"slug", slug}, {"port", kCardPort}});
  during = State();
  EXPECT_EQ(during["sync"]["running"], true) << during["sync"].dump();
  EXPECT_EQ(during["sync"]["phase"], "listing") << during["sync"].dump();
  // Releasing the held listing lets the sync go on, and both it and the flash must then end in
  // "done".
  h_->Site()->ReleaseHeld();
  s = WaitFor(
      [](const Json& s) {
        return !s["flash"]["active"].get<bool>() && !s["sync"]["running"].get<bool>();
      },
      "the flash and the sync");
  EXPECT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  EXPECT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
}

// Drives the route table over real HTTP. It covers unknown paths, wrong methods, malformed and
// oversized bodies, picker routes without a native picker, the token gate and open-web in headless
// mode.
TEST_F(Api, RouteTableEdgesOverHttp) {
  struct Case {
    std::string method, target, body;
    int status;
    // For 404 and 405 this holds the exact plain-text body, for 400 the expected JSON code, and
    // for 200 it is unused.
    std::string text;  // the plain-text body, or the JSON error code
  };
  // A body one byte over kMaxBodyBytes must be refused with code "request", even on a route that
  // reads no body.
  const std::string big(desktop::kMaxBodyBytes + 1, ' ');
  // GET on a POST route and POST on a GET route answer 404 like unknown paths, while PUT and
  // DELETE answer 405. Malformed JSON and a JSON array are refused as "request". An unknown
  // language is refused as "other", but unknown settings keys are accepted.
  const std::vector<Case> cases = {
      {"GET", "/api/sync/start", "", 404, "404 page not found\n"},
      {"POST", "/api/state", "", 404, "404 page not found\n"},
      {"POST", "/api/nope", "", 404, "404 page not found\n"},
      {"POST", "/api/this/path/is/far/too/long", "", 404, "404 page not found\n"},
      {"PUT", "/api/state", "", 405, "Method not allowed\n"},
      {"DELETE", "/api/settings", "", 405, "Method not allowed\n"},
      {"POST", "/api/sync/cancel", big, 400, "request"},
      {"POST", "/api/settings", "{\"language\":", 400, "request"},
      {"POST", "/api/settings", "[1]", 400, "request"},
      {"POST", "/api/settings", "{\"language\":\"fr\"}", 400, "other"},
      {"POST", "/api/file/choose", "", 400, "no_picker"},
      {"POST", "/api/image/choose", "", 400, "no_picker"},
      {"POST", "/api/library/choose", "", 400, "no_picker"},
      {"POST", "/api/backup/choose", "", 400, "no_picker"},
      {"POST", "/api/restore/cancel", "", 400, "not_cancellable"},
      {"POST", "/api/sync/cancel", "", 200, ""},
      {"POST", "/api/flash/reset", "", 200, ""},
      {"POST", "/api/settings", "{\"language\":\"en\",\"unknown\":1}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    // 404 and 405 bodies are plain text, 400 bodies are JSON, and a 200 reply must be exactly
    // {"ok":true}.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.text);
    } else if (c.status == 400) {
      EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
      Json j = r.json();
      // A body that is not an object compares as an empty code, so the expectation fails and
      // prints the body instead of throwing on the field read.
      EXPECT_EQ(j.is_object() ? j.value("code", "") : "", c.text) << r.body;
    } else {
      EXPECT_EQ(r.json(), (Json{{"ok", true}}));
    }
  }
  // The exact texts of the language refusal and the pickers.
  Refused("/api/settings", {{"language", "fr"}}, "other", "invalid language");
  Refused("/api/file/choose", Json::object(), "no_picker", "native file picker unavailable");
  Refused("/api/image/choose", Json::object(), "no_picker", "native file picker unavailable");
  Refused("/api/library/choose", Json::object(), "no_picker", "native folder picker unavailable");
  // The refused "fr" left the language at "en". native is false, in line with the no_picker
  // refusals above.
  EXPECT_EQ(State()["language"], "en");
  EXPECT_EQ(State()["native"], false);

  // Without the token the gate answers before any route.
  Client anonymous(*h_);
  // This second client sends no token, so the gate must answer 403 before any route runs.
  anonymous.send_token = false;
  auto r = anonymous.Get("/api/state");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  // Headless: opening a play's page only logs its address.
  ASSERT_NO_FATAL_FAILURE(SyncLibrary());
  // open-web needs a synced catalogue that knows the slug, hence the sync just before it.
  Ok("/api/open-web", {{"slug", h_->InstallSlug()}});
  ASSERT_EQ(h_->Opened().size(), 1u);
  // rfind(prefix, 0) == 0 is a starts-with test: the logged address must begin with the origin
  // followed by "/vezev/".
  EXPECT_EQ(h_->Opened()[0].rfind(h_->Origin() + "/vezev/", 0), 0u);
}

// Four threads poll /api/state and /api/catalog without pause while a slowed sync and a flash run
// together. Every reply must be a complete, self-consistent snapshot.
TEST_F(Api, SnapshotsStayWholeWhileAFlashAndASyncRun) {
  ASSERT_NO_FATAL_FAILURE(Installable());
  const size_t plays = h_->Site()->Snapshot().plays.size();
  // The 20 ms site latency stretches the sync so it overlaps the flash and many polls.
  h_->Site()->SetLatency(20ms);
  Ok("/api/sync/start");
  Ok("/api/flash/start", {{"slug", h_->InstallSlug()}, {"port", kCardPort}});

  std::atomic<bool> running{true};
  std::atomic<int> states{0}, catalogs{0};
  // problems is shared by the pollers and guarded by problems_mu. It is capped at 20 entries, so a
  // broken run does not grow it with every request.
  std::vector<std::string> problems;
  std::mutex problems_mu;
  auto problem = [&](const std::string& p) {
    std::lock_guard l(problems_mu);
    if (problems.size() < 20) problems.push_back(p);
  };
  std::vector<std::thread> pollers;
  // Each poller has its own Client and loops until `running` is cleared. It first checks the
  // state, then the catalogue.
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      Client c(*h_);
      while (running.load()) {
        auto st = c.Get("/api/state");
        if (!st.ok() || st->status != 200) {
          problem("state request failed");
          // continue skips both counters, so failed requests do not count towards the totals
          // checked at the end.
          continue;
        }
        Json j = st->json();
        // A state with a different number of top-level keys than 17 counts as a partial snapshot.
        if (!j.is_object() || j.size() != 17) {
          problem("state is not an object of 17 keys: " + st->body.substr(0, 200));
          continue;
        }
        const Json& f = j["flash"];
        const std::string stage = f.value("stage", "?");
        const bool active = f.value("active", false);
        const int percent = f.value("percent", -1);
        // A flash snapshot is rejected when the stage is unknown, when `active` disagrees with
        // whether the stage is final, when percent is outside 0..100, or when logs is not an
        // array. For example, stage "writing" with active false is reported.
        if (!kJobStages.count(stage) || active == (kFinalJobStages.count(stage) > 0) ||
            percent < 0 || percent > 100 || !f["logs"].is_array()) {
          problem("flash: " + f.dump().substr(0, 300));
        }
        const Json& sy = j["sync"];
        const std::string phase = sy.value("phase", "?");
        const bool sync_running = sy.value("running", false);
        // The same rule applies to the sync, plus `done` must never exceed `total`.
        if (!kSyncPhases.count(phase) || sync_running == (kFinalSyncPhases.count(phase) > 0) ||
            sy.value("done", 0) > sy.value("total", 0)) {
          problem("sync: " + sy.dump().substr(0, 300));
        }
        // The index made by Installable's sync must stay visible, with every play counted, while
        // the new sync rebuilds it.
        if (!j["library"]["hasIndex"].get<bool>() || j["library"]["vezev"] != plays) {
          problem("library: " + j["library"].dump());
        }
        states++;
        auto cat = c.Get("/api/catalog");
        if (!cat.ok() || cat->status != 200) {
          problem("catalog request failed");
          continue;
        }
        Json idx = cat->json();
        // Every catalogue reply must list all the plays, never a partly written list.
        if (!idx.is_object() || !idx["vezev"].is_array() || idx["vezev"].size() != plays) {
          problem("catalog: " + cat->body.substr(0, 200));
        }
        catalogs++;
      }
    });
  }
  Json s = WaitFor(
      [](const Json& s) {
        return !s["flash"]["active"].get<bool>() && !s["sync"]["running"].get<bool>();
      },
      "the flash and the sync");
  // The pollers are stopped only after both jobs have ended, so their checks cover the whole run.
  running = false;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  EXPECT_EQ(s["sync"]["phase"], "done") << s["sync"].dump();
  EXPECT_TRUE(problems.empty()) << problems.size()
                                << " bad replies, first: " << (problems.empty() ? "" : problems[0]);
  // More than 20 successful rounds of each kind must have completed, so an early failure cannot
  // pass as an empty problem list.
  EXPECT_GT(states.load(), 20);
  EXPECT_GT(catalogs.load(), 20);
}

// Takes a firmware backup, checks how it is listed, writes it back onto a changed card, and
// reveals its folder. It then checks that only listed images can be written or deleted, and that
// deleting removes just the image and its checksum.
TEST_F(Api, BackupsAreListedWrittenBackAndDeleted) {
  Ok("/api/firmware-backup/start");
  Json s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  const std::string file = s["flash"].value("file", "");
  const std::string session = fs::path(file).parent_path().string();
  const std::string image = ReadAll(file);
  // A firmware backup covers the whole flash.
  ASSERT_EQ(image.size(), h_->Card().flash().size());

  Reply listed = Call("GET", "/api/backups");
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json list = listed.json();
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0]["path"], file);
  EXPECT_EQ(list[0]["name"], fs::path(file).filename().string());
  EXPECT_EQ(list[0]["session"], fs::path(session).filename().string());
  EXPECT_EQ(list[0]["mac"], "58cf79123456");
  EXPECT_EQ(list[0]["size"], image.size());
  EXPECT_EQ(list[0]["kind"], "backup");

  // The card changes (its identity area aside); writing the backup back
  // brings every byte back.
  for (size_t i = 0; i < device::kCardIDOffset; i += 512) h_->Card().flash()[i] ^= 0x5A;
  ASSERT_FALSE(FlashText(h_->Card(), 0, image.size()) == image);
  WaitPort();
  Ok("/api/backups/restore", {{"path", file}, {"port", kCardPort}});
  s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  // Writing a backup back runs as a job of kind "flash".
  EXPECT_EQ(s["flash"]["kind"], "flash");
  EXPECT_TRUE(FlashText(h_->Card(), 0, image.size()) == image);

  Ok("/api/backups/reveal", {{"path", file}});
  ASSERT_FALSE(h_->Revealed().empty());
  // Revealing an image records its session folder, not the file itself.
  EXPECT_EQ(h_->Revealed().back(), session);

  // Only listed images are written or removed: not a file outside the
  // backup folder (however the path is spelled), not a report inside it.
  const std::string outside = h_->Root() + "/stray-full-flash.bin";
  ASSERT_TRUE(base::WriteFileAtomic(outside, image.substr(0, 4096)).ok());
  const std::string report = session + "/firmware-backup-report.txt";
  ASSERT_TRUE(fs::exists(report));
  const auto before = FilesUnder(h_->BackupDir());
  for (const std::string& path :
       {outside, h_->BackupDir() + "/../stray-full-flash.bin", report, std::string("")}) {
    SCOPED_TRACE(path);
    Refused("/api/backups/delete", {{"path", path}}, "not_found", "backup not found");
    Refused("/api/backups/restore", {{"path", path}, {"port", kCardPort}}, "not_found",
            "backup not found");
  }
  EXPECT_TRUE(fs::exists(outside));
  // The refusals left the outside file in place and the backup folder unchanged.
  EXPECT_EQ(FilesUnder(h_->BackupDir()), before);

  // Deleting removes the image and its checksum file, nothing else.
  Ok("/api/backups/delete", {{"path", session + "/./" + fs::path(file).filename().string()}});
  auto expected = before;
  expected.erase(
      std::remove_if(expected.begin(), expected.end(),
                     [&](const std::string& f) { return f == file || f == file + ".sha256"; }),
      expected.end());
  // Exactly two files went: the image and its .sha256.
  EXPECT_EQ(expected.size(), before.size() - 2);
  EXPECT_EQ(FilesUnder(h_->BackupDir()), expected);
  // With its only image gone, the backup list is empty.
  EXPECT_EQ(Call("GET", "/api/backups").json(), Json::array());
}

// A backup taken from one card is refused on another card plugged into the same port, both as a
// listed backup and when picked as a plain file. The other card's flash is left untouched each
// time.
TEST_F(Api, ABackupIsWrittenOnlyToTheCardItCameFrom) {
  Ok("/api/firmware-backup/start");
  Json s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  const std::string file = s["flash"].value("file", "");

  // Another card on the same port.
  h_->Cards().Unplug(h_->Card());
  // A second factory card with another MAC replaces the first on the same port.
  sim::Card& other = h_->Cards().Plug(FactoryCard(kOtherMAC));
  // Marks bytes outside the identity area, so any write to the card would show in the final
  // comparison.
  for (size_t i = 0; i < device::kCardIDOffset; i += 512) other.flash()[i] = 0x11;
  const std::string before = FlashText(other, 0, other.flash().size());
  WaitPort();
  Ok("/api/backups/restore", {{"path", file}, {"port", kCardPort}});
  s = WaitJob();
  EXPECT_EQ(s["flash"]["stage"], "failed");
  EXPECT_EQ(s["flash"]["errorCode"], "wrong_device") << s["flash"].dump();
  // The refusal names both the backup's device and the connected one.
  EXPECT_EQ(s["flash"]["error"], std::string("This backup belongs to 58cf79123456, but the "
                                             "connected device is ") +
                                     kOtherMAC);
  EXPECT_TRUE(FlashText(other, 0, other.flash().size()) == before);

  // Picked as a plain file instead, it is refused too once the card holds an
  // identity of its own: the file carries the first card's.
  const std::string own_text =
      "{\"ProductKey\":\"pk\",\"DeviceKey\":\"dk2\",\"DeviceSecret\":\"another\"}";
  // Writes identity text 16 bytes into the other card's identity area, so that card now holds keys
  // of its own.
  std::copy(own_text.begin(), own_text.end(), other.flash().begin() + device::kCardIDOffset + 16);
  const std::string with_keys = FlashText(other, 0, other.flash().size());
  Ok("/api/flash/reset");
  // Picked as a plain file, the image carries no backup record, so this refusal comes from the
  // identity found inside the image.
  Ok("/api/flash/file", {{"path", file}, {"port", kCardPort}});
  s = WaitJob();
  EXPECT_EQ(s["flash"]["stage"], "failed");
  EXPECT_EQ(s["flash"]["errorCode"], "wrong_device") << s["flash"].dump();
  EXPECT_EQ(s["flash"]["error"],
            "This image carries the cardid identity of another device; it would replace the "
            "identity of " +
                std::string(kOtherMAC));
  // The card still holds exactly what it had before, new keys included.
  EXPECT_TRUE(FlashText(other, 0, other.flash().size()) == with_keys);
}

// Covers wireless plans before and after a download, a batch download of three plays, and flashing
// a user-picked file, including its refusals.
TEST_F(Api, PickedFilesBatchesAndWirelessPlans) {
  ASSERT_NO_FATAL_FAILURE(SyncLibrary());
  const auto plays = h_->Site()->Snapshot().plays;
  const std::string slug = h_->InstallSlug();

  // The wireless plan wants the firmware on disk first, then a secure site:
  // the fixture serves plain HTTP, so a downloaded play is refused there.
  Refused("/api/wireless/plan", {{"slug", slug}}, "not_ready", "firmware not downloaded");
  Refused("/api/wireless/plan", {{"slug", "no-such-play"}}, "other", "play not found");

  // A batch downloads several plays for later.
  Ok("/api/batch/start", {{"slugs", {plays[1].slug, plays[2].slug, slug}}});
  Json s = WaitFor([](const Json& s) { return !s["batch"]["running"].get<bool>(); }, "the batch");
  EXPECT_EQ(s["batch"]["total"], 3);
  EXPECT_EQ(s["batch"]["failed"], 0) << s["batch"].dump();
  Json ready = Call("GET", "/api/ready").json();
  for (const std::string& want : {plays[1].slug, plays[2].slug, slug}) {
    EXPECT_NE(std::find(ready["slugs"].begin(), ready["slugs"].end(), want), ready["slugs"].end())
        << want;
  }
  // Once downloaded, the play fails the next check instead, because the fixture serves its
  // firmware over plain HTTP.
  Refused("/api/wireless/plan", {{"slug", slug}}, "wireless_image",
          "the firmware URL is not HTTPS");

  // A file the user picked goes onto the card as it is.
  const std::string picked = h_->LibraryDir() + "/vezev/" + plays[1].slug + "/firmware.bin";
  const std::string bytes = ReadAll(picked);
  ASSERT_EQ(bytes, h_->FirmwareBytes(plays[1].slug));
  // A missing file is refused with code "image"; only the code is compared here.
  Refused("/api/flash/file", {{"path", h_->Root() + "/missing.bin"}, {"port", kCardPort}}, "image");
  Refused("/api/flash/file", {{"path", ""}, {"port", kCardPort}}, "image",
          "choose a firmware file");
  Refused("/api/flash/file", {{"path", picked}, {"port", ""}}, "port", "choose a serial port");
  Ok("/api/flash/file", {{"path", picked}, {"port", kCardPort}});
  s = WaitJob();
  ASSERT_EQ(s["flash"]["stage"], "done") << s["flash"].dump();
  // A job started from a file carries no slug in its state.
  EXPECT_FALSE(s["flash"].contains("slug"));
  EXPECT_TRUE(FlashText(h_->Card(), 0, bytes.size()) == bytes);
}

// The harness as a program: the headless announce line, a line of details,
// the API behind the announced address, and a clean end on SIGTERM.
TEST(HarnessProgram, AnnouncesServesAndEndsOnSigterm) {
  // The pipe's write end becomes the child's stdout through dup2. O_CLOEXEC keeps the original
  // descriptors out of the child, and closing the parent's write end lets fgets see end of file if
  // the child exits.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // "-plays 3" matches the library count checked below. The program path comes from
  // ZEDAD_HARNESS_SERVER.
  std::vector<std::string> args = {ZEDAD_HARNESS_SERVER, "-plays", "3", "-sync", "-separate-site"};
  std::vector<char*> argv;
  // posix_spawn takes mutable char pointers. args outlives the spawn, so its buffers stay valid,
  // and the list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char buf[4096];
  // The first line is the announce; the second is a JSON object with url, token, port, slug,
  // library and root. A failed read yields an empty string, which then fails the parse check.
  std::string announce = std::fgets(buf, sizeof buf, lines) ? buf : "";
  std::string details = std::fgets(buf, sizeof buf, lines) ? buf : "";

  // Parses without exceptions: a bad line becomes a discarded value, which fails is_object.
  Json d = Json::parse(details, nullptr, false);
  ASSERT_TRUE(d.is_object()) << announce << details;
  const std::string url = d.value("url", "");
  // The announce line ends with the same url that the details carry.
  EXPECT_EQ(announce, "AI Velmora 玩法社区 " + std::string(ZEDAD_APP_VERSION) + " " + url + "\n");
  EXPECT_EQ(d["port"], kCardPort);
  EXPECT_EQ(d["slug"], "play-0");
  // Drops the url's last character to form the client's base, to which paths such as /api/state
  // are appended.
  std::string base = url.substr(0, url.size() - 1);
  Client c(base, d.value("token", ""));
  auto state = c.Get("/api/state");
  ASSERT_TRUE(state.ok()) << state.error().message();
  Json s = state->json();
  // Three plays, as requested by -plays 3.
  EXPECT_EQ(s["library"]["vezev"], 3);
  EXPECT_EQ(s["library"]["dir"], d["library"]);
  auto ports = c.Get("/api/ports");
  ASSERT_TRUE(ports.ok());
  EXPECT_EQ(ports->json()[0]["path"], kCardPort);

  // SIGTERM must end the program with exit status 0 and remove its root folder.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The default "/" always exists, so a details line without a root fails this check.
  EXPECT_FALSE(fs::exists(d.value("root", "/")));
  // Closing the stream also closes the pipe's read end.
  std::fclose(lines);
}

}  // namespace
}  // namespace harness
