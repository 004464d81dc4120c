#pragma once
// Small helpers of the sign-in tests: solving the site's captcha with the test decoder,
// form posts, cookies of an answer, accounts with a known password.
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/url.h"
#include "support/captcha_decoder.h"
#include "support/installed_site.h"
#include "user/password.h"

namespace authtest {

// The sign-in API's answers, byte for byte.
inline const std::string kWrong = R"({"message":"Wrong user name or password.","success":false})" "\n";
inline const std::string kLocked =
    R"({"message":"Too many failed sign-in attempts. Please wait 15 minutes and try again.","success":false})" "\n";
inline const std::string kWelcome = R"({"message":"","redirect":"/user/monitors","success":true})" "\n";


using Headers = std::vector<std::pair<std::string, std::string>>;

struct Solved {
  std::string key;
  std::string answer;
};

inline std::optional<Solved> solveCaptcha(testsupport::E2EServer& s,
                                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = s.get("/api/v1/captcha/new", std::move(headers));
  if (!r || r->status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto code = testsupport::decodeCaptchaDataURL(j["data"]["image"].get<std::string>());
  if (!code) return std::nullopt;
  return Solved{j["data"]["key"].get<std::string>(), *code};
}

inline std::string form(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += '&';
    out += platform::http::queryEscape(k) + "=" + platform::http::queryEscape(v);
  }
  return out;
}

inline std::optional<testsupport::HttpResponse> postForm(testsupport::E2EServer& s, const std::string& path,
                                                         const std::string& body, Headers extra = {}) {
  extra.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return s.request("POST", path, extra, body);
}

// The Set-Cookie line of a cookie, "" when none.
inline std::string setCookie(const testsupport::HttpResponse& r, const std::string& name) {
  for (const auto& v : r.headerValues("Set-Cookie"))
    if (v.starts_with(name + "=")) return v;
  return "";
}

// "a=1; b=2" of every cookie the answer set with a value.
inline std::string cookieHeader(const testsupport::HttpResponse& r) {
  std::string out;
  for (const auto& v : r.headerValues("Set-Cookie")) {
    std::string pair = v.substr(0, v.find(';'));
    if (pair.find('=') + 1 == pair.size()) continue;  // deleted cookie
    if (!out.empty()) out += "; ";
    out += pair;
  }
  return out;
}

// An active account with a real password hash.
inline int64_t addAccount(testsupport::InstalledSite& site, const std::string& name, const std::string& email,
                          const std::string& password, int role = 2) {
  auto hash = user::HashPassword(password);
  if (!hash) return 0;
  int64_t now = std::time(nullptr);
  auto id = site.database->db().InsertPrepared(
      "INSERT INTO tl_users (username, email, password, role, status, created_at, updated_at) VALUES (?, ?, ?, ?, 1, ?, ?)",
      {name, email, *hash, role, now, now});
  return id ? *id : 0;
}

inline const Headers kAjax = {{"X-Requested-With", "XMLHttpRequest"}};

// A captcha solved ahead, fetched from an address of its own so that the captcha limit stays
// out of the way of the sign-in limits under test.
struct CaptchaSource {
  testsupport::E2EServer& s;
  int fetches = 0;

  std::optional<Solved> next() {
    return solveCaptcha(s, {{"X-Forwarded-For", "192.0.2." + std::to_string(++fetches % 250)}});
  }
};

// One sign-in with a captcha solved ahead; the client address comes from the headers (the tests
// talk from loopback, a trusted peer). The AJAX answer's body, or the form post's Location.
inline std::string signInWith(testsupport::E2EServer& s, const Solved& cap, Headers h, const std::string& name,
                              const std::string& pw, bool ajax = true) {
  if (ajax) h.insert(h.end(), kAjax.begin(), kAjax.end());
  auto r = postForm(s, "/login",
                    form({{"username", name}, {"password", pw}, {"captcha_key", cap.key}, {"captcha", cap.answer}}), h);
  if (!r) return "no answer";
  return ajax ? r->body : r->header("Location");
}

// Headers that name ip as the client (loopback is a trusted peer).
inline Headers from(const std::string& ip) { return {{"X-Forwarded-For", ip}}; }

// Sign-ins to one server, each with a captcha of its own; "no captcha" when none could be solved.
struct SignInClient {
  testsupport::E2EServer& server;
  CaptchaSource captchas{server};

  std::string signIn(const Headers& h, const std::string& name, const std::string& pw, bool ajax = true) {
    auto cap = captchas.next();
    if (!cap) return "no captcha";
    return signInWith(server, *cap, h, name, pw, ajax);
  }
  std::string signIn(const std::string& ip, const std::string& name, const std::string& pw) {
    return signIn(from(ip), name, pw);
  }
};

}  // namespace authtest
