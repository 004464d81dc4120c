#pragma once
// Client addresses as a server sees them: which peers are believed when they forward a
// client's address, what a forwarded entry must look like, and the key a client counts
// under in rate and guessing limits.
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/ip_addr.h"

namespace platform::net {

// A peer whose forwarding headers are believed (a reverse proxy on the same host or network):
// loopback (127.0.0.0/8, ::1) or private (10/8, 172.16/12, 192.168/16, fc00::/7); an IPv4-mapped
// address counts as its IPv4 address.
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

}  // namespace platform::net
