// Announcements from the outside: the admin page's answers, the public list and detail
// pages, the navigation bar and the footer link.
#include <gtest/gtest.h>

#include <ctime>

#include "support/installed_site.h"

namespace {

// Plain substring search over the raw HTML, so a needle has to match the page's attribute order,
// quotes and spacing exactly. An empty part is found in any string.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Resumes one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa". The link needle passed in below holds a single "<" at its start and cannot overlap
// itself, so for it the result is the number of links.
int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (auto p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

// Row i gets the title prefix plus i and a publish time i seconds before now, so 25 rows span now
// to now - 24. Status 1 is written straight to the table, past the admin form's checks. A failed
// insert returns from this helper only; the calling test carries on.
void insertPublished(testsupport::InstalledSite& site, int n, bool nav, const std::string& prefix) {
  int64_t now = std::time(nullptr);
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(site.database->db().InsertPrepared(
        "INSERT INTO tl_announcements (show_in_nav, status, title, body, published_at, created_at, updated_at) "
        "VALUES (?, 1, ?, '<p>b</p>', ?, ?, ?)",
        {nav ? 1 : 0, prefix + std::to_string(i), now - i, now, now}));
}

// Cuts from the class attribute to the first closing div, so a div nested inside the bar would end
// the cut early. A page without the bar gives "", which satisfies a "does not contain" check but
// fails a count of links.
std::string navBar(const std::string& page) {
  auto b = page.find("class=\"announce-bar\"");
  return b == std::string::npos ? "" : page.substr(b, page.find("</div>", b) - b);
}

TEST(AnnouncementsE2E, AdminPageAnswersFormsAndJSONCallers) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // The body is always form-encoded; json only adds the Accept header, so it changes the shape of
  // the answer and not how the request is read.
  auto post = [&](const std::string& body, bool json) {
    std::vector<std::pair<std::string, std::string>> h = {{"Cookie", admin.cookie},
                                                          {"Content-Type", "application/x-www-form-urlencoded"}};
    if (json) h.emplace_back("Accept", "application/json");
    return site->server.request("POST", "/admin/announcements", h, body);
  };

  // An empty id makes this save a create. The switch is sent as "on", which the row check below
  // expects to be stored as 0.
  auto created = post("action=save&id=&status=1&show_in_nav=on&title=Hello&body=%3Cp%3EBody%3C%2Fp%3E", false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 303);
  EXPECT_EQ(created->header("Location"), "/admin/announcements?ok=created");
  auto row = site->database->db().GetRowPrepared("SELECT id, show_in_nav, created_by FROM tl_announcements");
  // Both layers must hold a value before **row is read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(platform::db::toInt64(**row, "show_in_nav"), 0);  // only "1" shows it
  EXPECT_EQ(platform::db::toInt64(**row, "created_by"), admin.id);
  // The redirect is not followed by the request above, so its target is fetched by hand; the
  // notice comes from the ok parameter.
  auto page = site->server.get("/admin/announcements?ok=created", {{"Cookie", admin.cookie}});
  EXPECT_TRUE(contains(page->body, "Announcement created.")) << page->body;
  EXPECT_TRUE(contains(page->body, "Hello"));

  // The title decodes to a pair of bold tags with nothing between them: not an empty string, yet
  // it holds no text and counts as missing.
  auto failed = post("action=save&title=%3Cb%3E%3C%2Fb%3E&body=x", true);
  EXPECT_EQ(failed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(failed->body), nlohmann::json({{"message", "Enter a title."}, {"success", false}}));
  auto unknown = post("action=publish&id=1", false);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_TRUE(contains(unknown->body, "Unknown action."));
  // A refused edit comes back as that edit with what was posted, so nothing typed is lost and
  // the next save still updates the row.
  std::string id = std::to_string(platform::db::toInt64(**row, "id"));
  // The body decodes to a paragraph holding one space, because "+" is a space in a form, so it has
  // markup but no text. The id is the row created above.
  auto formFail = post("action=save&id=" + id + "&title=Kept+title&nav_text_color=%23abc&body=%3Cp%3E+%3C%2Fp%3E", false);
  EXPECT_EQ(formFail->status, 200);
  EXPECT_TRUE(contains(formFail->body, "Enter a body with some text.")) << formFail->body;
  EXPECT_TRUE(contains(formFail->body, "Edit announcement"));
  EXPECT_TRUE(contains(formFail->body, R"(name="id" value=")" + id + R"(")"));
  EXPECT_TRUE(contains(formFail->body, R"(value="Kept title")"));
  // The posted markup must come back escaped exactly once, and the closing tag in the needle pins
  // it to the end of the textarea.
  EXPECT_TRUE(contains(formFail->body, "&lt;p&gt; &lt;/p&gt;</textarea>"));
  EXPECT_TRUE(contains(formFail->body, R"(value="#abc")"));
}

// The steps build on one another's rows: 25 fill the first page, one more opens a second, and the
// navigation rows come last so that the earlier link counts stay exact.
TEST(AnnouncementsE2E, PublicListPagesDetailAndNavigation) {
  TILVAR_INSTALLED_SITE(site, "{}");
  // The footer pages [about, help, terms]: the announcements link goes right after help.
  site->server.writeFile("cache/site_pages_nav.json",
                         R"({"items":[{"stem":"about","enabled":true,"label":"","url":"","sort":1},
                                      {"stem":"help","enabled":true,"label":"","url":"","sort":2},
                                      {"stem":"terms","enabled":true,"label":"","url":"","sort":3},
                                      {"stem":"privacy","enabled":false,"label":"","url":"","sort":4},
                                      {"stem":"contact","enabled":false,"label":"","url":"","sort":5}]})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  insertPublished(*site, 25, false, "list");

  auto one = site->server.get("/announcements")->body;
  // Links in the navigation bar use the same href, so this count is exact only because these rows
  // were inserted with nav false.
  EXPECT_EQ(count(one, "<a href=\"/announcements?id="), 25);
  EXPECT_FALSE(contains(one, "?page=2"));
  // Cutting at the footer keeps links to the same paths higher up the page out of the order check.
  auto footer = one.substr(one.find("<footer"));
  auto a = footer.find("href=\"/about\""), h = footer.find("href=\"/help\""),
       n = footer.find("href=\"/announcements\""), t = footer.find("href=\"/terms\"");
  // Checked before the comparison because npos is the largest value: a missing terms link would
  // make n < t true.
  ASSERT_TRUE(a != std::string::npos && h != std::string::npos && n != std::string::npos && t != std::string::npos);
  EXPECT_TRUE(a < h && h < n && n < t) << footer;

  // The prefix is only a title; the row's publish time is the current second. The checks count
  // links and do not ask which row moved to page two.
  insertPublished(*site, 1, false, "older");
  // A page that is not a number shows the first page, which has a next link and no previous one.
  one = site->server.get("/announcements?page=x")->body;
  EXPECT_TRUE(contains(one, "href=\"/announcements?page=2\""));
  EXPECT_FALSE(contains(one, "rel=\"prev\""));
  auto two = site->server.get("/announcements?page=2")->body;
  EXPECT_TRUE(contains(two, "href=\"/announcements?page=1\""));
  EXPECT_FALSE(contains(two, "rel=\"next\""));
  // 26 rows less the 25 on page one.
  EXPECT_EQ(count(two, "<a href=\"/announcements?id="), 1);

  // A title that decodes to markup is text everywhere.
  int64_t now = std::time(nullptr);
  auto id = site->database->db().InsertPrepared(
      "INSERT INTO tl_announcements (show_in_nav, status, title, body, published_at) VALUES (1, 1, ?, ?, ?)",
      {"<img src=x onerror=alert(1)>", "<p>Read <b>me</b></p>", now + 10});
  ASSERT_TRUE(id);
  // The draft asks to be in the bar, so its status 0 is the only thing that keeps it out.
  auto draft = site->database->db().InsertPrepared(
      "INSERT INTO tl_announcements (show_in_nav, status, title, body) VALUES (1, 0, 'secret', '<p>x</p>')");
  for (const std::string& path : std::vector<std::string>{"/announcements", "/announcements?id=" + std::to_string(*id), "/help"}) {
    auto r = site->server.get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_FALSE(contains(r->body, "<img src=x")) << path;
    EXPECT_TRUE(contains(r->body, "&lt;img src=x onerror=alert(1)&gt;")) << path;
    EXPECT_FALSE(contains(navBar(r->body), "secret")) << path;
  }
  // Unlike the title, the body is printed as the markup that was stored.
  EXPECT_TRUE(contains(site->server.get("/announcements?id=" + std::to_string(*id))->body, "<p>Read <b>me</b></p>"));
  // A draft answers with status 200 and a message, not 404, and its title must not appear on the
  // page.
  auto notFound = site->server.get("/announcements?id=" + std::to_string(*draft));
  EXPECT_EQ(notFound->status, 200);
  EXPECT_TRUE(contains(notFound->body, "That announcement does not exist or is not published."));
  EXPECT_FALSE(contains(notFound->body, "secret"));

  // With the markup title above, 12 published rows now ask for the bar, which stops at 10.
  insertPublished(*site, 11, true, "nav");
  EXPECT_EQ(count(navBar(site->server.get("/")->body), "<a href=\"/announcements?id="), 10);
}

}  // namespace
