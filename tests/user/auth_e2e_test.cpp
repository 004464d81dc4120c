// Captcha, registration, sign-in and sign-out against the real server binary.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth_helpers.h"
#include "platform/db/value.h"

using authtest::form;
using authtest::kAjax;
using authtest::postForm;
using authtest::setCookie;
using authtest::solveCaptcha;

namespace {

// Exercises captcha, registration, sign-in and sign-out over HTTP and checks statuses, exact
// bodies, redirect targets and cookies, reading the database where the answer alone proves too
// little. Each test installs its own site and starts its own server, so accounts and captcha
// counts start afresh. Registration and sign-in posts need a solved captcha first, whose key and
// answer travel with the form. With kAjax a sign-in is answered in JSON, without it by a redirect.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST(CaptchaE2E, AnswerShapeMethodsAndRateLimit) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;

  auto r = s.get("/api/v1/captcha/new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Each picture belongs to one key, so a cached answer would hand out an old pair again.
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  std::smatch m;
  // regex_match has to cover the whole body, which fixes the order of the fields, the 32 hex
  // digits of the key and the final newline. Group 1 is the picture, decoded below to show that it
  // is a real image.
  ASSERT_TRUE(std::regex_match(
      r->body, m,
      std::regex(R"re(\{"data":\{"image":"(data:image/png;base64,[A-Za-z0-9+/=]+)","key":"[0-9a-f]{32}"\},"message":"","success":true\}\n)re")))
      << r->body.substr(0, 200);
  EXPECT_TRUE(testsupport::decodeCaptchaDataURL(m[1].str()));

  // HEAD reaches the GET route and is refused there; POST has no route and gets the catch-all.
  for (auto [method, status] : {std::pair{"HEAD", 405}, std::pair{"POST", 404}}) {
    auto bad = s.request(method, "/api/v1/captcha/new");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, status) << method;
  }
  // The sign-in page draws one too: 2 of the 40 are used now.
  auto page = s.get("/login", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "src=\"data:image/png;base64,")) << page->body;
  // Starts at 2 for the first fetch and the sign-in page; 38 more make 40, and the next one is
  // refused. HEAD and POST above used up nothing, or this loop would hit the limit early.
  for (int i = 2; i < 40; ++i) {
    auto ok = s.get("/api/v1/captcha/new");
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->status, 200) << i;
  }
  auto limited = s.get("/api/v1/captcha/new");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  auto j = nlohmann::json::parse(limited->body);
  EXPECT_EQ(j["error_code"], 429);
  EXPECT_EQ(j["success"], false);
  EXPECT_EQ(j["message"], "Too many new pictures. Please wait a minute and try again.");
  // Over the limit the page still renders, without a picture (the script asks again later).
  page = s.get("/login", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(contains(page->body, "data:image/png"));
}

// The captcha limit counts a client by its address however the proxy spells it, an IPv6 client by
// its /64 and its /48; an entry that is no address counts as the peer, never as a fresh client.
TEST(CaptchaE2E, RateLimitKeysFollowTheClientAddress) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  // spelling is a plain function pointer, so the lambdas in the table cannot capture anything. The
  // server keeps its counts from case to case, which is why each case has addresses of its own.
  struct Case {
    const char* name;
    std::string (*spelling)(int i);  // the X-Forwarded-For of the i-th fetch
    int allowed;                     // fetches answered before the refusals
    std::string over, fresh;         // refused after them, and not
  } cases[] = {
      {"IPv4 spellings", [](int i) { return i % 2 ? "198.51.100.61:" + std::to_string(1000 + i) : std::string("::ffff:198.51.100.61"); },
       40, "198.51.100.61", "198.51.100.62"},
      {"one IPv6 /64", [](int i) { return "2001:db8:c::" + std::to_string(i + 1); }, 40, "[2001:db8:c::ffff]:443",
       "2001:db8:d::1"},
      {"the /64s of one IPv6 /48", [](int i) { return "2001:db8:e:" + std::to_string(i) + "::1"; }, 400,
       "2001:db8:e:ffff::1", "2001:db8:f:ffff::1"},
      {"junk counts as the peer", [](int i) { return "junk-" + std::to_string(i); }, 40, "not-an-ip", "198.51.100.63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < c.allowed; ++i) {
      auto r = s.get("/api/v1/captcha/new", {{"X-Forwarded-For", c.spelling(i)}});
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << i;
    }
    // Spelled in a way the loop did not use, such as brackets with a port or a /64 not seen
    // before, so the refusal must come from the shared count and not from a remembered string.
    auto over = s.get("/api/v1/captcha/new", {{"X-Forwarded-For", c.over}});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 429);
    // Shows that the limit holds for one client only and has not closed the endpoint for others.
    auto fresh = s.get("/api/v1/captcha/new", {{"X-Forwarded-For", c.fresh}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 200);
  }
}

