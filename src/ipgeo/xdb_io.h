#pragma once
// Little-endian fields and OS error texts shared by the xdb reader's files.
#include <cstdint>
#include <cstring>
#include <string>

namespace ipgeo::detail {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Lower case, as OS error texts are usually quoted ("no such file or directory").
inline std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] + 32);
  return s;
}

}  // namespace ipgeo::detail
