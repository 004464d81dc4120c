// The own-password page: what each form outcome redirects to, what each ?pwd code shows, in
// both languages; and the JSON endpoint for an account disabled while signed in.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth_helpers.h"
#include "platform/db/value.h"
#include "user_site.h"

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every message the page can be checked for; the test looks for all six on each page, so an extra
// message is noticed as well as a missing one.
const char* const kPageMessages[] = {"user_password_ok",     "user_password_db_error",  "user_password_old_wrong",
                                     "error_password_short", "error_password_mismatch", "user_password_locked"};

// Posts the form once per outcome on a single account and checks the redirect code, then opens the
// page with each code in both languages and checks which message it shows.
TEST(OwnPasswordPage, FormOutcomesAndTheirMessages) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  auto u = site->addUser("frank", 2);
  auto hash = user::HashPassword("first-secret");
  ASSERT_TRUE(hash);
  // The hash is written straight to the table so that the test knows the current password.
  ASSERT_TRUE(site->database->db().UpdatePrepared("UPDATE tl_users SET password=? WHERE id=?", {*hash, u.id}));
  std::string cookie = u.cookie;

  // The order matters: the accepted case changes the password, so it comes last. Before it,
  // "first-secret" must still be the right one, or the other cases would not fail for the reason
  // they name.
  struct Case {
    const char* name;
    std::string oldPw, newPw, newPw2;
    const char* code;
  } cases[] = {
      {"new password too short", "first-secret", "abc", "abc", "short"},
      {"confirmation differs", "first-secret", "second-secret", "second-secreT", "mismatch"},
      {"banned password", "first-secret", "123456", "123456", "db"},
      {"wrong current password", "not-it", "second-secret", "second-secret", "old"},
      {"accepted", "first-secret", "second-secret", "second-secret", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto post = authtest::postForm(s, "/user/password",
                                   authtest::form({{"old_password", c.oldPw}, {"new_password", c.newPw},
                                                   {"new_password2", c.newPw2}}),
                                   {{"Cookie", cookie}});
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 302);
    EXPECT_EQ(post->header("Location"), std::string("/user/password?pwd=") + c.code);
    // A change renews the session.
    if (std::string token = authtest::setCookie(*post, "wq_token"); !token.empty()) {
      cookie.clear();
      for (const char* name : {"wq_token", "wq_uid", "wq_uname"}) {
        std::string line = authtest::setCookie(*post, name);
        // Only the part before the first ";" goes back to the server, without the cookie's
        // attributes. The three parts are joined with "; " into one Cookie header.
        cookie += (cookie.empty() ? "" : "; ") + line.substr(0, line.find(';'));
      }
    }
  }
  auto stored = site->database->db().GetOnePrepared("SELECT password FROM tl_users WHERE id=?", {u.id});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(user::VerifyPassword(platform::db::toString(*stored), "second-secret"));

  // Codes the page does not know show none of the messages; "OK" is among them because the match
  // is case-sensitive.
  struct Shown {
    const char* code;
    const char* messageKey;  // nullptr: none of the page's messages
  } shown[] = {{"short", "error_password_short"},  {"mismatch", "error_password_mismatch"},
               {"db", "user_password_db_error"},   {"old", "user_password_old_wrong"},
               {"ok", "user_password_ok"},         {"locked", "user_password_locked"},
               {"unknown", nullptr},
               {"OK", nullptr},                    {"", nullptr}};
  for (const char* locale : {"en", "zh-cn"}) {
    for (const auto& c : shown) {
      SCOPED_TRACE(std::string(locale) + " ?pwd=" + c.code);
      auto page = s.get(std::string("/user/password?pwd=") + c.code,
                        {{"Cookie", cookie + "; wq_locale=" + locale}, {"Accept", "text/html"}});
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 200);
      // The message that belongs to the code must be present and the other five absent. For a null
      // messageKey the left side of && is already false, so the null is never compared as a
      // string.
      for (const char* key : kPageMessages)
        EXPECT_EQ(contains(page->body, usertest::packText(locale, key)), c.messageKey && std::string(key) == c.messageKey)
            << key;
    }
  }
}

