// OAuth2 sign-on, linking and the account pages against the provider stand-in.
#include <gtest/gtest.h>

#include <regex>

#include "auth_helpers.h"
#include "platform/db/value.h"
#include "support/oauth_provider.h"

using authtest::setCookie;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Keeps the name=value part that a client sends back. A line without attributes is returned whole,
// and an empty line stays empty.
std::string cookiePair(const std::string& setCookieLine) { return setCookieLine.substr(0, setCookieLine.find(';')); }

// One round trip. callback stays empty when the start did not answer 302, and state stays empty
// when the redirect carried none, so tests assert callback before reading it.
struct Flow {
  std::optional<testsupport::HttpResponse> start, callback;
  std::string state;
};

// Starts a flow (with the given session cookie) and returns to the callback with a code.
Flow runFlow(testsupport::E2EServer& s, const std::string& code, const std::string& session = "",
             const std::string& startQuery = "", const std::string& stateOverride = "") {
  Flow f;
  authtest::Headers h;
  if (!session.empty()) h.emplace_back("Cookie", session);
  f.start = s.get("/oauth/start" + startQuery, h);
  if (!f.start || f.start->status != 302) return f;
  std::smatch m;
  std::string loc = f.start->header("Location");
  if (std::regex_search(loc, m, std::regex("[?&]state=([^&]+)"))) f.state = m[1];
  std::string cookies = session;
  for (const char* name : {"oauth_csrf", "oauth_intent", "oauth_next"}) {
    std::string line = setCookie(*f.start, name);
    // A line with Max-Age=0 deletes the cookie, and a browser would not send it back either.
    if (line.empty() || line.find("Max-Age=0") != std::string::npos) continue;
    cookies += (cookies.empty() ? "" : "; ") + cookiePair(line);
  }
  // The override replaces only the state in the URL; the cookies still belong to the real flow,
  // which is how a mismatch is produced.
  std::string state = stateOverride.empty() ? f.state : stateOverride;
  // code and state go into the URL unescaped, so the codes chosen by tests must need no escaping.
  f.callback = s.get("/oauth/callback?code=" + code + "&state=" + state, {{"Cookie", cookies}});
  return f;
}

// The callback address contains the site's own port, so the installed site must exist before this
// section can be built. Without localLogin the option is left as the provider section has it.
nlohmann::json oauthSection(const testsupport::OAuthProviderStandIn& p, int sitePort, bool localLogin) {
  auto o = p.configSection("http://127.0.0.1:" + std::to_string(sitePort) + "/oauth/callback");
  if (localLogin) o["enable_local_login"] = true;
  return o;
}

int64_t userIDOf(testsupport::InstalledSite& site, const testsupport::HttpResponse& r) {
  // A response without the wq_uid cookie gives 0, which tests use as "nobody signed in". A value
  // that is not a number would make stoll throw.
  std::string uid = cookiePair(setCookie(r, "wq_uid"));
  return uid.empty() ? 0 : std::stoll(uid.substr(uid.find('=') + 1));
}