TEST(RegisterE2E, OutcomesOfTheFormPost) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  // Has to exist before the table runs: the case named "existing" expects its user name to be
  // taken, while its e-mail address is new.
  authtest::addAccount(*site, "existing", "taken@example.test", "s3cure-enough");

  struct Case {
    std::string name, email, pw, pw2;
    std::string expect;  // Location, or "500 hash"
    bool wrongCaptcha = false;
  };
  std::vector<Case> cases = {
      {"newbie", "New.Person@Example.TEST", "s3cure-enough", "s3cure-enough", "/login?ok=1"},
      {"other", "new.person@example.test", "s3cure-enough", "s3cure-enough", "/register?err=emailtaken"},
      {"other2", " NEW.PERSON@example.test ", "s3cure-enough", "s3cure-enough", "/register?err=emailtaken"},
      {"existing", "x@example.test", "s3cure-enough", "s3cure-enough", "/register?err=taken"},
      {"a-b", "y@example.test", "s3cure-enough", "s3cure-enough", "/register?err=user"},
      {"ab", "y@example.test", "s3cure-enough", "s3cure-enough", "/register?err=user"},
      {std::string(33, 'a'), "y@example.test", "s3cure-enough", "s3cure-enough", "/register?err=user"},
      {"fine_name", "", "s3cure-enough", "s3cure-enough", "/register?err=emailreq"},
      {"fine_name", "not-an-email", "s3cure-enough", "s3cure-enough", "/register?err=email"},
      {"fine_name", "y@example.test", "abcde", "abcde", "/register?err=pwdlen"},
      {"fine_name", "y@example.test", "s3cure-enough", "s3cure-enougH", "/register?err=pwd2"},
      {"fine_name", "y@example.test", "123456", "123456", "500 hash"},
      {"fine_name", "y@example.test", "s3cure-enough", "s3cure-enough", "/register?err=captcha", true},
  };
  for (const auto& c : cases) {
    // Solved anew for each case, so a refusal is due to the field under test. The captcha case
    // keeps the real key and changes only the answer.
    auto cap = solveCaptcha(s);
    ASSERT_TRUE(cap);
    auto r = postForm(s, "/register",
                      form({{"username", c.name}, {"email", c.email}, {"password", c.pw}, {"password2", c.pw2},
                            {"captcha_key", cap->key}, {"captcha", c.wrongCaptcha ? "22222222" : cap->answer}}));
    ASSERT_TRUE(r);
    // "123456" gets past the length check that stops the five characters of "abcde", and is then
    // answered with a plain 500 instead of a redirect to the form.
    if (c.expect == "500 hash") {
      EXPECT_EQ(r->status, 500) << c.name;
      EXPECT_EQ(r->body, "hash\n");
    } else {
      EXPECT_EQ(r->status, 302) << c.name << " " << c.email;
      EXPECT_EQ(r->header("Location"), c.expect) << c.name << " " << c.email << " " << c.pw;
    }
    EXPECT_EQ(setCookie(*r, "wq_token"), "") << "registration opens no session";
  }
  // The redirect does not show what was stored: the address in lower case, role 2, and a password
  // kept as a hash that verifies.
  auto row = site->database->db().GetRowPrepared("SELECT email, role, status, password FROM tl_users WHERE username='newbie'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(platform::db::toString(**row, "email"), "new.person@example.test");
  EXPECT_EQ(platform::db::toInt64(**row, "role"), 2);
  EXPECT_TRUE(user::VerifyPassword(platform::db::toString(**row, "password"), "s3cure-enough"));

  // The refusal codes come back as messages on the page.
  auto page = s.get("/register?err=emailtaken", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "This e-mail address already has an account.")) << page->body;

  // Two registrations of one name at the same moment leave one account.
  auto a = solveCaptcha(s), b = solveCaptcha(s);
  ASSERT_TRUE(a && b);
  std::optional<testsupport::HttpResponse> ra, rb;
  auto post = [&](const authtest::Solved& cap, const char* email, std::optional<testsupport::HttpResponse>& out) {
    out = postForm(s, "/register",
                   form({{"username", "twin"}, {"email", email}, {"password", "s3cure-enough"},
                         {"password2", "s3cure-enough"}, {"captcha_key", cap.key}, {"captcha", cap.answer}}));
  };
  // std::thread copies its arguments, so the results need std::ref to reach ra and rb. Each thread
  // writes only its own, and they are read after both joins.
  std::thread t1(post, *a, "twin1@example.test", std::ref(ra));
  std::thread t2(post, *b, "twin2@example.test", std::ref(rb));
  t1.join();
  t2.join();
  ASSERT_TRUE(ra && rb);
  auto n = site->database->db().GetOnePrepared("SELECT COUNT(*) FROM tl_users WHERE username='twin'");
  ASSERT_TRUE(n);
  EXPECT_EQ(platform::db::toInt64(*n), 1);
  // Either post may win, so the number of successes is counted: each comparison adds 0 or 1.
  // Together with the single row this shows that the loser was told about it.
  int okCount = (ra->header("Location") == "/login?ok=1") + (rb->header("Location") == "/login?ok=1");
  EXPECT_EQ(okCount, 1) << ra->header("Location") << " / " << rb->header("Location");
}

