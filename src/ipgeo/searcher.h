#pragma once
// Finds the region text of one address in an xdb file, in one of three cache modes:
// file only, vector index cached, or the whole file in memory.
#include <memory>

#include "ipgeo/xdb.h"

namespace ipgeo {

class Searcher {
 public:
  // With content: a whole-file searcher (no file is opened, path and vector index ignored).
  // Without: opens path read-only and keeps vectorIndex (none means file-only mode).
  static Result<std::unique_ptr<Searcher>> NewSearcher(const Version& version, const std::string& path,
                                                       SharedBytes vectorIndex, SharedBytes content);
  static std::unique_ptr<Searcher> NewWithBuffer(const Version& version, SharedBytes content);

  Result<std::string> Search(std::string_view ipText);
  Result<std::string> Search(std::span<const uint8_t> ip);
  void Close() { handle_.close(); }
  int GetIOCount() const { return ioCount_; }
  const Version& version() const { return *version_; }
  bool isOpen() const { return handle_.isOpen(); }

 private:
  Searcher(const Version& v) : version_(&v) {}
  // Reads n bytes at off into out (out must hold n bytes).
  Result<void> read(uint32_t off, uint8_t* out, size_t n);

  const Version* version_;
  File handle_;
  int ioCount_ = 0;
  SharedBytes vectorIndex_;
  SharedBytes contentBuff_;
};

}  // namespace ipgeo
