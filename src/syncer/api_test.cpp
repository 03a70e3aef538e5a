/*
 * Tests for the catalogue client and the download throttle, run against the in-process site
 * fixture. They cover resolving references against the origin, parsing Retry-After, deciding what
 * retryLoop retries, finding the HTTPError record through wrapping, and the throttle's back-off
 * sequence. ClientTest starts a fixture and builds a Client that allows plain http. It replaces
 * the client's sleeper so each back-off is recorded in waits_ instead of slept. Faults are
 * installed per path with AddFault, and request logs are cleared before each step whose requests
 * are counted. The listing tests page through a fixture catalogue and check the exact page
 * requests.
 */
#include "syncer/api.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/site/site.h"

namespace syncer {
namespace {

using std::chrono::seconds;
constexpr char kUA[] = "AIVelmoraVezev/0.8.0 (offline desktop)";

// A reference on the origin resolves with its own spelling kept: the uppercase host with an
// explicit :443 is returned as given. Another host, a protocol-relative reference to another host,
// plain http, another port, another scheme and the empty reference all get the same refusal.
TEST(Absolute, OnlyTheOriginItself) {
  Client c("https://vezev.example", kUA);
  struct Case {
    const char* ref;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"/media/x.png", "https://vezev.example/media/x.png"},
      {"media/x.png", "https://vezev.example/media/x.png"},
      {"https://vezev.example/a?b=c", "https://vezev.example/a?b=c"},
      {"https://VEZEV.example:443/a", "https://VEZEV.example:443/a"},
      {"//other.example/x.png", nullptr},
      {"https://other.example/x.png", nullptr},
      {"http://vezev.example/x.png", nullptr},
      {"https://vezev.example:8443/x.png", nullptr},
      {"ftp://vezev.example/x.png", nullptr},
      {"", nullptr},
  };
  for (const Case& k : cases) {
    auto r = c.absolute(k.ref);
    if (k.want == nullptr) {
      ASSERT_FALSE(r.ok()) << k.ref;
      // The refusal text quotes the reference as passed in, not a resolved URL.
      EXPECT_EQ(r.error().message(), "refusing off-site URL " + base::Quote(k.ref));
    } else {
      ASSERT_TRUE(r.ok()) << k.ref;
      EXPECT_EQ(*r, k.want);
    }
  }
  // No server runs at this origin; absolute only resolves, so only the plain-web rule is exercised
  // here.
  Client plain("http://127.0.0.1:9", kUA);
  EXPECT_FALSE(plain.absolute("/x").ok());  // plain web only when allowed
  Client allowed("http://127.0.0.1:9", kUA, seconds(180), true);
  EXPECT_EQ(*allowed.absolute("/x"), "http://127.0.0.1:9/x");
}

TEST(ParseRetryAfter, SecondsAndDates) {
  // now is 90 s before the instant the three date strings name, so each date form yields 90000 ms
  // and the day-earlier date is already past.
  auto now =
      std::chrono::system_clock::from_time_t(1772366400 - 90);  // 90 s before noon 1 Mar 2026
  struct Case {
    const char* text;
    int64_t want_ms;
  } cases[] = {
      {"", 0},
      {"120", 120000},
      {"0", 0},
      {"-5", 0},
      {"soon", 0},
      {"Sun, 01 Mar 2026 12:00:00 GMT", 90000},
      {"Sunday, 01-Mar-26 12:00:00 GMT", 90000},
      {"Sun Mar  1 12:00:00 2026", 90000},
      {"Sat, 28 Feb 2026 12:00:00 GMT", 0},  // past
      {"99999999999999999999", 0},
  };
  // The empty text, zero, a negative number, a word and a number too large for the range all come
  // back as 0 ms.
  for (const Case& k : cases) {
    EXPECT_EQ(parseRetryAfter(k.text, now).count(), k.want_ms) << k.text;
  }
}

// 429 is retryable only when allow429 is set. 503 and a plain transport error are retryable
// without it, while 404 and 403 never are. The permanent mark wins even under another Wrap, and it
// keeps the wrapped error's text and its Is identity.
TEST(Retryable, Classes) {
  auto http = [](int s) { return HTTPError{s, "u", Millis(0)}.ToError(); };
  EXPECT_TRUE(retryable(http(429), true));
  EXPECT_FALSE(retryable(http(429), false));
  EXPECT_TRUE(retryable(http(503), false));
  EXPECT_FALSE(retryable(http(404), true));
  EXPECT_FALSE(retryable(http(403), true));
  EXPECT_TRUE(retryable(base::Error::New("connection refused"), false));
  EXPECT_FALSE(retryable(permanent(kErrFileTooLarge), true));
  EXPECT_FALSE(retryable(base::Error::Wrap("download", permanent(http(503))), true));
  EXPECT_EQ(permanent(kErrFileTooLarge).message(), "file too large");
  EXPECT_TRUE(permanent(kErrFileTooLarge).Is(kErrFileTooLarge));
}

// ToError builds its text from the status and URL, and Detail finds the same record, RetryAfter
// included, through a Wrap.
TEST(HTTPError, TextAndRecognitionThroughWrapping) {
  base::Error e = HTTPError{429, "https://x/y", Millis(45000)}.ToError();
  EXPECT_EQ(e.message(), "HTTP 429: https://x/y");
  const base::Error wrapped = base::Error::Wrap("fetch", e);
  const HTTPError* h = wrapped.Detail<HTTPError>();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Status, 429);
  EXPECT_EQ(h->URL, "https://x/y");
  EXPECT_EQ(h->RetryAfter.count(), 45000);
  // A code that looks like a status is not the record.
  EXPECT_EQ(base::Error::New("http_500", "x").Detail<HTTPError>(), nullptr);
  // An ordinary error created with the code "permanent" is not permanent: isPermanent looks for
  // the mark, not the code.
  EXPECT_FALSE(isPermanent(base::Error::New("permanent", "x")));
}

