// Cookies of the share pages and the language switch carry Secure when the request came over
// https through a proxy (X-Forwarded-Proto), like the session cookies.
#include <gtest/gtest.h>

#include "support/installed_site.h"
#include "user_site.h"

using namespace usertest;

namespace {

// Starts an installed site behind a real server, sends the same three requests under different
// X-Forwarded-Proto values and reads the cookies that come back. The share unlock must set
// tl_share_access, and the locale query and the language switch must each set wq_locale, with ";
// Secure" present exactly when the header says https in upper or lower case. The sections below
// turn the language switch on, which the two locale requests rely on.
constexpr const char* kSections =
    R"({"app":{"item_url_secret":"tilvar_user-area-test-secret-0123456789abcdefghijklmnop"},"language":{"enable_switch":true}})";

// The Set-Cookie lines that set name.
std::vector<std::string> cookieLines(const testsupport::HttpResponse& r, const std::string& name) {
  // The "=" is part of the match, so a cookie whose name merely begins with the wanted one is not
  // counted.
  std::vector<std::string> out;
  for (const auto& line : r.headerValues("Set-Cookie"))
    if (line.starts_with(name + "=")) out.push_back(line);
  return out;
}

}  // namespace

TEST(HttpsCookies, ShareAccessAndLocaleAreSecureOverHttps) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, nlohmann::json::object());
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  std::string pathA = lockedSharePath(db, a.id, "right-one", "A site", "https://a.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  struct Case {
    const char* proto;  // nullptr: no header
    bool secure;
  } cases[] = {{nullptr, false}, {"https", true}, {"HTTPS", true}, {"http", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto ? c.proto : "no header");
    std::vector<std::pair<std::string, std::string>> h;
    if (c.proto) h.emplace_back("X-Forwarded-Proto", c.proto);
    // Copied before Content-Type is added, so the GET below carries only the proto header.
    auto form = h;
    form.emplace_back("Content-Type", "application/x-www-form-urlencoded");

    auto unlock = site->server.request("POST", "/share/unlock", form,
                                       "return_url=" + formEscape(pathA) + "&password=right-one");
    auto viaQuery = site->server.get("/?wq_locale=zh-cn", h);
    auto viaSwitch = site->server.request("POST", "/api/locale/switch", form, "locale=en");
    ASSERT_TRUE(unlock && viaQuery && viaSwitch);
    struct Seen {
      const char* what;
      std::vector<std::string> lines;
    } seen[] = {{"share unlock", cookieLines(*unlock, "tl_share_access")},
                {"locale in the query", cookieLines(*viaQuery, "wq_locale")},
                {"language switch", cookieLines(*viaSwitch, "wq_locale")}};
    for (const auto& s : seen) {
      // Without this a response that set no such cookie would pass, as the loop below would have
      // nothing to check.
      ASSERT_FALSE(s.lines.empty()) << s.what;
      for (const auto& line : s.lines)
        EXPECT_EQ(line.find("; Secure") != std::string::npos, c.secure) << s.what << ": " << line;
    }
  }
}
