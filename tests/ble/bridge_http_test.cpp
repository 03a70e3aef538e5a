// The bridge over real HTTP, in the whole program as the harness builds it,
// with simulated Bluetooth cards.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "ble/sim_radio.h"
#include "harness/harness.h"

namespace harness {
namespace {

using base::Json;
using namespace std::chrono_literals;

class BleHttp : public ::testing::Test {
 protected:
  // A whole program with one play and two simulated cards; client_ sends the access token, which
  // the bare client below turns off.
  void SetUp() override {
    Options o;
    o.plays = 1;
    o.ble_cards = 2;
    auto h = Harness::Start(o);
    ASSERT_TRUE(h.ok()) << h.error().message();
    h_ = std::move(h.value());
    client_ = std::make_unique<Client>(*h_);
  }

  // Failures are recorded and an empty Reply returned, so the test goes on and fails on the
  // content.
  Reply Post(const std::string& op, const Json& body) {
    auto r = client_->Post("/api/ble/" + op, body);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Reply{};
  }
  Json Get(const std::string& op) {
    auto r = client_->Get("/api/ble/" + op);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->json() : Json();
  }

  // Scans until both cards are listed, then connects to the first.
  int64_t Connect() {
    EXPECT_EQ(Post("scan", {{"seconds", 10}}).json(), (Json{{"ok", true}}));
    for (int i = 0; i < 2000 && Get("devices")["devices"].size() < 2; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    Json devices = Get("devices")["devices"];
    EXPECT_EQ(devices.size(), 2u);
    Reply c = Post("connect", {{"id", blesim::DeviceID(1)}});
    EXPECT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(c.contentType, "application/json; charset=utf-8");
    return c.json().value("conn", int64_t{0});
  }

  std::unique_ptr<Harness> h_;
  std::unique_ptr<Client> client_;
};

TEST_F(BleHttp, TheGateGuardsTheBridge) {
  Client bare(*h_);
  bare.send_token = false;
  auto r = bare.Get("/api/ble/state");
  ASSERT_TRUE(r.ok());
  // Without the token the bridge answers 403.
  EXPECT_EQ(r->status, 403);
  // With the token, state reports a supported radio that is neither ready nor scanning yet.
  EXPECT_EQ(Get("state"), (Json{{"supported", true}, {"ready", false}, {"scanning", false}}));
  auto s = client_->Get("/api/state");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->json()["ble"], true);
  // An unsupported method on a known path is 405; scan answers only POST, so a GET of it is 404.
  EXPECT_EQ(client_->Do("PUT", "/api/ble/state")->status, 405);
  EXPECT_EQ(client_->Get("/api/ble/scan")->status, 404);
}

TEST_F(BleHttp, WriteEchoReachesALongPoll) {
  const int64_t conn = Connect();
  // The first connection of the run is numbered 1.
  ASSERT_EQ(conn, 1);
  EXPECT_EQ(Post("subscribe", {{"conn", conn}, {"service", kBleService}, {"char", kBleEcho}}).json(),
            (Json{{"ok", true}}));
  // Started on another thread before the write, after 0, so it can take events from the first.
  auto poll = std::async(std::launch::async, [&] {
    return Post("events", {{"conn", conn}, {"after", 0}, {"wait", 20}});
  });
  EXPECT_EQ(Post("write", {{"conn", conn},
                           {"service", kBleService},
                           {"char", kBleEcho},
                           {"data", {base::Base64Encode("ping"), base::Base64Encode("pong")}}})
                .json(),
            (Json{{"ok", true}}));
  // The poll may have been answered by the first notification alone.
  Json got = poll.get().json();
  ASSERT_GE(got["events"].size(), 1u);
  // Sequence numbers start at 1 and data is base64.
  EXPECT_EQ(got["events"][0],
            (Json{{"seq", 1}, {"service", kBleService}, {"char", kBleEcho}, {"data", "cGluZw=="}}));
  // after 1 asks for the events past the first, which is the second echo.
  Json rest = Post("events", {{"conn", conn}, {"after", 1}, {"wait", 20}}).json();
  ASSERT_EQ(rest["events"].size(), 1u);
  EXPECT_EQ(rest["events"][0]["seq"], 2);
  EXPECT_EQ(Post("read", {{"conn", conn}, {"service", kBleService}, {"char", kBleRead}}).json(),
            (Json{{"data", "aGVsbG8="}}));
}

TEST_F(BleHttp, ParkedPollsHoldNoThread) {
  const int64_t conn = Connect();
  // More idle long polls than the host has threads...
  std::vector<std::future<Reply>> polls;
  // Twelve polls, each parked for up to 25 s.
  for (int i = 0; i < 12; ++i) {
    polls.push_back(std::async(std::launch::async, [&] {
      return Post("events", {{"conn", conn}, {"wait", 25}});
    }));
  }
  // ...and the rest of the API still answers, several times over.
  for (int i = 0; i < 5; ++i) {
    auto s = client_->Get("/api/state");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->status, 200);
  }
  // The card switches off: every parked poll answers at once.
  h_->Radio().Find(blesim::DeviceID(1))->DropLink();
  for (auto& p : polls) {
    EXPECT_EQ(p.get().json(), (Json{{"events", Json::array()}, {"connected", false}}));
  }
  // The connection stays lost, so a write reports ble_disconnected.
  EXPECT_EQ(Post("write", {{"conn", conn}, {"service", kBleService}, {"char", kBleEcho},
                           {"data", {"AA=="}}}).json()["code"],
            "ble_disconnected");
}

}  // namespace
}  // namespace harness
