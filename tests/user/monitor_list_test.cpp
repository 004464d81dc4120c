// Monitor list data: page sequence and links, quota, intervals, query reading, and the
// create/update payload reader and its validation.
#include <gtest/gtest.h>

#include "core/config_types.h"
#include "user/monitor_api.h"
#include "user/monitor_list.h"
#include "user/monitor_payload.h"

namespace {

using platform::http::Request;

// Calls the monitor list's functions directly, with no server or database: page numbers and links,
// quota and interval limits, the schedule window, and the reading and validation of a create or
// update payload. Requests are built in memory, with withBody adding a body and content type. A
// payload is first parsed, which settles only its types, and then validated, which fills in
// defaults and clamps values in place. The function below flattens a page sequence to text,
// writing -1 as "gap", so that the table of cases stays readable.
std::string seqText(const std::vector<int64_t>& seq) {
  std::string s;
  for (int64_t p : seq) s += (s.empty() ? "" : " ") + (p == -1 ? std::string("gap") : std::to_string(p));
  return s;
}

TEST(MonitorPagination, PageSequence) {
  // A current page beyond the total is accepted: 4 of 3 still lists the three pages, and 99 of 20
  // leaves only the two ends with a gap between. The INT64_MAX row would overflow if the window
  // added its five pages to the current one before clamping to the total.
  struct Case {
    int64_t current, total;
    std::string want;
  } cases[] = {
      {1, 0, ""},
      {4, 3, "1 2 3"},
      {1, 10, "1 2 3 4 5 6 7 8 9 10"},
      {1, 20, "1 2 3 4 5 6 gap 20"},
      {8, 20, "1 2 3 4 5 6 7 8 9 10 11 12 13 gap 20"},  // the lone page 2 is filled in
      {10, 20, "1 gap 5 6 7 8 9 10 11 12 13 14 15 gap 20"},
      {20, 20, "1 gap 15 16 17 18 19 20"},
      {99, 20, "1 gap 20"},
      {INT64_MAX, INT64_MAX, "1 gap " + std::to_string(INT64_MAX - 5) + " " + std::to_string(INT64_MAX - 4) + " " +
                                 std::to_string(INT64_MAX - 3) + " " + std::to_string(INT64_MAX - 2) + " " +
                                 std::to_string(INT64_MAX - 1) + " " + std::to_string(INT64_MAX)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(seqText(user::paginationPageSeq(c.current, c.total)), c.want) << c.current << "/" << c.total;
}

TEST(MonitorPagination, MapAndLinks) {
  // No matching monitor: the requested page stays, with a link back.
  auto p = user::buildMonitorPagination("/user/monitors", "all", 5, 0);
  // With nothing to list the total is 0 pages, yet page 5 keeps its link to page 4, so HasPrev
  // follows the requested page and not the total.
  EXPECT_EQ(p["TotalPages"], 0);
  EXPECT_EQ(p["HasPrev"], true);
  EXPECT_EQ(p["HasNext"], false);
  EXPECT_EQ(p["URLPrev"], "/user/monitors?page=4");
  EXPECT_EQ(p["URLNext"], "");
  EXPECT_TRUE(p["PageNav"].is_null());
  EXPECT_EQ(p["PageSize"], 10);
  EXPECT_EQ(p.size(), 12u);

  // 31 monitors at 10 a page make 4 pages. The link to page 1 leaves the page parameter out, and
  // the filter appears in links only when it is not "all".
  p = user::buildMonitorPagination("/user/monitors", "up", 2, 31);
  EXPECT_EQ(p["TotalPages"], 4);
  EXPECT_EQ(p["URLPrev"], "/user/monitors?filter=up");
  EXPECT_EQ(p["URLNext"], "/user/monitors?filter=up&page=3");
  ASSERT_EQ(p["PageNav"].size(), 4u);
  EXPECT_EQ(p["PageNav"][1], (platform::json::Json{{"gap", false}, {"page", 2}, {"url", "/user/monitors?filter=up&page=2"}, {"current", true}}));
  EXPECT_EQ(p["Filter"], "up");

  // Ten monitors fit one page, so there is no navigation at all; the eleventh brings a second page
  // and a list of two entries.
  EXPECT_EQ(user::buildMonitorPagination("/user/monitors", "all", 1, 10)["PageNav"], nullptr);
  EXPECT_EQ(user::buildMonitorPagination("/user/monitors", "all", 1, 11)["PageNav"].size(), 2u);
  auto gaps = user::buildMonitorPagination("/user/monitors", "all", 1, 200)["PageNav"];
  // 200 monitors are 20 pages, shown from page 1 as 1 to 6, a gap and 20, so index 6 is the gap.
  // Its entry has no page or url key.
  EXPECT_EQ(gaps[6], (platform::json::Json{{"gap", true}}));
}

TEST(MonitorListQuery, PageAndFilter) {
  struct Case {
    std::string query;
    int64_t page;
    std::string filter;
  } cases[] = {
      {"", 1, "all"},
      {"page=abc&filter=UP", 1, "all"},
      {"page=0&filter=paused", 1, "all"},
      {"page=-2&filter=%20up%20", 1, "up"},
      {"page=%203%20&filter=down", 3, "down"},
      {"page=%2B4&filter=unknown", 4, "unknown"},
      {"page=99999999999999999999", 1, "all"},
  };
  // Values are trimmed after decoding, so "%203%20" reads as 3 and "%2B4" as 4. Text, zero,
  // negative and overflowing pages fall back to 1. The filter is case-sensitive: "UP" becomes
  // "all".
  for (const auto& c : cases) {
    auto r = Request::make("GET", "/api/user/monitors?" + c.query);
    EXPECT_EQ(user::monitorListPage(r), c.page) << c.query;
    EXPECT_EQ(user::monitorListFilter(r), c.filter) << c.query;
  }
}

TEST(MonitorLimits, QuotaAndIntervals) {
  // The smaller of the site limit and the stored quota wins; a stored value that is absent, zero
  // or negative leaves the site limit in force.
  EXPECT_EQ(user::quotaFromStored(10, 25), 10);
  EXPECT_EQ(user::quotaFromStored(10, 3), 3);
  EXPECT_EQ(user::quotaFromStored(7, 0), 7);
  EXPECT_EQ(user::quotaFromStored(7, -4), 7);
  EXPECT_EQ(user::quotaFromStored(7, std::nullopt), 7);

  core::Config cfg;
  EXPECT_EQ(user::siteMaxMonitors(std::nullopt), 10);
  // Neither an unset limit nor a larger one lifts the site above 10; configuration can only lower
  // it, as the 4 below does.
  for (int64_t site : {0, 50}) {
    cfg.monitor.max_monitors_per_user = site;
    EXPECT_EQ(user::siteMaxMonitors(cfg), 10) << site;
  }
  cfg.monitor.max_monitors_per_user = 4;
  EXPECT_EQ(user::siteMaxMonitors(cfg), 4);

  EXPECT_EQ(user::monitorMinIntervalSec(std::nullopt), 300);
  // 300 seconds is a floor: a configured 60 is raised to it, while 900 is kept.
  cfg.monitor.min_interval_sec = 60;
  EXPECT_EQ(user::monitorMinIntervalSec(cfg), 300);
  cfg.monitor.min_interval_sec = 900;
  EXPECT_EQ(user::monitorMinIntervalSec(cfg), 900);

  // The choices are the standard steps at or above the minimum. A minimum above the highest step,
  // such as 7200, becomes the only choice, so the list is not left empty.
  EXPECT_EQ(user::IntervalChoices(300), (std::vector<int64_t>{300, 600, 900, 1800, 3600}));
  EXPECT_EQ(user::IntervalChoices(0), (std::vector<int64_t>{60, 300, 600, 900, 1800, 3600}));
  EXPECT_EQ(user::IntervalChoices(7200), (std::vector<int64_t>{7200}));
  auto opts = user::monitorFormOptions(cfg);
  // The configuration still holds the 900-second minimum set above, so 15 minutes comes first.
  EXPECT_EQ(opts["interval_choices"][0], (platform::json::Json{{"value", 900}, {"label", "15 分钟"}}));
  EXPECT_EQ(opts["default_interval"], 300);
  EXPECT_TRUE(opts["probe_nodes"].is_null());
}

TEST(MonitorSchedule, WindowNeverPassesTheColumn) {
  int64_t now = 1800000000;
  EXPECT_EQ(user::scheduleWindow(now, 300), 300);
  EXPECT_EQ(user::scheduleWindow(now, 0), 300);
  // The window is cut so that now plus the window lands exactly on kMaxScheduleUnix. Once now has
  // reached that bound, the result is 1 and not 0.
  EXPECT_EQ(user::scheduleWindow(now, INT32_MAX), user::kMaxScheduleUnix - now);
  EXPECT_EQ(user::scheduleWindow(user::kMaxScheduleUnix, 600), 1);
}

Request withBody(std::string target, std::string body, std::string contentType = "application/json") {
  auto r = Request::make("POST", target);
  r.body = std::move(body);
  // An empty contentType leaves the header out altogether, which is not the same as sending it
  // empty.
  if (!contentType.empty()) r.header.set("Content-Type", contentType);
  return r;
}

TEST(MonitorPayload, Reading) {
  auto r = withBody("/api/user/monitors",
                    R"({"NAME":"a","url":"http://x/","interval_sec":600,"follow_redirects":true,"probe_node_ids":[],"extra":1})");
  auto p = user::parseMonitorPayload(r);
  ASSERT_TRUE(p) << p.error().message;
  // The key was sent as "NAME", so keys match without regard to case, and the unknown "extra" is
  // ignored.
  EXPECT_EQ(p->Name, "a");
  EXPECT_EQ(p->IntervalSec, 600);
  EXPECT_TRUE(p->FollowRedirects);
  ASSERT_TRUE(p->ProbeNodeIDs);  // present though empty
  EXPECT_TRUE(p->probeNodeSelection().second);

  // Refused bodies: the decoder's own text comes back.
  std::vector<std::string> refused = {R"({"interval_sec":"300"})", "name=A&url=http%3A%2F%2Fx%2F", "[1]",
                                      R"({"interval_sec":3000000000})",
                                      R"({"name":")" + std::string(70000, 'a') + R"("})"};
  // In turn: a string for a number, form text, an array, a number above the 32-bit maximum of
  // 2147483647, and a body of more than 70000 bytes.
  for (const auto& body : refused) {
    // The form content type does not switch the reader to form decoding: the well-formed form text
    // among these is refused as well.
    auto bad = withBody("/api/user/monitors", body, "application/x-www-form-urlencoded");
    auto e = user::parseMonitorPayload(bad);
    EXPECT_FALSE(e) << body.substr(0, 40);
    if (!e) {
      EXPECT_FALSE(e.error().message.empty());
    }
  }

  // An empty body reads the query as text values.
  auto q = withBody("/api/user/monitors?name=Q&url=https%3A%2F%2Fexample.com%2F&interval_sec=%20300&timeout_sec=x"
                    "&expected_status=204&follow_redirects=true&probe_node_ids=local&probe_node_ids=+local",
                    "", "");
  auto f = user::parseMonitorPayload(q);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->Name, "Q");
  EXPECT_EQ(f->IntervalSec, 0);  // not trimmed: does not parse
  EXPECT_EQ(f->TimeoutSec, 0);
  EXPECT_EQ(f->ExpectedStatus, 204);
  EXPECT_FALSE(f->FollowRedirects);  // only "1" is true
  ASSERT_TRUE(f->ProbeNodeIDs);
  EXPECT_EQ(*f->ProbeNodeIDs, (std::vector<std::string>{"local", " local"}));
  // Resolving trims each id and drops repeats, so "local" and " local" become one; the raw list
  // above keeps both as sent.
  EXPECT_EQ(f->resolvedProbeNodeIDs(), (std::vector<std::string>{"local"}));
}

TEST(MonitorPayload, Validation) {
  core::MonitorConfig mc = core::MonitorConfig{}.EffectiveDefaults();  // 300 s, 30 s
  struct Case {
    std::string name, url, method;
    int interval, timeout, status;
    std::string err;  // the message key, "" = accepted
    // The want fields are compared only for accepted rows; refused rows leave them at their
    // defaults.
    std::string wantMethod = "";
    int wantInterval = 0, wantTimeout = 0, wantStatus = 0;
  } cases[] = {
      {"<b></b>", "http://203.0.113.10/", "", 300, 0, 0, "error_invalid_name"},
      {std::string(128, 'n'), "http://203.0.113.10/", "head", 0, 0, 0, "", "HEAD", 300, 30, 200},
      {std::string(129, 'n'), "http://203.0.113.10/", "", 300, 0, 0, "error_invalid_name"},
      {"a", "http://127.0.0.1/", "", 300, 0, 0, "error_private_url"},
      {"a", "http://[::ffff:10.0.0.1]/", "", 300, 0, 0, "error_private_url"},
      {"a", "ftp://203.0.113.10/", "", 300, 0, 0, "error_invalid_url"},
      {"a", "HTTPS://203.0.113.10/x", "POST", 60, 0, 0, "error_interval_short"},
      {"a", "http://203.0.113.10/", " post ", 600, 120, -1, "", "GET", 600, 60, 200},
  };
  for (const auto& c : cases) {
    user::monitorPayload p;
    p.Name = c.name;
    p.URL = c.url;
    p.Method = c.method;
    p.IntervalSec = c.interval;
    p.TimeoutSec = c.timeout;
    p.ExpectedStatus = c.status;
    // Validation rewrites p: "head" becomes HEAD, a zero interval and timeout become 300 and 30, a
    // timeout of 120 is cut to 60, and status -1 becomes 200. " post " is not trimmed, matches no
    // known method and ends as GET.
    auto r = user::validateMonitorPayload(p, mc, 300);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name << " " << c.url;
      EXPECT_EQ(r.error().message, c.err);  // no packs loaded: the key comes back
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(p.Method, c.wantMethod);
    EXPECT_EQ(p.IntervalSec, c.wantInterval);
    EXPECT_EQ(p.TimeoutSec, c.wantTimeout);
    EXPECT_EQ(p.ExpectedStatus, c.wantStatus);
  }
  // A default interval below the minimum is refused too.
  mc.default_interval_sec = 120;
  user::monitorPayload p;
  p.Name = "a";
  p.URL = "http://203.0.113.10/";
  // No interval was given, so the 120-second default is taken and then measured against the
  // minimum of 300.
  EXPECT_FALSE(user::validateMonitorPayload(p, mc, 300));
}

}  // namespace
