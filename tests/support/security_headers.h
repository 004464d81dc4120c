#pragma once
// The five security headers every answer carries, written out as the site must send them.
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline const std::vector<std::pair<std::string, std::string>> kSecurityHeaders = {
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "strict-origin-when-cross-origin"},
    {"X-Frame-Options", "SAMEORIGIN"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; "
     "style-src 'self' 'unsafe-inline' https:; script-src 'self' 'unsafe-inline' https:; "
     "font-src 'self' data: https:; connect-src 'self' https: wss: blob:; frame-src 'self' https:; "
     "frame-ancestors 'self'; base-uri 'self'; form-action 'self'"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
};

}  // namespace testsupport