TEST(LoginE2E, AjaxAndFormSignIn) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  ASSERT_GT(authtest::addAccount(*site, "alice", "alice@example.test", "s3cure-enough"), 0);
  ASSERT_GT(authtest::addAccount(*site, "boss", "boss@example.test", "s3cure-enough", 1), 0);
  // Switched off through status=0. Its right password must get the same answer as a wrong password
  // or an unknown name, so the message does not tell which it was.
  int64_t off = authtest::addAccount(*site, "gone", "gone@example.test", "s3cure-enough");
  ASSERT_TRUE(site->database->db().UpdatePrepared("UPDATE tl_users SET status=0 WHERE id=?", {off}));

  struct Case {
    std::string user, pw, remember, redirect;
    std::string body;    // exact AJAX answer
    std::string maxAge;  // of the cookies, "" when none are set
  };
  const std::string fail = "{\"message\":\"Wrong user name or password.\",\"success\":false}\n";
  // remember takes "on" and "1" for 30 days (30 x 86400 = 2592000); an empty value or "yes" gives
  // one day. Browsers drop a tab in an address and read a backslash as a slash, so "//", "/\t/"
  // and "/\\" would all lead to another host; these sign-ins succeed but go to /user/monitors.
  // Role 1 starts at /admin instead.
  std::vector<Case> cases = {
      {"alice", "s3cure-enough", "", "", R"({"message":"","redirect":"/user/monitors","success":true})" "\n", "86400"},
      {"alice@example.test", "s3cure-enough", "on", "", R"({"message":"","redirect":"/user/monitors","success":true})" "\n", "2592000"},
      {"alice", "s3cure-enough", "1", "/user/monitors?page=2", R"({"message":"","redirect":"/user/monitors?page=2","success":true})" "\n", "2592000"},
      {"alice", "s3cure-enough", "yes", "//evil.example", R"({"message":"","redirect":"/user/monitors","success":true})" "\n", "86400"},
      {"alice", "s3cure-enough", "", "/\t/evil.example", R"({"message":"","redirect":"/user/monitors","success":true})" "\n", "86400"},
      {"alice", "s3cure-enough", "", "/\\evil.example", R"({"message":"","redirect":"/user/monitors","success":true})" "\n", "86400"},
      {"boss", "s3cure-enough", "", "", R"({"message":"","redirect":"/admin","success":true})" "\n", "86400"},
      {"alice", "wrong-password", "", "", fail, ""},
      {"gone", "s3cure-enough", "", "", fail, ""},
      {"nobody", "s3cure-enough", "", "", fail, ""},
  };
  for (const auto& c : cases) {
    auto cap = solveCaptcha(s);
    ASSERT_TRUE(cap);
    auto r = postForm(s, "/login",
                      form({{"username", c.user}, {"password", c.pw}, {"remember", c.remember},
                            {"redirect", c.redirect}, {"captcha_key", cap->key}, {"captcha", cap->answer}}),
                      kAjax);
    ASSERT_TRUE(r);
    // With kAjax refusals are 200 as well; only the body tells success from failure.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body) << c.user << " " << c.redirect;
    // The three cookies are set together with the same lifetime, or not at all after a refusal.
    for (const char* name : {"wq_token", "wq_uid", "wq_uname"}) {
      std::string line = setCookie(*r, name);
      if (c.maxAge.empty()) {
        EXPECT_EQ(line, "") << name;
      } else {
        EXPECT_TRUE(contains(line, "Path=/; Max-Age=" + c.maxAge)) << name << ": " << line;
      }
    }
    if (!c.maxAge.empty()) {
      // The new session opens the user area.
      auto u = s.get("/user", {{"Cookie", authtest::cookieHeader(*r)}});
      ASSERT_TRUE(u);
      EXPECT_EQ(u->header("Location"), "/user/monitors");
    }
  }

  // AJAX with a wrong captcha answer.
  auto cap = solveCaptcha(s);
  ASSERT_TRUE(cap);
  auto r = postForm(s, "/login",
                    form({{"username", "alice"}, {"password", "s3cure-enough"}, {"captcha_key", cap->key},
                          {"captcha", "WRONG"}}),
                    kAjax);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"message":"The code in the picture was wrong or has expired. Please try a new one.","success":false})" "\n");

  // Form posts: captcha refusal keeps a safe target, a wrong password does not.
  struct FormCase {
    std::string pw, redirect;
    bool goodCaptcha;
    std::string location;
  };
  // The target returns in the address percent-encoded, and a foreign one is dropped from it. With
  // everything right the redirect goes straight to the target.
  std::vector<FormCase> formCases = {
      {"s3cure-enough", "/user/monitors", false, "/login?err=captcha&redirect=%2Fuser%2Fmonitors"},
      {"s3cure-enough", "//evil.example", false, "/login?err=captcha"},
      {"wrong-password", "/user/monitors", true, "/login?err=1"},
      {"s3cure-enough", "/user/monitors/add", true, "/user/monitors/add"},
  };
  for (const auto& c : formCases) {
    auto cp = solveCaptcha(s);
    ASSERT_TRUE(cp);
    // Posted without kAjax, so each outcome is a redirect and Location carries the result.
    auto fr = postForm(s, "/login",
                       form({{"username", "alice"}, {"password", c.pw}, {"redirect", c.redirect},
                             {"captcha_key", cp->key}, {"captcha", c.goodCaptcha ? cp->answer : "22222"}}));
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->status, 302);
    EXPECT_EQ(fr->header("Location"), c.location);
  }
  // The page shows the messages of its codes and keeps the target.
  auto page = s.get("/login?err=captcha&redirect=%2Fuser%2Fmonitors", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "The code in the picture was wrong")) << page->body;
  // The form carries the target along, so the next attempt still leads there.
  EXPECT_TRUE(contains(page->body, R"(name="redirect" value="/user/monitors")"));
  // The "account ready" notice holds the message area only until an error takes it.
  page = s.get("/login?ok=1", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_TRUE(contains(page->body, "Your account is ready. Please sign in."));
  page = s.get("/login?ok=1&err=oauth_denied", {{"Accept", "text/html"}});
  ASSERT_TRUE(page);
  EXPECT_FALSE(contains(page->body, "Your account is ready. Please sign in."));
  EXPECT_TRUE(contains(page->body, "Single sign-on was cancelled."));

  // A method with no route on the path falls to the catch-all's themed 404.
  auto put = s.request("PUT", "/login");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 404);
  EXPECT_TRUE(contains(put->body, "class=\"error-path\">/login<")) << put->body;
}

