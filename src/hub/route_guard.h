#pragma once
// The method check of the hub's console endpoints.
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace hub {

// True for the expected method; otherwise the 405 answer written.
inline bool methodIs(platform::http::Request& r, platform::http::ResponseWriter& w, const char* method) {
  if (r.method == method) return true;
  platform::http::error(w, "Method Not Allowed", 405);
  return false;
}

}  // namespace hub
