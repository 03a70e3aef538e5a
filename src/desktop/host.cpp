#include "desktop/host.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "desktop/content.h"

namespace desktop {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kReadHeaderTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxDrainBytes = 8 << 20;

// One connection: read a request, hand it to the handler, write the reply,
// repeat while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, const std::string& host)
      : stream_(std::move(socket)), handler_(handler), host_(host) {}

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kReadHeaderTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    // A declared length over the limit is reported with the header itself.
    const bool too_large = ec == http::error::body_limit;
    if (ec && !too_large) return Close();
    // Only the header has a time limit; a body may take as long as it takes.
    stream_.expires_never();
    const auto& h = parser_->get();
    if (h.find(http::field::host) == h.end() ||
        std::string_view(h[http::field::host].data(), h[http::field::host].size()) != host_) {
      Response resp;
      PlainError(&resp, 403, "Invalid Host");
      keep_alive_ = false;
      drain_ = too_large;
      return Write(std::move(resp), h.method() == http::verb::head);
    }
    if (too_large) return OnBody(ec, 0);
    if (parser_->is_done()) return OnBody({}, 0);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    Request req;
    if (ec == http::error::body_limit) {
      // The rest of the body is not read; the connection ends after the reply.
      req.body_too_large = true;
      keep_alive_ = false;
      drain_ = true;
    } else if (ec) {
      return Close();
    } else {
      keep_alive_ = parser_->get().keep_alive();
    }
    auto& msg = parser_->get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (!req.body_too_large) req.body = std::move(msg.body());
    const bool head = msg.method() == http::verb::head;
    if (req.target.empty() || req.target.front() != '/' ||
        !SplitTarget(req.target, &req.path, &req.query)) {
      Response resp;
      PlainError(&resp, 400, "400 Bad Request");
      keep_alive_ = false;
      return Write(std::move(resp), head);
    }
    auto [gone, fire_gone] = base::CancelToken::WithCancel();
    req.gone = gone;
    fire_gone_ = fire_gone;
    pending_ = true;
    auto self = shared_from_this();
    handler_(req, [self, head](Response resp) {
      net::post(self->stream_.get_executor(), [self, head, resp = std::move(resp)]() mutable {
        self->pending_ = false;
        self->Write(std::move(resp), head);
      });
    });
    // While the handler works (a long poll may wait many seconds), watch the
    // socket so that a client that goes away ends the wait at once.
    net::post(stream_.get_executor(), [self] { self->WatchPeer(); });
  }

  // Waits for the socket to turn readable while a reply is pending: end of
  // stream or an error means the client has gone; data means it sent its
  // next request early, which is read after the reply as usual.
  void WatchPeer() {
    if (!pending_ || watching_) return;
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                            beast::error_code ec) {
      self->watching_ = false;
      if (!self->pending_) return;
      if (ec) return self->PeerGone();
      char probe;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->PeerGone();
      }
    });
  }

  void PeerGone() {
    if (fire_gone_) fire_gone_();
  }

  template <typename Body>
  void CopyHeaders(const Response& resp, http::response<Body>* res) {
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    for (const auto& [k, v] : resp.headers.all()) {
      if (k == "Content-Length") continue;
      res->insert(k, v);
    }
    res->set(http::field::date, HttpDate(std::time(nullptr)));
    res->keep_alive(keep_alive_);
  }

  void Write(Response resp, bool head) {
    const bool no_body = head || resp.head_only || resp.status == 304 || resp.status == 204;
    auto self = shared_from_this();
    if (no_body || resp.file || resp.shared) {
      // Header first; a file body then goes straight from the file, a shared
      // body straight from the shared bytes.
      auto res = std::make_shared<http::response<http::empty_body>>();
      CopyHeaders(resp, res.get());
      if (resp.status != 304 && resp.status != 204) {
        std::string length = resp.headers.Get("Content-Length");
        if (resp.file) length = std::to_string(resp.file->length);
        if (resp.shared) length = std::to_string(resp.shared->size());
        if (length.empty()) length = std::to_string(resp.body.size());
        res->set(http::field::content_length, length);
      }
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*res);
      auto file = no_body ? nullptr : resp.file;
      auto shared = no_body ? nullptr : resp.shared;
      http::async_write_header(
          stream_, *sr, [self, res, sr, file, shared](beast::error_code ec, std::size_t) {
            if (ec || (!file && !shared)) return self->OnWrite(ec);
            if (file) return self->SendFile(file, file->offset, file->length);
            net::async_write(
                self->stream_, net::buffer(*shared),
                [self, shared](beast::error_code wec, std::size_t) { self->OnWrite(wec); });
          });
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    CopyHeaders(resp, res.get());
    res->body() = std::move(resp.body);
    res->content_length(res->body().size());
    http::async_write(stream_, *res,
                      [self, res](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
  }

  // Sends a file range with sendfile, waiting for the socket whenever it is full.
  void SendFile(std::shared_ptr<const FileBody> file, int64_t offset, int64_t left) {
    auto& sock = stream_.socket();
    beast::error_code ec;
    sock.non_blocking(true, ec);
    if (ec) return Close();
    while (left > 0) {
      off_t off = offset;
      ssize_t n = ::sendfile(sock.native_handle(), file->fd, &off,
                             static_cast<size_t>(std::min<int64_t>(left, 1 << 20)));
      if (n > 0) {
        offset += n;
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sock.async_wait(tcp::socket::wait_write,
                        [self = shared_from_this(), file, offset, left](beast::error_code wec) {
                          if (wec) return self->Close();
                          self->SendFile(file, offset, left);
                        });
        return;
      }
      return Close();  // the peer went away, or the file shrank under us
    }
    OnWrite({});
  }

  void OnWrite(beast::error_code ec) {
    if (!ec && drain_) return Drain();
    if (ec || !keep_alive_) return Close();
    DoRead();
  }

  // After refusing an oversized body, read and drop what the client is still
  // sending for a moment: closing with unread data would reset the connection
  // and the client would never see the reply.
  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    drain_buf_.resize(64 * 1024);
    stream_.async_read_some(net::buffer(drain_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    PeerGone();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Handler handler_;
  std::string host_;
  bool keep_alive_ = true;
  bool drain_ = false;
  std::vector<char> drain_buf_;
  std::size_t drained_ = 0;
  // Fires the pending request's `gone` token.
  base::CancelToken::Cancel fire_gone_;
  bool pending_ = false;   // a handler has the request and has not answered
  bool watching_ = false;  // a readiness wait on the socket is outstanding
};

}  // namespace

struct LoopbackHost::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;
  std::string address;
  int threads = 2;
  std::vector<std::thread> pool;

  void Accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (!ec) {
        // Replies go out as a header write followed by the body; without
        // no_delay, Nagle's rule holds the body back until the client's
        // delayed acknowledgement (up to 40 ms per reply).
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(socket), handler, address)->Run();
      } else {
        base::Log("http: accept error: " + ec.message());
      }
      Accept();
    });
  }
};

