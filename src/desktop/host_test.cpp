/*
 * Exercises the loopback listener end to end over real sockets. Each test opens a LoopbackHost on
 * port 0, reads the chosen port back from address(), and talks raw HTTP/1.1 through RoundTrip,
 * which returns every byte the host wrote until it closed. HostTest routes requests to a Server
 * from the test world, so most replies come from that server. Other tests pass a small handler
 * lambda to check the listener's own behaviour: shared bodies, the body limit and blocking
 * handlers. Gate holds handler calls blocked so a test can show that pending requests do not
 * occupy the I/O threads.
 */
#include "desktop/host.h"
#include "desktop/test_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <condition_variable>

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Sends raw bytes to 127.0.0.1:port and reads until the server closes.
std::string RoundTrip(int port, const std::string& raw) {
  // A plain blocking POSIX socket keeps the bytes on the wire exactly as written, apart from the
  // Boost code under test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connect yields an empty string, which every status-line check in the tests then
    // fails on.
    return "";
  }
  size_t off = 0;
  while (off < raw.size()) {
    // MSG_NOSIGNAL keeps a host that closes early from raising SIGPIPE in the test process. A
    // short or failed send only stops sending; the reply that did arrive is still read.
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  // Reads until end of stream or an error, so the result is complete only once the host closes.
  // Without Connection: close, the host keeps the connection and closes it only when its 5-second
  // header timeout expires.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.root();
    server_ = world_.NewServer();
    // Each request and its Responder go straight to the server, which decides when to call the
    // Responder.
    auto host = LoopbackHost::Listen("127.0.0.1:0", [this](const Request& r, Responder d) {
      server_->ServeHTTP(r, std::move(d));
    });
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(host.value());
    host_->Start();
    port_ = std::stoi(host_->address().substr(10));
  }
  // Resetting the host here stops and joins its I/O threads while server_ still exists, so no
  // handler call can reach a destroyed server.
  void TearDown() override { host_.reset(); }
  std::string Get(const std::string& path, const std::string& host_header,
                  const std::string& method = "GET", const std::string& extra = "") {
    // The extra header text must end in CRLF itself, as the Range header below does, because the
    // blank line that ends the header follows it directly.
    return RoundTrip(port_, method + " " + path + " HTTP/1.1\r\nHost: " + host_header +
                                "\r\nConnection: close\r\n" + extra + "\r\n");
  }
  testing_support::World world_;
  std::string root_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<LoopbackHost> host_;
  int port_ = 0;
};

// Listen was given port 0, so a positive port shows that address() reports the port the system
// actually chose.
TEST_F(HostTest, AddressIsTheChosenPort) {
  EXPECT_GT(port_, 0);
  EXPECT_EQ(host_->address(), "127.0.0.1:" + std::to_string(port_));
}

