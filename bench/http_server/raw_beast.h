#pragma once
// The ceiling of the HTTP benchmark: a bare Boost.Beast server answering "ok" on the
// io threads themselves, with the same threading shape as ours (one io_context per
// thread, accepted connections dealt out in turn).
#include <memory>

namespace bench {

class RawBeastServer {
 public:
  explicit RawBeastServer(int ioThreads);
  ~RawBeastServer();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