LoopbackHost::LoopbackHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackHost::~LoopbackHost() { Stop(); }

void LoopbackHost::Stop() {
  impl_->ioc.stop();
  for (auto& t : impl_->pool) t.join();
  impl_->pool.clear();
}

const std::string& LoopbackHost::address() const { return impl_->address; }

base::Result<std::unique_ptr<LoopbackHost>> LoopbackHost::Listen(const std::string& listen,
                                                                 Handler handler, int threads) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || listen.substr(0, colon) != "127.0.0.1") {
    return base::Error::New("listen", kLoopbackOnly);
  }
  std::string port_text = listen.substr(colon + 1);
  unsigned long port = 0;
  try {
    size_t used = 0;
    port = std::stoul(port_text, &used, 10);
    if (used != port_text.size() || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::Error::New("listen", "listen tcp: address " + listen + ": invalid port");
  }

  // sendfile has no MSG_NOSIGNAL: writing a picture to a browser that has
  // gone (a reload while pictures load) would raise SIGPIPE and end the
  // process. Ignored, the write fails with EPIPE and the connection closes.
  ::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->threads = threads < 1 ? 1 : threads;
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New("listen", "listen tcp " + listen + ": " + ec.message());
  impl->address = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
  return std::unique_ptr<LoopbackHost>(new LoopbackHost(std::move(impl)));
}

void LoopbackHost::Start() {
  impl_->Accept();
  for (int i = 0; i < impl_->threads; ++i) {
    impl_->pool.emplace_back([this] { impl_->ioc.run(); });
  }
}

}  // namespace desktop
