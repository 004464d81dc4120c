#pragma once
// The keys one client counts under in the per-client limits: its address (an IPv6 client by its
// /64) and, for an IPv6 client, its /48, so that the many /64s of one site share a wider budget.
#include <string>
#include <string_view>

namespace platform::limit {

struct ClientKeys {
  std::string address, network;
  // client: the address as the server took it (a forwarded one included); text that is no
  // address counts as it is, bounded.
  explicit ClientKeys(std::string_view client);
  // False for IPv4 and for text that is no address: those have no wider network key.
  bool hasNetwork() const { return network != address; }
};

}  // namespace platform::limit
