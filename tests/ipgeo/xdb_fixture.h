#pragma once
// Small xdb files shared by the geolocation tests.
#include "support/xdb_maker.h"

namespace ipgeotest {

inline const std::string kLongRegion = "中华人民共和国|新疆维吾尔自治区|乌鲁木齐市|中国移动通信集团|CN";

// Ranges crossing two-byte prefixes, a range without region, a region longer than 32 bytes;
// 5.0.0.0/8 and 2001:db9::/32 are left out so that their slots hold 0.
inline testsupport::XdbSpec v4Spec(int structure = 3) {
  testsupport::XdbSpec s;
  s.structure = structure;
  s.ranges = {
      {"1.0.0.0", "1.0.0.255", "中国|广东省|深圳市|电信|CN"},
      {"1.0.1.0", "1.0.3.255", "中国|北京|北京市|联通|CN"},
      {"1.0.4.0", "1.2.10.255", "美国|0|0|0|US"},
      {"1.2.11.0", "1.2.11.255", ""},
      {"1.2.12.0", "1.2.12.9", kLongRegion},
      {"8.8.8.8", "8.8.8.8", "美国|0|0|谷歌|US"},
      {"100.64.0.0", "100.64.255.255", "共享地址|0|0|0|0"},
      {"172.32.0.0", "172.32.0.255", "中国|上海|上海市|电信|CN"},
      {"255.255.255.0", "255.255.255.255", "末段|0|0|0|0"},
  };
  return s;
}

inline testsupport::XdbSpec v6Spec() {
  testsupport::XdbSpec s;
  s.ipVersion = 6;
  s.ranges = {
      {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "文档|0|0|0|0"},
      {"2400:3200::", "2400:3201:1::ffff", "中国|浙江省|杭州市|阿里云|CN"},
      {"2400:3201:1::1:0", "2400:3201:1::1:ffff", ""},
      {"2a00::", "2a00::ff", kLongRegion},
      {"ffff:ffff::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "末段|0|0|0|0"},
  };
  return s;
}

}  // namespace ipgeotest
