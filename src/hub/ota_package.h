#pragma once
// The upgrade-package record the hub names for this installation, and the checks that
// every download address and file name from the hub must pass.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace hub {

struct hubOTAPackage {
  std::string URL;
  std::string Filename;
  std::string SHA256;  // 64 characters, lower case
  int64_t Size = 0;
  std::string Edition;
  std::string Product;
};

// The checked record, or an error whose text is shown to the administrator as it is.
platform::Result<hubOTAPackage> fetchHubOTAPackage(bool verbose);

// A host of the allowed set; a local one (loopback name or private address) only when it is the
// configured hub, and only at its port: the download's connect check lets nothing else local through.
struct AllowedHost {
  std::string host;  // lower case, no brackets
  int port = 0;      // 0: any port
};
std::vector<AllowedHost> officialOTAAllowedHosts();

// The configured hub's host and port: downloads may connect there even when it is local.
AllowedHost hubEndpoint();

// A GET of a package at url: redirects followed, every address checked when connecting,
// the configured hub passing even when it is local.
platform::http::ClientRequest hubPackageRequest(const std::string& url);

// http or https, and a host of the allowed set or one that resolves to public addresses only.
bool isAllowedOTAPackageURL(std::string_view url);
std::string defaultOTAFilenameFromURL(std::string_view url);
bool otaHostIsPrivateOrLoopback(std::string_view host);

std::string jsonStringField(const platform::json::Json& obj, const char* key);
int64_t jsonInt64Field(const platform::json::Json& obj, const char* key);

}  // namespace hub
