/*
 * Both keys come from the same client text, and hasNetwork() relies on them matching for IPv4.
 */
#include "platform/limit/client_keys.h"

#include "platform/net/client_address.h"

namespace platform::limit {

ClientKeys::ClientKeys(std::string_view client)
    : address(platform::net::clientLimitKey(client)), network(platform::net::clientNetworkLimitKey(client)) {}

}  // namespace platform::limit
