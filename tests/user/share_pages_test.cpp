// Public share pages and the alert-detail password gate, against the real server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "monitor/check_log_tables.h"
#include "support/installed_site.h"
#include "user/share_access.h"
#include "user_site.h"

using namespace usertest;

namespace {

// The secret here has to agree with kItemSecret, which the cookie test signs with: its fresh
// cookie opens the page only if the server derives the same key from this setting.
constexpr const char* kSections = R"({"app":{"item_url_secret":"tilvar_user-area-test-secret-0123456789abcdefghijklmnop"}})";
// The same secret with the language switch on, for the tests that ask for each unlock message in
// both English and Chinese.
constexpr const char* kSectionsBothLanguages =
    R"({"app":{"item_url_secret":"tilvar_user-area-test-secret-0123456789abcdefghijklmnop"},"language":{"enable_switch":true}})";

// Whether the answer sets tl_share_access (other cookies, such as the language, may come first).
bool setsShareAccess(const testsupport::HttpResponse& r) {
  // The prefix includes the equals sign, so a cookie whose name merely starts with the same
  // letters does not count.
  for (const auto& line : r.headerValues("Set-Cookie"))
    if (line.starts_with("tl_share_access=")) return true;
  return false;
}

// Both values are escaped because a return address has its own "?" and "=", and may have "&":
// unescaped, "/share/monitor?t=x&y=1" would end the field at the "&" and turn y into a separate
// form field.
std::string unlockBody(const std::string& returnURL, const std::string& password) {
  return "return_url=" + formEscape(returnURL) + "&password=" + formEscape(password);
}

const std::vector<std::pair<std::string, std::string>> kForm = {
    {"Content-Type", "application/x-www-form-urlencoded"}};

}  // namespace

