#pragma once
// A small SMTP client for one message: EHLO, optional STARTTLS, AUTH PLAIN, MAIL/RCPT/DATA, QUIT.
// Every step has a deadline so a hung relay cannot pin the sending thread.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace notify::smtp {

enum class Security {
  Plain,        // never encrypted
  ImplicitTLS,  // TLS from the first byte (port 465)
  StartTLS,     // STARTTLS required after EHLO; no fall-back to plain text
};

struct Timeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds greeting{30000};
  std::chrono::milliseconds command{30000};  // each command and its reply, TLS handshakes too
  std::chrono::milliseconds data{120000};    // the message transfer and its final reply
};

struct Request {
  std::string host;  // also the TLS server name and the name the locality rule looks at
  int port = 465;
  Security security = Security::ImplicitTLS;
  // AUTH PLAIN with an empty identity is sent when user is non-blank after trimming.
  std::string user;
  std::string pass;
  std::string from;
  std::vector<std::string> to;
  std::string message;  // complete message; CRLF lines, dot-stuffed on the wire
  std::string heloName = "localhost";
  Timeouts timeouts;
};

// Sends one message. Errors read like the server's reply ("550 5.1.1 no such user"), the
// connection error, or "unencrypted connection" when credentials would cross an unencrypted
// link to a relay that is not local.
platform::Result<void> Send(const Request& req);

// Credentials may cross an unencrypted connection only to a server named like this.
bool isLocalRelayName(std::string_view host);

// Refuses addresses that could break out of the MAIL FROM/RCPT TO line.
platform::Result<void> validateAddress(std::string_view addr);

}  // namespace notify::smtp
