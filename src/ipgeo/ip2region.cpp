/*
 * Builds the service for one or both address families and sends each search to the family its byte
 * length selects. A family is backed by a searcher pool or, under kBufferCache, by a single
 * in-memory searcher; with neither it is switched off. Text is parsed to bytes first, so both
 * Search overloads end in familySearch, which borrows a searcher, runs it and hands it back.
 */
#include "ipgeo/ip2region.h"

#include <fmt/format.h>

namespace ipgeo {

Result<std::unique_ptr<Ip2Region>> Ip2Region::NewIp2Region(const Config* v4Config, const Config* v6Config) {
  std::unique_ptr<Ip2Region> r(new Ip2Region());
  if (v4Config) {
    if (v4Config->CachePolicy() == kBufferCache) {
      r->v4InMemSearcher_ = Searcher::NewWithBuffer(IPv4, v4Config->CBuffer());
    } else {
      auto p = SearcherPool::NewSearcherPool(*v4Config);
      if (!p) return platform::wrap("failed to create v4 searcher pool", p.error());
      r->v4Pool_ = std::move(*p);
    }
  }
  if (v6Config) {
    // On failure what was built for IPv4 is released with r.
    if (v6Config->CachePolicy() == kBufferCache) {
      r->v6InMemSearcher_ = Searcher::NewWithBuffer(IPv6, v6Config->CBuffer());
    } else {
      auto p = SearcherPool::NewSearcherPool(*v6Config);
      if (!p) return platform::wrap("failed to create v6 in-memeory searcher pool", p.error());
      r->v6Pool_ = std::move(*p);
    }
  }
  return r;
}

Result<std::unique_ptr<Ip2Region>> Ip2Region::NewIp2RegionWithPath(const std::string& v4Path,
                                                                   const std::string& v6Path) {
  std::optional<Config> v4, v6;
  if (!v4Path.empty()) {
    auto c = NewV4Config(kVIndexCache, v4Path, kServiceSearchers);
    if (!c) return platform::wrap("failed to create v4 config", c.error());
    v4 = std::move(*c);
  }
  if (!v6Path.empty()) {
    auto c = NewV6Config(kVIndexCache, v6Path, kServiceSearchers);
    if (!c) return platform::wrap("failed to create v6 config", c.error());
    v6 = std::move(*c);
  }
  // Pointers to these locals are enough, because each pool takes its own copy of the
  // configuration.
  return NewIp2Region(v4 ? &*v4 : nullptr, v6 ? &*v6 : nullptr);
}

Result<std::string> Ip2Region::Search(std::string_view ipText) {
  auto ip = ParseIP(ipText);
  if (!ip) return platform::wrap(fmt::format("parse ip {}", ipText), ip.error());
  return Search(std::span<const uint8_t>(*ip));
}

Result<std::string> Ip2Region::Search(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return v4Search(ip);
  if (ip.size() == 16) return v6Search(ip);
  return platform::fail(fmt::format("invalid byte ip address with len={}", ip.size()));
}

Result<std::string> Ip2Region::v4Search(std::span<const uint8_t> ip) {
  return familySearch(v4Pool_.get(), v4InMemSearcher_.get(), ip);
}

Result<std::string> Ip2Region::v6Search(std::span<const uint8_t> ip) {
  return familySearch(v6Pool_.get(), v6InMemSearcher_.get(), ip);
}

Result<std::string> Ip2Region::familySearch(SearcherPool* pool, Searcher* inMem, std::span<const uint8_t> ip) {
  if (inMem) return inMem->Search(ip);
  // A family that is off answers with empty text, not an error, just as a closing pool does below;
  // callers can't tell either from an address without data.
  if (!pool) return std::string();
  auto s = pool->BorrowSearcher();
  if (!s) return std::string();  // closing
  auto r = s->Search(ip);
  // Returned even when the search failed. A searcher kept back would shrink the pool and make
  // closing wait for its full timeout.
  pool->ReturnSearcher(std::move(s));
  return r;
}

// The pools close one after the other, each with its own d, so the waits can add up. In-memory
// searchers are left alone and still answer.
void Ip2Region::CloseTimeout(std::chrono::milliseconds d) {
  if (v4Pool_) v4Pool_->CloseTimeout(d);
  if (v6Pool_) v6Pool_->CloseTimeout(d);
}

}  // namespace ipgeo