// Each strike doubles the wait from 30 s up to a cap of 600 s: 30, 60, 120, 240, 480, then 600 and
// 600 again.
TEST(Throttle, BackOffDoublesToTenMinutesAndNeverMovesBack) {
  // The gate's clock stands still unless the test moves it: exact times.
  throttle::Clock::time_point now = throttle::Clock::from_time_t(1772366400);
  throttle t;
  t.SetClock([&] { return now; });
  auto left = [&](throttle::Clock::time_point until) {
    // Measures a gate time against the frozen clock, in ms.
    return std::chrono::duration_cast<Millis>(until - now).count();
  };
  EXPECT_EQ(left(t.hit(Millis(0))), 30000);
  EXPECT_EQ(left(t.hit(Millis(0))), 60000);
  EXPECT_EQ(left(t.hit(Millis(0))), 120000);
  EXPECT_EQ(left(t.hit(Millis(0))), 240000);
  EXPECT_EQ(left(t.hit(Millis(0))), 480000);
  EXPECT_EQ(left(t.hit(Millis(0))), 600000);
  EXPECT_EQ(left(t.hit(Millis(0))), 600000);
  // ok clears the strike count but leaves until at the last value, now + 600 s.
  t.ok();
  now += seconds(100);
  // The sequence starts again at 30 s, but a pending gate never moves back.
  EXPECT_EQ(left(t.hit(Millis(0))), 500000);
  EXPECT_EQ(left(t.Until()), 500000);
  now += seconds(500);
  // 500 s later the gate is exactly now. The next strike is the second since ok, so the wait is 60
  // s.
  EXPECT_EQ(left(t.hit(Millis(0))), 60000);  // the second strike since ok
  // The third strike's 120 s beats the header's 45 s, because hit takes the larger of the two.
  EXPECT_EQ(left(t.hit(Millis(45000))), 120000);

  throttle fresh;
  fresh.SetClock([&] { return now; });
  // On a fresh gate the header's 600 s beats the first strike's 30 s.
  EXPECT_EQ(left(fresh.hit(Millis(600000))), 600000);  // the header beats the first strike
  auto [tok, cancel] = base::CancelToken::WithCancel(base::CancelToken());
  cancel();
  // The token is already canceled while the gate is still closed, so wait reports the
  // cancellation.
  EXPECT_TRUE(fresh.wait(tok).Is(base::kErrCanceled));
  now += seconds(600);
  // Once the gate time has come, wait returns no error even with the canceled token: the gate is
  // checked before the token.
  EXPECT_FALSE(fresh.wait(tok));       // the gate time has come
  // A default gate's until is the zero time point, which is already past.
  EXPECT_FALSE(throttle().wait(tok));  // an open gate does not wait
}

