// The admin version check, notices relay and prompt dismissal of the test build's server,
// whose hub base (http://hub.tilvar.test) is pointed at the hub stand-in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/hub_site.h"

namespace {

TEST(VersionCheckE2E, DailyCacheDismissAndNotices) {
  if (!testsupport::testHubBuild()) GTEST_SKIP() << "the server was built without the test hub base";
  testsupport::HubStandIn hub;
  ::setenv("TILVAR_TEST_RESOLVE", hub.resolveEntry().c_str(), 1);
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  auto member = site->addUser("member", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto& s = site->server;
  auto get = [&](const std::string& target, const std::string& cookie) {
    auto r = s.get(target, {{"Cookie", cookie}});
    EXPECT_TRUE(r) << s.log();
    return r ? *r : testsupport::HttpResponse{};
  };

  EXPECT_EQ(get("/admin/version-check", "").status, 401);
  EXPECT_EQ(get("/admin/version-check", member.cookie).status, 403);

  hub.setJSON("/api/v1/version",
              R"({"success":true,"message":"","data":{"latest":"3.49.5","has_update":true,"score":1.0,"b":2,"a":1}})");
  const std::string fresh =
      R"({"data":{"a":1,"b":2,"has_update":true,"latest":"3.49.5","score":1},"message":"","success":true})";
  auto first = get("/admin/version-check", admin.cookie);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(first.body, fresh);
  auto calls = hub.log("/api/v1/version");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "current=3.49.4&edition=free&product=tilvar&release=20261118");

  // The same local day: from the cache; only fresh=1 asks again.
  EXPECT_EQ(get("/admin/version-check", admin.cookie).body, fresh);
  EXPECT_EQ(get("/admin/version-check?fresh=true", admin.cookie).body, fresh);
  EXPECT_EQ(hub.log("/api/v1/version").size(), 1u);
  get("/admin/version-check?fresh=1", admin.cookie);
  EXPECT_EQ(hub.log("/api/v1/version").size(), 2u);

  // A version with a byte that is no UTF-8 is still stored (as U+FFFD), and it names another
  // version than the hub's.
  auto odd = get("/admin/version-dismiss?type=version&v=3.49.5%FF", admin.cookie);
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, R"({"data":null,"message":"ok","success":true})" "\n");
  EXPECT_EQ(get("/admin/version-check", admin.cookie).body, fresh);

  // Dismissing the version marks the next answers.
  auto dismiss = get("/admin/version-dismiss?type=version&v=3.49.5", admin.cookie);
  EXPECT_EQ(dismiss.body, R"({"data":null,"message":"ok","success":true})" "\n");
  auto after = get("/admin/version-check", admin.cookie);
  EXPECT_NE(after.body.find(R"("suppress_prompt":true)"), std::string::npos) << after.body;

  // Hub failures give the harmless no-update answer, without suppress_prompt.
  const std::string noUpdate =
      R"({"data":{"current":"3.49.4","has_update":false,"latest":""},"message":"","success":true})" "\n";
  for (auto how : {testsupport::HubFailure::Status500, testsupport::HubFailure::Oversize}) {
    hub.fail("/api/v1/version", how, 1);
    EXPECT_EQ(get("/admin/version-check?fresh=1", admin.cookie).body, noUpdate);
  }

