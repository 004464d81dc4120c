#pragma once
// Per-family configuration of the lookup service and the pool of file-backed searchers
// that lookups borrow one at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ipgeo/searcher.h"

namespace ipgeo {

inline constexpr int kNoCache = 0;
inline constexpr int kVIndexCache = 1;
inline constexpr int kBufferCache = 2;

class Config {
 public:
  int CachePolicy() const { return cachePolicy_; }
  int Searchers() const { return searchers_; }
  const SharedBytes& VIndex() const { return vIndex_; }
  const SharedBytes& CBuffer() const { return cBuffer_; }
  const Version& IPVersion() const { return *ipVersion_; }
  const std::string& XdbPath() const { return xdbPath_; }
  const ipgeo::Header& header() const { return header_; }
  std::string String() const;

 private:
  friend Result<Config> newConfig(int, const Version&, const std::string&, int);
  int cachePolicy_ = 0;
  const Version* ipVersion_ = &IPv4;
  std::string xdbPath_;
  ipgeo::Header header_;
  SharedBytes vIndex_;
  SharedBytes cBuffer_;
  int searchers_ = 0;
};

Result<Config> newConfig(int cachePolicy, const Version& version, const std::string& xdbPath, int searchers);
Result<Config> NewV4Config(int cachePolicy, const std::string& xdbPath, int searchers);
Result<Config> NewV6Config(int cachePolicy, const std::string& xdbPath, int searchers);

class SearcherPool {
 public:
  static Result<std::unique_ptr<SearcherPool>> NewSearcherPool(const Config& config);
  ~SearcherPool();

  // Waits for an idle searcher; none once the pool is closing (waiters wake when it starts).
  std::unique_ptr<Searcher> BorrowSearcher();
  // Puts a borrowed searcher back, or closes it when the pool is closing. Never waits.
  void ReturnSearcher(std::unique_ptr<Searcher> s);
  // Starts closing and closes idle searchers, waiting up to d for each next one; lent ones
  // are closed when they come back, and the wait ends once none is lent.
  void CloseTimeout(std::chrono::milliseconds d);
  int32_t LoanCount() const { return loanCount_.load(); }
  // Borrowers waiting for an idle searcher.
  int32_t WaitingCount() const { return waiting_.load(); }
  const Config& config() const { return config_; }

 private:
  explicit SearcherPool(Config c) : config_(std::move(c)) {}

  Config config_;
  std::mutex mu_;
  std::condition_variable cv_;  // an idle searcher arrived, closing started, or the last loan came back
  std::deque<std::unique_ptr<Searcher>> pool_;
  bool closing_ = false;
  std::atomic<int32_t> loanCount_{0};  // changed under mu_
  std::atomic<int32_t> waiting_{0};
};

}  // namespace ipgeo