// A client against the fixture whose waits are recorded instead of slept.
class ClientTest : public ::testing::Test {
 protected:
  // Tests that need other fixture options call Start again with them.
  void SetUp() override { Start(site::Options{}); }
  void Start(site::Options o) {
    site_ = std::make_unique<site::Site>(o);
    ASSERT_FALSE(site_->Start());
    // A 30 s timeout, and plain http is allowed for the fixture's origin.
    client_ = std::make_unique<Client>(site_->Origin(), kUA, seconds(30), true);
    // Records each wait in ms and returns the token's error, so a canceled token would still end
    // retryLoop although nothing sleeps.
    client_->SetSleeper([this](const base::CancelToken& t, Millis d) {
      waits_.push_back(d.count());
      return t.Err();
    });
  }
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<Client> client_;
  std::vector<int64_t> waits_;
  base::CancelToken token_;
};

// Each case's 429 fault answers three requests, so all three attempts fail and there are two
// waits. 429 has its own 10 s and 20 s schedule. A Retry-After of 5 s is below it and ignored, 45
// s exceeds both waits and replaces them, and an empty header leaves the schedule.
TEST_F(ClientTest, RateLimitedListingWaitsAtLeastTheMinimum) {
  struct Case {
    const char* retry_after;
    std::vector<int64_t> waits;
  } cases[] = {{"5", {10000, 20000}}, {"45", {45000, 45000}}, {"", {10000, 20000}}};
  for (const Case& k : cases) {
    waits_.clear();
    // The last field limits how many requests the fault answers; -1 keeps it answering every
    // request.
    site_->AddFault({"/api/vezev", site::Fault::kStatus, 429, k.retry_after, "", "", {}, 0, 3});
    auto r = client_->page(token_, {}, 0);
    ASSERT_FALSE(r.ok());
    // The error names the absolute URL with the encoded query that page builds for an empty query
    // at offset 0.
    EXPECT_EQ(r.error().message(), "HTTP 429: " + site_->Origin() + "/api/vezev?limit=50&offset=0");
    EXPECT_EQ(waits_, k.waits) << k.retry_after;
  }
  // An HTTP date works as well, and a later success ends the loop.
  waits_.clear();
  // One 429 with a far-future date, then the second attempt succeeds. The single wait exceeds 2^40
  // ms, so no cap below that applies to a date.
  site_->AddFault(
      {"/api/vezev", site::Fault::kStatus, 429, "Fri, 01 Jan 2100 00:00:00 GMT", "", "", {}, 0, 1});
  auto r = client_->page(token_, {}, 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(waits_.size(), 1u);
  EXPECT_GT(waits_[0], int64_t{1} << 40);
}

TEST_F(ClientTest, ServerErrorsAreRetriedOthersAreNot) {
  // A 503 on every request: three requests and the server-error schedule of 1500 ms then 6000 ms.
  site_->AddFault({"/api/vezev", site::Fault::kStatus, 503, "", "", "", {}, 0, -1});
  site_->ClearRequests();
  EXPECT_FALSE(client_->page(token_, {}, 0).ok());
  EXPECT_EQ(site_->Requests().size(), 3u);
  EXPECT_EQ(waits_, (std::vector<int64_t>{1500, 6000}));

  site_->ClearFaults();
  // A 404 is not retried: one request and no waits.
  site_->AddFault({"/api/vezev", site::Fault::kStatus, 404, "", "", "", {}, 0, -1});
  site_->ClearRequests();
  waits_.clear();
  EXPECT_FALSE(client_->page(token_, {}, 0).ok());
  EXPECT_EQ(site_->Requests().size(), 1u);
  EXPECT_TRUE(waits_.empty());

  site_->ClearFaults();
  // A well-formed 200 whose ok is false becomes kErrCommunityAPI and is tried only once.
  site_->AddFault({"/api/vezev", site::Fault::kBody, 200, "", "{\"ok\":false}", "", {}, 0, -1});
  site_->ClearRequests();
  auto r = client_->page(token_, {}, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrCommunityAPI));
  EXPECT_EQ(site_->Requests().size(), 1u);

  site_->ClearFaults();
  site_->AddFault({"/api/vezev", site::Fault::kBody, 200, "", "{\"ok\":tru", "", {}, 0, -1});
  site_->ClearRequests();
  EXPECT_FALSE(client_->page(token_, {}, 0).ok());
  EXPECT_EQ(site_->Requests().size(), 3u);  // malformed JSON is worth another try
}