// Wrong current passwords are counted per account before they are checked: ten within 15 minutes
// refuse every change for 15 minutes, the right password included, through the API (429 and the
// wait in the request's language) and the page (its own code).
TEST(OwnPasswordPage, WrongCurrentPasswordsAreLimited) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  auto& db = site->database->db();
  auto hash = user::HashPassword("first-secret");
  ASSERT_TRUE(hash);
  // The password is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto body = [](const std::string& old) {
    return R"({"old_password":")" + old + R"(","new_password":"second-secret","new_password2":"second-secret"})";
  };
  // Returns a value, so it cannot use ASSERT_TRUE, which needs a void function. A request without
  // an answer is recorded as a failure and gives a default response, which keeps the threads below
  // from dereferencing nothing.
  auto api = [&](const std::string& cookie, const std::string& old, const char* lang = "en") {
    auto r = s.request("POST", "/api/user/password", {{"Cookie", cookie + "; wq_locale=" + lang}}, body(old));
    EXPECT_TRUE(r);
    return r ? *r : testsupport::HttpResponse{};
  };
  const std::string wrong = R"({"message":"The current password is wrong.","success":false})" "\n";

  // Twenty sent together: ten are checked, the rest refused.
  auto u = site->addUser("henry", 2);
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET password=? WHERE id=?", {*hash, u.id}));
  // Atomic because the twenty request threads add to them at the same time.
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      // i is captured by value since the loop moves on while the thread runs; each thread sends
      // its own wrong password.
      auto r = api(u.cookie, "guess-" + std::to_string(i));
      if (r.status == 400 && r.body == wrong) ++checked;
      if (r.status == 429) ++refused;
    });
  // The counters are read only after every thread has finished.
  for (auto& t : threads) t.join();
  // An answer of another kind adds to neither counter, so 10 and 10 together also show that all
  // twenty requests ended in one of the two expected ways.
  EXPECT_EQ(checked.load(), 10);
  EXPECT_EQ(refused.load(), 10);
  for (const char* lang : {"en", "zh-cn"}) {
    auto r = api(u.cookie, "first-secret", lang);
    EXPECT_EQ(r.status, 429) << lang;
    EXPECT_EQ(r.body, R"({"message":")" + usertest::packText(lang, "user_password_locked") + R"(","success":false})" "\n");
  }
  // The form is posted for the account that the API calls locked, which shows that both ways in
  // share one count.
  auto page = authtest::postForm(s, "/user/password",
                                 authtest::form({{"old_password", "first-secret"}, {"new_password", "second-secret"},
                                                 {"new_password2", "second-secret"}}),
                                 {{"Cookie", u.cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("Location"), "/user/password?pwd=locked");
  // The right password was sent three times during the lock; the stored hash must still be the old
  // one.
  auto stored = db.GetOnePrepared("SELECT password FROM tl_users WHERE id=?", {u.id});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(user::VerifyPassword(platform::db::toString(*stored), "first-secret"));

  // Another account is not held back; right passwords give their attempt back.
  auto v = site->addUser("irene", 2);
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET password=? WHERE id=?", {*hash, v.id}));
  // Nine wrong attempts stay one below the limit, so the right password that follows is the tenth
  // attempt and must still be accepted.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(api(v.cookie, "guess").body, wrong) << i;
  auto ok = api(v.cookie, "first-secret");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// The session cookie is issued while the account is active and used after it is disabled. Both the
// API and the form must then treat the request as not signed in and leave the password alone.
TEST(OwnPasswordPage, AccountDisabledWhileSignedIn) {
  TILVAR_INSTALLED_SITE(site, "{}");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  auto u = site->addUser("grace", 2);
  auto hash = user::HashPassword("first-secret");
  ASSERT_TRUE(hash);
  auto& db = site->database->db();
  // Runs after addUser has handed out the cookie. The password is set in the same statement, so
  // the requests below carry the right one and the disabled status is what refuses them.
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET password=?, status=0 WHERE id=?", {*hash, u.id}));

  auto api = s.request("POST", "/api/user/password", {{"Cookie", u.cookie}},
                       R"({"old_password":"first-secret","new_password":"second-secret","new_password2":"second-secret"})");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(api->body, R"({"message":"Please sign in first.","success":false})" "\n");
  auto form = authtest::postForm(s, "/user/password",
                                 authtest::form({{"old_password", "first-secret"}, {"new_password", "second-secret"},
                                                 {"new_password2", "second-secret"}}),
                                 {{"Cookie", u.cookie}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 302);
  // Only the start is compared; the return address after "redirect=" is left open.
  EXPECT_TRUE(form->header("Location").starts_with("/login?redirect=")) << form->header("Location");
  // Read from the database, since the answers alone would not show whether the password was
  // changed before the refusal.
  auto stored = db.GetOnePrepared("SELECT password FROM tl_users WHERE id=?", {u.id});
  ASSERT_TRUE(stored);
  EXPECT_TRUE(user::VerifyPassword(platform::db::toString(*stored), "first-secret"));
}

}  // namespace
