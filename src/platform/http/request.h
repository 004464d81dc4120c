#pragma once
// One HTTP request as a handler sees it. Handlers run synchronously on a worker
// thread and may keep references into the request until they return.
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/cookie.h"
#include "platform/http/headers.h"
#include "platform/http/url.h"
#include "platform/result.h"

namespace platform::http {

struct MultipartForm;  // multipart.h

class Request {
 public:
  std::string method;      // "GET", as sent (upper case by convention)
  std::string target;      // the request-target as sent: "/a%20b?x=1" (Go's RequestURI)
  std::string rawPath;     // escaped path without the query
  std::string path;        // decoded path
  std::string rawQuery;    // without "?"
  int protoMajor = 1;
  int protoMinor = 1;
  std::string host;        // Host header (or the authority of an absolute target)
  Headers header;
  std::string body;
  std::string remoteAddr;  // "ip:port", "[v6]:port"
  bool tls = false;        // this server speaks plain HTTP; kept for handlers that test it

  // Builds a request from a target such as "/x?a=1" (tests, internal re-dispatch).
  static Request make(std::string method, std::string_view target);
  // Sets target, rawPath, path and rawQuery; false when the path does not decode.
  bool setTarget(std::string_view target);

  // Query values of the URL (parsed on first use).
  const Values& query() const;

  // Parses the URL query and, for POST, PUT and PATCH with an
  // application/x-www-form-urlencoded or multipart body, the body. Values of the body come
  // first. Safe to call more than once; the error of the first call is kept.
  Result<void> parseForm();
  // Form values (body and query); parses the form on first use (an error leaves what was read).
  const Values& form();
  // Only the body values of a url-encoded or multipart POST/PUT/PATCH.
  const Values& postForm();
  // First form value of the key (body first, then query), "" when absent.
  std::string formValue(std::string_view key);
  std::string postFormValue(std::string_view key);

  // The request's cookies; cookie(name) is the first with that name.
  std::vector<Cookie> cookies() const;
  std::optional<Cookie> cookie(std::string_view name) const;

  // Wildcard values set by the router: "/user/monitors/{id}" -> pathValue("id").
  std::string pathValue(std::string_view name) const;
  void setPathValue(std::string name, std::string value);

  // Per-request values that middlewares hand to handlers (locale, session user, ...).
  template <typename T>
  void setValue(const std::string& key, T v) {
    values_[key] = std::move(v);
  }
  template <typename T>
  const T* value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  std::string userAgent() const { return header.get("User-Agent"); }
  std::string referer() const { return header.get("Referer"); }

  // Multipart form data, once parsed by parseMultipartForm (multipart.h); null otherwise.
  std::shared_ptr<MultipartForm> multipartForm;
  // Used by parseMultipartForm: appends the parts' values to form() and postForm().
  void addMultipartValues(const Values& v);

 private:
  mutable std::optional<Values> query_;
  std::optional<Values> form_;
  std::optional<Values> postForm_;
  std::optional<Error> formErr_;
  bool multipartTried_ = false;
  std::map<std::string, std::string, std::less<>> pathValues_;
  std::map<std::string, std::any> values_;
};

}  // namespace platform::http
