/*
 * Answers what handlers ask of a request: whether the caller wants JSON, who the client is, and
 * whether a redirect target stays on this site. The limit key is built from getClientIP, so its
 * choice between peer address and forwarding headers also decides which requests share a limit.
 * Nothing is kept between calls.
 */
#include "core/request_helpers.h"

#include "core/config.h"
#include "platform/http/server.h"
#include "platform/net/client_address.h"
#include "platform/text/text.h"

namespace core {

namespace {
using platform::text::TrimASCIISpaceView;
}  // namespace

bool asksForJSON(const platform::http::Request& r) {
  if (r.header.get("X-Requested-With") == "XMLHttpRequest") return true;
  return r.header.get("Accept").find("application/json") != std::string::npos;
}

bool adminIsAjax(platform::http::Request& r) { return asksForJSON(r) || r.formValue("_ajax") == "1"; }

std::string getClientIP(const platform::http::Request& r) {
  std::string host, port;
  std::string peer = platform::http::splitHostPort(r.remoteAddr, host, port) ? std::string(TrimASCIISpaceView(host))
                                                                             : r.remoteAddr;
  auto peerIP = platform::net::IPAddr::parse(peer);
  if (!peerIP) return peer;
  auto configured = TrustedProxyRanges();
  if (configured ? platform::net::isTrustedProxyPeer(*peerIP, *configured)
                 : platform::net::isTrustedProxyPeer(*peerIP)) {
    // The proxy appends the address it saw; entries to its left came from the client, so only
    // the right-most entry counts, and one that is no address passes the turn to X-Real-IP.
    std::string all;
    // Repeated header lines are joined in order, so the right-most entry is the last one of the
    // last line.
    for (const auto& v : r.header.values("X-Forwarded-For")) {
      if (!all.empty()) all += ',';
      all += v;
    }
    std::string_view rest = all;
    while (!rest.empty()) {
      auto comma = rest.rfind(',');
      std::string_view entry = TrimASCIISpaceView(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // Empty entries are stepped over: "a, b, ," takes two empty passes before b is parsed.
      if (!entry.empty()) {
        if (auto ip = platform::net::parseForwardedEntry(entry)) return ip->str();
        break;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    if (auto ip = platform::net::parseForwardedEntry(r.header.get("X-Real-IP"))) return ip->str();
  }
  return peerIP->unmapped().str();
}

std::string clientLimitKey(const platform::http::Request& r) { return platform::net::clientLimitKey(getClientIP(r)); }

std::string safeRedirect(std::string_view target) {
  std::string_view t = TrimASCIISpaceView(target);
  if (t.empty() || t.front() != '/') return {};
  if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return {};
  // Browsers drop tabs and newlines inside a URL, so "/<tab>/host" would turn into "//host". The
  // unsigned type keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused.
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f || c == '\\') return {};
  return std::string(t);
}

}  // namespace core
