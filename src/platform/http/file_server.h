#pragma once
// Serving files from a folder on disk: content type from the extension (else sniffed),
// Last-Modified with If-Modified-Since, one byte range, no directory listings (a
// directory is "not found", its index file is never served in its place) and nothing
// outside the folder (".." cannot leave it, NUL bytes and escaping symlinks are refused).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

// Serves the request's path below root (see stripPrefix for a route prefix).
Handler fileServer(std::string root);
// Removes prefix from the request's path before calling h; a path without it gets 404.
Handler stripPrefix(std::string prefix, Handler h);

// Serves one file (content type, conditional requests, ranges). A missing file or a
// directory answers 404.
void serveFile(Request& r, ResponseWriter& w, const std::string& filePath);

// Serves content held in memory under a name (for its extension) and a modification
// time (Unix seconds, 0 for none), with conditional requests and ranges.
void serveContent(Request& r, ResponseWriter& w, std::string_view name, std::int64_t modTime,
                  std::string_view content);

}  // namespace platform::http
