#pragma once
// multipart/form-data request bodies (file uploads). Request::form() and formValue()
// parse them on first use, like url-encoded bodies; files are read with formFile().
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/result.h"

namespace platform::http {

struct FileHeader {
  std::string filename;  // the base name the client gave
  Headers header;        // the part's own headers (Content-Type, Content-Disposition)
  std::string content;
  std::size_t size() const { return content.size(); }
};

struct MultipartForm {
  Values value;
  std::map<std::string, std::vector<FileHeader>, std::less<>> file;
};

// "form-data; name=\"a\"" -> ("form-data", {name: a}); keys lower-cased; false when malformed.
bool parseMediaType(std::string_view v, std::string& mediaType, std::map<std::string, std::string>& params);

// Parses a multipart/form-data body with the given boundary.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary);

// Parses the request's multipart body once (also the url-encoded form and query):
// fills r.multipartForm and adds its values to r.form() and r.postForm().
// Error "request Content-Type isn't multipart/form-data" for other bodies.
Result<void> parseMultipartForm(Request& r);

// The first file uploaded under key; nullptr when there is none.
const FileHeader* formFile(Request& r, std::string_view key);

}  // namespace platform::http
