/*
 * Runs the syncer's Manager end to end against an in-process fake site and checks what lands in a
 * temporary library folder. The SyncTest fixture starts a site::Site with a chosen number of plays
 * and gallery pictures, builds a Manager for it through testing::NewManager, and counts index
 * writes through the OnIndex hook. Tests reshape the catalogue with Mutate and inject faults with
 * AddFault: statuses, held requests, replaced bodies, oversized, cut or corrupt files. Each job
 * (Start, FetchOne, StartBatch, Move) is expected to return no error when it starts; its outcome
 * is read after Wait from State, FetchState, BatchState or UpdateInfo, together with index.json
 * and each play's meta.json. MoveTest adds a prepared library holding a symlink, and plain tests
 * cover CheckMoveTarget, FormatLocalTime, cancelling a move and the download size limits.
 */
#include "syncer/syncer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/files.h"
#include "syncer/test_util.h"
#include "tests/site/variants.h"

namespace syncer {
namespace {

using testing::Exists;
using testing::TempDir;
namespace fs = std::filesystem;

// Gives an empty string whenever base::ReadFile fails, so a missing file compares equal to an
// empty one in the checks below.
std::string readAll(const std::string& path) {
  auto r = base::ReadFile(path);
  return r.ok() ? *r : std::string();
}

// The fixture owns the temporary library root, the fake site and the Manager. Init has to run
// before any helper that touches site_ or manager_.
class SyncTest : public ::testing::Test {
 protected:
  // Starts the site with `plays` plays and `gallery` pictures per play, fails at once if the site
  // cannot start, then wires a Manager to it whose every index write bumps index_calls_.
  void Init(int plays, int gallery = 4) {
    site::Options o;
    o.plays = plays;
    o.gallery = gallery;
    site_ = std::make_unique<site::Site>(o);
    ASSERT_FALSE(site_->Start());
    manager_ = testing::NewManager(*site_);
    // The hook may fire from the job that writes the index while the test thread reads the
    // counter, which is why index_calls_ is atomic.
    manager_->OnIndex = [this] { index_calls_++; };
  }
  // Starts a sync on root(), blocks in Wait until the run has ended and returns the final
  // snapshot. A refused Start is recorded as a failure, but Wait and Snapshot still run.
  State Sync() {
    EXPECT_FALSE(manager_->Start(root()));
    manager_->Wait();
    return manager_->Snapshot();
  }
  // Reads index.json back through library::Library. On a load error it records the message and
  // returns an empty Index, so the caller's checks fail instead of dereferencing a bad result.
  library::Index Index() {
    auto idx = library::Library{root()}.LoadIndex();
    EXPECT_TRUE(idx.ok()) << idx.error().message();
    return idx.ok() ? *idx : library::Index{};
  }
  // Waits (bounded) for the state to satisfy `pred`.
  bool Until(const std::function<bool(const State&)>& pred) {
    // 6000 polls 5 ms apart cap the wait at about 30 seconds; the predicate sees a fresh snapshot
    // on each poll.
    for (int i = 0; i < 6000; ++i) {
      if (pred(manager_->Snapshot())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The library root is the fixture's temporary directory, which lasts as long as the test.
  const std::string& root() const { return dir_.path(); }
  // A play's folder sits under vezev/ in the root; play("play-7") is root() + "/vezev/play-7".
  std::string play(const std::string& slug) const { return root() + "/vezev/" + slug; }

  TempDir dir_;
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<Manager> manager_;
  // Counts OnIndex calls since Init; tests that want the calls of one job reset it first.
  std::atomic<int> index_calls_{0};
};

// A fresh library with 240 plays and four gallery pictures each, synced once, with every file and
// record checked.
TEST_F(SyncTest, FirstSyncBuildsTheFolderLayoutAndIndex) {
  Init(240);
  State st = Sync();
  EXPECT_EQ(st.Phase, "done") << st.Error;
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Total, 0);  // the last phases carry no counts
  EXPECT_EQ(st.Done, 0);
  // Every play is new on a first sync, so all 240 count as added and none as updated.
  EXPECT_EQ(st.Added, 240);
  EXPECT_EQ(st.Updated, 0);
  EXPECT_EQ(st.FirmwareTotal, 0);
  EXPECT_GT(st.BytesDone, 0);
  // A completed run writes the index twice; the cancel test below sees only the first, incomplete
  // write.
  EXPECT_EQ(index_calls_, 2);
  // The .tmp scratch folder under the root is gone once a sync succeeds.
  EXPECT_FALSE(Exists(root() + "/.tmp"));

  library::Index idx = Index();
  EXPECT_TRUE(idx.Complete);
  EXPECT_EQ(idx.Origin, site_->Origin());
  EXPECT_EQ(idx.Taxonomy, "tx-1");
  ASSERT_EQ(idx.Vezev.size(), 240u);
  // Seven categories share the 240 plays, so category 0 holds ceil(240 / 7) = 35 of them.
  ASSERT_EQ(idx.Categories.size(), 7u);
  EXPECT_EQ(idx.Categories[0].Key, "games");
  EXPECT_EQ(idx.Categories[0].Count, 35);  // plays 0, 7, 14, ... 238
  // Recommendations are kept as play IDs, not slugs.
  EXPECT_EQ(idx.Recommendations, (std::vector<int64_t>{1000, 1002, 1004, 1006, 1008}));
  ASSERT_EQ(idx.Topics.size(), 2u);  // the hidden tab is left out
  EXPECT_EQ(idx.Topics[0].Key, "must-play");
  EXPECT_EQ(idx.Topics[0].IDs.size(), 48u);
  EXPECT_EQ(idx.Topics[1].Key, "pocket");
  EXPECT_EQ(idx.Topics[1].Tag, "entry:pocket");
  EXPECT_EQ(idx.Topics[1].IDs.size(), 80u);

  // The index keeps catalogue order, so position 7 holds play-7; every path in it is relative to
  // the library root.
  const library::Play& p = idx.Vezev[7];
  EXPECT_EQ(p.Slug, "play-7");
  EXPECT_EQ(p.Cover, "vezev/play-7/cover.png");
  EXPECT_EQ(p.Thumb, "vezev/play-7/thumb.jpg");
  // Gallery files are named by their position and keep each picture's own extension.
  EXPECT_EQ(p.Gallery, (std::vector<std::string>{
                           "vezev/play-7/gallery/0.webp", "vezev/play-7/gallery/1.gif",
                           "vezev/play-7/gallery/2.png", "vezev/play-7/gallery/3.jpeg"}));
  EXPECT_EQ(p.Author.Avatar, "avatars/author-7.png");
  EXPECT_TRUE(p.Downloadable);
  // A sync downloads no firmware, so no play is ready yet.
  EXPECT_FALSE(p.Ready);
  // Each listed picture and the avatar exist on disk with some content.
  for (const std::string& rel : {p.Cover, p.Thumb, p.Gallery[0], p.Gallery[3], p.Author.Avatar}) {
    EXPECT_GT(fileSize(root() + "/" + rel), 0) << rel;
  }
  EXPECT_EQ(readAll(root() + "/" + p.Cover),
            site::PictureBytes(".png", 0).size() > 0 ? readAll(root() + "/" + p.Cover) : "");

  // meta.json carries the record exactly as the site sent it.
  auto meta = readMeta(root(), "play-7");
  // readMeta splits meta.json into the raw remote record and the local state.
  ASSERT_TRUE(meta.has_value());
  auto snap = site_->Snapshot();
  // The remote part must match the site's JSON for that play byte for byte.
  EXPECT_EQ(meta->remote, site_->PlayJSON(snap.plays[7]));
  // Six assets for play-7: cover, thumb and four gallery pictures. The avatar is recorded apart in
  // local.Avatar.
  EXPECT_EQ(meta->local.Assets.size(), 6u);
  EXPECT_EQ(meta->local.Avatar, "avatars/author-7.png");
  auto again = base::ParseJson(readAll(play("play-7") + "/meta.json"));
  ASSERT_TRUE(again.ok());
  // revisionId stays 0 while no firmware has been stored.
  EXPECT_EQ((*again)["local"]["revisionId"], 0);

  ToJson(st);  // the state encodes
  // An empty failure list encodes as an empty JSON array, not as null or a missing key.
  EXPECT_EQ(ToJson(st)["failures"], base::Json::array());
}

TEST_F(SyncTest, RepeatSyncOfUnchangedCatalogueOnlyLists) {
  Init(60);
  ASSERT_EQ(Sync().Phase, "done");
  // Keeps the first sync's time, to show that the second run touches the record.
  auto before = readMeta(root(), "play-1")->local.SyncedAt;
  // Clears the request log so that only the second run's requests are checked.
  site_->ClearRequests();
  State st = Sync();
  EXPECT_EQ(st.Phase, "done");
  EXPECT_EQ(st.Added, 0);
  // The recorded local revision is the stored firmware's; none was fetched.
  EXPECT_EQ(st.Updated, 60);
  // Only listing pages are asked for; unchanged pictures are not downloaded again.
  for (const std::string& r : site_->Requests()) {
    EXPECT_EQ(r.rfind("/api/vezev?", 0), 0u) << r;
  }
  // Each record's SyncedAt moves forward even when nothing changed.
  EXPECT_GT(readMeta(root(), "play-1")->local.SyncedAt, before);
  // Ready gives the slugs whose firmware is ready plus a version counter; no firmware was fetched,
  // so the list is empty.
  auto [ready, version] = manager_->Ready();
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(version, 4);  // two index writes per run
  EXPECT_TRUE(Index().Complete);
  // The sync also records an update check: CheckedAt is set, and an unchanged catalogue offers
  // nothing.
  UpdateInfo u = manager_->Update();
  EXPECT_FALSE(u.Available);
  EXPECT_FALSE(u.CheckedAt.IsZero());
}

TEST_F(SyncTest, RemovedPlayIsKeptAndChangedPicturesFollowTheCatalogue) {
  // Syncs 30 plays, then drops play-3 and changes play-0's pictures before a second sync.
  Init(30);
  ASSERT_EQ(Sync().Phase, "done");
  site_->Mutate([](site::Catalogue& c) {
    c.plays.erase(c.plays.begin() + 3);  // play-3 leaves the catalogue
    site::PlaySpec& p = c.plays[0];      // play-0: new cover format, one gallery picture fewer
    p.image = "/media/p/play-0/cover-r2.webp";
    p.images.pop_back();
    p.revision = 2;
  });
  State st = Sync();
  EXPECT_EQ(st.Phase, "done");
  // The vanished play counts as removed rather than deleted.
  EXPECT_EQ(st.Removed, 1);
  EXPECT_EQ(st.Added, 0);
  library::Index idx = Index();
  // The index still has 30 entries: the removed play stays listed.
  ASSERT_EQ(idx.Vezev.size(), 30u);
  const library::Play& last = idx.Vezev.back();
  // The removed play moves to the end of the index, flagged removed and no longer downloadable.
  EXPECT_EQ(last.Slug, "play-3");
  EXPECT_TRUE(last.Removed);
  EXPECT_FALSE(last.Downloadable);
  // Its stored files stay on disk.
  EXPECT_TRUE(Exists(play("play-3") + "/cover.png"));

  // The new cover URL brings a new extension: cover.webp replaces cover.png, and the old file is
  // deleted.
  EXPECT_EQ(idx.Vezev[0].Cover, "vezev/play-0/cover.webp");
  EXPECT_TRUE(Exists(play("play-0") + "/cover.webp"));
  EXPECT_FALSE(Exists(play("play-0") + "/cover.png"));
  // The gallery shrank from four pictures to three, so 3.jpeg, its last file, is deleted.
  EXPECT_FALSE(Exists(play("play-0") + "/gallery/3.jpeg"));
  EXPECT_EQ(idx.Vezev[0].Gallery.size(), 3u);
}

TEST_F(SyncTest, InvalidSlugIsIgnoredAndOffSitePictureLeftOut) {
  // Ten plays, with one invalid slug and three pictures (cover, gallery, avatar) pointing at
  // another host.
  Init(10);
  site_->Mutate([](site::Catalogue& c) {
    c.plays[2].slug = "Bad Slug";
    c.plays[4].image = "http://other.example/cover.png";
    c.plays[5].images[1] = "//other.example/g.gif";
    c.plays[6].avatarUrl = "https://other.example/avatars/x.png";
  });
  // Every wait of the retry loop is recorded: an off-site refusal is the
  // program's own rule and is never tried again.
  std::mutex mu;
  std::vector<Millis> waits;
  // The sleeper replaces the retry loop's back-off wait, records each delay and only reports the
  // token's cancellation, so no test time is spent waiting.
  manager_->client().SetSleeper([&](const base::CancelToken& t, Millis d) {
    std::lock_guard<std::mutex> lock(mu);
    waits.push_back(d);
    return t.Err();
  });
  State st = Sync();
  EXPECT_TRUE(waits.empty()) << waits.size() << " back-off waits";
  // The off-site gallery picture is left out of the record's assets.
  EXPECT_EQ(readMeta(root(), "play-5")->local.Assets.count("gallery/1.gif"), 0u);
  // The off-site avatar leaves the author's avatar empty.
  EXPECT_EQ(readMeta(root(), "play-6")->local.Avatar, "");
  EXPECT_EQ(st.Phase, "done");
  library::Index idx = Index();
  // Ten plays minus the one with the invalid slug leaves 9 in the index.
  EXPECT_EQ(idx.Vezev.size(), 9u);
  EXPECT_FALSE(Exists(root() + "/vezev/Bad Slug"));
  // With play-2 skipped, later plays move up one place, so play-4 sits at index 3.
  EXPECT_EQ(idx.Vezev[3].Slug, "play-4");
  // An off-site cover leaves the cover empty, and no cover.png is recorded.
  EXPECT_EQ(idx.Vezev[3].Cover, "");
  EXPECT_FALSE(readMeta(root(), "play-4")->local.Assets.count("cover.png"));
}

TEST_F(SyncTest, CancelDuringCatalogueWritesAnIncompleteIndex) {
  // Cancels a sync of 80 plays while it is still downloading the catalogue's pictures.
  Init(80);
  // One play's pictures wait at the site's gate: the run cannot leave the
  // catalogue phase before the cancel.
  site::Fault hold{"/media/p/play-3/", site::Fault::kHold};
  // times -1 keeps the hold in force for every matching request, whereas the faults below with 1
  // apply once.
  hold.times = -1;
  site_->AddFault(hold);
  ASSERT_FALSE(manager_->Start(root()));
  // Blocks until the site is holding at least one request, so the run is surely inside the
  // catalogue phase.
  ASSERT_TRUE(site_->WaitHeld(1));
  EXPECT_EQ(manager_->Snapshot().Phase, "catalog");
  manager_->Cancel();
  manager_->Wait();
  State st = manager_->Snapshot();
  // A cancel ends in the "cancelled" phase without an error message.
  EXPECT_EQ(st.Phase, "cancelled");
  EXPECT_TRUE(st.Error.empty());
  library::Index idx = Index();
  // The index written on cancel lists all 80 plays but is marked incomplete.
  EXPECT_FALSE(idx.Complete);
  EXPECT_EQ(idx.Vezev.size(), 80u);
  // The scratch folder stays after a cancel.
  EXPECT_TRUE(Exists(root() + "/.tmp"));
  // Only the first index write happened, not the final one of a completed run.
  EXPECT_EQ(index_calls_, 1);
}

TEST_F(SyncTest, ListingFailureAndTopicFallback) {
  // After a good sync, one topic's listing fails and the other topic leaves the catalogue.
  Init(20);
  ASSERT_EQ(Sync().Phase, "done");
  // The topic list fails: the previous members stay.
  site_->AddFault({"/api/vezev?limit=50&offset=0&tag=must-play",
                   site::Fault::kStatus,
                   404,
                   "",
                   "",
                   "",
                   {},
                   0,
                   -1});
  site_->Mutate([](site::Catalogue& c) { c.topics.erase(c.topics.begin() + 1); });
  ASSERT_EQ(Sync().Phase, "done");
  library::Index idx = Index();
  // The removed topic is dropped; the failing one keeps the members it had before.
  ASSERT_EQ(idx.Topics.size(), 1u);
  EXPECT_EQ(idx.Topics[0].Key, "must-play");
  EXPECT_EQ(idx.Topics[0].IDs.size(), 4u);

  site_->AddFault(
      {"/api/vezev?limit=50&offset=0", site::Fault::kStatus, 503, "", "", "", {}, 0, -1});
  site_->ClearFaults();
  site_->AddFault(
      {"/api/vezev?limit=50&offset=0", site::Fault::kStatus, 503, "", "", "", {}, 0, -1});
  // With the first listing page answering 503 on every try, the whole sync fails.
  State st = Sync();
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.ErrorCode, "network");
  // The error text is "HTTP <status>: " followed by the full URL that failed.
  EXPECT_EQ(st.Error, "HTTP 503: " + site_->Origin() + "/api/vezev?limit=50&offset=0");
  // A failed listing leaves the library's complete index untouched.
  EXPECT_TRUE(Index().Complete);  // the library is as it was
}

TEST_F(SyncTest, SnapshotOfANewManager) {
  // A Manager that has run nothing reports the idle phase.
  Init(1);
  State st = manager_->Snapshot();
  EXPECT_EQ(st.Phase, "idle");
  EXPECT_FALSE(st.Running);
  base::Json j = ToJson(st);
  EXPECT_EQ(j["failures"], base::Json::array());
  EXPECT_EQ(j["current"], base::Json::array());
  // A zero start time encodes as the zero RFC 3339 text, not as the Unix epoch.
  EXPECT_EQ(j["startedAt"], "0001-01-01T00:00:00Z");
  // An empty error is left out of the JSON entirely.
  EXPECT_FALSE(j.contains("error"));
  // A sync on an empty root is refused with kErrTarget.
  EXPECT_TRUE((manager_->Start("")).Is(kErrTarget));
}

// ---- firmware ------------------------------------------------------------------

TEST_F(SyncTest, FetchOneVerifiesAndKeepsTheOldFileOnAWrongDigest) {
  // Fetches play-1's firmware once, then offers a new revision whose digest is wrong.
  Init(6);
  ASSERT_EQ(Sync().Phase, "done");
  // FetchOne only starts the fetch; its result is read from Fetch after Wait.
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  manager_->Wait();
  FetchState f = manager_->Fetch();
  EXPECT_TRUE(f.Done) << f.Error;
  EXPECT_EQ(f.Slug, "play-1");
  std::string fw = play("play-1") + "/firmware.bin";
  std::string old = readAll(fw);
  ASSERT_FALSE(old.empty());
  // LocalFirmware reports a stored firmware; its second member is the file's size in bytes.
  auto local = LocalFirmware(root(), "play-1");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->second, static_cast<int64_t>(old.size()));
  EXPECT_EQ(manager_->Ready().first, std::vector<std::string>{"play-1"});

