#pragma once
// The dual-stack lookup service: one family per xdb file, each served by a searcher pool or
// by one whole-file searcher; addresses are routed to their family by length.
#include <optional>

#include "ipgeo/searcher_pool.h"

namespace ipgeo {

inline constexpr int kServiceSearchers = 20;

class Ip2Region {
 public:
  static Result<std::unique_ptr<Ip2Region>> NewIp2Region(const Config* v4Config, const Config* v6Config);
  // A non-empty path loads its family with the vector index cached and kServiceSearchers searchers.
  static Result<std::unique_ptr<Ip2Region>> NewIp2RegionWithPath(const std::string& v4Path, const std::string& v6Path);

  Result<std::string> Search(std::string_view ipText);
  Result<std::string> Search(std::span<const uint8_t> ip);
  Result<std::string> v4Search(std::span<const uint8_t> ip);
  Result<std::string> v6Search(std::span<const uint8_t> ip);

  void CloseTimeout(std::chrono::milliseconds d);
  void Close() { CloseTimeout(std::chrono::seconds(10)); }

  SearcherPool* v4Pool() const { return v4Pool_.get(); }
  SearcherPool* v6Pool() const { return v6Pool_.get(); }

 private:
  Result<std::string> familySearch(SearcherPool* pool, Searcher* inMem, std::span<const uint8_t> ip);

  std::unique_ptr<SearcherPool> v4Pool_;
  std::unique_ptr<Searcher> v4InMemSearcher_;
  std::unique_ptr<SearcherPool> v6Pool_;
  std::unique_ptr<Searcher> v6InMemSearcher_;
};

}  // namespace ipgeo
