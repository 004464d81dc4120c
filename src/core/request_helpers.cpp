#include "core/request_helpers.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/i18n.h"
#include "platform/http/server.h"
#include "platform/text/text.h"

namespace core {

namespace {
using platform::text::TrimASCIISpaceView;
}  // namespace

bool adminIsAjax(platform::http::Request& r) {
  if (r.header.get("X-Requested-With") == "XMLHttpRequest") return true;
  if (r.formValue("_ajax") == "1") return true;
  return r.header.get("Accept").find("application/json") != std::string::npos;
}

bool isLoopbackOrPrivate(std::string_view ipText) {
  std::string ip(ipText);
  auto v4 = [](const unsigned char* b) {
    if (b[0] == 127 || b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    return b[0] == 192 && b[1] == 168;
  };
  unsigned char a[16];
  if (inet_pton(AF_INET, ip.c_str(), a) == 1) return v4(a);
  if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return false;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, mapped, 12) == 0) return v4(a + 12);
  static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, loop6, 16) == 0) return true;
  return (a[0] & 0xFE) == 0xFC;
}

std::string getClientIP(const platform::http::Request& r) {
  std::string host, port;
  std::string peer = platform::http::splitHostPort(r.remoteAddr, host, port) ? std::string(TrimASCIISpaceView(host))
                                                                             : r.remoteAddr;
  if (isLoopbackOrPrivate(peer)) {
    // The proxy appends the address it saw; entries to its left came from the client.
    std::string all;
    for (const auto& v : r.header.values("X-Forwarded-For")) {
      if (!all.empty()) all += ',';
      all += v;
    }
    std::string_view rest = all;
    while (!rest.empty()) {
      auto comma = rest.rfind(',');
      std::string_view entry = TrimASCIISpaceView(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!entry.empty()) return std::string(entry);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    const std::string realHeader = r.header.get("X-Real-IP");
    std::string_view real = TrimASCIISpaceView(realHeader);
    if (!real.empty()) return std::string(real);
  }
  return peer;
}

std::string safeRedirect(std::string_view target) {
  std::string_view t = TrimASCIISpaceView(target);
  if (t.empty() || t.front() != '/') return {};
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return {};
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f || c == '\\') return {};
  return std::string(t);
}

platform::Result<platform::json::OrderedJson> parseJSONBody(std::string_view body) {
  auto doc = platform::json::Parse(body);
  if (!doc) return platform::fail(T("error_bad_json"));
  return doc;
}

}  // namespace core
