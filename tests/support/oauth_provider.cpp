/*
 * Plays the provider's side of a login on top of MiniHttpServer. /authorize redirects back with a
 * code, /token turns that code into the token "tok-<code>", and /userinfo cuts the code out of the
 * token again to find its script. The code is thus the one key that ties the steps together.
 * Scripts and queued codes are shared with the server's threads under mu_, and should be set
 * before the request that needs them.
 */
#include "support/oauth_provider.h"

#include "platform/http/url.h"

namespace testsupport {

using platform::http::queryEscape;

// server_ is the last member, so the state handle() uses exists before the first request, and the
// server's threads are joined before that state is destroyed.
OAuthProviderStandIn::OAuthProviderStandIn() : server_([this](const MiniRequest& r) { return handle(r); }) {}

void OAuthProviderStandIn::script(const std::string& code, OAuthCodeScript s) {
  std::lock_guard lk(mu_);
  scripts_[code] = std::move(s);
}

void OAuthProviderStandIn::nextCode(const std::string& code) {
  std::lock_guard lk(mu_);
  queue_.push_back(code);
}

std::vector<MiniRequest> OAuthProviderStandIn::requests(const std::string& path) const {
  std::vector<MiniRequest> out;
  for (auto& r : server_.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

nlohmann::json OAuthProviderStandIn::configSection(const std::string& redirectURI) const {
  return {{"enabled", true},
          {"provider", "zandrop"},
          {"client_id", "tilvar-client"},
          {"client_secret", "s3cret-value"},
          {"authorize_url", url("/authorize")},
          {"token_url", url("/token")},
          {"userinfo_url", url("/userinfo")},
          {"redirect_uri", redirectURI},
          {"logout_url", url("/logout")}};
}

MiniReply OAuthProviderStandIn::handle(const MiniRequest& r) {
  // Held for the whole answer, so requests are handled one at a time.
  std::lock_guard lk(mu_);
  MiniReply json{200, {{"Content-Type", "application/json"}}, ""};
  if (r.path == "/authorize") {
    std::string code;
    if (!queue_.empty()) {
      code = queue_.front();
      queue_.erase(queue_.begin());
    } else {
      // With nothing queued the codes run code-1, code-2 and so on. Unless such a code is
      // scripted, /token still answers it but /userinfo gives 401.
      code = "code-" + std::to_string(++issued_);
    }
    std::string back = r.param("redirect_uri");
    // A redirect_uri that already has a query gets "&code=" rather than a second "?".
    back += (back.find('?') == std::string::npos ? "?" : "&") + std::string("code=") + queryEscape(code) +
            "&state=" + queryEscape(r.param("state"));
    return MiniReply{302, {{"Location", back}}, ""};
  }
  if (r.path == "/token") {
    std::string code = r.param("code", true);
    auto it = scripts_.find(code);
    OAuthCodeScript s = it == scripts_.end() ? OAuthCodeScript{} : it->second;
    json.status = s.tokenStatus;
    for (const auto& h : s.tokenHeaders) json.headers.push_back(h);
    json.body = s.tokenBody ? *s.tokenBody
                            : nlohmann::json{{"access_token", "tok-" + code}, {"token_type", "Bearer"}, {"expires_in", 3600}}
                                  .dump();
    return json;
  }
  if (r.path == "/userinfo") {
    std::string auth = r.header("authorization");
    // 11 is the length of "Bearer tok-", so "Bearer tok-abc" yields "abc". A scripted tokenBody
    // must keep this token form if /userinfo is to find the code.
    std::string code = auth.starts_with("Bearer tok-") ? auth.substr(11) : "";
    auto it = scripts_.find(code);
    if (it == scripts_.end()) return MiniReply{401, {{"Content-Type", "application/json"}}, R"({"error":"invalid_token"})"};
    json.status = it->second.userinfoStatus;
    json.body = it->second.userinfoBody ? *it->second.userinfoBody : it->second.claims.dump();
    return json;
  }
  if (r.path == "/logout") return MiniReply{200, {{"Content-Type", "text/plain"}}, "signed out"};
  return MiniReply{404, {}, "not found"};
}

}  // namespace testsupport
