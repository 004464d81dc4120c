#pragma once
// An OAuth2 provider stand-in on loopback for the sign-on tests. Endpoints:
//   GET  /authorize  302 back to redirect_uri with the next code and the given state
//   POST /token      the code's scripted token answer (default: an access token "tok-<code>")
//   GET  /userinfo   the scripted claims of the code whose token is presented
//   GET  /logout     200
// Every request is logged with its headers and body.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/mini_http.h"

namespace testsupport {

struct OAuthCodeScript {
  nlohmann::json claims = nlohmann::json::object();  // the userinfo answer
  int tokenStatus = 200;
  std::optional<std::string> tokenBody;               // replaces the default token JSON
  std::vector<std::pair<std::string, std::string>> tokenHeaders;
  int userinfoStatus = 200;
  std::optional<std::string> userinfoBody;            // replaces the claims JSON
};

class OAuthProviderStandIn {
 public:
  OAuthProviderStandIn();

  // Scripts one code; the /authorize endpoint hands out codes queued with nextCode().
  void script(const std::string& code, OAuthCodeScript s);
  void nextCode(const std::string& code);

  std::string url(const std::string& path) const { return server_.url(path); }
  int port() const { return server_.port(); }
  std::vector<MiniRequest> requests() const { return server_.requests(); }
  std::vector<MiniRequest> requests(const std::string& path) const;
  // The oauth2 config section pointing at this stand-in.
  nlohmann::json configSection(const std::string& redirectURI) const;

 private:
  MiniReply handle(const MiniRequest& r);

  mutable std::mutex mu_;
  std::map<std::string, OAuthCodeScript> scripts_;
  std::vector<std::string> queue_;
  int issued_ = 0;
  MiniHttpServer server_;
};

}  // namespace testsupport
