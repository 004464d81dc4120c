#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/database.h"
#include "core/guards.h"
#include "core/session.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/test_db.h"

namespace http = platform::http;

namespace {

class Sessions : public testsupport::SchemaDBTest {
 protected:
  void SetUp() override {
    testsupport::SchemaDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    core::setProcessDB(tdb->shared());
  }
  void TearDown() override { core::setProcessDB(nullptr); }

  int64_t addUser(const std::string& name, int role = 2, int status = 1) {
    auto id = db().InsertPrepared("INSERT INTO tl_users (username, email, password, role, status) VALUES (?, ?, 'h', ?, ?)",
                                  {name, name + "@example.com", role, status});
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : 0;
  }

  // Signs the user in and returns the browser's Cookie header built from the answer.
  std::string signIn(int64_t id, const std::string& name, bool remember, http::ResponseRecorder* out = nullptr) {
    http::ResponseRecorder rec;
    auto req = http::Request::make("POST", "/login");
    req.remoteAddr = "203.0.113.9:5555";
    core::performLoginSession(rec, req, id, name, remember);
    std::string cookie;
    for (const auto& line : rec.header().values("Set-Cookie")) {
      if (!cookie.empty()) cookie += "; ";
      cookie += line.substr(0, line.find(';'));
    }
    if (out) *out = rec;
    return cookie;
  }

  std::optional<core::SessionUser> lookup(const std::string& cookieHeader) {
    auto req = http::Request::make("GET", "/user/monitors");
    if (!cookieHeader.empty()) req.header.set("Cookie", cookieHeader);
    return core::GetSessionUser(req);
  }

  platform::db::Row userRow(int64_t id) {
    auto r = db().GetRowPrepared("SELECT * FROM tl_users WHERE id = ?", {id});
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : platform::db::Row{};
  }
};

}  // namespace

TEST_F(Sessions, ValidCookiesFindTheUser) {
  int64_t id = addUser("alice", 1);
  auto before = static_cast<int64_t>(std::time(nullptr));
  std::string cookie = signIn(id, "alice", false);
  auto u = lookup(cookie);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->ID, id);
  EXPECT_EQ(u->Username, "alice");
  EXPECT_EQ(u->Email, "alice@example.com");
  EXPECT_EQ(u->Role, 1);
  EXPECT_TRUE(core::isAdmin(*u));

  auto row = userRow(id);
  EXPECT_EQ(core::toString(row, "last_ip"), "203.0.113.9");
  EXPECT_GE(core::toInt64(row, "last_time"), before);
  EXPECT_EQ(core::toString(row, "login_token").size(), 44u);  // the digest, never the token
  EXPECT_EQ(cookie.find(core::toString(row, "login_token")), std::string::npos);
  int64_t expire = core::toInt64(row, "token_expire_at");
  EXPECT_GE(expire, before + 86400);
  EXPECT_LE(expire, before + 86400 + 5);

  // A second sign-in replaces the stored token: the older browser is out.
  std::string newer = signIn(id, "alice", true);
  EXPECT_FALSE(lookup(cookie));
  EXPECT_TRUE(lookup(newer));
}

TEST_F(Sessions, ATokenThatCannotBeStoredSetsNoCookies) {
  int64_t id = addUser("carol");
  ASSERT_TRUE(db().GetDB()->Exec("ALTER TABLE tl_users DROP COLUMN login_token"));
  http::ResponseRecorder rec;
  auto req = http::Request::make("POST", "/login");
  EXPECT_FALSE(core::performLoginSession(rec, req, id, "carol", true));
  EXPECT_TRUE(rec.header().values("Set-Cookie").empty());
}

TEST_F(Sessions, IncompleteOrWrongCookiesAreNotASession) {
  int64_t id = addUser("bob");
  std::string good = signIn(id, "bob", false);
  ASSERT_TRUE(lookup(good));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(good, m, std::regex("wq_token=([^;]+)")));
  std::string token = m[1];
  const std::string uid = std::to_string(id);
  for (const std::string& c : {
           std::string(""),
           "wq_token=" + token + "; wq_uid=" + uid,
           "wq_token=" + token + "; wq_uname=bob",
           "wq_uid=" + uid + "; wq_uname=bob",
           "wq_token=; wq_uid=" + uid + "; wq_uname=bob",
           "wq_token=" + token + "; wq_uid=abc; wq_uname=bob",
           "wq_token=" + token + "; wq_uid=0; wq_uname=bob",
           "wq_token=" + token + "; wq_uid=" + uid + "; wq_uname=someoneelse",
           "wq_token=x" + token + "; wq_uid=" + uid + "; wq_uname=bob",
       })
    EXPECT_FALSE(lookup(c)) << c;
}