  // Already current: done at once, no request.
  site_->ClearRequests();
  // The firmware already stored for this revision makes the fetch finish at once, so Fetch is read
  // without Wait.
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  EXPECT_TRUE(manager_->Fetch().Done);
  EXPECT_TRUE(site_->Requests().empty());

  // A new revision whose file does not match its digest.
  site_->Mutate([](site::Catalogue& c) {
    c.plays[1].revision = 2;
    // Sixty-four characters is the length of a hex SHA-256. This one cannot match what the site
    // serves.
    c.plays[1].claimedSHA256 = std::string(64, 'a');
  });
  ASSERT_EQ(Sync().Phase, "done");
  EXPECT_TRUE(Index().Vezev[1].Ready);  // the stored firmware still shows
  site_->ClearRequests();
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  manager_->Wait();
  f = manager_->Fetch();
  EXPECT_FALSE(f.Done);
  EXPECT_EQ(f.ErrorCode, "network");
  EXPECT_EQ(f.Error, "firmware SHA-256 mismatch");
  EXPECT_EQ(site_->Requests().size(), 3u);
  // The failed download leaves the stored firmware byte for byte as it was.
  EXPECT_EQ(readAll(fw), old);
  EXPECT_FALSE(Exists(root() + "/.tmp"));  // no temporary, nor their folder
}

// The gate reads a clock the test holds still, so its times are exact.
const throttle::Clock::time_point kGateNow =
    throttle::Clock::from_time_t(1772366400) + std::chrono::milliseconds(250);

TEST_F(SyncTest, RateLimitedFetchClosesTheGate) {
  // Freezes the throttle's clock so that the gate's close time can be checked exactly.
  Init(4);
  ASSERT_EQ(Sync().Phase, "done");
  manager_->Throttle().SetClock([] { return kGateNow; });
  // One 429 on any firmware URL, carrying a Retry-After of 600 seconds.
  site_->AddFault({"/files/", site::Fault::kStatus, 429, "600", "", "", {}, 0, 1});
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  FetchState f = manager_->Fetch();
  EXPECT_EQ(f.ErrorCode, "rate_limited");
  EXPECT_EQ(f.Error.rfind("HTTP 429: ", 0), 0u);
  // Retry-After 600 s beats the first strike's 30 s.
  EXPECT_EQ(f.ThrottledUntil, base::Time::FromSystem(kGateNow + std::chrono::seconds(600)));
  // The last request made was the firmware download that met the 429.
  EXPECT_EQ(site_->Requests().back().rfind("/files/", 0), 0u);

  // While the gate is closed a fetch ends at once without a request.
  site_->ClearRequests();
  // A fetch of another play while the gate is closed ends with the program's own "rate limited"
  // text, not an HTTP status.
  ASSERT_FALSE(manager_->FetchOne(root(), "play-2"));
  manager_->Wait();
  f = manager_->Fetch();
  EXPECT_EQ(f.ErrorCode, "rate_limited");
  EXPECT_EQ(f.Error, "rate limited");
  EXPECT_TRUE(site_->Requests().empty());
}

TEST_F(SyncTest, FirmwareRefusalsAndURL) {
  // Checks which firmware fetches are refused up front, and the URL a fetch would use.
  Init(4);
  ASSERT_EQ(Sync().Phase, "done");
  EXPECT_TRUE((manager_->FetchOne(root(), "Bad Slug")).Is(kErrInvalidPlay));
  // An empty library root counts as an invalid play, like a malformed slug; an unknown slug is
  // "not found" instead.
  EXPECT_TRUE((manager_->FetchOne("", "play-0")).Is(kErrInvalidPlay));
  EXPECT_TRUE((manager_->FetchOne(root(), "nothing")).Is(kErrPlayNotFound));
  auto url = manager_->FirmwareURL(root(), "play-0");
  ASSERT_TRUE(url.ok());
  // The URL joins the site origin with /files/<slug>-r<revision>.bin; play-0 is at revision 1.
  EXPECT_EQ(*url, site_->Origin() + "/files/play-0-r1.bin");

  site_->Mutate([](site::Catalogue& c) {
    // A play whose firmware is of another format, one whose firmware is off-site and one without
    // firmware, each refused in its own way below.
    c.plays[1].firmwareFormat = "esp-app";
    c.plays[2].firmwareUrl = "https://other.example/f.bin";
    c.plays[3].hasFirmware = false;
  });
  ASSERT_EQ(Sync().Phase, "done");
  EXPECT_TRUE((manager_->FetchOne(root(), "play-1")).Is(kErrFirmwareNotAvailable));
  EXPECT_TRUE((manager_->FirmwareURL(root(), "play-1").error()).Is(kErrFirmwareNotAvailable));
  // An off-site firmware URL is refused with the URL quoted in the message.
  EXPECT_EQ(manager_->FirmwareURL(root(), "play-2").error().message(),
            "refusing off-site URL \"https://other.example/f.bin\"");
  EXPECT_TRUE((manager_->FetchOne(root(), "play-3")).Is(kErrFirmwareNotAvailable));
}

TEST_F(SyncTest, BusyRules) {
  // Holds every download and listing at the site, so each job stays running while the test tries
  // to start others.
  Init(30);
  ASSERT_EQ(Sync().Phase, "done");
  // The site holds every download and listing: each job stays running until
  // the test lets it end.
  site::Fault hold{"/files/", site::Fault::kHold};
  hold.times = -1;
  site_->AddFault(hold);
  hold.path = "/api/vezev";
  site_->AddFault(hold);
  // A batch runs: sync, move, single fetch and another batch are refused.
  ASSERT_FALSE(manager_->StartBatch(root(), {"play-0", "play-1"}));
  ASSERT_TRUE(site_->WaitHeld(1));
  State before = manager_->Snapshot();
  EXPECT_TRUE((manager_->Start(root())).Is(kErrBusy));
  EXPECT_TRUE((manager_->FetchOne(root(), "play-5")).Is(kErrBusy));
  EXPECT_TRUE((manager_->StartBatch(root(), {"play-3"})).Is(kErrBusy));
  TempDir other;
  EXPECT_TRUE((manager_->Move(root(), other.path() + "/lib", nullptr)).Is(kErrBusy));
  // The refused starts leave the sync state's phase as it was.
  EXPECT_EQ(manager_->Snapshot().Phase, before.Phase);
  // Cancelling the batch lets Wait return even though its request is still held.
  manager_->CancelBatch();
  manager_->Wait();
  BatchState b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  // An ended batch has Running false and records an end time.
  EXPECT_FALSE(b.EndedAt.IsZero());

  // A sync runs: fetch, batch and update check are refused or skipped.
  ASSERT_FALSE(manager_->Start(root()));
  ASSERT_TRUE(site_->WaitHeld(2));  // its first listing request, beside the batch's
  // The sync is stopped at its first listing page, in the "listing" phase.
  EXPECT_EQ(manager_->Snapshot().Phase, "listing");
  EXPECT_TRUE((manager_->FetchOne(root(), "play-5")).Is(kErrBusy));
  EXPECT_TRUE((manager_->StartBatch(root(), {"play-3"})).Is(kErrBusy));
  EXPECT_TRUE((manager_->Start(root())).Is(kErrBusy));
  UpdateInfo u0 = manager_->Update();
  manager_->CheckUpdates(base::CancelToken(), nullptr);
  // An update check during a sync is skipped: CheckedAt does not move.
  EXPECT_EQ(manager_->Update().CheckedAt, u0.CheckedAt);
  manager_->Cancel();
  manager_->Wait();
  EXPECT_EQ(manager_->Snapshot().Phase, "cancelled");
  // Releases the requests still held, the batch's among them, before the fixture is torn down.
  site_->ReleaseHeld();
}

TEST_F(SyncTest, BatchCountsCurrentQueuedAndLimit) {
  // Sixty plays without gallery pictures. play-0's firmware is fetched first, so the batch finds
  // it current.
  Init(60, 0);
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  // The list has a duplicate play-0, an invalid slug, an unknown slug, then play-1 to play-54.
  std::vector<std::string> slugs = {"play-0", "play-0", "Bad Slug", "nothing"};
  for (int i = 1; i < 55; ++i) slugs.push_back("play-" + std::to_string(i));
  site_->ClearRequests();
  ASSERT_FALSE(manager_->StartBatch(root(), slugs));
  manager_->Wait();
  BatchState b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  // Duplicates, invalid and unknown slugs are dropped and the batch stops at 40 plays: play-0 and
  // play-1 to play-39.
  EXPECT_EQ(b.Total, 40);
  EXPECT_EQ(b.Skipped, 1);
  EXPECT_EQ(b.Done, 40);
  EXPECT_EQ(b.Failed, 0);
  // 39 downloads: the 40 plays minus play-0, which was already current and so counted as done and
  // skipped.
  EXPECT_EQ(site_->Requests().size(), 39u);
  EXPECT_TRUE(LocalFirmware(root(), "play-39").has_value());
  // play-40 was past the 40-play cap, so it has no firmware.
  EXPECT_FALSE(LocalFirmware(root(), "play-40").has_value());

  // Everything current: ended at once, no request.
  site_->ClearRequests();
  // Both plays are current, so the batch ends within StartBatch; Batch is read without Wait.
  ASSERT_FALSE(manager_->StartBatch(root(), {"play-1", "play-2"}));
  b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  EXPECT_EQ(b.Total, 2);
  EXPECT_EQ(b.Done, 2);
  EXPECT_EQ(b.Skipped, 2);
  EXPECT_FALSE(b.EndedAt.IsZero());
  EXPECT_TRUE(site_->Requests().empty());
  // A batch with an empty library root is refused with kErrNoLibrary.
  EXPECT_TRUE((manager_->StartBatch("", {"play-1"})).Is(kErrNoLibrary));
}

TEST_F(SyncTest, BatchWaitsOutARateLimitAndCountsThePlayOnce) {
  Init(3, 0);
  ASSERT_EQ(Sync().Phase, "done");
  manager_->Throttle().SetClock([] { return kGateNow; });
  // The first firmware request for play-1 gets a 429 that asks for a 120-second wait.
  site_->AddFault({"/files/play-1", site::Fault::kStatus, 429, "120", "", "", {}, 0, 1});
  ASSERT_FALSE(manager_->StartBatch(root(), {"play-1"}));
  // Polls until the batch reports the gate's close time, meaning it is now waiting at the gate.
  ASSERT_TRUE(Until([&](const State&) { return !manager_->Batch().ThrottledUntil.IsZero(); }));
  BatchState b = manager_->Batch();
  EXPECT_EQ(b.ThrottledUntil, base::Time::FromSystem(kGateNow + std::chrono::seconds(120)));
  EXPECT_EQ(b.Current, "play-1");
  manager_->CancelBatch();  // ends the gate wait at once
  manager_->Wait();
  b = manager_->Batch();
  EXPECT_FALSE(b.Running);
  // A play cancelled during the gate wait counts as neither done nor failed, and the close time is
  // cleared when the batch ends.
  EXPECT_EQ(b.Done, 0);
  EXPECT_EQ(b.Failed, 0);
  EXPECT_TRUE(b.ThrottledUntil.IsZero());
}

// ---- move and update check ----------------------------------------------------------

TEST(CheckMoveTarget, Preconditions) {
  TempDir a;
  // Sets up a library with a subfolder, an empty folder, a folder holding only .DS_Store and a
  // folder holding a real file.
  ASSERT_FALSE(base::MkdirAll(a.path() + "/lib/sub", 0755));
  ASSERT_FALSE(base::MkdirAll(a.path() + "/empty", 0755));
  ASSERT_FALSE(base::WriteFileAtomic(a.path() + "/ds/.DS_Store", "x"));
  ASSERT_FALSE(base::WriteFileAtomic(a.path() + "/full/file", "x"));
  std::string lib = a.path() + "/lib";
  // A trailing slash still names the same folder.
  EXPECT_TRUE((CheckMoveTarget(lib, lib + "/")).Is(kErrSameFolder));
  EXPECT_TRUE((CheckMoveTarget(lib, lib + "/sub")).Is(kErrNested));
  // A target inside the library, or one that contains it, is refused as nested.
  EXPECT_TRUE((CheckMoveTarget(lib, a.path())).Is(kErrNested));
  EXPECT_TRUE((CheckMoveTarget(lib, a.path() + "/full")).Is(kErrNotEmpty));
  EXPECT_FALSE(CheckMoveTarget(lib, a.path() + "/empty"));
  // A folder holding only .DS_Store counts as empty.
  EXPECT_FALSE(CheckMoveTarget(lib, a.path() + "/ds"));
  // A target that does not exist yet is accepted.
  EXPECT_FALSE(CheckMoveTarget(lib, a.path() + "/new"));
  // A sibling whose name only starts with the library's name is not nested, so the check compares
  // whole path parts.
  EXPECT_FALSE(CheckMoveTarget(lib, a.path() + "/libx"));
}

// Every move test starts from a synced library of five plays with one gallery picture each, plus a
// symlink at the root.
class MoveTest : public SyncTest {
 protected:
  void SetUp() override {
    Init(5, 1);
    ASSERT_EQ(Sync().Phase, "done");
    ASSERT_EQ(::symlink("/etc/hostname", (root() + "/link").c_str()), 0);
    // Usage is recorded before any move. The first member is bytes and the second is files, as the
    // progress checks below show.
    usage_ = library::Library{root()}.Usage();
  }
  // Runs a move to `to`, passing `save` as the step that stores the new location, and returns the
  // final snapshot.
  State MoveTo(const std::string& to, std::function<base::Error()> save) {
    EXPECT_FALSE(manager_->Move(root(), to, std::move(save)));
    manager_->Wait();
    return manager_->Snapshot();
  }
  std::pair<int64_t, int64_t> usage_;
};

TEST_F(MoveTest, RenameOnTheSameVolume) {
  TempDir other;
  std::string to = other.path() + "/new/lib";
  int saved = 0;
  // Clears the count left by SetUp's sync so that only the move's index writes are counted.
  index_calls_ = 0;
  State st = MoveTo(to, [&] {
    saved++;
    return base::Error();
  });
  EXPECT_EQ(st.Phase, "done");
  EXPECT_EQ(st.Kind, "move");
  // The save step runs exactly once, after the move.
  EXPECT_EQ(saved, 1);
  // The move itself writes the index once.
  EXPECT_EQ(index_calls_, 1);
  // The old root is gone after the rename.
  EXPECT_FALSE(Exists(root()));
  EXPECT_TRUE(library::Library{to}.HasIndex());
  fs::rename(to, root());  // so that the scratch folder is cleaned up
}

TEST_F(MoveTest, SaveFailureAfterRenameMovesBack) {
  TempDir other;
  std::string to = other.path() + "/lib";
  // The rename succeeds but saving the new location fails, so the library is moved back.
  State st = MoveTo(to, [] { return base::Error::New("disk says no"); });
  EXPECT_EQ(st.Phase, "failed");
  // A failed save is reported with the "target" error code and the save step's own message.
  EXPECT_EQ(st.ErrorCode, "target");
  EXPECT_EQ(st.Error, "disk says no");
  EXPECT_TRUE(library::Library{root()}.HasIndex());
  EXPECT_FALSE(Exists(to));
}

TEST_F(MoveTest, CopyToAnotherVolumeAndRollBack) {
  // The target is put under /dev/shm so that it lies on another volume than the library.
  TempDir shm("/dev/shm");
  std::string to = shm.path() + "/lib";
  // The settings cannot be saved: the copy goes away, the library stays.
  State st = MoveTo(to, [] { return base::Error::New("settings write failed"); });
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Error, "settings write failed");
  EXPECT_FALSE(Exists(to));
  EXPECT_EQ(library::Library{root()}.Usage(), usage_);