// HEAD is served only where a page answers GET or HEAD; the sign-in, registration and account
// pages and the link status refuse it. Methods with no route on the path get the themed 404.
TEST(AuthE2E, HeadOnlyWherePagesTakeIt) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto u = site->addUser("dora", 2);
  // 405 means that the path has a route which refuses HEAD; 302 and 200 come from pages that take
  // it. signedIn adds the cookie for the paths tested with a session.
  struct Case {
    const char* path;
    bool signedIn;
    int status;
  } cases[] = {
      {"/login", false, 405},         {"/register", false, 405}, {"/user/password", true, 405},
      {"/user/profile", true, 405},   {"/api/user/oauth/status", true, 405}, {"/user", true, 302},
      {"/help/dingtalk", false, 200},
  };
  for (const auto& c : cases) {
    authtest::Headers h;
    if (c.signedIn) h.emplace_back("Cookie", u.cookie);
    auto head = site->server.request("HEAD", c.path, h);
    ASSERT_TRUE(head) << c.path;
    EXPECT_EQ(head->status, c.status) << c.path;
    EXPECT_TRUE(head->body.empty()) << c.path;
    // HEAD must not set cookies, with or without a session.
    EXPECT_TRUE(head->headerValues("Set-Cookie").empty()) << c.path;
    // The PUT check covers only the paths that refused HEAD, to show the difference: 405 for a
    // refused method, 404 where the method has no route.
    if (c.status != 405) continue;
    auto put = site->server.request("PUT", c.path, h);
    ASSERT_TRUE(put) << c.path;
    EXPECT_EQ(put->status, 404) << c.path;
    EXPECT_EQ(put->header("Content-Type"), "text/html; charset=utf-8") << c.path;
  }
}