TEST_F(Sessions, ExpiryAndStatus) {
  int64_t id = addUser("carol");
  std::string cookie = signIn(id, "carol", false);
  int64_t now = static_cast<int64_t>(std::time(nullptr));

  for (platform::db::Arg never : {platform::db::Arg(0), platform::db::Arg(nullptr)}) {
    ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_users SET token_expire_at = ? WHERE id = ?", {never, id}));
    EXPECT_TRUE(lookup(cookie));
  }
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_users SET token_expire_at = ? WHERE id = ?", {now + 60, id}));
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_users SET status = 2 WHERE id = ?", {id}));
  EXPECT_FALSE(lookup(cookie));
  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_users SET status = 1 WHERE id = ?", {id}));
  EXPECT_TRUE(lookup(cookie));

  ASSERT_TRUE(db().UpdatePrepared("UPDATE tl_users SET token_expire_at = ? WHERE id = ?", {now - 1, id}));
  EXPECT_FALSE(lookup(cookie));
  auto row = userRow(id);
  EXPECT_TRUE(platform::db::column(row, "login_token").isNull());
  EXPECT_TRUE(platform::db::column(row, "token_expire_at").isNull());
  EXPECT_FALSE(lookup(cookie));
}

TEST_F(Sessions, SetCookieLinesForOneAndThirtyDays) {
  int64_t id = addUser("dave");
  for (bool remember : {false, true}) {
    http::ResponseRecorder rec;
    signIn(id, "dave", remember, &rec);
    auto lines = rec.header().values("Set-Cookie");
    ASSERT_EQ(lines.size(), 3u);
    std::string age = remember ? "2592000" : "86400";
    std::regex tokenLine("wq_token=[A-Za-z0-9_-]{43}=; Path=/; Max-Age=" + age + "; HttpOnly; SameSite=Lax");
    EXPECT_TRUE(std::regex_match(lines[0], tokenLine)) << lines[0];
    EXPECT_EQ(lines[1], "wq_uid=" + std::to_string(id) + "; Path=/; Max-Age=" + age + "; HttpOnly; SameSite=Lax");
    EXPECT_EQ(lines[2], "wq_uname=dave; Path=/; Max-Age=" + age + "; SameSite=Lax");
  }
}

TEST_F(Sessions, SecureBehindATLSProxy) {
  auto req = http::Request::make("POST", "/login");
  EXPECT_FALSE(core::cookieSecure(nullptr));
  EXPECT_FALSE(core::cookieSecure(&req));
  req.header.set("X-Forwarded-Proto", "  HTTPS ");
  EXPECT_TRUE(core::cookieSecure(&req));
  http::ResponseRecorder rec;
  core::setAuthCookies(rec, req, 7, "eve", "tok", 86400);
  auto lines = rec.header().values("Set-Cookie");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "wq_token=tok; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(lines[2], "wq_uname=eve; Path=/; Max-Age=86400; Secure; SameSite=Lax");
}

TEST_F(Sessions, AnyUserNameSurvivesTheCookieRoundTrip) {
  for (const std::string name : {"semi;colon", "cr\r\nSet-Cookie: evil=1", "Zoë 日本", "quote\"back\\slash", "per%41cent"}) {
    int64_t id = addUser(name);
    http::ResponseRecorder rec;
    std::string cookie = signIn(id, name, false, &rec);
    for (const auto& line : rec.header().values("Set-Cookie")) {
      EXPECT_EQ(line.find_first_of("\r\n\""), std::string::npos) << line;
    }
    auto uname = rec.header().values("Set-Cookie")[2];
    EXPECT_EQ(uname.substr(0, uname.find(';')).find_first_of(" ;,\x80"), std::string::npos) << uname;
    auto u = lookup(cookie);
    ASSERT_TRUE(u) << name;
    EXPECT_EQ(u->Username, name);
    EXPECT_EQ(u->ID, id);
  }
}

