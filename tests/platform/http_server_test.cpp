/*
 * Runs a real server on a loopback port and talks to it over TCP, often with hand-written bytes so
 * that malformed requests reach it unchanged. Each test registers its routes on a TestServer,
 * starts it, and then compares answers, connection closes or captured stderr. Several tests use
 * very small thread pools, so that one stuck connection or handler would be visible to the next
 * request. Handlers run on the server's threads, so state they share with a test is guarded by
 * atomics, a mutex or a future.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "platform/http/request.h"
#include "platform/http/router.h"
#include "support/http_client.h"

using namespace platform::http;
using testsupport::HttpConnection;
using namespace std::chrono_literals;

namespace {

// Ties a router to a running server. The server calls back into the router, and the body-limit
// callback captures this, so the object must stay in place while the server runs. The router is
// declared first and so outlives the server during destruction.
struct TestServer {
  Router router;
  std::unique_ptr<Server> server;
  int port = 0;

  // Any address in the options is overwritten. ASSERT_TRUE requires a void function, and on
  // failure it returns from start() alone, leaving port at 0.
  void start(ServerOptions o = {}) {
    // Port 0 lets the kernel pick a free port, which is read back after the start, so tests do not
    // compete for a fixed one.
    o.address = "127.0.0.1:0";
    // Lets a route's own body limit apply before its handler runs. The router answers 0 for a
    // route that sets none, and the server's maxBodyBytes then holds.
    o.bodyLimit = [this](std::string_view m, std::string_view p) { return router.bodyLimit(m, p); };
    server = std::make_unique<Server>(router.handler(), std::move(o));
    auto r = server->start();
    ASSERT_TRUE(r.has_value()) << r.error().what();
    port = server->port();
  }
  ~TestServer() {
    // The pointer is null if start() was not reached.
    if (server) server->stop();
  }
};

}  // namespace

TEST(HttpServer, KeepAliveHeadAndSniffing) {
  TestServer ts;
  ts.router.handle("GET /page", [](Request& r, ResponseWriter& w) {
    w.header().set("X-Seen", r.method);
    w.write("<html><body>hello</body></html>");
  });
  ts.router.handle("POST /echo", [](Request& r, ResponseWriter& w) {
    w.header().set("Content-Type", "text/plain");
    w.write(r.formValue("a") + "|" + r.pathValue("x") + "|" + r.remoteAddr.substr(0, 10));
  });
  ts.start();

  HttpConnection c(ts.port);
  auto get = c.request("GET", "/page");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("Content-Type"), "text/html; charset=utf-8");
  // The handler sets no length; 31 is the size of the markup it wrote: 12 for the opening tags, 5
  // for hello and 14 for the closing tags.
  EXPECT_EQ(get->header("Content-Length"), "31");
  EXPECT_FALSE(get->header("Date").empty());
  EXPECT_EQ(get->body, "<html><body>hello</body></html>");

  // HEAD: the GET route, its headers and length, no body (the next answer parses cleanly).
  auto head = c.request("HEAD", "/page");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("X-Seen"), "HEAD");
  EXPECT_EQ(head->header("Content-Length"), "31");
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");

  auto post = c.request("POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1+2");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "1 2||127.0.0.1:");

  // HTTP/1.0 without keep-alive is closed after the answer.
  HttpConnection old(ts.port);
  old.send("GET /page HTTP/1.0\r\n\r\n");
  auto r10 = old.read();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status, 200);
  EXPECT_TRUE(old.waitClosed(2s));
}

TEST(HttpServer, LimitsAnswerInsteadOfDropping) {
  TestServer ts;
  auto size = [](Request& r, ResponseWriter& w) { w.write(std::to_string(r.body.size())); };
  ts.router.handle("POST /small", size);
  ts.router.handle("POST /upload", size, {.maxBodyBytes = 3 << 20});
  ServerOptions o;
  o.maxHeaderBytes = 8 << 10;
  o.maxBodyBytes = 1 << 20;
  // These headers are expected on answers the server produces itself, where no handler gets a
  // chance to set them.
  o.errorHeaders.set("X-Frame-Options", "SAMEORIGIN");
  ts.start(o);

  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* body;
  };
  // The shift binds tighter than the or, so this is 1048577 bytes, one over the server's limit.
  // The chunked case announces the same size in hex, 100001.
  std::string big(1 << 20 | 1, 'x');
  // At 2097152 bytes this exceeds the server's 1 MiB limit but fits the 3 MiB of the /upload
  // route.
  std::string upload(2 << 20, 'y');
  // The declared-length case sends no body at all, so its 413 has to come from the Content-Length
  // header alone. A server waiting for the bytes would not answer it.
  const Case cases[] = {
      {"header too large", "GET /small HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431,
       nullptr},
      {"declared body too large",
       "POST /small HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", 413, nullptr},
      {"chunked body too large",
       "POST /small HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n", 413,
       nullptr},
      {"route raises the limit",
       "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(upload.size()) + "\r\n\r\n" + upload,
       200, "2097152"},
      {"missing host", "GET /small HTTP/1.1\r\n\r\n", 400, nullptr},
      {"garbage", "NOT A REQUEST\r\n\r\n", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(ts.port);
    conn.send(c.request);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A null body marks a refusal by the server itself, which must announce the close and carry
    // the configured error headers.
    if (c.body) {
      EXPECT_EQ(r->body, c.body);
    } else {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_EQ(r->header("X-Frame-Options"), "SAMEORIGIN");
    }
  }

  // A client that waits for 100 Continue gets it, and the body is read afterwards.
  HttpConnection cont(ts.port);
  // The five body bytes are held back until the interim answer arrives. That answer is read as a
  // response of its own, so a second read is needed for the final one.
  cont.send("POST /upload HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = cont.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  cont.send("abcde");
  auto fin = cont.read();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->body, "5");
}

TEST(HttpServer, UnimplementedTransferCodingGets501AndClose) {
  TestServer ts;
  // Atomic because the handler runs on a server thread while the test thread reads the count.
  std::atomic<int> hits{0};
  // The pattern names no method, so the outer POST and a GET hidden in its body would both be
  // counted.
  ts.router.handle("/hit", [&](Request& r, ResponseWriter& w) {
    ++hits;
    w.write(r.body);
  });
  ts.start();

  // The body's bytes read as absent would be served as a second request.
  const std::string smuggled = "GET /hit HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::string codingLines;
  };
  const Case cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n"},
      {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n"},
      {"compression before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"split over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(ts.port);
    // No Content-Length is sent, so a server that ignored the unknown coding would see an empty
    // body and take the following bytes for the next request.
    conn.send("POST /hit HTTP/1.1\r\nHost: a\r\n" + c.codingLines + "\r\n" + smuggled);
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(conn.waitClosed(2s));
  }
  // Zero shows that neither the POST nor the request placed after it reached the handler in any
  // case.
  EXPECT_EQ(hits.load(), 0);

  // chunked alone, in any letter case, is read as before.
  HttpConnection ok(ts.port);
  ok.send("POST /hit HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpServer, RefusesHeaderValuesWithLineBreaks) {
  TestServer ts;
  ts.router.handle("GET /x", [](Request& r, ResponseWriter& w) {
    // A field with a line break in its value is left out whole and not cut at the break, so no
    // Location arrives at all. The bare LF below is treated alike, while the valid header and the
    // body still go out.
    w.header().set("Location", "/next\r\nSet-Cookie: evil=1");
    w.header().set("X-Ok", "fine");
    w.header().add("X-Lf", "a\nb");
    w.write("body");
  });
  ts.start();
  HttpConnection c(ts.port);
  auto r = c.request("GET", "/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->has("Location"));
  EXPECT_FALSE(r->has("Set-Cookie"));
  EXPECT_FALSE(r->has("X-Lf"));
  EXPECT_EQ(r->header("X-Ok"), "fine");
  EXPECT_EQ(r->body, "body");
}

TEST(HttpServer, BlockingHandlerDoesNotStallOthers) {
  TestServer ts;
  std::promise<void> release;
  // A shared future lets all the blocked handlers wait on one release. The promise may be set only
  // once, so each path through the test sets it a single time.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  ts.router.handle("GET /slow", [&](Request&, ResponseWriter& w) {
    {
      // The lock covers just the count. Waiting for the release while holding it would keep the
      // other slow handlers from entering.
      std::lock_guard lk(mu);
      ++entered;
    }
    cv.notify_all();
    released.wait();
    w.write("slow");
  });
  ts.router.handle("GET /fast", [](Request&, ResponseWriter& w) { w.write("fast"); });
  ServerOptions o;
  // With one io thread and one initial worker, four handlers can block together only if they run
  // off the io thread and the pool grows. The fast request then needs a further free worker.
  o.ioThreads = 1;
  o.minWorkers = 1;
  ts.start(o);

  // Several blocked handlers on the single io thread and the smallest pool.
  std::vector<std::thread> slow;
  // Sized up front so that each thread writes its own slot without a lock and without the vector
  // reallocating.
  std::vector<std::optional<testsupport::HttpResponse>> slowAnswers(4);
  for (int i = 0; i < 4; ++i)
    slow.emplace_back([&, i] { slowAnswers[i] = testsupport::httpRequest(ts.port, "GET", "/slow"); });
  {
    // Every worker so far is blocked in a handler before the next request comes.
    std::unique_lock lk(mu);
    bool all = cv.wait_for(lk, 30s, [&] { return entered == 4; });
    // The count is copied under the lock, which is then freed so that late handlers can still
    // enter. Releasing and joining must come before FAIL returns, since destroying a joinable
    // thread ends the process.
    if (!all) {
      int n = entered;
      lk.unlock();
      release.set_value();
      for (auto& t : slow) t.join();
      FAIL() << "slow handlers entered: " << n;
    }
  }

  auto fast = testsupport::httpRequest(ts.port, "GET", "/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  // The release comes only after the fast answer has been checked, so that answer cannot have
  // depended on a slow handler finishing.
  release.set_value();
  for (auto& t : slow) t.join();
  for (auto& a : slowAnswers) {
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "slow");
  }
}

TEST(HttpServer, ThousandsOfIdleKeepAliveConnectionsDoNotBlockANewRequest) {
  long limit = testsupport::raiseFileLimit();
  const int idle = 2000;
  // Client and server share this process, so each connection takes two descriptors: 2000
  // connections need 4000, plus 200 to spare for everything else.
  if (limit < 2 * idle + 200) GTEST_SKIP() << "open-file limit " << limit << " too low";
  TestServer ts;
  ts.router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); });
  ServerOptions o;
  o.ioThreads = 2;
  o.minWorkers = 2;
  // Far fewer workers than connections: if an idle connection held on to a worker, the pool would
  // run out long before the final request.
  o.maxWorkers = 16;
  o.maxConnectionsPerAddress = 0;  // all of them come from 127.0.0.1
  ts.start(o);

  std::vector<HttpConnection> conns;
  conns.reserve(idle);
  for (int i = 0; i < idle; ++i) {
    conns.emplace_back(ts.port);
    ASSERT_TRUE(conns.back().connected()) << i;
    // Half have been served once and idle in keep-alive, half never sent anything.
    if (i % 2 == 0) {
      auto r = conns.back().request("GET", "/");
      ASSERT_TRUE(r) << i;
    }
  }
  // A fresh connection must be served while all 2000 others remain open.
  auto r = testsupport::httpRequest(ts.port, "GET", "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // And an idle one is still usable.
  auto again = conns[0].request("GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
}

TEST(HttpServer, TimeoutsCloseStalledAndIdleConnections) {
  TestServer ts;
  ts.router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); });
  ServerOptions o;
  // Two different timers are tested: this one covers a head that has started but not finished, the
  // next one a connection waiting between requests. The waits of 5 seconds leave room for a slow
  // machine.
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 300ms;
  ts.start(o);

  HttpConnection partial(ts.port);
  // The blank line that ends the head is missing, so the server keeps waiting for more fields
  // until the timer fires.
  partial.send("GET / HTTP/1.1\r\nHost: a\r\n");
  EXPECT_TRUE(partial.waitClosed(5s));

  HttpConnection idle(ts.port);
  // A complete exchange first puts the connection into keep-alive, where the idle timeout applies.
  ASSERT_TRUE(idle.request("GET", "/"));
  EXPECT_TRUE(idle.waitClosed(5s));
}

TEST(HttpServer, HandlerExceptionGives500) {
  TestServer ts;
  ts.router.handle("GET /boom", [](Request&, ResponseWriter& w) {
    // Set before the throw, to check that headers already placed on the response survive into the
    // 500 answer.
    w.header().set("X-Frame-Options", "SAMEORIGIN");
    throw std::runtime_error("boom");
  });
  ts.start();
  testing::internal::CaptureStderr();
  auto r = testsupport::httpRequest(ts.port, "GET", "/boom");
  // The capture ends once the answer has arrived, so the exception's text must be on stderr by
  // then.
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_NE(log.find("boom"), std::string::npos);
}

namespace {
// Sockets of this process whose local port is `port`: the listener and accepted ones.
std::vector<int> serverSockets(int port) {
  std::vector<int> out;
  // On Linux this directory has one entry for each open descriptor of the process, named by its
  // number. If it cannot be opened the result is empty, and the caller's size check fails.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  while (auto* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also the "." and ".." entries, for which atoi returns 0.
    if (fd <= 2) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The call fails for descriptors that are not sockets, such as the one opendir uses, and those
    // are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    // The port sits in a different structure for each address family and is stored in network byte
    // order. The test's own client sockets have the server's port as their peer, not as their
    // local port, so they do not match.
    int p = ss.ss_family == AF_INET    ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
            : ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : -1;
    if (p == port) out.push_back(fd);
  }
  closedir(d);
  return out;
}
}  // namespace

TEST(HttpServer, SocketsAreCloseOnExec) {
  TestServer ts;
  ts.router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); });
  ts.start();
  HttpConnection c(ts.port);
  // A completed exchange guarantees that the server has accepted the connection before the
  // descriptors are listed.
  ASSERT_TRUE(c.request("GET", "/"));
  auto fds = serverSockets(ts.port);
  ASSERT_GE(fds.size(), 2u);  // the listener and the accepted connection
  // Without this flag a program started through exec would inherit the socket and could keep the
  // port or connection open.
  for (int fd : fds) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
}

TEST(HttpServer, OversizedHeadFieldsGet431AndTheServerKeepsServing) {
  TestServer ts;
  // Echoes the length of X-A, so the follow-up requests, which do not send that header, must get
  // "ok 0" and nothing left from the large request before them.
  ts.router.handle("GET /", [](Request& r, ResponseWriter& w) { w.write("ok " + std::to_string(r.header.get("X-A").size())); });
  ts.start();  // the default limits

  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  std::string many;
  // Each field is about 709 bytes and passes on its own, but together they come to roughly 70,900
  // bytes, so it is the total that gets refused.
  for (int i = 0; i < 100; ++i) many += "X-F" + std::to_string(i) + ": " + std::string(700, 'v') + "\r\n";
  const Case cases[] = {
      // Beyond 65,533 bytes Beast itself cannot store a field.
      {"70,000-byte value", "X-A: " + std::string(70000, 'v') + "\r\n", 431},
      {"70,000-byte name", std::string(70000, 'n') + ": v\r\n", 431},
      {"value over the field limit", "X-A: " + std::string(9000, 'v') + "\r\n", 431},
      {"name over the field limit", std::string(9000, 'n') + ": v\r\n", 431},
      {"small fields over the head limit", many, 431},
      {"value near the 16-bit size", "X-A: " + std::string(65520, 'v') + "\r\n", 431},
      {"value within the limits", "X-A: " + std::string(8000, 'v') + "\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(ts.port);
    conn.send("GET / HTTP/1.1\r\nHost: a\r\n" + c.head + "\r\n");
    auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Uses a new connection, since what matters here is that the server as a whole survived the
    // bad head.
    auto after = testsupport::httpRequest(ts.port, "GET", "/");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "ok 0");
  }

  // A hundred at once: every one refused, the server still up.
  std::vector<HttpConnection> conns;
  // All connections are opened before the threads start, so the vector does not change while they
  // use it.
  for (int i = 0; i < 100; ++i) conns.emplace_back(ts.port);
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(70000, 'v') + "\r\n\r\n";
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // Thread t takes t, t+4, t+8 and so on, 25 connections each with no overlap, so no lock is
      // needed.
      for (int i = t; i < 100; i += 4) conns[i].send(big);
    });
  for (auto& t : senders) t.join();
  for (auto& c : conns) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
  auto after = testsupport::httpRequest(ts.port, "GET", "/");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok 0");
}

TEST(HttpServer, AnExceptionInsideTheParserClosesOnlyThatConnection) {
  // Limits set above what Beast can store: its length_error leaves the parser mid-read.
  TestServer ts;
  ts.router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); });
  ServerOptions o;
  // With a single io thread, an exception that ended it would leave nobody to serve the later
  // requests.
  o.ioThreads = 1;
  // Both limits lie well above 70,000 bytes, so the server's own checks let the field through to
  // the parser instead of answering 431.
  o.maxHeaderBytes = 1 << 20;
  o.maxFieldBytes = 1 << 20;
  ts.start(o);

  // Opened and used before the failure, so that the last request can show that existing
  // connections survive it.
  HttpConnection idle(ts.port);
  ASSERT_TRUE(idle.request("GET", "/"));
  testing::internal::CaptureStderr();
  HttpConnection bad(ts.port);
  bad.send("GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(70000, 'v') + "\r\n\r\n");
  EXPECT_TRUE(bad.waitClosed());
  // The single io thread still serves new and existing connections.
  auto fresh = testsupport::httpRequest(ts.port, "GET", "/");
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->body, "ok");
  auto again = idle.request("GET", "/");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  // This log line shows that the exception did travel up to the io thread. Had the limits refused
  // the request, the test would not have covered that path.
  EXPECT_NE(log.find("http: io thread"), std::string::npos) << log;
}

TEST(HttpServer, ConnectionCapsCloseNewConnectionsAtOnce) {
  TestServer ts;
  ts.router.handle("GET /", [](Request&, ResponseWriter& w) { w.write("ok"); });
  ServerOptions o;
  o.maxConnections = 5;
  o.maxConnectionsPerAddress = 3;
  ts.start(o);

  testing::internal::CaptureStderr();
  std::vector<HttpConnection> held;
  for (int i = 0; i < 3; ++i) {
    held.emplace_back(ts.port, "127.0.0.1");
    // A completed exchange makes sure the connection has been accepted and counted before the next
    // one is opened.
    ASSERT_TRUE(held.back().request("GET", "/"));
  }
  // The fourth from the same address is closed without an answer...
  HttpConnection over(ts.port, "127.0.0.1");
  // Connecting still succeeds, because the kernel completes the handshake before the server
  // decides. The refusal shows only as a close without an answer.
  ASSERT_TRUE(over.connected());
  over.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_FALSE(over.read());
  // ...while other addresses are served, up to the global cap.
  HttpConnection second(ts.port, "127.0.0.2");
  auto r2 = second.request("GET", "/");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
  // This brings the total to 3 + 1 + 1 = 5, the global cap. The next client is the first from its
  // address and is still refused, so only the global cap can be the reason.
  HttpConnection third(ts.port, "127.0.0.3");
  ASSERT_TRUE(third.request("GET", "/"));
  HttpConnection beyondAll(ts.port, "127.0.0.4");
  beyondAll.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_FALSE(beyondAll.read());
  std::string log = testing::internal::GetCapturedStderr();
  // Both refusals fall in one minute: one report line.
  EXPECT_NE(log.find("http: refused 1 connection(s) over the limits"), std::string::npos) << log;
  // Searches again from just past the first match; finding nothing proves that the second refusal
  // added no line of its own.
  EXPECT_EQ(log.find("http: refused", log.find("http: refused") + 1), std::string::npos) << log;

  // A closed connection gives its slot back.
  held.pop_back();
  bool servedAgain = false;
  // The server learns of the close in its own time, so early attempts may still be refused. The
  // loop retries, yielding between attempts, until one is served or 2000 have failed.
  for (int attempt = 0; attempt < 2000 && !servedAgain; ++attempt) {
    HttpConnection again(ts.port, "127.0.0.1");
    auto r = again.request("GET", "/");
    servedAgain = r && r->body == "ok";
    if (!servedAgain) std::this_thread::yield();
  }
  EXPECT_TRUE(servedAgain);
}

TEST(HttpServer, CleanPathRedirectNeverPointsToAnotherHost) {
  TestServer ts;
  ts.router.handle("/", [](Request&, ResponseWriter& w) { w.write("home"); });
  ts.start();
  // Browsers read a leading // as the start of another host and treat a backslash like a slash, so
  // a cleaned path beginning with either form would send the client elsewhere.
  for (const char* target : {"/\\evil.com/.", "/.//\\evil.com", "//evil.com/./"}) {
    SCOPED_TRACE(target);
    HttpConnection c(ts.port);
    // Written by hand so that the target reaches the server exactly as given.
    c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    std::string loc = r->header("Location");
    EXPECT_FALSE(loc.starts_with("//") || loc.starts_with("/\\")) << loc;
  }
}