// The refusal is the program's own decision: one attempt, no back-off.
TEST_F(ClientTest, OffSiteIsRefusedOnceWithoutARequest) {
  // Three off-site forms: plain http to another host, protocol-relative to another host, and the
  // right scheme with another host and port.
  for (const char* ref :
       {"http://other.example/x.png", "//other.example/x.png", "https://127.0.0.1:1/x.png"}) {
    site_->ClearRequests();
    waits_.clear();
    int attempts = 0;
    // Even with 429 allowed, the permanent mark on the refusal ends retryLoop after the first
    // attempt.
    base::Error e = client_->retryLoop(token_, true, [&] {
      ++attempts;
      return client_->open(token_, ref, [](std::string_view) { return base::Error(); });
    });
    EXPECT_EQ(e.message(), "refusing off-site URL " + base::Quote(ref));
    EXPECT_FALSE(retryable(e, true));
    EXPECT_EQ(attempts, 1) << ref;
    EXPECT_TRUE(waits_.empty()) << ref;
    EXPECT_TRUE(site_->Requests().empty());
    // The client's own counter stays at 0, so the refusal comes before a request is counted.
    EXPECT_EQ(client_->Requests(), 0);
  }
}

TEST_F(ClientTest, RedirectIsAnErrorNotFollowed) {
  // The 302 points off-site; open reports it as an HTTPError with status 302 instead of following
  // it.
  site_->AddFault({"/media/a.png",
                   site::Fault::kRedirect,
                   302,
                   "",
                   "",
                   "http://other.example/a.png",
                   {},
                   0,
                   -1});
  base::Error e =
      client_->open(token_, "/media/a.png", [](std::string_view) { return base::Error(); });
  const HTTPError* h = e.Detail<HTTPError>();
  ASSERT_NE(h, nullptr) << e.message();
  EXPECT_EQ(h->Status, 302);
}

TEST_F(ClientTest, CutBodyIsATransportError) {
  // A 200 body cut off mid-transfer gives an error with no HTTPError record, and it is retryable
  // even without allow429.
  site_->AddFault({"/media/a.png", site::Fault::kCut, 200, "", "", "", {}, 0, 1});
  std::string got;
  base::Error e = client_->open(token_, "/media/a.png", [&](std::string_view c) {
    got.append(c);
    return base::Error();
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(e.Detail<HTTPError>(), nullptr);
  EXPECT_TRUE(retryable(e, false));
}

TEST_F(ClientTest, CancelEndsAStalledRequest) {
  // The fault stalls for 60 s, longer than the 30 s client timeout. Canceling after 100 ms must
  // end open with kErrCanceled rather than a timeout.
  site_->AddFault({"/media/slow.png", site::Fault::kStall, 200, "", "", "", seconds(60), 0, 1});
  auto [tok, cancel] = base::CancelToken::WithCancel(base::CancelToken());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  base::Error e =
      client_->open(tok, "/media/slow.png", [](std::string_view) { return base::Error(); });
  t.join();
  EXPECT_TRUE(e.Is(base::kErrCanceled)) << e.message();
}

// Five requests in sequence on one connection show that the idle pool is reused. The fixture saw
// the configured User-Agent.
TEST_F(ClientTest, ConnectionsAreReusedAndUserAgentSent) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(client_->open(token_, "/media/x" + std::to_string(i) + ".png",
                               [](std::string_view) { return base::Error(); }));
  }
  EXPECT_EQ(site_->Connections(), 1);
  EXPECT_EQ(site_->LastUserAgent(), kUA);
}