TEST(LogoutE2E, ClearsCookiesAndSession) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  auto u = site->addUser("carol", 2);

  // Proves that the cookie works before sign-out. Otherwise the redirects to sign-in below could
  // come from a session that never existed.
  auto before = s.get("/user", {{"Cookie", u.cookie}});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->header("Location"), "/user/monitors");

  auto out = s.get("/logout", {{"Cookie", u.cookie}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->header("Location"), "/");
  std::vector<std::string> cleared;
  // The prefixes pick out wq_token, wq_uid and wq_uname and leave other cookies aside. The
  // comparison then fixes their order, the empty values and Max-Age=0, which makes the browser
  // delete them.
  for (const auto& v : out->headerValues("Set-Cookie"))
    if (v.starts_with("wq_t") || v.starts_with("wq_ui") || v.starts_with("wq_un")) cleared.push_back(v);
  EXPECT_EQ(cleared, (std::vector<std::string>{"wq_token=; Path=/; Max-Age=0", "wq_uid=; Path=/; Max-Age=0",
                                               "wq_uname=; Path=/; Max-Age=0"}));
  // Deleting cookies only affects the browser that asked. The token is also set to NULL in the
  // table, so a kept copy of the cookie stops working, as the requests below show.
  auto token = site->database->db().GetOnePrepared("SELECT login_token FROM tl_users WHERE id=?", {u.id});
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->isNull());

  // The old cookies no longer open anything; any path under /user/ goes to sign-in.
  for (const char* path : {"/user", "/user/", "/user/anything/else"}) {
    auto r = s.get(path, {{"Cookie", u.cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302) << path;
    // The target is /user/monitors whatever path was asked for; the original path is not carried
    // along.
    EXPECT_EQ(r->header("Location"), "/login?redirect=%2Fuser%2Fmonitors") << path;
  }
  // Without a session sign-out still deletes the cookies.
  auto anon = s.get("/logout");
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->header("Location"), "/");
  EXPECT_EQ(setCookie(*anon, "wq_token"), "wq_token=; Path=/; Max-Age=0");
}

}  // namespace
