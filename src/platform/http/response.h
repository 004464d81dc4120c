#pragma once
// Writing an answer: the ResponseWriter interface handlers write to, the
// in-memory recorder middlewares wrap around handlers, and the small standard answers.
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/cookie.h"
#include "platform/http/headers.h"

namespace platform::http {

class Request;

// Same contract as Go's http.ResponseWriter: change header() before the first
// writeHeader/write; write() without writeHeader() means status 200; a body
// written without a Content-Type gets one detected from its first bytes.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Later calls are ignored.
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // The status written so far, 0 before writeHeader/write.
  virtual int status() const = 0;
  bool wroteHeader() const { return status() != 0; }
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// Wraps h in the middlewares, the first one outermost.
Handler chain(Handler h, std::initializer_list<Middleware> outermostFirst);

// Holds a whole answer in memory: header set, status (200 unless written), body.
class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int status) override;
  void write(std::string_view data) override;
  int status() const override { return code_; }

  // The status to send: the written one, or 200.
  int code() const { return code_ ? code_ : 200; }
  // Headers as they were when the status was written (the live set before that).
  const Headers& result() const { return code_ ? snapshot_ : header_; }
  const std::string& body() const { return body_; }
  // Copies the recorded answer onto w: each recorded name replaces w's values of
  // that name, then the status, then the body when not empty.
  void copyTo(ResponseWriter& w) const;

 private:
  Headers header_;
  Headers snapshot_;
  int code_ = 0;
  std::string body_;
};

// Status line text: 404 -> "Not Found"; "" when unknown.
std::string_view statusText(int code);

// Plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the text and a line feed.
void error(ResponseWriter& w, std::string_view text, int code);
// 404 "404 page not found".
void notFound(Request& r, ResponseWriter& w);
// Redirect with Location = url (a relative url is resolved against the request path);
// GET gets a short HTML body.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
// Adds a Set-Cookie header, replacing an earlier one of the same cookie name; nothing
// when the cookie's name is invalid.
void setCookie(ResponseWriter& w, const Cookie& c);

// Writes body with status 200 (or the status already written).
inline void writeString(ResponseWriter& w, std::string_view body) { w.write(body); }

}  // namespace platform::http
