/*
 * Copies one URL part into a std::string and frees the buffer libcurl allocated.
 */
#include "platform/http/curl_url.h"

namespace platform::http {

std::string curlURLPart(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

}  // namespace platform::http