// The steps build on one another: the account made by code c1 is found again by c1b and later
// disabled, and the count of token requests after c1 relies on the earlier steps having made none.
TEST(OAuthE2E, StartCallbackAndAccounts) {
  testsupport::OAuthProviderStandIn idp;
  TILVAR_INSTALLED_SITE(site, "{}");
  site->config["oauth2"] = oauthSection(idp, site->server.port(), false);
  site->writeConfig();
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;

  // The start: sorted query, a 32-character state and the three cookies in order.
  auto start = s.get("/oauth/start?redirect=%2Fuser%2Fmonitors");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 302);
  // Escaped once here, since both the authorize URL and the token request body carry the address
  // in this form.
  std::string cb = platform::http::queryEscape("http://127.0.0.1:" + std::to_string(s.port()) + "/oauth/callback");
  // The inner replace puts a backslash before each dot and question mark of the provider's
  // address, so that they match literally within the larger pattern.
  EXPECT_TRUE(std::regex_match(start->header("Location"),
                               std::regex(std::regex_replace(idp.url("/authorize"), std::regex("[.?]"), "\\$&") +
                                          "\\?client_id=tilvar-client&redirect_uri=" + cb +
                                          "&response_type=code&scope=openid\\+profile\\+email&state=[A-Za-z0-9_-]{32}")))
      << start->header("Location");
  std::vector<std::string> flowCookies;
  for (const auto& v : start->headerValues("Set-Cookie")) flowCookies.push_back(v);
  ASSERT_EQ(flowCookies.size(), 3u);
  const char* names[] = {"oauth_csrf=", "oauth_intent=login", "oauth_next=/user/monitors"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(flowCookies[i].starts_with(names[i])) << flowCookies[i];
    EXPECT_TRUE(contains(flowCookies[i], "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax")) << flowCookies[i];
  }

  // Only GET runs the flow: a HEAD or POST neither starts one nor spends the code at the provider,
  // even with the flow's own cookies and state.
  std::string flowCookieHeader;
  for (const char* name : {"oauth_csrf", "oauth_intent", "oauth_next"})
    flowCookieHeader += cookiePair(setCookie(*start, name)) + "; ";
  // The state is taken from the real start, so the callback requests below are complete apart from
  // their method and can be turned away for that alone.
  std::string startLoc = start->header("Location");
  std::smatch st;
  ASSERT_TRUE(std::regex_search(startLoc, st, std::regex("[?&]state=([^&]+)")));
  // HEAD reaches the GET routes and is refused; POST has none and gets the themed 404.
  for (auto [method, status] : {std::pair{"HEAD", 405}, std::pair{"POST", 404}}) {
    for (const std::string& target :
         {std::string("/oauth/start"), "/oauth/callback?code=c-head&state=" + st[1].str()}) {
      auto res = s.request(method, target, {{"Cookie", flowCookieHeader}});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, status) << method << " " << target;
      EXPECT_TRUE(res->headerValues("Set-Cookie").empty()) << method << " " << target;
    }
  }
  // A code can be spent only by a token request, so an empty log shows that none of the four
  // requests above reached that stage.
  EXPECT_TRUE(idp.requests("/token").empty());

  // With local sign-in off the sign-in page starts the flow itself.
  auto loginPage = s.get("/login", {{"Accept", "text/html"}});
  ASSERT_TRUE(loginPage);
  EXPECT_TRUE(loginPage->header("Location").starts_with(idp.url("/authorize?"))) << loginPage->header("Location");
  // With an err parameter the page is shown instead of redirecting. Otherwise a failed sign-on
  // would go straight back to the provider and its message would not be seen.
  auto failedPage = s.get("/login?err=oauth_denied", {{"Accept", "text/html"}});
  ASSERT_TRUE(failedPage);
  EXPECT_EQ(failedPage->status, 200);
  EXPECT_TRUE(contains(failedPage->body, "Single sign-on was cancelled."));

  // A wrong state ends the flow and deletes its cookies.
  auto bad = runFlow(s, "c-bad", "", "", "not-the-state");
  ASSERT_TRUE(bad.callback);
  EXPECT_EQ(bad.callback->header("Location"), "/login?err=oauth_state");
  for (const char* name : {"oauth_csrf", "oauth_next", "oauth_intent"})
    EXPECT_TRUE(contains(setCookie(*bad.callback, name), "Max-Age=0")) << name;

  // A first sign-in creates the account; the same subject comes back to it.
  testsupport::OAuthCodeScript alice;
  alice.claims = {{"sub", "alice-sub"}, {"preferred_username", "Alice.Example"}, {"email", "Alice@Example.test"}};
  // Two codes share one set of claims, so the second flow is a separate sign-in by the same
  // subject.
  idp.script("c1", alice);
  idp.script("c1b", alice);
  auto first = runFlow(s, "c1");
  ASSERT_TRUE(first.callback);
  // No redirect was asked for at the start, so this is the default landing page.
  EXPECT_EQ(first.callback->header("Location"), "/user/monitors");
  // 2592000 seconds are 30 days of 86400.
  EXPECT_TRUE(contains(setCookie(*first.callback, "wq_token"), "Max-Age=2592000"));
  auto tokenPosts = idp.requests("/token");
  ASSERT_EQ(tokenPosts.size(), 1u);  // the bad-state flow made none
  EXPECT_EQ(tokenPosts.back().method, "POST");
  EXPECT_EQ(tokenPosts.back().header("accept"), "application/json");
  EXPECT_EQ(tokenPosts.back().body,
            "client_id=tilvar-client&client_secret=s3cret-value&code=c1&grant_type=authorization_code&redirect_uri=" + cb);
  EXPECT_EQ(idp.requests("/userinfo").back().header("authorization"), "Bearer tok-c1");
  int64_t aliceID = userIDOf(*site, *first.callback);
  auto row = site->database->db().GetRowPrepared("SELECT username, email FROM tl_users WHERE id=?", {aliceID});
  ASSERT_TRUE(row && *row);
  // The dot in the preferred name became an underscore, while the letter case of both name and
  // address was kept.
  EXPECT_EQ(platform::db::toString(**row, "username"), "Alice_Example");
  EXPECT_EQ(platform::db::toString(**row, "email"), "Alice@Example.test");
  auto again = runFlow(s, "c1b");
  ASSERT_TRUE(again.callback);
  EXPECT_EQ(userIDOf(*site, *again.callback), aliceID);

  // Large numeric subjects stay apart.
  testsupport::OAuthCodeScript n1, n2;
  // Both numbers lie above 2^53, where a double can hold only even integers: read as doubles, each
  // would become 12345678901234568 and the two people would share one account. The bodies are raw
  // text so that the digits reach the site exactly, and the equal usernames leave the subject as
  // the only difference.
  n1.userinfoBody = R"({"sub":12345678901234567,"preferred_username":"numeric"})";
  n2.userinfoBody = R"({"sub":12345678901234568,"preferred_username":"numeric"})";
  idp.script("n1", n1);
  idp.script("n2", n2);
  auto f1 = runFlow(s, "n1"), f2 = runFlow(s, "n2");
  ASSERT_TRUE(f1.callback && f2.callback);
  int64_t id1 = userIDOf(*site, *f1.callback), id2 = userIDOf(*site, *f2.callback);
  EXPECT_GT(id1, 0);
  EXPECT_GT(id2, 0);
  EXPECT_NE(id1, id2);
  auto subj = site->database->db().GetOnePrepared("SELECT subject FROM tl_oauth_identities WHERE user_id=?", {id2});
  // The stored subject must show the digits as sent, with no rounding or exponent.
  ASSERT_TRUE(subj);
  EXPECT_EQ(platform::db::toString(*subj), "12345678901234568");

  // Failures of the provider's answers.
  struct Bad {
    std::string code;
    testsupport::OAuthCodeScript script;
    std::string location;
  };
  testsupport::OAuthCodeScript moved, huge, stringExpiry, noSub;
  moved.tokenStatus = 307;
  // A 307 asks the client to repeat the POST with its body. The target is the token address
  // itself, so following it would show up as a second token request in the count below.
  moved.tokenHeaders = {{"Location", idp.url("/token")}};
  // 1 << 20 is 1048576 bytes of padding, more than the site accepts in an answer.
  huge.claims = {{"sub", "big"}, {"pad", std::string(1 << 20, 'x')}};
  stringExpiry.tokenBody = R"({"access_token":"tok-se","expires_in":"3600"})";
  // A subject of spaces alone counts as missing; the address beside it does not stand in for it.
  noSub.claims = {{"sub", "  "}, {"email", "x@example.test"}};
  std::vector<Bad> bads = {{"moved", moved, "/login?err=oauth_failed"},
                           {"huge", huge, "/login?err=oauth_failed"},
                           {"se", stringExpiry, "/login?err=oauth_failed"},
                           {"nosub", noSub, "/login?err=oauth_failed"}};
  for (const auto& b : bads) {
    idp.script(b.code, b.script);
    std::size_t before = idp.requests("/token").size();
    auto f = runFlow(s, b.code);
    ASSERT_TRUE(f.callback);
    EXPECT_EQ(f.callback->header("Location"), b.location) << b.code;
    // A failed flow must not leave a session behind; an empty string means that no such cookie was
    // set.
    EXPECT_EQ(setCookie(*f.callback, "wq_token"), "") << b.code;
    EXPECT_EQ(idp.requests("/token").size(), before + 1) << b.code << ": one token POST, no repeat";
  }
  // Neither cookies nor a genuine state come with this request, yet the answer is oauth_denied and
  // not oauth_state: the provider's error is looked at before the state.
  auto denied = s.get("/oauth/callback?error=access_denied&state=x");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->header("Location"), "/login?err=oauth_denied");

  // A disabled account is not replaced by a new one.
  ASSERT_TRUE(site->database->db().UpdatePrepared("UPDATE tl_users SET status=0 WHERE id=?", {aliceID}));
  idp.script("c1c", alice);
  auto banned = runFlow(s, "c1c");
  ASSERT_TRUE(banned.callback);
  EXPECT_EQ(banned.callback->header("Location"), "/login?err=oauth_failed");
  // The identity row is still the single one from the first sign-in, so the refused flow neither
  // removed it nor added another.
  auto count = site->database->db().GetOnePrepared("SELECT COUNT(*) FROM tl_oauth_identities WHERE subject='alice-sub'");
  ASSERT_TRUE(count);
  EXPECT_EQ(platform::db::toInt64(*count), 1);

  // Sign-out goes on to the provider's sign-out with the site address.
  auto out = s.get("/logout");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header("Location"),
            idp.url("/logout") + "?post_logout_redirect_uri=" +
                platform::http::queryEscape("http://127.0.0.1:" + std::to_string(s.port()) + "/"));
}

