/*
 * Answers HTTP requests with a fixed "ok" on a loopback port. The constructor opens the acceptor
 * and starts one thread per io_context; accept() deals new sockets out, and a Session alternates
 * read() and answer() on its context until an error or a request without keep-alive. The
 * destructor stops the contexts before it joins the threads.
 */
#include "raw_beast.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>
#include <vector>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Owned by the handler of its pending operation: when one returns without starting another, the
// last reference goes and the socket closes. buf outlives a request because a read may already
// hold bytes of the next one.
struct Session : std::enable_shared_from_this<Session> {
  beast::tcp_stream stream;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  explicit Session(tcp::socket s) : stream(std::move(s)) {}

  void read() {
    req = {};
    http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }
  void answer() {
    res = {};
    res.version(req.version());
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "ok";
    res.prepare_payload();
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || !self->res.keep_alive()) return;
      self->read();
    });
  }
};

}  // namespace

struct RawBeastServer::Impl {
  std::vector<std::unique_ptr<asio::io_context>> ctxs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::size_t next = 0;

  void accept() {
    // With 3 contexts, connections go to 0, 1, 2, 0. next needs no lock: the first call precedes
    // the threads, later ones run on the acceptor's context.
    auto& ctx = *ctxs[next++ % ctxs.size()];
    acceptor->async_accept(ctx, [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>(std::move(s));
      // This handler runs on the thread of ctxs[0], so the first read is posted to the session's
      // own.
      asio::post(session->stream.get_executor(), [session] { session->read(); });
      accept();
    });
  }
};

RawBeastServer::RawBeastServer(int ioThreads) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < ioThreads; ++i) {
    impl_->ctxs.push_back(std::make_unique<asio::io_context>(1));
    // Keeps run() from returning while a context has no connection yet.
    impl_->guards.push_back(asio::make_work_guard(*impl_->ctxs.back()));
  }
  // Port 0 lets the system choose, and ctxs[0] needs ioThreads to be at least 1.
  impl_->acceptor = std::make_unique<tcp::acceptor>(*impl_->ctxs[0],
                                                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->accept();
  for (auto& c : impl_->ctxs) impl_->threads.emplace_back([ctx = c.get()] { ctx->run(); });
}

RawBeastServer::~RawBeastServer() {
  for (auto& c : impl_->ctxs) c->stop();
  for (auto& t : impl_->threads) t.join();
}

int RawBeastServer::port() const { return impl_->acceptor->local_endpoint().port(); }

}  // namespace bench
