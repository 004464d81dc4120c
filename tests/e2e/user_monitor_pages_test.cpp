// The user's monitor pages of the real binary: the legacy-id redirect, sign-in redirects,
// 404s, the add and edit addresses, the list's filter and pages, and the detail page with its checks.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "monitor/check_log_tables.h"
#include "monitor/monitor_ref.h"
#include "support/installed_site.h"

using testsupport::InstalledSite;

namespace {

// Rows are put straight into the database, then the HTML pages are fetched as a browser would and
// checked for status, redirect target and pieces of markup. The secret is shared: site() writes it
// into the server's configuration and ref() encodes ids with it, so the test can predict the
// references the server puts in its addresses. The worker is switched off, which keeps the
// inserted states as they are while pages are read.
constexpr const char* kSecret = "tilvar_pagetestsecretpagetestsecretpagetestsecretpa";

// The result is dereferenced unchecked, so the encoding must succeed for the given id.
std::string ref(int64_t id) { return *monitor::encodeMonitorRefWithSecret(kSecret, id); }

// In this file state 1 is up and 2 is down, while status 0 marks a deleted monitor. The insert
// goes past the API and therefore past its quota and URL checks. A failed insert returns 0.
int64_t insertMonitor(InstalledSite& s, int64_t userID, const std::string& name, int state, int status = 1) {
  auto id = s.database->db().InsertPrepared(
      "INSERT INTO tl_monitors (user_id, name, url, status, current_state, probe_node_id, created_at, updated_at) "
      "VALUES (?, ?, 'https://203.0.113.10/path', ?, ?, 'local', 1, 1)",
      {userID, name, status, state});
  return id ? *id : 0;
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The secret is pasted between two pieces of JSON text, so it must not contain quotes or
// backslashes.
std::string site() {
  return std::string(R"({"monitor":{"worker_enabled":false},"app":{"name":"Tilvar","item_url_secret":")") + kSecret +
         "\"}}";
}

TEST(UserMonitorPages, RedirectsAndMissingMonitors) {
  TILVAR_INSTALLED_SITE(s, site());
  auto alice = s->addUser("alice", 2);
  auto bob = s->addUser("bob", 2);
  int64_t bobs = insertMonitor(*s, bob.id, "bob's", 1);
  int64_t mine = insertMonitor(*s, alice.id, "mine", 1);
  ASSERT_TRUE(s->server.start()) << s->server.log();

  // An empty location also matches a missing header. An empty body means the page text is not
  // searched.
  struct Case {
    std::string what, target;
    bool signedIn;
    int status;
    std::string location;  // "" = no redirect expected
    std::string body = "";   // a part the page must hold
  } cases[] = {
      {"legacy id, no session, missing monitor", "/user/monitors/42?tab=logs", false, 302,
       "/user/monitors/" + ref(42) + "?tab=logs"},
      {"legacy id with zeros", "/user/monitors/0042", true, 302, "/user/monitors/" + ref(42)},
      {"reference without a session", "/user/monitors/" + ref(mine), false, 302,
       "/login?redirect=%2Fuser%2Fmonitors%2F" + ref(mine)},
      {"another user's monitor", "/user/monitors/" + ref(bobs), true, 404, ""},
      {"not an id", "/user/monitors/abc", true, 404, ""},
      {"add without a session", "/user/monitors/add", false, 302, "/login?redirect=%2Fuser%2Fmonitors%2Fadd"},
      // the form addresses are the list with the form open, the edit form with its monitor
      {"add", "/user/monitors/add", true, 200, "", "data-open-form=\"add\""},
      {"edit", "/user/monitors/" + ref(mine) + "/edit", true, 200, "",
       "data-edit-monitor data-ref=\"" + ref(mine) + "\" data-name=\"mine\" data-url=\"https://203.0.113.10/path\""},
      {"edit, legacy id", "/user/monitors/" + std::to_string(mine) + "/edit?x=1", true, 302,
       "/user/monitors/" + ref(mine) + "/edit?x=1"},
      {"edit another user's monitor", "/user/monitors/" + ref(bobs) + "/edit", true, 404, ""},
      {"edit a missing monitor", "/user/monitors/" + ref(4242) + "/edit", true, 404, ""},
      {"edit, not an id", "/user/monitors/abc/edit", true, 404, ""},
      {"edit without a session", "/user/monitors/7/edit", false, 302, "/login?redirect=%2Fuser%2Fmonitors%2F7%2Fedit"},
      {"list without a session", "/user/monitors?filter=down&page=2", false, 302,
       "/login?redirect=%2Fuser%2Fmonitors%3Ffilter%3Ddown%26page%3D2"},
  };
  // The cases pin down the order of the checks. "/user/monitors/42" turns into its reference
  // address before any session or existence check, whereas "/user/monitors/7/edit" asks for
  // sign-in first and keeps the old id in the encoded return address. Query strings survive both
  // kinds of redirect.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Accept", "text/html"}};
    // Signed-in cases are all alice's, so bob's monitor stands for one that exists but belongs to
    // somebody else; it gets the same 404 as a missing one.
    if (c.signedIn) h.emplace_back("Cookie", alice.cookie);
    auto r = s->server.get(c.target, h);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->header("Location"), c.location) << c.what;
    // A browser's 404 is the themed page, never the bare text.
    if (c.status == 404) {
      EXPECT_TRUE(has(r->body, "<html")) << c.what;
    }
    if (!c.body.empty()) {
      EXPECT_TRUE(has(r->body, c.body)) << c.what << "\n" << r->body;
    }
    // only the two form addresses open a form
    EXPECT_EQ(has(r->body, "data-open-form"), c.status == 200) << c.what;
  }
}