TEST(OAuthE2E, EmailLinkNeedsTrustAndAVerifiedAddress) {
  testsupport::OAuthProviderStandIn idp;
  TILVAR_INSTALLED_SITE(site, "{}");
  auto o = oauthSection(idp, site->server.port(), true);
  // Trust is switched on for both flows, so the difference between them comes from email_verified
  // alone.
  o["trust_email_link"] = true;
  site->config["oauth2"] = o;
  site->writeConfig();
  // bob is a local account with no identity at the provider, so only the address can lead to him.
  int64_t bob = authtest::addAccount(*site, "bob", "bob@example.test", "s3cure-enough");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  testsupport::OAuthCodeScript unverified, verified;
  // The address equals bob's apart from spaces and case, but there is no email_verified claim, so
  // this person must get an account of their own.
  unverified.claims = {{"sub", "bob-1"}, {"email", " BOB@example.test "}, {"preferred_username", "bobby"}};
  verified.claims = {{"sub", "bob-2"}, {"email", "Bob@Example.test"}, {"email_verified", true}};
  idp.script("u", unverified);
  idp.script("v", verified);
  auto fu = runFlow(site->server, "u");
  ASSERT_TRUE(fu.callback);
  int64_t other = userIDOf(*site, *fu.callback);
  EXPECT_GT(other, 0);
  EXPECT_NE(other, bob);
  auto email = site->database->db().GetOnePrepared("SELECT email FROM tl_users WHERE id=?", {other});
  ASSERT_TRUE(email);
  EXPECT_TRUE(email->isNull());  // the address belongs to bob
  auto fv = runFlow(site->server, "v");
  ASSERT_TRUE(fv.callback);
  // With the address verified, a subject not seen before is attached to bob's account, again
  // without regard to letter case.
  EXPECT_EQ(userIDOf(*site, *fv.callback), bob);
}