TEST_F(HostTest, HostHeaderMustBeTheListenerAddressExactly) {
  const std::string good = host_->address();
  std::string ok = Get("/", good);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Security-Policy:"), std::string::npos);

  // Each value differs from the address text in one way: another name, no port, another port, a
  // leading zero in the port, a trailing character, or a foreign name. The check is an exact
  // string comparison, so each one gets 403.
  for (const std::string& bad :
       {"localhost:" + std::to_string(port_), std::string("127.0.0.1"),
        "127.0.0.1:" + std::to_string(port_ + 1), "127.0.0.1:0" + std::to_string(port_), good + "x",
        std::string("evil.example")}) {
    std::string r = Get("/", bad);
    EXPECT_EQ(r.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << bad;
    // PlainError appends a newline to the text, so the body is exactly "Invalid Host\n".
    EXPECT_NE(r.find("\r\n\r\nInvalid Host\n"), std::string::npos) << bad;
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos);
    // The listener writes this 403 before any handler runs, so none of the server's headers may
    // appear, only those set by PlainError.
    EXPECT_EQ(r.find("Content-Security-Policy"), std::string::npos);
  }
  // A request with no Host header at all is refused the same way.
  std::string missing = RoundTrip(port_, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(missing.rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(HostTest, HeadSendsHeadersOnly) {
  std::string r = Get("/logo.svg", host_->address(), "HEAD");
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  size_t end = r.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The reply must end at the blank line, because for HEAD the listener writes only the header.
  EXPECT_EQ(end + 4, r.size());
  // For HEAD, Write takes Content-Length from the response's header, file or shared bytes, and
  // falls back to the body size only when none of these gives one. A 0 here would mean that
  // fallback gave the length of the empty HEAD body.
  EXPECT_EQ(r.find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(HostTest, PicturesComeStraightFromTheFile) {
  const std::string lib = root_ + "/lib";
  fs::create_directories(lib + "/vezev/p");
  std::string pic = "\x89PNG\r\n\x1a\n";
  // Pads the picture to 300000 bytes, several times RoundTrip's 64 KiB read buffer, so the body
  // arrives in many reads.
  for (int i = 0; pic.size() < 300000; ++i) pic += static_cast<char>(i * 7);
  {
    std::ofstream f(lib + "/vezev/p/cover.png", std::ios::binary);
    f << pic;
  }
  world_.UseLibrary(lib);
  std::string r = Get("/media/vezev/p/cover.png", host_->address());
  size_t end = r.find("\r\n\r\n");
  ASSERT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r.substr(0, 100);
  // For a file body the listener sets Content-Length from the file range's length, here the whole
  // picture.
  EXPECT_NE(r.find("Content-Length: 300000\r\n"), std::string::npos);
  // Every byte after the header must match the file, showing that the sendfile path sends exactly
  // the range.
  EXPECT_EQ(r.substr(end + 4), pic);
  std::string part =
      Get("/media/vezev/p/cover.png", host_->address(), "GET", "Range: bytes=8-15\r\n");
  EXPECT_EQ(part.rfind("HTTP/1.1 206", 0), 0u);
  // A byte range of 8-15 includes both ends, so the expected body is the eight bytes that
  // substr(8, 8) gives.
  EXPECT_EQ(part.substr(part.find("\r\n\r\n") + 4), pic.substr(8, 8));
}

// A browser that goes away while a large picture is being sent (a reload
// while pictures load): the host stays up and serves the next request.
TEST_F(HostTest, APeerGoneMidPictureLeavesTheHostServing) {
  const std::string lib = root_ + "/lib";
  fs::create_directories(lib + "/vezev/p");
  {
    std::ofstream f(lib + "/vezev/p/cover.png", std::ios::binary);
    // The 32 MiB file (32 << 20 bytes) makes sure the reply is still being sent when the client
    // goes away.
    f << std::string(32 << 20, 'x');
  }
  world_.UseLibrary(lib);
  // Reset, shut down both ways, plain close; between them the host is given
  // time to write into the closed connection (nothing outside it shows when
  // it has).
  for (int round = 0; round < 3; ++round) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET /media/vezev/p/cover.png HTTP/1.1\r\nHost: " + host_->address() + "\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[65536];
    // Waiting for the first bytes makes the close land in the middle of the body, not before the
    // request is handled.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the picture is on its way
    if (round == 0) {
      // SO_LINGER with l_onoff 1 and l_linger 0 makes close() send a reset instead of an orderly
      // FIN.
      linger reset{1, 0};  // closed with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else if (round == 1) {
      ::shutdown(fd, SHUT_RDWR);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The host must still answer after all three rounds. Listen ignores SIGPIPE; without that, a
  // sendfile into one of these closed connections would end the test process.
  std::string r = Get("/logo.svg", host_->address());
  EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.substr(0, 100);
}

// The handler answers with shared bytes and no string body. GET must receive exactly those bytes,
// HEAD none, and both must carry Content-Length equal to the shared size.
TEST(SharedBody, GoesOutWholeAndHeadSendsNone) {
  auto bytes = std::make_shared<std::string>();
  // Builds about 2.5 MB of comma-separated numbers, far more than one socket write can carry.
  for (int i = 0; bytes->size() < 2500000; ++i) *bytes += std::to_string(i) + ",";
  std::shared_ptr<const std::string> body = bytes;
  auto host = LoopbackHost::Listen("127.0.0.1:0", [body](const Request&, Responder done) {
    Response r;
    r.headers.Set("Content-Type", "application/json");
    r.shared = body;
    done(std::move(r));
  });
  ASSERT_TRUE(host.ok());
  (*host)->Start();
  const int port = std::stoi((*host)->address().substr(10));
  for (const char* method : {"GET", "HEAD"}) {
    std::string r =
        RoundTrip(port, std::string(method) + " /x HTTP/1.1\r\nHost: " + (*host)->address() +
                            "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << method;
    EXPECT_NE(r.find("Content-Length: " + std::to_string(body->size()) + "\r\n"),
              std::string::npos);
    const std::string got = r.substr(r.find("\r\n\r\n") + 4);
    // After the blank line, HEAD must yield an empty string, because the no-body path drops the
    // shared pointer before the header write.
    EXPECT_EQ(got, std::string(method) == "GET" ? *body : std::string()) << method;
  }
}

TEST_F(HostTest, KeepAliveServesSeveralRequests) {
  const std::string req = "GET /logo.svg HTTP/1.1\r\nHost: " + host_->address() + "\r\n\r\n";
  // Three requests go out in one burst on one connection. While a reply is pending, WatchPeer sees
  // the next request's bytes as data, not as a departed peer, so they are read after the reply.
  // The third request's Connection: close ends the loop.
  std::string r = RoundTrip(port_, req + req + "GET / HTTP/1.1\r\nHost: " + host_->address() +
                                       "\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t p = r.find("HTTP/1.1 200 OK"); p != std::string::npos;
       p = r.find("HTTP/1.1 200 OK", p + 1)) {
    ++count;
  }
  // Exactly three status lines show that each pipelined request was answered once, in turn.
  EXPECT_EQ(count, 3u);
}

// The body limit is 1 MiB to the byte, and it is the limit (not the gate)
// that answers: these requests carry the right token.
TEST_F(HostTest, BodyLimitIsOneMebibyteExactly) {
  constexpr size_t kLimit = 1048576;  // written out: not the constant under test
  auto post = [&](size_t size) {
    std::string body = "{\"language\":\"en\"}";
    // Padding with spaces keeps the JSON valid while bringing the body to the exact size.
    body.resize(size, ' ');
    return RoundTrip(port_, "POST /api/settings HTTP/1.1\r\nHost: " + host_->address() +
                                "\r\nX-Zedad-Token: " + server_->Token() +
                                "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
  };
  // At exactly the limit the body is read in full and the route accepts it.
  std::string at = post(kLimit);
  EXPECT_EQ(at.rfind("HTTP/1.1 200", 0), 0u) << at.substr(0, 300);
  EXPECT_NE(at.find("{\"ok\":true}\n"), std::string::npos);
  // One byte more makes the header parse report body_limit. OnHeader passes the request on, and
  // OnBody marks it body_too_large, so the 400 and JSON error come from the server.
  std::string over = post(kLimit + 1);
  EXPECT_EQ(over.rfind("HTTP/1.1 400", 0), 0u) << over.substr(0, 300);
  EXPECT_NE(over.find("{\"code\":\"request\",\"error\":\"http: request body too large\"}"),
            std::string::npos)
      << over.substr(0, 300);
}

TEST_F(HostTest, OversizedBodyIsRefusedAndBadTargetsAre400) {
  // No token is sent, and the Host check passes, so this 403 comes from the handler. The listener
  // then drains what the client is still sending, so the client reads the reply rather than a
  // reset.
  std::string big(kMaxBodyBytes + 10, 'x');
  std::string r =
      RoundTrip(port_, "POST /api/settings HTTP/1.1\r\nHost: " + host_->address() +
                           "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_EQ(r.rfind("HTTP/1.1 403", 0), 0u) << r.substr(0, 80);
  // "%zz" has no hex digits after the '%', so PercentDecode fails, SplitTarget returns false and
  // the listener answers 400 itself.
  EXPECT_EQ(Get("/%zz", host_->address()).rfind("HTTP/1.1 400", 0), 0u);
  // An absolute-form target does not start with '/', so the listener answers 400 before any
  // handler sees it.
  EXPECT_EQ(Get("http://x/", host_->address()).rfind("HTTP/1.1 400", 0), 0u);
}

TEST(Listen, OnlyLoopbackIPv4IsAccepted) {
  for (const char* bad : {"localhost:8080", "0.0.0.0:8080", "[::1]:8080", "::1:8080", "127.0.0.1",
                          "127.0.0.2:0", " 127.0.0.1:0"}) {
    auto r = LoopbackHost::Listen(bad, [](const Request&, Responder) {});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), kLoopbackOnly) << bad;
  }
  // Port 99999 passes the address check but is over 65535, so Listen fails with the invalid-port
  // error instead of kLoopbackOnly.
  auto port_bad = LoopbackHost::Listen("127.0.0.1:99999", [](const Request&, Responder) {});
  EXPECT_FALSE(port_bad.ok());
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// A gate the test opens: everything that waits at it blocks until then.
class Gate {
 public:
  // Counts the caller as waiting and wakes WaitForWaiters before blocking. Once Open has run,
  // later callers pass straight through.
  void Wait() {
    std::unique_lock lock(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns once at least n callers have entered Wait, whether or not the gate has opened.
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Four requests that block (a picker the user leaves open, a port listing
// that hangs, a second picker and a file read waiting behind them) hold no
// I/O thread: the state poll is answered while all four are pending.
TEST(BlockingRoutes, StateIsAnsweredWhileFourBlockingRequestsArePending) {
  testing_support::World world;
  Gate gate;
  Shell shell;
  // Both pickers and the port listing block inside the server until the gate opens, then return an
  // empty result.
  shell.ChooseDir = [&](const std::string&, const std::string&) -> base::Result<std::string> {
    gate.Wait();
    return std::string();
  };
  shell.ChooseFile = [&](const std::string&) -> base::Result<std::string> {
    gate.Wait();
    return std::string();
  };
  world.ports().list = [&]() -> device::Listing {
    gate.Wait();
    return std::vector<device::Candidate>{};
  };
  auto server = world.NewServer(shell);
  auto host = LoopbackHost::Listen(
      "127.0.0.1:0", [&](const Request& r, Responder d) { server->ServeHTTP(r, std::move(d)); },
      /*threads=*/2);
  ASSERT_TRUE(host.ok());
  (*host)->Start();
  const int port = std::stoi((*host)->address().substr(10));
  auto request = [&](const std::string& method, const std::string& path) {
    return RoundTrip(port, method + " " + path + " HTTP/1.1\r\nHost: " + (*host)->address() +
                               "\r\nX-Zedad-Token: " + server->Token() +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  std::vector<std::future<std::string>> pending;
  // std::launch::async gives each request its own client thread, because RoundTrip blocks until
  // the reply arrives.
  pending.push_back(std::async(std::launch::async, request, "POST", "/api/library/choose"));
  pending.push_back(std::async(std::launch::async, request, "GET", "/api/ports"));
  // The first two blocking calls have both reached the gate before the other two are sent.
  gate.WaitForWaiters(2);  // a picker and the listing are blocked now
  pending.push_back(std::async(std::launch::async, request, "POST", "/api/file/choose"));
  pending.push_back(std::async(std::launch::async, request, "POST", "/api/backup/choose"));

  std::string state = request("GET", "/api/state");
  EXPECT_EQ(state.rfind("HTTP/1.1 200 OK", 0), 0u) << state.substr(0, 200);
  for (auto& p : pending) {
    // A zero-length wait_for returns timeout while no reply has arrived, which shows that all four
    // are still pending after the state reply.
    EXPECT_EQ(p.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }

  // Opening the gate releases every blocked call, and each pending request then gets its 200.
  gate.Open();
  for (auto& p : pending) EXPECT_EQ(p.get().rfind("HTTP/1.1 200 OK", 0), 0u);
}

}  // namespace
}  // namespace desktop

namespace desktop {
namespace {

// The listener itself stops reading a body past 1 MiB and says so to the
// handler, whatever the handler would do with the bytes.
TEST(HostBodyLimit, TheListenerStopsReadingPastOneMebibyte) {
  // The handler echoes whether the listener flagged the body as too large and how many body bytes
  // it received.
  auto host = LoopbackHost::Listen("127.0.0.1:0", [](const Request& r, Responder done) {
    Response resp;
    resp.headers.Set("Content-Type", "text/plain");
    resp.body = (r.body_too_large ? std::string("too-large ") : std::string("read ")) +
                std::to_string(r.body.size());
    done(std::move(resp));
  });
  ASSERT_TRUE(host.ok());
  (*host)->Start();
  const int port = std::stoi((*host)->address().substr(10));
  auto post = [&](size_t size) {
    std::string r = RoundTrip(port, "POST /x HTTP/1.1\r\nHost: " + (*host)->address() +
                                        "\r\nContent-Length: " + std::to_string(size) +
                                        "\r\nConnection: close\r\n\r\n" + std::string(size, 'x'));
    return r.substr(r.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(post(1048576), "read 1048576");
  // At 1048577 bytes the request is flagged and its body stays empty, because OnBody moves the
  // body over only when the limit was not hit.
  EXPECT_EQ(post(1048577), "too-large 0");
}

}  // namespace
}  // namespace desktop