TEST(UserMonitorPages, ListFilterPagesAndDetail) {
  TILVAR_INSTALLED_SITE(s, site());
  auto u = s->addUser("carol", 2);
  for (int i = 1; i <= 25; ++i) insertMonitor(*s, u.id, "down-" + std::to_string(i), 2);
  for (int i = 1; i <= 3; ++i) insertMonitor(*s, u.id, "up-" + std::to_string(i), 1);
  // Its state is down but its status is 0, so only the status keeps it out of the lists.
  insertMonitor(*s, u.id, "deleted", 2, 0);
  ASSERT_TRUE(s->server.start()) << s->server.log();
  // A failed request is reported through EXPECT and yields an empty string, because ASSERT can't
  // be used in a lambda that returns a value.
  auto page = [&](const std::string& target) {
    auto r = s->server.get(target, {{"Cookie", u.cookie}, {"Accept", "text/html"}});
    EXPECT_TRUE(r && r->status == 200) << target << (r ? r->body.substr(0, 300) : "");
    return r ? r->body : std::string();
  };

  // Third page of the down monitors (newest first: 5 down to 1); the used count counts all 28.
  auto third = page("/user/monitors?page=3&filter=down");
  // Ten monitors to a page: down-25 to down-16, then down-15 to down-6, then down-5 to down-1.
  EXPECT_TRUE(has(third, ">down-5<")) << third;
  EXPECT_TRUE(has(third, ">down-1<"));
  EXPECT_FALSE(has(third, ">down-6<"));
  EXPECT_FALSE(has(third, ">up-1<"));
  // The inserts bypassed the quota, so the count can exceed the limit. It ignores the filter: 25
  // down and 3 up.
  EXPECT_TRUE(has(third, "28 of 10 monitors used"));
  EXPECT_TRUE(has(third, "aria-current=\"page\">3<"));
  // The link to the previous page keeps the filter.
  EXPECT_TRUE(has(third, "href=\"/user/monitors?filter=down&amp;page=2\""));
  // Past the last page: the last page (page 3 of 28).
  auto past = page("/user/monitors?page=99");
  // Without a filter the three up monitors come first, so page 1 ends at down-19, page 2 at
  // down-9, and page 3 holds down-8 to down-1.
  EXPECT_TRUE(has(past, "aria-current=\"page\">3<"));
  EXPECT_TRUE(has(past, ">down-1<"));
  EXPECT_FALSE(has(past, ">deleted<"));

  // Detail page with a stored check.
  int64_t id = insertMonitor(*s, u.id, "detail", 2);
  // Monitor and check are both stored while the server is running; the page reads them from the
  // database without a restart.
  monitor::CheckLogEntry e;
  e.MonitorID = id;
  e.StatusCode = 503;
  e.ResponseMs = 321;
  e.IsUp = 0;
  e.ErrorType = "unexpected_status";
  e.ErrorMessage = "HTTP 503";
  e.CheckedAt = std::time(nullptr) - 60;
  ASSERT_TRUE(monitor::InsertCheckLog(s->database->db(), e));
  auto detail = page("/user/monitors/" + ref(id));
  EXPECT_TRUE(has(detail, "data-ref=\"" + ref(id) + "\""));
  // The stored type "unexpected_status" is shown as its readable label.
  EXPECT_TRUE(has(detail, "Unexpected status code"));
  EXPECT_TRUE(has(detail, "321 ms"));
  // Only the first and last parts of the address stay readable, and the path is hidden whole.
  EXPECT_TRUE(has(detail, "https://203.***.***.10/***")) << "masked URL";
  EXPECT_FALSE(has(detail, "Probe nodes"));  // one node: no node list
}

}  // namespace
