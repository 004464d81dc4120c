/*
 * Builds the JSON answers and writes them to the ResponseWriter. The envelope writers fill an
 * Envelope with the members their shape calls for, encode() turns it into one text, and send()
 * puts out Content-Type, status and body in that order. writeJSON skips Envelope and hands its
 * marshalled value straight to send(). The Json and OrderedJson overloads differ only in the type
 * they marshal. No state is kept between calls.
 */
#include "core/envelope.h"

#include "core/i18n.h"

#include <optional>
#include <string>

namespace core {

namespace {

// True for an empty string too. The test is bytewise over ASCII white space, so a Unicode space
// counts as text.
bool blank(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')) return false;
  return true;
}

// Members in sorted key order; a member is written only when given.
struct Envelope {
  // Inserted into the output as it stands, so it must be valid JSON already; a plain string here
  // would break the object.
  std::optional<std::string> data{};  // already-encoded JSON
  std::optional<int> errorCode{};
  // A view, not a copy: the text must outlive the call of encode().
  std::optional<std::string_view> message{};
  std::optional<std::string_view> redirect{};
  bool success = false;

  // The blocks below stand in alphabetical key order, and a new member has to be slotted in the
  // same way. With errorCode 7 and message "x" the result is
  // {"error_code":7,"message":"x","success":false} and a line feed.
  std::string encode() const {
    std::string out = "{";
    auto key = [&](const char* k) {
      // A size of 1 means only the opening brace is there, so the first member gets no comma
      // before it.
      if (out.size() > 1) out += ',';
      out += '"';
      out += k;
      out += "\":";
    };
    if (data) {
      key("data");
      out += *data;
    }
    if (errorCode) {
      key("error_code");
      out += std::to_string(*errorCode);
    }
    if (message) {
      key("message");
      platform::json::AppendString(out, *message);
    }
    if (redirect) {
      key("redirect");
      platform::json::AppendString(out, *redirect);
    }
    key("success");
    out += success ? "true" : "false";
    out += "}\n";
    return out;
  }
};

void send(ResponseWriter& w, int status, const std::string& body) {
  // Headers have to be set before writeHeader sends the status line.
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(status);
  w.write(body);
}

// Turns a null value into an empty object, so that clients of jsonPayload can read data as an
// object. writeOK and writeErrData call Marshal directly and keep null.
template <class J>
std::string objectOrEmpty(const J& data) {
  return data.is_null() ? std::string("{}") : platform::json::Marshal(data);
}

}  // namespace

void jsonMsg(ResponseWriter& w, int status, bool ok, std::string_view message) {
  send(w, status, Envelope{.message = message, .success = ok}.encode());
}

void jsonPayload(ResponseWriter& w, bool ok, const Json& data) {
  send(w, 200, Envelope{.data = objectOrEmpty(data), .success = ok}.encode());
}

void jsonPayload(ResponseWriter& w, bool ok, const OrderedJson& data) {
  send(w, 200, Envelope{.data = objectOrEmpty(data), .success = ok}.encode());
}

void jsonPayloadUnauthorized(ResponseWriter& w, std::string_view message) {
  // Held in a local because Envelope stores only a view; the string has to live until encode() has
  // run.
  std::string msg = blank(message) ? T("admin.error.session") : std::string(message);
  send(w, 401, Envelope{.message = msg, .success = false}.encode());
}

void writeOK(ResponseWriter& w, const Json& data, std::string_view message) {
  send(w, 200, Envelope{.data = platform::json::Marshal(data), .message = message, .success = true}.encode());
}

void writeOK(ResponseWriter& w, const OrderedJson& data, std::string_view message) {
  send(w, 200, Envelope{.data = platform::json::Marshal(data), .message = message, .success = true}.encode());
}

void writeErr(ResponseWriter& w, int code, int status, std::string_view message) {
  send(w, status, Envelope{.errorCode = code, .message = message, .success = false}.encode());
}

void writeErrData(ResponseWriter& w, int code, int status, std::string_view message, const Json& data) {
  send(w, status,
       Envelope{.data = platform::json::Marshal(data), .errorCode = code, .message = message, .success = false}
           .encode());
}

void writeErrData(ResponseWriter& w, int code, int status, std::string_view message, const OrderedJson& data) {
  send(w, status,
       Envelope{.data = platform::json::Marshal(data), .errorCode = code, .message = message, .success = false}
           .encode());
}

void writeLoginJSON(ResponseWriter& w, bool ok, std::string_view message, std::string_view redirect) {
  Envelope e{.message = message, .success = ok};
  // A redirect left unset drops the key from the answer, whereas an empty message is still written
  // as "".
  if (!blank(redirect)) e.redirect = redirect;
  send(w, 200, e.encode());
}

void writeJSON(ResponseWriter& w, int status, const Json& v) { send(w, status, platform::json::Marshal(v) + "\n"); }

void writeJSON(ResponseWriter& w, int status, const OrderedJson& v) {
  send(w, status, platform::json::Marshal(v) + "\n");
}

}  // namespace core