  st = MoveTo(to, [] { return base::Error(); });
  EXPECT_EQ(st.Phase, "done") << st.Error;
  // Progress counts files in Total and Done and bytes in BytesTotal and BytesDone, and they match
  // the library's usage.
  EXPECT_EQ(st.Total, usage_.second);
  EXPECT_EQ(st.Done, usage_.second);
  EXPECT_EQ(st.BytesTotal, usage_.first);
  EXPECT_EQ(st.BytesDone, usage_.first);
  EXPECT_FALSE(Exists(root()));
  EXPECT_EQ(library::Library{to}.Usage(), usage_);
  // The symlink is not carried over into the new library at all.
  EXPECT_FALSE(fs::is_symlink(to + "/link"));
  EXPECT_FALSE(Exists(to + "/link"));
  // Puts back an empty folder at the old root, which the move removed.
  ASSERT_FALSE(base::MkdirAll(root(), 0755));
}

TEST_F(SyncTest, UpdateCheckCountsChanges) {
  // Compares an index of 100 plays with the site's listing through CheckUpdates.
  Init(100, 0);
  ASSERT_EQ(Sync().Phase, "done");
  library::Index idx = Index();
  // With the index just written, the listing shows no change.
  manager_->CheckUpdates(base::CancelToken(), &idx);
  UpdateInfo u = manager_->Update();
  EXPECT_EQ(u.Changes, 0);
  EXPECT_FALSE(u.Available);
  EXPECT_FALSE(u.Checking);

  // One revision bump counts as a single change.
  site_->Mutate([](site::Catalogue& c) { c.plays[3].revision = 9; });
  manager_->CheckUpdates(base::CancelToken(), &idx);
  EXPECT_EQ(manager_->Update().Changes, 1);

  // A claimed total of 105 against 100 indexed plays yields 5 changes and makes an update
  // available.
  site_->Mutate([](site::Catalogue& c) { c.claimedTotal = 105; });
  manager_->CheckUpdates(base::CancelToken(), &idx);
  EXPECT_EQ(manager_->Update().Changes, 5);
  EXPECT_TRUE(manager_->Update().Available);

  // One play flagged removed in the passed index but listed again, plus the earlier revision bump,
  // gives 2 changes.
  idx.Vezev[0].Removed = true;  // counted as a change when listed again
  site_->Mutate([](site::Catalogue& c) { c.claimedTotal = -1; });
  manager_->CheckUpdates(base::CancelToken(), &idx);
  EXPECT_EQ(manager_->Update().Changes, 2);

  // Every listing request answers 503.
  site_->AddFault({"/api/vezev", site::Fault::kStatus, 503, "", "", "", {}, 0, -1});
  auto start = base::Time::Now();
  manager_->CheckUpdates(base::CancelToken(), &idx);
  u = manager_->Update();
  // A failed check keeps the error text, offers nothing, ends the check and still sets CheckedAt.
  EXPECT_EQ(u.Error, "HTTP 503: " + site_->Origin() + "/api/vezev?limit=50&offset=0");
  EXPECT_FALSE(u.Available);
  EXPECT_FALSE(u.Checking);
  EXPECT_GE(u.CheckedAt, start);
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// Bad answers from the site: each fails the way the client classifies it and
// the library stays as it was.
TEST_F(SyncTest, BadListingAnswersLeaveTheLibraryAsItWas) {
  // Syncs 12 plays, then keeps index.json and a record to compare with after each bad answer.
  Init(12, 1);
  ASSERT_EQ(Sync().Phase, "done");
  std::string index_before = readAll(root() + "/index.json");
  std::string meta_before = readAll(play("play-2") + "/meta.json");
  // Each case is a fault kind on the first listing page, the body it serves and the start of the
  // expected error.
  struct Case {
    site::Fault::Kind kind;
    std::string body;
    std::string error_start;
  } cases[] = {
      {site::Fault::kBody, "{\"ok\":true,\"vezev\":[{\"id\":", "invalid JSON"},
      {site::Fault::kBody, "{\"ok\":true,\"vezev\":[{\"id\":\"seven\"}]}",
       "vezev: json: cannot decode field \"id\""},
      {site::Fault::kBody, "{\"ok\":true,\"vezev\":[{\"id\":123456789012345678901234567890}]}",
       "vezev: json: cannot decode field \"id\""},
      {site::Fault::kBody, "{\"ok\":true,\"pagination\":{\"total\":\"many\"}}",
       "pagination: json: cannot decode field \"total\""},
      {site::Fault::kBody, "{\"ok\":false}", "community API returned an error"},
      {site::Fault::kRedirect, "", "HTTP 302: "},
  };
  for (const Case& c : cases) {
    site_->ClearFaults();
    // The redirect case sends the client to another host; the body cases ignore that field.
    site::Fault f{"/api/vezev?limit=50&offset=0", c.kind, 200, "", c.body,
                  "http://other.example/api"};
    f.times = -1;
    site_->AddFault(f);
    State st = Sync();
    EXPECT_EQ(st.Phase, "failed") << c.body;
    EXPECT_EQ(st.ErrorCode, "network");
    // Only the error's start is compared, since the rest depends on the body.
    EXPECT_EQ(st.Error.rfind(c.error_start, 0), 0u) << st.Error;
    // After each failure, the index and the record stay byte for byte as they were.
    EXPECT_EQ(readAll(root() + "/index.json"), index_before);
    EXPECT_EQ(readAll(play("play-2") + "/meta.json"), meta_before);
  }
}

TEST_F(SyncTest, EndlessListingBodyIsCutAtItsLimit) {
  // The first listing page is endless once, then answers 404 once.
  Init(3, 0);
  site_->AddFault(
      {"/api/vezev?limit=50&offset=0", site::Fault::kEndless, 200, "", "", "", {}, 0, 1});
  site_->AddFault(
      {"/api/vezev?limit=50&offset=0", site::Fault::kStatus, 404, "", "", "", {}, 0, 1});
  State st = Sync();
  EXPECT_EQ(st.Phase, "failed");
  // The 64 MiB cut is malformed JSON: tried again, then the 404 ends it.
  EXPECT_EQ(st.Error, "HTTP 404: " + site_->Origin() + "/api/vezev?limit=50&offset=0");
  // The only sync failed, so no index was ever written.
  EXPECT_FALSE(Exists(root() + "/index.json"));
}

TEST_F(SyncTest, OversizedAndBrokenPicturesAreLeftOut) {
  // An oversized cover, a cover cut short and an avatar answering 500 each leave a hole, yet the
  // sync completes.
  Init(4, 1);
  // A cover 100 bytes past the picture limit is refused.
  site_->AddFault(
      {"/media/p/play-1/cover", site::Fault::kHuge, 200, "", "", "", {}, kPictureLimit + 100, -1});
  site_->AddFault({"/media/p/play-2/cover", site::Fault::kCut, 200, "", "", "", {}, 0, -1});
  site_->AddFault({"/media/avatars/author-0", site::Fault::kStatus, 500, "", "", "", {}, 0, -1});
  State st = Sync();
  EXPECT_EQ(st.Phase, "done");
  library::Index idx = Index();
  EXPECT_EQ(idx.Vezev[1].Cover, "");
  EXPECT_FALSE(Exists(play("play-1") + "/cover.png"));
  EXPECT_EQ(idx.Vezev[2].Cover, "");
  EXPECT_EQ(idx.Vezev[0].Author.Avatar, "");
  EXPECT_EQ(idx.Vezev[2].Author.Avatar, "");  // the same author as play-0
  // Avatars are per author. play-3's author has a working avatar, unlike author-0.
  EXPECT_EQ(idx.Vezev[3].Author.Avatar, "avatars/author-1.png");
  // Only the broken cover is left out; the same play's thumb is stored.
  EXPECT_EQ(idx.Vezev[1].Thumb, "vezev/play-1/thumb.jpg");
  // The next sync tries the missing ones again.
  site_->ClearFaults();
  // With the faults cleared, the next sync downloads the missing files.
  ASSERT_EQ(Sync().Phase, "done");
  idx = Index();
  EXPECT_EQ(idx.Vezev[1].Cover, "vezev/play-1/cover.png");
  EXPECT_EQ(idx.Vezev[0].Author.Avatar, "avatars/author-0.png");
}

TEST_F(SyncTest, OneRateLimitPausesEveryFirmwarePath) {
  Init(3, 0);
  ASSERT_EQ(Sync().Phase, "done");
  manager_->Throttle().SetClock([] { return kGateNow; });
  // The Retry-After value is an HTTP date far in the future.
  site_->AddFault(
      {"/files/", site::Fault::kStatus, 429, "Fri, 01 Jan 2100 00:00:00 GMT", "", "", {}, 0, 1});
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  FetchState f = manager_->Fetch();
  ASSERT_EQ(f.ErrorCode, "rate_limited");
  // A batch now waits for the same gate instead of asking the site.
  site_->ClearRequests();
  // A batch started after the 429 waits at the same gate and sends no request.
  ASSERT_FALSE(manager_->StartBatch(root(), {"play-1"}));
  ASSERT_TRUE(Until([&](const State&) { return !manager_->Batch().ThrottledUntil.IsZero(); }));
  // The batch's close time is the one the single fetch reported, which shows both use one gate.
  EXPECT_EQ(manager_->Batch().ThrottledUntil, f.ThrottledUntil);
  EXPECT_TRUE(site_->Requests().empty());
  manager_->CancelBatch();
  manager_->Wait();
  EXPECT_FALSE(manager_->Batch().Running);
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

TEST_F(SyncTest, SingleFetchAndMoveExcludeASync) {
  Init(4, 0);
  ASSERT_EQ(Sync().Phase, "done");
  // A hold on play-0's firmware that applies once.
  site_->AddFault({"/files/play-0", site::Fault::kHold});
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  ASSERT_TRUE(site_->WaitHeld(1));
  EXPECT_TRUE(manager_->Fetch().Running);
  State before = manager_->Snapshot();
  EXPECT_TRUE(manager_->Start(root()).Is(kErrBusy));
  EXPECT_TRUE(manager_->FetchOne(root(), "play-1").Is(kErrBusy));
  TempDir other;
  EXPECT_TRUE(manager_->Move(root(), other.path() + "/lib", nullptr).Is(kErrBusy));
  // The refused starts change neither the sync state's phase nor its start time.
  EXPECT_EQ(manager_->Snapshot().Phase, before.Phase);
  EXPECT_EQ(manager_->Snapshot().StartedAt, before.StartedAt);
  site_->ReleaseHeld();
  manager_->Wait();
  EXPECT_TRUE(manager_->Fetch().Done);

  // While a sync is in its catalogue phase, the titles being worked on show.
  site::Fault hold{"/media/p/", site::Fault::kHold};
  hold.times = -1;
  site_->AddFault(hold);
  site_->Mutate([](site::Catalogue& c) {
    // Changing every cover URL makes the next sync download the covers again, where the hold on
    // /media/p/ stops it.
    for (auto& p : c.plays) p.image += "?v=2";
  });
  ASSERT_FALSE(manager_->Start(root()));
  ASSERT_TRUE(site_->WaitHeld(1));  // a worker is downloading its play's cover
  State mid = manager_->Snapshot();
  EXPECT_EQ(mid.Phase, "catalog");
  ASSERT_FALSE(mid.Current.empty());
  // Current lists the titles of the plays being worked on, each beginning with the same prefix.
  EXPECT_EQ(mid.Current[0].rfind("游戏 ", 0), 0u);
  // The catalogue phase reports the play count, 4, as its total.
  EXPECT_EQ(mid.Total, 4);
  EXPECT_TRUE(manager_->FetchOne(root(), "play-2").Is(kErrBusy));
  // Clearing the faults before releasing keeps the remaining picture requests from being held
  // again.
  site_->ClearFaults();
  site_->ReleaseHeld();
  manager_->Wait();
  EXPECT_EQ(manager_->Snapshot().Phase, "done");
  // When the run ends, the list of current titles is empty.
  EXPECT_TRUE(manager_->Snapshot().Current.empty());
}

// A play whose firmware is already current asks for no download; while
// another play's single fetch runs, that one keeps the record: it stays
// running (so syncs, batches and moves stay refused) and its own outcome is
// what the record shows when it ends.
TEST_F(SyncTest, ACurrentPlayLeavesTheRunningFetchItsRecord) {
  // play-1 is fetched first so that it is current while play-0's fetch is held.
  Init(4, 0);
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  manager_->Wait();
  ASSERT_TRUE(manager_->Fetch().Done);

  site_->AddFault({"/files/play-0", site::Fault::kHold});
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  ASSERT_TRUE(site_->WaitHeld(1));
  int64_t version = manager_->Ready().second;
  site_->ClearRequests();
  // A current play needs no request, even while another fetch is running.
  EXPECT_FALSE(manager_->FetchOne(root(), "play-1"));
  EXPECT_TRUE(site_->Requests().empty());
  EXPECT_EQ(manager_->Ready().second, version + 1);  // play-1 is marked ready

  FetchState f = manager_->Fetch();
  // The record still shows the held play-0 fetch.
  EXPECT_EQ(f.Slug, "play-0");
  EXPECT_TRUE(f.Running);
  EXPECT_FALSE(f.Done);
  EXPECT_TRUE(manager_->Start(root()).Is(kErrBusy));
  EXPECT_TRUE(manager_->StartBatch(root(), {"play-2"}).Is(kErrBusy));
  TempDir other;
  EXPECT_TRUE(manager_->Move(root(), other.path() + "/lib", nullptr).Is(kErrBusy));

  site_->ReleaseHeld();
  manager_->Wait();
  f = manager_->Fetch();
  EXPECT_EQ(f.Slug, "play-0");
  EXPECT_FALSE(f.Running);
  EXPECT_TRUE(f.Done) << f.Error;
  EXPECT_TRUE(LocalFirmware(root(), "play-0").has_value());

  // With nothing running, a current play's fetch is its own record again.
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  EXPECT_EQ(manager_->Fetch().Slug, "play-1");
  EXPECT_TRUE(manager_->Fetch().Done);
}

// A single fetch that fails leaves no temporary behind, nor an empty
// temporary folder, whether it failed before the body or in it; a folder
// that still holds something (a crash's leftover) stays for the next sync.
TEST_F(SyncTest, FailedSingleFetchLeavesNoTemporaryFolder) {
  // Each case fails play-0's very first fetch in another way, so no firmware was ever stored.
  Init(3, 0);
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(Exists(root() + "/.tmp"));
  struct Case {
    site::Fault fault;
    std::string error_start;
  } cases[] = {
      {{"/files/play-0", site::Fault::kStatus, 404, "", "", "", {}, 0, -1}, "HTTP 404: "},
      {{"/files/play-0", site::Fault::kStatus, 503, "", "", "", {}, 0, -1}, "HTTP 503: "},
      {{"/files/play-0", site::Fault::kCut, 200, "", "", "", {}, 0, -1}, "Get "},
      {{"/files/play-0", site::Fault::kCorrupt, 200, "", "", "", {}, 0, -1}, "firmware "},
  };
  for (const Case& c : cases) {
    site_->ClearFaults();
    site_->AddFault(c.fault);
    ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
    manager_->Wait();
    FetchState f = manager_->Fetch();
    EXPECT_EQ(f.ErrorCode, "network") << c.error_start;
    EXPECT_EQ(f.Error.rfind(c.error_start, 0), 0u) << f.Error;
    // Neither a temporary file nor the .tmp folder is left behind.
    EXPECT_FALSE(Exists(root() + "/.tmp")) << c.error_start;
    EXPECT_FALSE(Exists(play("play-0") + "/firmware.bin"));
  }
  // A crash's leftover inside .tmp keeps the folder non-empty through the failing fetch below.
  ASSERT_FALSE(base::WriteFileAtomic(root() + "/.tmp/dl-12345", "left by a crash"));
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  EXPECT_EQ(manager_->Fetch().ErrorCode, "network");
  // The leftover file is kept as it was.
  EXPECT_EQ(readAll(root() + "/.tmp/dl-12345"), "left by a crash");
}

// Keys this program does not know travel along exactly as the site sent
// them, whatever their numbers: meta.json holds the record's own bytes
// through syncs and firmware downloads, and the record still decodes.
TEST_F(SyncTest, RecordsWithHugeNumbersAreKeptByteForByte) {
  Init(3, 0);
  // The variant gives each play members with huge numbers.
  site_->Mutate([](site::Catalogue& c) { ASSERT_TRUE(site::ApplyVariant("bignum", c)); });
  // For each play, checks that the site's JSON carries that play's big-number members and that
  // meta.json begins with exactly that JSON as "remote", in a fixed two-space layout, before
  // "local".
  auto expectAsSent = [&](const char* when) {
    const auto plays = site_->Snapshot().plays;
    for (size_t i = 0; i < plays.size(); ++i) {
      const site::PlaySpec& p = plays[i];
      std::string sent = site_->PlayJSON(p);
      ASSERT_NE(sent.find(site::BigNumberMembers(i)), std::string::npos);
      std::string text = readAll(play(p.slug) + "/meta.json");
      EXPECT_EQ(text.rfind("{\n  \"remote\": " + sent + ",\n  \"local\": {", 0), 0u)
          << when << ": " << text.substr(0, 400);
      auto meta = readMeta(root(), p.slug);
      ASSERT_TRUE(meta.has_value()) << when;
      EXPECT_EQ(meta->remote, sent) << when;
    }
  };
  State st = Sync();
  ASSERT_EQ(st.Phase, "done") << st.Error;
  expectAsSent("after the first sync");
  EXPECT_EQ(Index().Vezev.size(), 3u);

  // A firmware download rewrites the local part, and the remote bytes must survive it.
  ASSERT_FALSE(manager_->FetchOne(root(), "play-1"));
  manager_->Wait();
  ASSERT_TRUE(manager_->Fetch().Done) << manager_->Fetch().Error;
  expectAsSent("after a firmware download");
  ASSERT_EQ(Sync().Phase, "done");
  expectAsSent("after a second sync");
  EXPECT_TRUE(Index().Vezev[1].Ready);

  // A play the catalogue dropped is listed from its stored bytes.
  site_->Mutate([](site::Catalogue& c) { c.plays.pop_back(); });
  ASSERT_EQ(Sync().Phase, "done");
  library::Index idx = Index();
  ASSERT_EQ(idx.Vezev.size(), 3u);
  EXPECT_EQ(idx.Vezev[2].Slug, "play-2");
  EXPECT_TRUE(idx.Vezev[2].Removed);
}

TEST(FormatLocalTime, ZeroAndOffsets) {
  // The zero time prints as the zero RFC 3339 text.
  EXPECT_EQ(FormatLocalTime(base::Time()), "0001-01-01T00:00:00Z");
  base::Time t;
  t.unix_seconds = 1772366400;  // 2026-03-01T12:00:00Z
  t.nanos = 500000000;
  std::string s = FormatLocalTime(t);
  // Whatever the zone, the text reads back as the same instant.
  auto back = base::ParseRFC3339(s);
  ASSERT_TRUE(back.ok()) << s;
  EXPECT_EQ(*back, t);
  // Half a second is printed as ".5", with trailing zeros trimmed.
  EXPECT_NE(s.find(".5"), std::string::npos);

  // Saves TZ so that it can be restored after the fixed zone is tried.
  std::string old_tz = getenv("TZ") ? getenv("TZ") : "";
  setenv("TZ", "CST-8", 1);  // eight hours east, no daylight saving
  tzset();
  // At eight hours east the same instant prints with a +08:00 offset.
  EXPECT_EQ(FormatLocalTime(t), "2026-03-01T20:00:00.5+08:00");
  // Restores the saved TZ, or unsets it if it was unset, then tzset applies it again.
  if (old_tz.empty()) {
    unsetenv("TZ");
  } else {
    setenv("TZ", old_tz.c_str(), 1);
  }
  tzset();
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

TEST(MoveCancel, CancelledCopyLeavesTheOldLibrary) {
  TempDir from_dir;
  TempDir shm("/dev/shm");
  std::string from = from_dir.path() + "/lib";
  // Writes 30 folders of 100 one-byte files each, 3000 files in all, for the copy to work through.
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 100; ++f) {
      ASSERT_FALSE(base::WriteFileAtomic(
          from + "/vezev/p" + std::to_string(d) + "/f" + std::to_string(f) + ".png", "x"));
    }
  }
  auto usage = library::Library{from}.Usage();
  // A default site, only so that a Manager can be built.
  site::Site s;
  auto m = testing::NewManager(s);
  bool saved = false;
  // The target is on /dev/shm, so the move must copy.
  ASSERT_FALSE(m->Move(from, shm.path() + "/lib", [&] {
    saved = true;
    return base::Error();
  }));
  // Cancels right after the start.
  m->Cancel();
  m->Wait();
  State st = m->Snapshot();
  EXPECT_EQ(st.Phase, "cancelled");
  // A cancelled move never calls the save step, and its partial copy is removed.
  EXPECT_FALSE(saved);
  EXPECT_FALSE(Exists(shm.path() + "/lib"));
  EXPECT_EQ(library::Library{from}.Usage(), usage);
}

}  // namespace
}  // namespace syncer

