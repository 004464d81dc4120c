#pragma once
// The HTTP/1.1 server. A few io threads read requests and write answers without
// blocking (idle keep-alive connections cost no thread); each complete request is run
// by the handler on a worker thread, and the whole answer is sent when it returns.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/headers.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace platform::http {

struct ServerOptions {
  std::string address = "0.0.0.0:8282";  // "host:port"; port 0 picks a free one
  // A listening socket handed down by the starter to serve instead of binding address.
  int listenFd = -1;
  int ioThreads = 0;                     // 0: min(4, hardware threads)
  std::size_t minWorkers = 8;
  std::size_t maxWorkers = 1024;
  // Larger request heads get 431, and so does a single field name or value above
  // maxFieldBytes. Beast keeps a field's size in 16 bits and throws beyond it, so the
  // head limit stays below 64 KiB + a little for the request line.
  std::size_t maxHeaderBytes = 64 << 10;
  std::size_t maxFieldBytes = 8 << 10;
  std::size_t maxBodyBytes = 1 << 20;    // default body limit, larger bodies get 413
  // Per-request body limit (0 = maxBodyBytes), asked once the head is read.
  std::function<std::size_t(std::string_view method, std::string_view rawPath)> bodyLimit;
  // Headers added to the answers the server writes itself (400, 413, 431, 500).
  Headers errorHeaders;
  // Connections beyond these are closed as soon as they are accepted (0: no limit). The
  // per-address cap counts connections from one peer IP address.
  std::size_t maxConnections = 10000;
  std::size_t maxConnectionsPerAddress = 256;
  std::chrono::milliseconds readHeaderTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds readBodyTimeout{std::chrono::seconds(300)};
  // A write that makes no progress for this long drops the connection; long answers
  // that keep moving are never cut.
  std::chrono::milliseconds writeStallTimeout{std::chrono::seconds(300)};
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts);
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (close-on-exec sockets). After it, port() is known.
  Result<void> listen();
  int port() const;
  // Serves on the calling thread plus the io threads until stop(); returns an error
  // when serving fails.
  Result<void> serve();
  // listen() + serving on background threads (tests).
  Result<void> start();
  // Stops accepting, closes connections, waits for running handlers.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Go's "host:port" split: "[::1]:80" -> ("::1", "80"); false when malformed.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace platform::http