// Each broken link differs from a working one in its token, its monitor or its owner, and all of
// them must end in the same themed 404, so the answer does not tell which check failed. The rest
// of the test looks at what the working page shows.
TEST(ShareMonitorPage, ValidLinksOpenAndEveryBrokenOneIsTheThemed404) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, nlohmann::json::object());  // the worker off: the monitors below are due at once
  auto& db = site->database->db();
  auto owner = site->addUser("owner", 2);
  auto gone = site->addUser("gone", 2);
  // The account is switched off but its row stays, so a monitor can still be added for it and a
  // correctly signed token made. The "owner not active" case therefore fails on the owner's status
  // and not on the signature.
  ASSERT_TRUE(db.UpdatePrepared("UPDATE tl_users SET status=0 WHERE id=?", {gone.id}));
  int64_t active = addMonitor(db, owner.id, "Shop front", "https://shop.example.com/private/path?key=s3cret");
  // The last argument is the monitor's status: with 2 the shared page still opens, with 0 it
  // answers 404 although the token is well signed.
  int64_t paused = addMonitor(db, owner.id, "Paused one", "https://paused.example.com/", 2);
  int64_t deleted = addMonitor(db, owner.id, "Deleted one", "https://deleted.example.com/", 0);
  int64_t ofInactive = addMonitor(db, gone.id, "Inactive owner", "https://inactive.example.com/");
  // 17 checks: the page shows the newest 15.
  int64_t now = std::time(nullptr);
  for (int i = 0; i < 17; ++i) {
    monitor::CheckLogEntry e;
    e.MonitorID = active;
    e.ProbeNodeID = "local";
    e.StatusCode = 200;
    e.ResponseMs = 100 + i;
    e.IsUp = 1;
    // Every check gets its own past minute, from 17 minutes ago for i = 0 to one minute ago for i
    // = 16. With no equal times, which 15 are the newest is never in doubt.
    e.CheckedAt = now - 60 * (17 - i);
    ASSERT_TRUE(monitor::InsertCheckLog(db, e));
  }
  ASSERT_TRUE(site->server.start()) << site->server.log();

  std::string good = signedShareToken(owner.id, active);
  std::string tampered = good;
  // The replacement depends on the old character, so the token always changes: a fixed '0' would
  // leave a token that already ends in '0' valid.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string token;
    int status;
    const char* shows;
  };
  const Case cases[] = {
      {"active monitor", good, 200, "Shop front"},
      {"paused monitor", signedShareToken(owner.id, paused), 200, "Paused one"},
      {"tampered token", tampered, 404, nullptr},
      {"expired token", signedShareToken(owner.id, active, now - 10), 404, nullptr},
      {"token of another owner", signedShareToken(gone.id, active), 404, nullptr},
      {"deleted monitor", signedShareToken(owner.id, deleted), 404, nullptr},
      {"owner not active", signedShareToken(gone.id, ofInactive), 404, nullptr},
      {"no token", "", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = site->server.get("/share/monitor?t=" + c.token, {{"Accept", "text/html"}});
    ASSERT_TRUE(r) << site->server.log();
    EXPECT_EQ(r->status, c.status) << r->body;
    // A null shows marks the cases that expect the error page; the others name text that must
    // appear.
    if (c.shows) {
      EXPECT_NE(r->body.find(c.shows), std::string::npos);
    } else {
      EXPECT_NE(r->body.find("error-page"), std::string::npos) << "themed 404 page expected";
    }
  }

  auto page = site->server.get("/share/monitor?t=" + good);
  ASSERT_TRUE(page);
  // The address only in its masked form.
  EXPECT_EQ(page->body.find("s3cret"), std::string::npos);
  EXPECT_EQ(page->body.find("/private/path"), std::string::npos);
  EXPECT_NE(page->body.find("shop.example.com"), std::string::npos);
  std::size_t rows = 0;
  // The search resumes at at + 1, since starting at at would find the same tag for ever. With 17
  // checks stored, the count is 16: one header row and 15 checks.
  for (std::size_t at = page->body.find("<tr>"); at != std::string::npos; at = page->body.find("<tr>", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u + 15u) << "header row and 15 checks";
  // Language keys on these pages begin with "share_", so finding one means a text was not looked
  // up. The page's own path "/share/monitor" has a slash there and does not match.
  EXPECT_EQ(page->body.find("share_"), std::string::npos) << "raw key on the page";
  auto head = site->server.request("HEAD", "/share/monitor?t=" + good);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

// The steps build on each other: the cookie won by unlocking A is tried on B's page, and the one
// from B is then tried on A's. Passwords and monitors are written before the server starts.
TEST(ShareMonitorPage, DetailPasswordGatesEachOwnersPages) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, nlohmann::json::object());  // the worker off: the monitors below are due at once
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  auto b = site->addUser("owner-b", 2);
  auto open = site->addUser("owner-open", 2);
  setDetailPassword(db, a.id, "ab");
  // Four Chinese characters make sure that a password outside ASCII survives form escaping, the
  // stored hash and the comparison.
  setDetailPassword(db, b.id, "密码密码");
  int64_t ma = addMonitor(db, a.id, "A site", "https://a.example.com/");
  int64_t mb = addMonitor(db, b.id, "B site", "https://b.example.com/");
  int64_t mo = addMonitor(db, open.id, "Open site", "https://open.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  std::string base = "http://127.0.0.1:" + std::to_string(site->server.port());
  std::string pathA = "/share/monitor?t=" + signedShareToken(a.id, ma);
  std::string pathB = "/share/monitor?t=" + signedShareToken(b.id, mb);
  std::string pathOpen = "/share/monitor?t=" + signedShareToken(open.id, mo);
  const std::string unlockTitle = packText("en", "share_unlock_title");

  // Locked: the unlock form at the page's own address, returning to it.
  auto first = site->server.get(pathA);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find(unlockTitle), std::string::npos);
  EXPECT_EQ(first->body.find("A site"), std::string::npos);
  EXPECT_NE(first->body.find("name=\"return_url\" value=\"" + base + pathA + "\""), std::string::npos) << first->body;

  // A wrong password: the form again, nothing set.
  auto wrong = site->server.request("POST", "/share/unlock", kForm, unlockBody(base + pathA, "ba"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 200);
  EXPECT_FALSE(wrong->has("Set-Cookie"));
  EXPECT_NE(wrong->body.find(packText("en", "share_unlock_wrong_password")), std::string::npos);

  // A password carried in the address instead of the posted form counts as none.
  auto inAddress = site->server.request("POST", "/share/unlock?password=ab", kForm,
                                        "return_url=" + formEscape(base + pathA));
  ASSERT_TRUE(inAddress);
  EXPECT_EQ(inAddress->status, 200);
  EXPECT_FALSE(inAddress->has("Set-Cookie"));
  EXPECT_NE(inAddress->body.find(packText("en", "share_unlock_wrong_password")), std::string::npos);

  // The right one (typed with blanks around it): back to the page with the cookie.
  auto right = site->server.request("POST", "/share/unlock", kForm, unlockBody(base + pathA, "  ab "));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 302);
  // The form posted the full address with scheme, host and port, but the redirect holds only the
  // path and query.
  EXPECT_EQ(right->header("Location"), pathA);
  std::string setCookie = right->header("Set-Cookie");
  EXPECT_TRUE(setCookie.starts_with("tl_share_access=")) << setCookie;
  EXPECT_NE(setCookie.find("; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"), std::string::npos) << setCookie;
  // The test site is reached over plain HTTP, and a cookie marked Secure would not be sent back
  // over such a connection.
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos);
  std::string cookieA = cookieHeader(*right);
  auto seen = site->server.get(pathA, {{"Cookie", cookieA}});
  ASSERT_TRUE(seen);
  EXPECT_NE(seen->body.find("A site"), std::string::npos);

  // A's cookie does not open B's pages; unlocking B makes A's pages ask again.
  auto other = site->server.get(pathB, {{"Cookie", cookieA}});
  ASSERT_TRUE(other);
  EXPECT_NE(other->body.find(unlockTitle), std::string::npos);
  auto unlockB = site->server.request("POST", "/share/unlock", kForm, unlockBody(pathB, "密码密码"));
  ASSERT_TRUE(unlockB);
  ASSERT_EQ(unlockB->status, 302);
  std::string cookieB = cookieHeader(*unlockB);
  EXPECT_NE(site->server.get(pathB, {{"Cookie", cookieB}})->body.find("B site"), std::string::npos);
  // The request carries just B's cookie, as a browser would: both cookies have the same name and
  // path, so the second replaces the first. One browser thus holds access to one owner's pages at
  // a time.
  EXPECT_NE(site->server.get(pathA, {{"Cookie", cookieB}})->body.find(unlockTitle), std::string::npos);

  // An owner without a password: open to all; unlocking just goes back, no cookie.
  EXPECT_NE(site->server.get(pathOpen)->body.find("Open site"), std::string::npos);
  auto noPassword = site->server.request("POST", "/share/unlock", kForm, unlockBody(pathOpen, ""));
  ASSERT_TRUE(noPassword);
  EXPECT_EQ(noPassword->status, 302);
  EXPECT_FALSE(noPassword->has("Set-Cookie"));

  // Another host in return_url: only the path and query are used.
  auto elsewhere =
      site->server.request("POST", "/share/unlock", kForm, unlockBody("https://evil.example.net" + pathA, "ab"));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->header("Location"), pathA);
  // The owner's monitor page address names the owner too.
  auto viaPage = site->server.request("POST", "/share/unlock", kForm,
                                      unlockBody("/user/monitors/" + std::to_string(ma), "ab"));
  // "/user/monitors/<id>" has no signed token, so here the owner comes from the monitor id alone,
  // and the right password still earns the cookie.
  ASSERT_TRUE(viaPage);
  EXPECT_EQ(viaPage->status, 302);
  EXPECT_TRUE(viaPage->header("Set-Cookie").starts_with("tl_share_access="));
  // An address that names no owner.
  auto nobody = site->server.request("POST", "/share/unlock", kForm, unlockBody("/share/monitor?t=forged", "ab"));
  ASSERT_TRUE(nobody);
  // With a forged token there is no owner whose password could be compared, so the answer is 404
  // and not the form with the wrong-password message.
  EXPECT_EQ(nobody->status, 404);
}