TEST(SessionNames, EncodeDecode) {
  EXPECT_EQ(core::encodeSessionName("alice_01"), "alice_01");
  EXPECT_EQ(core::encodeSessionName("a;b c"), "a%3Bb%20c");
  EXPECT_EQ(core::decodeSessionName("a%3Bb%20c"), "a;b c");
  EXPECT_EQ(core::decodeSessionName("a+b"), "a+b");
  EXPECT_EQ(core::decodeSessionName("bad%zz"), "bad%zz");
  EXPECT_EQ(core::decodeSessionName("cut%4"), "cut%4");
  EXPECT_EQ(core::tokenDigest("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=");
  auto t = core::generateToken();
  EXPECT_EQ(t.size(), 44u);
  EXPECT_EQ(t.back(), '=');
  EXPECT_NE(t, core::generateToken());
}

TEST_F(Sessions, SignOutClearsRowAndCookies) {
  int64_t id = addUser("frank");
  std::string cookie = signIn(id, "frank", false);
  core::clearServerSession(id);
  EXPECT_FALSE(lookup(cookie));
  EXPECT_TRUE(platform::db::column(userRow(id), "login_token").isNull());
  http::ResponseRecorder rec;
  core::clearAuthCookies(rec);
  EXPECT_EQ(rec.header().values("Set-Cookie"),
            (std::vector<std::string>{"wq_token=; Path=/; Max-Age=0", "wq_uid=; Path=/; Max-Age=0",
                                      "wq_uname=; Path=/; Max-Age=0"}));
}

TEST_F(Sessions, Guards) {
  int64_t admin = addUser("root", 1);
  int64_t user = addUser("gina", 2);
  std::string adminCookie = signIn(admin, "root", false);
  std::string userCookie = signIn(user, "gina", false);

  auto request = [](const std::string& target, const std::string& cookie) {
    auto r = http::Request::make("GET", target);
    if (!cookie.empty()) r.header.set("Cookie", cookie);
    return r;
  };

  {  // anonymous: back to the sign-in page with the whole URI
    auto r = request("/user/monitors?filter=down&page=2", "");
    http::ResponseRecorder rec;
    EXPECT_FALSE(core::requireLogin(rec, r));
    EXPECT_EQ(rec.code(), 302);
    EXPECT_EQ(rec.result().get("Location"), "/login?redirect=%2Fuser%2Fmonitors%3Ffilter%3Ddown%26page%3D2");
    http::ResponseRecorder rec2;
    EXPECT_FALSE(core::requireAdmin(rec2, r));
    EXPECT_EQ(rec2.code(), 302);
    EXPECT_EQ(rec2.result().get("Location"), rec.result().get("Location"));
  }
  {
    auto r = request("/admin/users", userCookie);
    http::ResponseRecorder rec;
    auto u = core::requireLogin(rec, r);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->ID, user);
    EXPECT_EQ(rec.status(), 0);  // nothing written
    http::ResponseRecorder rec2;
    EXPECT_FALSE(core::requireAdmin(rec2, r));
    EXPECT_EQ(rec2.code(), 403);
    EXPECT_EQ(rec2.body(), "无权访问后台\n");
    EXPECT_EQ(rec2.result().get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec2.result().get("X-Content-Type-Options"), "nosniff");
    http::ResponseRecorder rec3;
    EXPECT_FALSE(core::requireAdminJSON(rec3, r));
    EXPECT_EQ(rec3.code(), 403);
    EXPECT_NE(rec3.body().find("\"success\":false"), std::string::npos) << rec3.body();
  }
  {
    auto r = request("/api/admin/x", "");
    http::ResponseRecorder rec;
    EXPECT_FALSE(core::requireAdminJSON(rec, r));
    EXPECT_EQ(rec.code(), 401);
    EXPECT_EQ(rec.result().get("Content-Type"), "application/json; charset=utf-8");
  }
  {
    auto r = request("/admin/users", adminCookie);
    http::ResponseRecorder rec;
    auto a = core::requireAdmin(rec, r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ID, admin);
    http::ResponseRecorder rec2;
    EXPECT_TRUE(core::requireAdminJSON(rec2, r));
    EXPECT_EQ(rec2.status(), 0);
  }
}