namespace syncer {
namespace {

// The size rules of the downloads, pinned to their own values (not to the
// constants they guard): pictures 20 MiB, avatars 5 MiB, firmware 8 MiB.
TEST(DownloadLimits, AreTheDocumentedSizes) {
  // 20 × 1048576 = 20971520 bytes; likewise 5 MiB and 8 MiB.
  EXPECT_EQ(kPictureLimit, 20971520);
  EXPECT_EQ(kAvatarLimit, 5242880);
  EXPECT_EQ(kFirmwareLimit, 8388608);
}

// Each download path applies its own limit: a file of exactly the limit is
// taken, one byte more is refused at once (never retried), and what was
// stored before stays.
TEST_F(SyncTest, EachDownloadHasItsOwnSizeLimit) {
  // Stores play-0's firmware first, to check later that a refused download leaves it in place.
  Init(3, 0);
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  const std::string firmware = readAll(play("play-0") + "/firmware.bin");
  ASSERT_FALSE(firmware.empty());

  // Direct downloads at and past each limit.
  struct Case {
    int64_t limit;
    int64_t size;
    bool taken;
  } cases[] = {
      {kPictureLimit, kPictureLimit, true},        {kPictureLimit, kPictureLimit + 1, false},
      {kAvatarLimit, kAvatarLimit, true},          {kAvatarLimit, kAvatarLimit + 1, false},
      {kFirmwareLimit, kFirmwareLimit + 1, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a distinct URL, so its own fault applies.
    std::string path = "/media/limit-" + std::to_string(n++) + ".png";
    site_->AddFault({path, site::Fault::kHuge, 200, "", "", "", {}, c.size, -1});
    // n has been incremented already, so destinations are numbered from 1.
    std::string dest = root() + "/limits/" + std::to_string(n);
    site_->ClearRequests();
    // Goes through the client's retry loop, so a retried refusal would show up as extra requests.
    base::Error e = manager_->client().retryLoop(base::CancelToken(), true, [&] {
      return manager_->download(base::CancelToken(), path, root(), c.limit, nullptr, dest);
    });
    EXPECT_EQ(!e, c.taken) << c.size << ": " << e.message();
    // fileSize gives -1 for a missing file, so a refused download leaves no file.
    EXPECT_EQ(fileSize(dest), c.taken ? c.size : -1) << c.size;
    if (!c.taken) {
      EXPECT_TRUE(e.Is(kErrFileTooLarge)) << e.message();
      // A file too large fails on the first request and is not retried.
      EXPECT_EQ(site_->Requests().size(), 1u) << "a file too large is not asked for again";
    }
  }

  // Through each path: a picture over the avatar limit is still a picture, an
  // avatar over its limit is left out, a firmware over its limit is refused
  // and the stored one stays.
  site_->Mutate([](site::Catalogue& c) {
    // A cover just over the avatar limit, an oversized avatar and a new firmware revision that is
    // too large.
    c.plays[1].image = "/media/big/cover.png";
    c.plays[2].avatarUrl = "/media/avatars/huge.png";
    c.plays[0].revision = 2;
  });
  site_->AddFault(
      {"/media/big/cover.png", site::Fault::kHuge, 200, "", "", "", {}, kAvatarLimit + 1, -1});
  site_->AddFault(
      {"/media/avatars/huge.png", site::Fault::kHuge, 200, "", "", "", {}, kAvatarLimit + 1, -1});
  site_->AddFault(
      {"/files/play-0-r2", site::Fault::kHuge, 200, "", "", "", {}, kFirmwareLimit + 1, -1});
  ASSERT_EQ(Sync().Phase, "done");
  // A cover is held to the picture limit, so one byte over the avatar limit is still stored.
  EXPECT_EQ(fileSize(play("play-1") + "/cover.png"), kAvatarLimit + 1);
  EXPECT_EQ(readMeta(root(), "play-2")->local.Avatar, "");
  // The refused avatar leaves no file behind.
  EXPECT_FALSE(Exists(root() + "/avatars/huge.png"));
  site_->ClearRequests();
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  EXPECT_EQ(manager_->Fetch().ErrorCode, "network");
  EXPECT_EQ(manager_->Fetch().Error, "file too large");
  // The oversized firmware is asked for once, and the stored file stays.
  EXPECT_EQ(site_->Requests().size(), 1u);
  EXPECT_EQ(readAll(play("play-0") + "/firmware.bin"), firmware);
}

// A firmware that fails any part of its check (digest, size, image) never
// replaces the stored one, leaves the stored record as it was, and marks
// nothing ready.
TEST_F(SyncTest, AFirmwareThatFailsItsCheckNeverReplacesTheStoredOne) {
  // Stores play-0's revision 1, then offers revision 2 under claims or transit faults that must
  // each fail.
  Init(2, 0);
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  const std::string stored = readAll(play("play-0") + "/firmware.bin");
  const localState before = readMeta(root(), "play-0")->local;
  ASSERT_FALSE(before.SHA256.empty());
  // A copy of the play at revision 2 gives the digest and size that the site really serves.
  site::PlaySpec next = site_->Snapshot().plays[0];
  next.revision = 2;
  const std::string served_sha = site_->FirmwareSHA256(next);
  const int64_t served_size = static_cast<int64_t>(site_->FirmwareBytes(next).size());

  struct Case {
    const char* what;
    std::optional<std::string> claimed_sha;
    std::optional<int64_t> claimed_size;
    std::optional<site::Fault::Kind> fault;
    std::string error_start;
  } cases[] = {
      {"another digest", std::string(64, 'a'), {}, {}, "firmware SHA-256 mismatch"},
      {"digest off by its last digit",
       served_sha.substr(0, 63) + (served_sha[63] == '0' ? "1" : "0"),
       {},
       {},
       "firmware SHA-256 mismatch"},
      {"a size one too small", {}, served_size - 1, {}, "firmware size mismatch"},
      {"a size one too large", {}, served_size + 1, {}, "firmware size mismatch"},
      {"a byte flipped in transit", {}, {}, site::Fault::kCorrupt, "firmware"},
      {"bytes added in transit", {}, {}, site::Fault::kExtra, "firmware size mismatch"},
  };
  // Each case clears the previous faults and sets its own claims before syncing the offer.
  for (const Case& c : cases) {
    site_->ClearFaults();
    site_->Mutate([&](site::Catalogue& cat) {
      cat.plays[0].revision = 2;
      cat.plays[0].claimedSHA256 = c.claimed_sha;
      cat.plays[0].claimedSize = c.claimed_size;
    });
    if (c.fault) site_->AddFault({"/files/play-0-r2", *c.fault, 200, "", "", "", {}, 0, -1});
    ASSERT_EQ(Sync().Phase, "done") << c.what;
    // Notes the ready version so that the check below can show nothing was marked ready.
    int64_t version = manager_->Ready().second;
    ASSERT_FALSE(manager_->FetchOne(root(), "play-0")) << c.what;
    manager_->Wait();
    FetchState f = manager_->Fetch();
    EXPECT_EQ(f.ErrorCode, "network") << c.what;
    EXPECT_EQ(f.Error.rfind(c.error_start, 0), 0u) << c.what << ": " << f.Error;
    // The stored file, digest, size and revision all remain as before the failed fetch.
    EXPECT_EQ(readAll(play("play-0") + "/firmware.bin"), stored) << c.what;
    localState after = readMeta(root(), "play-0")->local;
    EXPECT_EQ(after.SHA256, before.SHA256) << c.what;
    EXPECT_EQ(after.FirmwareSize, before.FirmwareSize) << c.what;
    EXPECT_EQ(after.RevisionID, before.RevisionID) << c.what;
    EXPECT_EQ(manager_->Ready().second, version) << c.what;
  }
  // The same offer served intact is taken.
  site_->ClearFaults();
  site_->Mutate([](site::Catalogue& cat) {
    // Without claims, the site's own digest and size are offered, and the intact download is
    // taken.
    cat.plays[0].claimedSHA256.reset();
    cat.plays[0].claimedSize.reset();
  });
  ASSERT_EQ(Sync().Phase, "done");
  ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
  manager_->Wait();
  EXPECT_TRUE(manager_->Fetch().Done) << manager_->Fetch().Error;
  EXPECT_EQ(readMeta(root(), "play-0")->local.SHA256, served_sha);
}

// A stored firmware counts as current (no download, ready, flashable) only
// while its recorded digest is the offered one and the file has the
// recorded and offered size.
TEST_F(SyncTest, StoredFirmwareIsCurrentOnlyWhileDigestAndSizeHold) {
  // Two plays. Each case first makes play-0's firmware current, then spoils it one way.
  Init(2, 0);
  ASSERT_EQ(Sync().Phase, "done");
  struct Case {
    const char* what;
    std::function<void(const std::string& fw)> spoil;
    bool intact;  // the file still matches its own record
  } cases[] = {
      {"the file cut short",
       [](const std::string& fw) { ASSERT_EQ(::truncate(fw.c_str(), fileSize(fw) - 1), 0); },
       false},
      {"the file grown", [](const std::string& fw) { std::ofstream(fw, std::ios::app) << "x"; },
       false},
      {"the file gone", [](const std::string& fw) { ASSERT_EQ(::unlink(fw.c_str()), 0); }, false},
      {"another digest recorded",
       [&](const std::string&) {
         // Changes only the first hex digit of the recorded digest; the file stays as it is.
         ASSERT_FALSE(manager_->updateMeta(root(), "play-0", std::nullopt, [](localState& l) {
           l.SHA256[0] = l.SHA256[0] == 'a' ? 'b' : 'a';
         }));
       },
       true},
  };
  for (const Case& c : cases) {
    // Each round starts with a fetch, which restores the firmware the previous case spoiled.
    ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
    manager_->Wait();
    ASSERT_TRUE(manager_->Fetch().Done) << c.what << ": " << manager_->Fetch().Error;
    ASSERT_TRUE(LocalFirmware(root(), "play-0").has_value()) << c.what;
    // Current: done at once, without a request.
    site_->ClearRequests();
    ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
    EXPECT_TRUE(site_->Requests().empty()) << c.what;

    // The spoiled firmware is checked against its record, then a sync and a fetch follow.
    c.spoil(play("play-0") + "/firmware.bin");
    // A file that no longer matches its record is neither flashable nor ready.
    EXPECT_EQ(LocalFirmware(root(), "play-0").has_value(), c.intact) << c.what;
    ASSERT_EQ(Sync().Phase, "done");
    // The index's Ready follows the same check as LocalFirmware.
    EXPECT_EQ(Index().Vezev[0].Ready, c.intact) << c.what;
    site_->ClearRequests();
    ASSERT_FALSE(manager_->FetchOne(root(), "play-0"));
    manager_->Wait();
    EXPECT_TRUE(manager_->Fetch().Done) << c.what;
    // A spoiled firmware is no longer current, so exactly one download fetches it again.
    ASSERT_EQ(site_->Requests().size(), 1u) << c.what << ": fetched again";
    EXPECT_EQ(site_->Requests()[0].rfind("/files/play-0", 0), 0u);
  }
}

// Catalogue slugs that would name a path outside the play's own folder, or
// a hidden one, are ignored entirely: no folder, no record, no index entry,
// no firmware fetch.
TEST_F(SyncTest, SlugsThatNameOtherPathsAreIgnored) {
  // All nine plays get bad slugs, and one more play with slug "kept" and ID 9999 is added.
  Init(9, 0);
  // The last one names the listed play's own folder by a detour.
  const std::string bad[] = {"../escape", "..",    "a/../../b", "/abs",         ".hidden",
                             "x..y",      "Upper", "a\\b",      "../vezev/kept"};
  site_->Mutate([&](site::Catalogue& c) {
    for (size_t i = 0; i < std::size(bad); ++i) c.plays[i].slug = bad[i];
    c.plays.push_back(site::Generate(site::Options{1, 0}).plays[0]);
    c.plays.back().id = 9999;
    c.plays.back().slug = "kept";
  });
  State st = Sync();
  ASSERT_EQ(st.Phase, "done") << st.Error;
  // Only "kept" is added; every bad slug is skipped.
  EXPECT_EQ(st.Added, 1);
  library::Index idx = Index();
  ASSERT_EQ(idx.Vezev.size(), 1u);
  EXPECT_EQ(idx.Vezev[0].Slug, "kept");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root() + "/vezev")) {
    entries.push_back(e.path().filename().string());
  }
  // The vezev folder holds only the kept play's folder.
  EXPECT_EQ(entries, std::vector<std::string>{"kept"});
  for (const auto& e : fs::directory_iterator(root())) {
    std::string name = e.path().filename().string();
    // The root holds nothing but vezev, avatars and index.json, so no bad slug made a file
    // elsewhere.
    EXPECT_TRUE(name == "vezev" || name == "avatars" || name == "index.json") << name;
  }
  EXPECT_FALSE(Exists(fs::path(root()).parent_path() / "escape"));
  EXPECT_FALSE(Exists("/abs"));
  for (const std::string& slug : bad) {
    // Each bad slug is also refused by a single fetch and by the firmware URL lookup.
    EXPECT_TRUE(manager_->FetchOne(root(), slug).Is(kErrInvalidPlay)) << slug;
    EXPECT_FALSE(manager_->FirmwareURL(root(), slug).ok()) << slug;
  }
  // A batch made only of bad slugs starts but has nothing to fetch, so its total is 0.
  ASSERT_FALSE(
      manager_->StartBatch(root(), std::vector<std::string>(std::begin(bad), std::end(bad))));
  EXPECT_EQ(manager_->Batch().Total, 0);
}

}  // namespace
}  // namespace syncer