  // Notices pass through unread; a failing hub gives 502.
  const std::string notices = R"({"success":true,"data":[{"title":"<img src=x onerror=alert(1)>"}]})";
  hub.setJSON("/api/v1/notices", notices);
  auto n = get("/admin/notices-proxy", admin.cookie);
  EXPECT_EQ(n.status, 200);
  EXPECT_EQ(n.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(n.body, notices);
  EXPECT_EQ(hub.log("/api/v1/notices").back().query, "limit=20&product=tilvar");
  hub.fail("/api/v1/notices", testsupport::HubFailure::Status500, 1);
  auto bad = get("/admin/notices-proxy", admin.cookie);
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, R"({"error_code":502,"message":"Notices API unavailable.","success":false})" "\n");
  // Past the size cap: a status other than 200 is still "unavailable" (logged, as any such status);
  // a 200 is unreadable, and that is not logged.
  const std::string overCap(2 << 20, ' ');
  struct Big {
    int status;
    std::string message, logged;  // logged "" = no line of the proxy
  } bigs[] = {{503, "Notices API unavailable.", "[adminNoticesProxy] notices API returned status: 503"},
              {200, "Failed to read notices.", ""}};
  for (const auto& b : bigs) {
    hub.setJSON("/api/v1/notices", overCap + "[]", b.status);
    std::size_t from = s.log().size();
    auto r = get("/admin/notices-proxy", admin.cookie);
    EXPECT_EQ(r.status, 502) << b.status;
    EXPECT_EQ(r.body, R"({"error_code":502,"message":")" + b.message + R"(","success":false})" "\n");
    if (b.logged.empty()) {
      EXPECT_EQ(s.log().find("[adminNoticesProxy]", from), std::string::npos) << s.log().substr(from);
    } else {
      EXPECT_TRUE(s.waitForLog(b.logged, from)) << s.log().substr(from);
    }
  }
  // The version check reads a long error answer by its status too.
  hub.setJSON("/api/v1/version", overCap, 503);
  std::size_t from = s.log().size();
  EXPECT_EQ(get("/admin/version-check?fresh=1", admin.cookie).body, noUpdate);
  EXPECT_TRUE(s.waitForLog("[adminVersionCheck] version API returned status: 503", from)) << s.log().substr(from);
  hub.setJSON("/api/v1/notices", notices);

  auto post = s.request("POST", "/admin/notices-proxy", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 404);  // GET only: the catch-all answers
  auto head = s.request("HEAD", "/admin/notices-proxy", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 405);

  // Any other type snoozes every prompt for a day, also of a newer version.
  hub.setJSON("/api/v1/version", R"({"success":true,"data":{"latest":"3.50.0"}})");
  EXPECT_EQ(get("/admin/version-check?fresh=1", admin.cookie).body, R"({"data":{"latest":"3.50.0"},"success":true})");
  get("/admin/version-dismiss?type=later", admin.cookie);
  EXPECT_EQ(get("/admin/version-check?fresh=1", admin.cookie).body,
            R"({"data":{"latest":"3.50.0","suppress_prompt":true},"success":true})");
  ::unsetenv("TILVAR_TEST_RESOLVE");
}

TEST(VersionCheckE2E, HubThatNeverAnswersTimesOut) {
  TILVAR_SKIP_WITHOUT_HUB_SITE();
  testsupport::HubSite u;
  // The hub requests' time-out (15 s) cut short.
  ASSERT_TRUE(u.start(nlohmann::json::object(), {{"TILVAR_TEST_HUB_TIMEOUT_MS", "300"}})) << u.log();
  u.hub.fail("/api/v1/version", testsupport::HubFailure::Hang, 1);
  u.hub.fail("/api/v1/notices", testsupport::HubFailure::Hang, 1);
  EXPECT_EQ(u.call("GET", "/admin/version-check?fresh=1").body,
            R"({"data":{"current":"3.49.4","has_update":false,"latest":""},"message":"","success":true})" "\n");
  auto notices = u.call("GET", "/admin/notices-proxy");
  EXPECT_EQ(notices.status, 502);
  EXPECT_EQ(notices.body, R"({"error_code":502,"message":"Failed to fetch notices.","success":false})" "\n");
  // Nothing was left waiting: the next requests get the hub's answers.
  EXPECT_NE(u.call("GET", "/admin/version-check?fresh=1").body.find(R"("latest":"3.49.4")"), std::string::npos);
  EXPECT_EQ(u.call("GET", "/admin/notices-proxy").body, R"({"success":true,"message":"","data":[]})");
}

}  // namespace
