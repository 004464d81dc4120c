/*
 * Makes the two server-side calls that follow a provider's redirect: the code is posted for an
 * access token, and the token is then sent as a bearer header to fetch the user's claims. Both
 * calls share a time limit and a body cap, accept any 2xx status, and want a JSON object as the
 * answer. A failure comes back as an error and no partial result is returned. Claim values of
 * differing JSON types are reduced to text in one place, so ids compare the same way at each
 * sign-in.
 */
#include "user/oauth_client.h"

#include <chrono>

#include "platform/http/client.h"
#include "platform/http/url.h"
#include "platform/text/text.h"

namespace user {

namespace http = platform::http;
using platform::json::Json;
using platform::text::TrimSpace;

namespace {

// 1,048,576 bytes, given to both requests as the largest answer body.
constexpr std::size_t kAnswerCap = 1 << 20;
constexpr auto kTimeout = std::chrono::seconds(20);

}  // namespace

// An object or array comes back as its JSON text, so a claim of an unexpected type is not lost
// without notice.
std::string claimText(const Json* v) {
  if (!v || v->is_null()) return "";
  if (v->is_string()) return TrimSpace(v->get<std::string>());
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  // Integers keep every digit: two large ids must never read as the same text.
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    char buf[64];
    // Takes the fewest digits that read back as the same number: 1.5 prints as "2" with one digit,
    // which differs, and as "1.5" with two, which matches. Seventeen digits are enough for any
    // finite double.
    for (int prec = 1; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  return TrimSpace(v->dump());
}

platform::Result<oauthTokenResponse> oauthExchangeCode(const core::OAuth2Config& o, const std::string& code) {
  http::Values form;
  form.set("grant_type", "authorization_code");
  form.set("code", code);
  form.set("redirect_uri", TrimSpace(o.redirect_uri));
  form.set("client_id", TrimSpace(o.client_id));
  form.set("client_secret", TrimSpace(o.client_secret));
  http::ClientRequest q;
  q.method = "POST";
  q.url = TrimSpace(o.token_url);
  q.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  q.body = form.encode();
  q.timeout = kTimeout;
  q.maxBodyBytes = kAnswerCap;
  q.maxRedirects = 0;  // a 307/308 would post the client secret on to another address
  auto r = http::fetch(q);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    return platform::fail("token status " + std::to_string(r->status) + ": " + TrimSpace(r->body));
  // With exceptions turned off, bad JSON gives a discarded value, which the next test turns into
  // an ordinary error.
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::fail("token answer is not a JSON object");
  oauthTokenResponse t;
  // A missing or null key leaves the field empty and passes; only a value of another type fails.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("access_token", t.AccessToken) || !text("token_type", t.TokenType))
    return platform::fail("token answer: a text field holds another type");
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // A number in quotes or with a fraction is refused: 3600 passes, "3600" and 3600.5 do not.
    // Missing or null leaves ExpiresIn at 0.
    if (!it->is_number_integer()) return platform::fail("token answer: expires_in is not an integer");
    t.ExpiresIn = it->get<int64_t>();
  }
  // An empty or blank token is an error even with a 2xx status, since the userinfo request depends
  // on it.
  if (TrimSpace(t.AccessToken).empty()) return platform::fail("missing access_token");
  return t;
}

platform::Result<oauthUserClaims> oauthFetchUserinfo(const core::OAuth2Config& o, const std::string& accessToken) {
  http::ClientRequest q;
  q.url = TrimSpace(o.userinfo_url);
  q.headers = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  q.timeout = kTimeout;
  q.maxBodyBytes = kAnswerCap;
  q.maxRedirects = 10;
  auto r = http::fetch(q);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299)
    return platform::fail("userinfo status " + std::to_string(r->status) + ": " + TrimSpace(r->body));
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return platform::fail("userinfo answer is not a JSON object");
  auto field = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  oauthUserClaims c;
  c.Sub = claimText(field("sub"));
  c.PreferredUsername = claimText(field("preferred_username"));
  // The second key is read only when the first is missing, null or blank.
  if (c.PreferredUsername.empty()) c.PreferredUsername = claimText(field("username"));
  c.Email = claimText(field("email"));
  const Json* verified = field("email_verified");
  // Only a JSON true counts; the text "true" does not. oauthFindOrCreateUser relies on this before
  // it attaches an identity to an existing account by e-mail.
  c.EmailVerified = verified && verified->is_boolean() && verified->get<bool>();
  // The subject is half of the key that identities are stored under, so claims without it cannot
  // be used.
  if (c.Sub.empty()) return platform::fail("missing sub");
  return c;
}

}  // namespace user