TEST(OAuthE2E, LinkStatusAndUnlink) {
  testsupport::OAuthProviderStandIn idp;
  TILVAR_INSTALLED_SITE(site, "{}");
  site->config["oauth2"] = oauthSection(idp, site->server.port(), false);
  site->writeConfig();
  auto carol = site->addUser("carol", 2);
  auto dave = site->addUser("dave", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;

  auto anon = s.get("/oauth/start?intent=link");
  ASSERT_TRUE(anon);
  // Linking needs a session. The whole start address, query included, is escaped into next so that
  // the link can go on after sign-in.
  EXPECT_EQ(anon->header("Location"), "/login?err=oauth_login_required&next=%2Foauth%2Fstart%3Fintent%3Dlink");

  testsupport::OAuthCodeScript c;
  c.claims = {{"sub", "carol-sub"}};
  // Both codes name the same subject: carol links it with the first, and dave's attempt with the
  // second then collides.
  idp.script("k1", c);
  idp.script("k2", c);
  // runFlow sends the session cookie on the start and on the callback, so the whole flow runs as
  // carol.
  auto linked = runFlow(s, "k1", carol.cookie, "?intent=link");
  ASSERT_TRUE(linked.callback);
  EXPECT_EQ(linked.callback->header("Location"), "/user/password?oauth_link=1");
  auto status = s.get("/api/user/oauth/status", {{"Cookie", carol.cookie}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->body, R"({"data":{"linked":true,"provider":"zandrop","ready":true},"message":"","success":true})" "\n");

  // The subject stays with the account that linked it first; the refusal returns dave to his
  // password page with an error key, which the next request turns into text.
  auto taken = runFlow(s, "k2", dave.cookie, "?intent=link");
  ASSERT_TRUE(taken.callback);
  EXPECT_EQ(taken.callback->header("Location"), "/user/password?oauth_err=oauth_subject_taken");
  auto page = s.get("/user/password?oauth_err=oauth_subject_taken", {{"Cookie", dave.cookie}, {"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "This single sign-on account is already linked to another user.")) << page->body;

  // Local sign-in is off: the last identity stays.
  auto unlink = s.request("POST", "/api/user/oauth/unlink", {{"Cookie", carol.cookie}});
  ASSERT_TRUE(unlink);
  // Carol's session is valid, so this is 403, whereas the status request without a session below
  // gets 401.
  EXPECT_EQ(unlink->status, 403);
  EXPECT_EQ(unlink->body,
            R"({"message":"This is your only way to sign in, so it cannot be unlinked.","success":false})" "\n");
  auto noSession = s.get("/api/user/oauth/status");
  ASSERT_TRUE(noSession);
  EXPECT_EQ(noSession->status, 401);
}

TEST(AccountE2E, PasswordChangeEndpointPageAndProfile) {
  TILVAR_INSTALLED_SITE(site, "{}");
  int64_t id = authtest::addAccount(*site, "erin", "erin@example.test", "first-secret");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  // A session through the real sign-in.
  auto signIn = [&](const std::string& pw) {
    auto cap = authtest::solveCaptcha(s);
    auto r = authtest::postForm(s, "/login",
                                authtest::form({{"username", "erin"}, {"password", pw}, {"captcha_key", cap->key},
                                                {"captcha", cap->answer}}));
    // A missing response gives an empty string, which the callers' checks on the session then
    // catch.
    return r ? authtest::cookieHeader(*r) : std::string();
  };
  std::string session = signIn("first-secret");
  ASSERT_FALSE(session.empty());

  struct Case {
    std::string body;
    std::string query;
    int status;
    std::string message;
  };
  // The password "123456" has the six characters asked for and so gets past the length check, but
  // is refused later as too easy, with a 500. The number 1234567 is refused for its JSON type, and
  // form text is not accepted as a body.
  std::vector<Case> cases = {
      {R"({"old_password":"nope-nope","new_password":"second-secret","new_password2":"second-secret"})", "", 400,
       "The current password is wrong."},
      {R"({"old_password":"first-secret","new_password":"short","new_password2":"short"})", "", 400,
       "The password needs at least 6 characters."},
      {R"({"old_password":"first-secret","new_password":"second-secret","new_password2":"second-secreT"})", "", 400,
       "The two passwords differ."},
      {R"({"old_password":"first-secret","new_password":"123456","new_password2":"123456"})", "", 500,
       "The password could not be changed. Choose a harder password or try again later."},
      {R"({"old_password":"first-secret","new_password":1234567,"new_password2":"1234567"})", "", 400,
       "The field \"new_password\" must be a string."},
      {"old_password=first-secret&new_password=second-secret&new_password2=second-secret", "", 400,
       "The request body is not valid JSON."},
  };
  // These requests share one session and must all fail without touching the password, since the
  // success below still gives first-secret as the old one.
  for (const auto& c : cases) {
    auto r = s.request("POST", "/api/user/password" + c.query, {{"Cookie", session}}, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // nlohmann::json sorts object keys, so message comes before success as in the response, which
    // also ends with a newline.
    EXPECT_EQ(r->body, nlohmann::json({{"message", c.message}, {"success", false}}).dump() + "\n") << c.body;
  }
  // An empty body takes the query; success renews the session and ends the old one.
  auto ok = s.request("POST",
                      "/api/user/password?old_password=first-secret&new_password=second-secret&new_password2=second-secret",
                      {{"Cookie", session}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"message":"Your password has been changed.","success":true})" "\n");
  // The change answers with new cookies. The two status requests below show that the session used
  // to make it has ended and that its replacement works.
  std::string renewed = authtest::cookieHeader(*ok);
  ASSERT_TRUE(contains(renewed, "wq_token=")) << renewed;
  auto old = s.get("/api/user/oauth/status", {{"Cookie", session}});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 401);
  auto fresh = s.get("/api/user/oauth/status", {{"Cookie", renewed}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_FALSE(signIn("second-secret").empty());

  // The page's form post and its messages.
  std::string now = signIn("second-secret");
  auto post = authtest::postForm(s, "/user/password",
                                 authtest::form({{"old_password", "wrong-one"}, {"new_password", "third-secret"},
                                                 {"new_password2", "third-secret"}}),
                                 {{"Cookie", now}});
  ASSERT_TRUE(post);
  // The form post answers with a redirect and a short code instead of JSON; the page then turns
  // pwd=old into the message checked below.
  EXPECT_EQ(post->header("Location"), "/user/password?pwd=old");
  auto page = s.get("/user/password?pwd=old", {{"Cookie", now}, {"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "The current password is wrong."));
  auto anon = s.get("/user/password");
  ASSERT_TRUE(anon);
  // Without a session the page sends the visitor to sign in, with its own path escaped in
  // redirect.
  EXPECT_EQ(anon->header("Location"), "/login?redirect=%2Fuser%2Fpassword");

  auto profile = s.get("/user/profile", {{"Cookie", now}, {"Accept", "text/html"}});
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_TRUE(contains(profile->body, "erin@example.test"));
  auto put = s.request("PUT", "/user/profile", {{"Cookie", now}});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 404);  // no route for the method: the themed 404
}

}  // namespace