// Length is judged twice after trimming: 2 to 20 characters, and then a limit in bytes. Twenty
// 3-byte characters (60 bytes) pass, while twenty 4-byte ones (80 bytes) meet the character rule
// and fail with a different error.
TEST(AlertDetailPassword, PlainRules) {
  struct Case {
    const char* name;
    std::string plain;
    const char* error;  // nullptr: accepted
  };
  std::string emoji20;
  for (int i = 0; i < 20; ++i) emoji20 += "\xF0\x9F\x98\x80";  // U+1F600, 4 bytes each
  std::string han20;
  for (int i = 0; i < 20; ++i) han20 += "\xE5\xAF\x86";  // 3 bytes each: 60 bytes
  const Case cases[] = {
      {"blank", "   ", "empty password"},
      {"one character", "a", "invalid password length"},
      {"two characters", "ab", nullptr},
      {"blanks trimmed", "  ab  ", nullptr},
      {"twenty characters", std::string(20, 'x'), nullptr},
      {"twenty-one characters", std::string(21, 'x'), "invalid password length"},
      {"twenty Chinese characters", han20, nullptr},
      {"twenty four-byte characters (80 bytes)", emoji20, "password too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = user::ValidateAlertDetailPasswordPlain(c.plain);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
  // "ab" is allowed for a detail password but is shorter than the six characters an account
  // password needs, so the hash has to be made without the account policy.
  auto hash = user::hashPasswordNoPolicy("ab");
  ASSERT_TRUE(hash);
  // Blanks around the stored hash and around the typed password are both ignored. An empty value
  // on either side never matches, as the next two checks show.
  EXPECT_TRUE(user::VerifyAlertDetailPassword(" " + *hash + " ", " ab "));
  EXPECT_FALSE(user::VerifyAlertDetailPassword(*hash, ""));
  EXPECT_FALSE(user::VerifyAlertDetailPassword("", "ab"));
}

namespace {

// A try at a locked page's password from ip, in lang, with the signed-in cookie when given.
testsupport::HttpResponse unlock(testsupport::InstalledSite& site, const std::string& ip, const std::string& path,
                                 const std::string& pw, const char* lang = "en", const std::string& cookie = "") {
  auto h = kForm;
  // All requests come from one machine, so this header is what makes them count as different
  // clients. The per-address limits tested below rely on the server reading it.
  h.emplace_back("X-Forwarded-For", ip);
  // Language and login share one Cookie header, joined as "wq_locale=en; <login cookie>"; with no
  // login cookie the separator is left out too.
  h.emplace_back("Cookie", std::string("wq_locale=") + lang + (cookie.empty() ? "" : "; " + cookie));
  auto r = site.server.request("POST", "/share/unlock", h, unlockBody(path, pw));
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed request is recorded
  // here and an empty response goes back, which the caller can read without a null check.
  EXPECT_TRUE(r);
  return r ? *r : testsupport::HttpResponse{};
}

}  // namespace

// The count belongs to an owner and an address together. The test first uses up one pair, then
// changes the address alone and the owner alone, and last shows on an unused address that a
// success resets the count.
TEST(ShareUnlock, WrongPasswordsCountPerOwnerAndAddress) {
  TILVAR_INSTALLED_SITE(site, kSectionsBothLanguages);
  writeRuntime(*site, nlohmann::json::object());
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  auto b = site->addUser("owner-b", 2);
  std::string pathA = lockedSharePath(db, a.id, "right-one", "A site", "https://a.example.com/");
  std::string pathB = lockedSharePath(db, b.id, "right-two", "B site", "https://b.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // All ten wrong tries still get the normal form with status 200, the tenth included. The refusal
  // starts with the eleventh try, whatever password it carries.
  for (int i = 0; i < 10; ++i) {
    auto r = unlock(*site, "198.51.100.1", pathA, "wrong-" + std::to_string(i));
    ASSERT_EQ(r.status, 200) << i;
    ASSERT_NE(r.body.find(packText("en", "share_unlock_wrong_password")), std::string::npos) << i;
  }
  // The right password no longer opens anything from that address: the unlock page says to wait.
  for (const char* lang : {"en", "zh-cn"}) {
    // The password is correct, so 429 shows that the limit is applied before a match can help. The
    // second language repeats the try while the pair is still locked.
    auto r = unlock(*site, "198.51.100.1", pathA, "right-one", lang);
    EXPECT_EQ(r.status, 429) << lang;
    EXPECT_FALSE(setsShareAccess(r)) << lang;
    EXPECT_NE(r.body.find(packText(lang, "share_unlock_locked")), std::string::npos) << lang;
    EXPECT_NE(r.body.find("name=\"return_url\" value=\"" + pathA + "\""), std::string::npos) << lang;
  }
  // Other addresses and other owners are not affected.
  struct Case {
    const char* ip;
    std::string path, pw;
  } open[] = {{"198.51.100.2", pathA, "right-one"}, {"198.51.100.1", pathB, "right-two"}};
  for (const auto& c : open) {
    auto r = unlock(*site, c.ip, c.path, c.pw);
    EXPECT_EQ(r.status, 302) << c.ip << " " << c.path;
    EXPECT_TRUE(setsShareAccess(r)) << c.ip << " " << c.path;
  }
  // A success clears the pair: nine wrong, the right one, nine wrong, and the right one still works.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 9; ++i) ASSERT_EQ(unlock(*site, "198.51.100.3", pathA, "nope").status, 200);
    EXPECT_EQ(unlock(*site, "198.51.100.3", pathA, "right-one").status, 302) << round;
  }
}

// Attempts sent together cannot pass the pair's limit; an owner guessed at from many addresses is
// capped over all of them (100 an hour), except for the owner's own signed-in view. The
// return address alone names an owner, so the cap covers /user/monitors/<id> too.
TEST(ShareUnlock, AttemptsTogetherAndTheOwnerCapOverAllAddresses) {
  TILVAR_INSTALLED_SITE(site, kSectionsBothLanguages);
  writeRuntime(*site, nlohmann::json::object());
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  auto b = site->addUser("owner-b", 2);
  std::string pathA = lockedSharePath(db, a.id, "right-one", "A site", "https://a.example.com/");
  std::string pathB = lockedSharePath(db, b.id, "right-two", "B site", "https://b.example.com/");
  // A second monitor of the same owner gives an address without a token, so failures can reach
  // owner A by two different routes.
  int64_t monitorA = addMonitor(db, a.id, "A again", "https://a2.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> threads;
  // These go to owner B, so they use up nothing of the 100 that are counted for owner A further
  // down.
  for (int i = 0; i < 60; ++i)
    threads.emplace_back([&, i] {
      int st = unlock(*site, "198.51.100.50", pathB, "wrong-" + std::to_string(i)).status;
      if (st == 200) ++checked;
      if (st == 429) ++refused;
    });
  for (auto& t : threads) t.join();
  // Exactly ten of the 60 may reach the password check. If the count were read first and raised
  // only after the check, several threads could see the same free place and more than ten would
  // get 200. Any other status would leave the two sums short of 60.
  EXPECT_EQ(checked.load(), 10);
  EXPECT_EQ(refused.load(), 50);

  // 100 wrong passwords for owner A from ten addresses, ten threads at a time.
  threads.clear();
  // Each thread has its own address and stops at ten tries, the pair's limit, so none of the 100
  // is refused for its address. Together they fill the owner's cap exactly.
  for (int t = 0; t < 10; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Even tries use the monitor address and odd ones the share link, 50 of each. Counted per
        // page they would stay far below 100; only a count per owner reaches the cap.
        std::string path = i % 2 ? pathA : "/user/monitors/" + std::to_string(monitorA);
        EXPECT_EQ(unlock(*site, "203.0.113." + std::to_string(t), path, "nope").status, 200);
      }
    });
  for (auto& t : threads) t.join();
  for (const char* lang : {"en", "zh-cn"}) {
    // This address has made no tries before, so the refusal can only come from the owner's cap,
    // and the page shows a different message from the one for a locked address.
    auto r = unlock(*site, "198.51.100.51", pathA, "right-one", lang);
    EXPECT_EQ(r.status, 429) << lang;
    EXPECT_FALSE(setsShareAccess(r));
    EXPECT_NE(r.body.find(packText(lang, "share_unlock_owner_locked")), std::string::npos) << lang;
  }
  // Another owner is not capped; the owner signed in still unlocks their own pages.
  EXPECT_EQ(unlock(*site, "198.51.100.51", pathB, "right-two").status, 302);
  // Being signed in is not enough: with B's login the cap on A's pages still holds. The next
  // request keeps the address and the password and changes just the login to A's, and it passes.
  EXPECT_EQ(unlock(*site, "198.51.100.52", pathA, "right-one", "en", b.cookie).status, 429);
  auto own = unlock(*site, "198.51.100.52", pathA, "right-one", "en", a.cookie);
  EXPECT_EQ(own.status, 302);
  EXPECT_TRUE(setsShareAccess(own));
}

// The return address may come from the query or the form, the password from the form alone. Four
// cases must redirect to the same local path whatever host the address names; a browser would read
// one starting with "//" as another host.
TEST(ShareUnlock, ReturnAddressFromTheQueryAndItsSafety) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, nlohmann::json::object());
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  std::string pathA = lockedSharePath(db, a.id, "right-one", "A site", "https://a.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  struct Case {
    const char* name;
    std::string query, body;
    int status;
    std::string location;
  } cases[] = {
      {"return_url in the query", "?return_url=" + formEscape(pathA), "password=right-one", 302, pathA},
      {"another host in the query", "?return_url=" + formEscape("https://evil.example.net" + pathA),
       "password=right-one", 302, pathA},
      {"a protocol-relative address in the query", "?return_url=" + formEscape("//evil.example.net" + pathA),
       "password=right-one", 302, pathA},
      {"the posted field wins over the query", "?return_url=" + formEscape("/share/monitor?t=forged"),
       unlockBody(pathA, "right-one"), 302, pathA},
      {"password in the query only", "?return_url=" + formEscape(pathA) + "&password=right-one", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = site->server.request("POST", "/share/unlock" + c.query, kForm, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // The case that shows the form again has an empty location, so this line also checks that no
    // redirect is sent.
    EXPECT_EQ(r->header("Location"), c.location);
    EXPECT_EQ(setsShareAccess(*r), c.status == 302);
  }
}

// A share-access cookie opens the pages of the owner it was signed for, for 24 hours, under the
// current item secret; anything else shows the unlock form.
TEST(ShareAccessCookie, OnlyAFreshCookieOfThisOwnerUnderTheCurrentSecretOpens) {
  TILVAR_INSTALLED_SITE(site, kSections);
  writeRuntime(*site, nlohmann::json::object());
  auto& db = site->database->db();
  auto a = site->addUser("owner-a", 2);
  auto b = site->addUser("owner-b", 2);
  // B is an active owner with a password, so a cookie signed for B is well formed, and on A's page
  // it fails only because it names a different owner.
  setDetailPassword(db, b.id, "right-two");
  std::string pathA = lockedSharePath(db, a.id, "right-one", "A site", "https://a.example.com/");
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // Builds the cookie value directly instead of unlocking, so that secret, owner and expiry can
  // each be varied alone. The signature covers the owner id and the expiry, in that order.
  auto sign = [](std::string_view secret, int64_t owner, int64_t expiry) {
    auto key = user::shareAccessSigningKeyFor(secret);
    // The signing key is raw bytes, so its size is passed along: a zero byte inside it would
    // otherwise cut the string short.
    return monitor::SignToken(std::string(reinterpret_cast<const char*>(key.data()), key.size()),
                              {std::to_string(owner), std::to_string(expiry)});
  };
  // The cookie stores its expiry, not its issue time. With a life of 86400 seconds, an expiry of
  // now - 1 stands for a cookie issued 86401 seconds ago.
  const int64_t now = std::time(nullptr);
  std::string fresh = sign(kItemSecret, a.id, now + 86400);
  std::string tampered = fresh;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string cookie;
    bool opens;
  } cases[] = {
      {"fresh cookie of this owner", fresh, true},
      {"issued more than 24 hours ago", sign(kItemSecret, a.id, now - 1), false},
      {"signature tampered", tampered, false},
      {"signed before item_url_secret changed", sign("tilvar_the-secret-before-it-was-changed-0123456789", a.id, now + 86400), false},
      {"signed for another active owner", sign(kItemSecret, b.id, now + 86400), false},
      {"owner id zero", sign(kItemSecret, 0, now + 86400), false},
  };
  const std::string unlockTitle = packText("en", "share_unlock_title");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = site->server.get(pathA, {{"Cookie", "tl_share_access=" + c.cookie}});
    ASSERT_TRUE(r);
    // The unlock form and the opened page both answer 200, so the status tells nothing. The next
    // two checks require exactly one of the monitor's name and the form's title to be in the body.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("A site") != std::string::npos, c.opens);
    EXPECT_EQ(r->body.find(unlockTitle) != std::string::npos, !c.opens);
  }
}
