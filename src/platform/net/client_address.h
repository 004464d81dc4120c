#pragma once
// Client addresses as a server sees them: which peers are believed when they forward a
// client's address, what a forwarded entry must look like, and the key a client counts
// under in rate and guessing limits.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/ip_addr.h"

namespace platform::net {

// An address range: the first `bits` bits of addr count, the rest are zero.
struct IPPrefix {
  IPAddr addr;
  int bits = 0;

  // "a.b.c.d", "a.b.c.d/n", an IPv6 address or "v6/n" (surrounding blanks allowed); host bits
  // are cleared. An IPv4-mapped range is its IPv4 range, so it matches the IPv4 peers it names;
  // one shorter than /96 is refused. nullopt for anything else (names, ports, a length out of
  // range, a NUL).
  static std::optional<IPPrefix> parse(std::string_view text);
  // ip as it stands: an IPv4 range never holds an IPv6 address, nor the other way round.
  bool contains(const IPAddr& ip) const;
  // "10.0.0.0/8"; a single address without its length ("10.0.0.1", "::1").
  std::string str() const;
  bool operator==(const IPPrefix&) const = default;
};

// The peers believed when nothing else is configured: loopback (127.0.0.0/8, ::1) and private
// (10/8, 172.16/12, 192.168/16, fc00::/7).
const std::vector<IPPrefix>& defaultTrustedProxies();

// A peer whose forwarding headers are believed (a reverse proxy): one inside any of trusted.
// An IPv4-mapped peer counts as its IPv4 address. The one-argument forms use the defaults.
bool isTrustedProxyPeer(const IPAddr& ip, std::span<const IPPrefix> trusted);
bool isTrustedProxyPeer(const IPAddr& ip);
bool isTrustedProxyPeer(std::string_view ipText);

// One entry of a forwarding header as an address: "a.b.c.d", "a.b.c.d:port", an IPv6 address,
// "[v6]" or "[v6]:port", surrounding blanks allowed. An IPv4-mapped IPv6 address is its IPv4
// address. nullopt for anything else (names, junk, an unbracketed IPv6 address with a port).
std::optional<IPAddr> parseForwardedEntry(std::string_view entry);

// The key a client counts under in rate and guessing limits: an IPv4 address as it is, an IPv6
// address by its /64 ("2001:db8:1:2::/64"), since one host usually holds the whole /64. Text
// that is no address is kept when short, else replaced by its digest: keys stay small.
std::string clientLimitKey(std::string_view address);

// The wider key a client's network counts under, so that the many /64s of one site cannot each
// take a budget of their own: an IPv6 address by its /48 ("2001:db8:1::/48"); anything else as
// clientLimitKey has it.
std::string clientNetworkLimitKey(std::string_view address);

// The keys one client counts under in the per-client limits: its address (an IPv6 client by its
// /64) and, for an IPv6 client, its /48, so that the many /64s of one site share a wider budget.
struct ClientKeys {
  std::string address, network;
  // client: the address as the server took it (a forwarded one included); text that is no
  // address counts as it is, bounded.
  explicit ClientKeys(std::string_view client)
      : address(clientLimitKey(client)), network(clientNetworkLimitKey(client)) {}
  // False for IPv4 and for text that is no address: those have no wider network key.
  bool hasNetwork() const { return network != address; }
};

}  // namespace platform::net