// 120 plays at 50 per page take three requests, at offsets 0, 50 and 100 (50 + 50 + 20). Progress
// ends at 120 of 120, and first keeps the first page's taxonomy.
TEST(ListAll, PagesOnceWhenCompleteAndTwiceWhenShort) {
  site::Options o;
  o.plays = 120;
  site::Site s(o);
  ASSERT_FALSE(s.Start());
  Client c(s.Origin(), kUA, seconds(30), true);
  std::vector<std::pair<int, int64_t>> progress;
  auto r = c.listAll(base::CancelToken(), {},
                     [&](int n, int64_t total) { progress.emplace_back(n, total); });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->plays.size(), 120u);
  EXPECT_EQ(s.Requests(), (std::vector<std::string>{"/api/vezev?limit=50&offset=0",
                                                    "/api/vezev?limit=50&offset=50",
                                                    "/api/vezev?limit=50&offset=100"}));
  EXPECT_EQ(progress.back(), (std::pair<int, int64_t>{120, 120}));
  EXPECT_EQ(r->first.taxonomyVersion, "tx-1");
  EXPECT_EQ(r->plays[0].id, 1000);

  // 119 distinct plays under a total of 120: one second pass, then what there is.
  s.Mutate([](site::Catalogue& cat) {
    // Play 119 now repeats play 0's id, so one pass gathers only 119 distinct plays under a total
    // of 120. listAll makes one more full pass (six requests in all) and then returns the 119.
    cat.plays[119].id = cat.plays[0].id;
    cat.claimedTotal = 120;
  });
  s.ClearRequests();
  r = c.listAll(base::CancelToken(), {}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->plays.size(), 119u);
  EXPECT_EQ(s.Requests().size(), 6u);

  // The tag filter is passed as a query; the fixture answers with 24 ids.
  auto ids = c.listIDs(base::CancelToken(), {{"tag", "must-play"}});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 24u);
  auto recs = c.recommendations(base::CancelToken());
  ASSERT_TRUE(recs.ok());
  EXPECT_EQ(*recs, (std::vector<int64_t>{1000, 1002, 1004, 1006, 1008}));
}

TEST(ListAll, EmptyPageThatSaysMoreEndsThePass) {
  site::Site s(site::Options{});
  ASSERT_FALSE(s.Start());
  // The first page is empty yet claims more; listAll stops after that one request with no plays.
  s.AddFault({"/api/vezev?limit=50&offset=0",
              site::Fault::kBody,
              200,
              "",
              R"({"ok":true,"vezev":[],"pagination":{"total":0,"hasMore":true}})",
              "",
              {},
              0,
              -1});
  Client c(s.Origin(), kUA, seconds(30), true);
  auto r = c.listAll(base::CancelToken(), {}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->plays.empty());
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(EncodeQuery, SortedFormEncoding) {
  // The map sorts limit before tag. The colon becomes %3A, the space '+' and the ampersand %26.
  EXPECT_EQ(encodeQuery({{"tag", "entry:a b&c"}, {"limit", "50"}}), "limit=50&tag=entry%3Aa+b%26c");
}

}  // namespace
}  // namespace syncer
