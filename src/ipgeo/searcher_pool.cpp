/*
 * Checks an xdb file and loads its chosen cache into a Config, then keeps a fixed set of searchers
 * made from that Config. Lookups take one from the front of the idle queue and put it back at the
 * end, waiting when none is idle. The mutex guards the queue, the loan count and the closing flag,
 * and one condition variable wakes both borrowers and the closer. Once closing starts it can't be
 * undone.
 */
#include "ipgeo/searcher_pool.h"

#include <fmt/format.h>

namespace ipgeo {

std::string Config::String() const {
  return fmt::format("{{cachePolicy:{}, version:{}, xdbPath:{}, header:{}, vIndex:{}, cBuffer:{}, searchers:{}}}",
                     cachePolicy_, ipVersion_->Name, xdbPath_, header_.String(), vIndex_ ? vIndex_->size() : 0,
                     cBuffer_ ? cBuffer_->size() : 0, searchers_);
}

Result<Config> newConfig(int cachePolicy, const Version& version, const std::string& xdbPath, int searchers) {
  if (searchers <= 0) return platform::fail(fmt::format("searchers={}, > 0 expected", searchers));
  auto f = openReadOnly(xdbPath);  // closed on every way out
  if (!f) return std::unexpected(f.error());
  // Verification comes before any cache is loaded, so an oversized or unknown file is refused
  // before its content takes up memory.
  if (auto r = Verify(*f); !r) return std::unexpected(r.error());
  auto header = LoadHeader(*f);
  if (!header) return std::unexpected(header.error());
  auto fileVersion = VersionFromHeader(*header);
  if (!fileVersion) return std::unexpected(fileVersion.error());
  // Stops an IPv6 file from being searched with IPv4 entry sizes, or the reverse.
  if ((*fileVersion)->Id != version.Id)
    return platform::fail(fmt::format("ip verison not match: xdb file {} with ip version={}, as {} expected", xdbPath,
                                      (*fileVersion)->Name, version.Name));
  Config c;
  if (cachePolicy == kVIndexCache) {
    auto vi = LoadVectorIndex(*f);
    if (!vi) return std::unexpected(vi.error());
    c.vIndex_ = std::move(*vi);
  } else if (cachePolicy == kBufferCache) {
    auto cb = LoadContent(*f);
    if (!cb) return std::unexpected(cb.error());
    c.cBuffer_ = std::move(*cb);
  }
  c.cachePolicy_ = cachePolicy;
  // Only the address is kept, so version must outlive the Config; IPv4 and IPv6 are globals and
  // do.
  c.ipVersion_ = &version;
  c.xdbPath_ = xdbPath;
  c.header_ = *header;
  c.searchers_ = searchers;
  return c;
}

Result<Config> NewV4Config(int cachePolicy, const std::string& xdbPath, int searchers) {
  return newConfig(cachePolicy, IPv4, xdbPath, searchers);
}

Result<Config> NewV6Config(int cachePolicy, const std::string& xdbPath, int searchers) {
  return newConfig(cachePolicy, IPv6, xdbPath, searchers);
}

Result<std::unique_ptr<SearcherPool>> SearcherPool::NewSearcherPool(const Config& config) {
  if (config.Searchers() <= 0) return platform::fail("config.searchers must > 0");
  std::unique_ptr<SearcherPool> p(new SearcherPool(config));
  for (int i = 1; i <= config.Searchers(); ++i) {
    // Each file-backed searcher opens its own descriptor, and so has its own file position, while
    // all share one copy of the vector index.
    auto s = Searcher::NewSearcher(config.IPVersion(), config.XdbPath(), config.VIndex(), config.CBuffer());
    // the searchers made so far close with the pool
    if (!s) return platform::wrap(fmt::format("failed to create the {}th searcher", i), s.error());
    p->pool_.push_back(std::move(*s));
  }
  return p;
}

SearcherPool::~SearcherPool() {
  std::lock_guard lk(mu_);
  for (auto& s : pool_) s->Close();
}

std::unique_ptr<Searcher> SearcherPool::BorrowSearcher() {
  std::unique_lock lk(mu_);
  waiting_.fetch_add(1);
  cv_.wait(lk, [&] { return closing_ || !pool_.empty(); });
  waiting_.fetch_sub(1);
  // Closing wins even if a searcher is still idle, so none is lent once it has begun.
  if (closing_) return nullptr;
  auto s = std::move(pool_.front());
  pool_.pop_front();
  loanCount_.fetch_add(1);
  return s;
}

void SearcherPool::ReturnSearcher(std::unique_ptr<Searcher> s) {
  if (!s) return;
  std::lock_guard lk(mu_);
  loanCount_.fetch_sub(1);
  if (closing_) {
    s->Close();
    if (loanCount_.load() == 0) cv_.notify_all();  // the closer need not wait any longer
  } else {
    pool_.push_back(std::move(s));
    // Waking one waiter is enough: before closing starts only borrowers wait here, and one
    // searcher can serve just one of them.
    cv_.notify_one();
  }
}

void SearcherPool::CloseTimeout(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!closing_) {
    closing_ = true;
    cv_.notify_all();
  }
  // With two idle searchers and one lent, the first two passes close the idle ones and the third
  // waits. The wait releases the mutex, so the borrower can return the last one, close it and
  // bring the count to 0. On a timeout the call just returns, and later returns still close their
  // searchers.
  for (;;) {
    // Nothing new enters the idle queue once closing; a returned searcher is closed by its returner.
    if (!cv_.wait_for(lk, d, [&] { return !pool_.empty() || loanCount_.load() == 0; })) return;
    if (pool_.empty()) return;  // the last lent one came back
    auto s = std::move(pool_.front());
    pool_.pop_front();
    s->Close();
    if (pool_.empty() && loanCount_.load() == 0) return;
  }
}

}  // namespace ipgeo
