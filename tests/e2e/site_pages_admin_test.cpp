// The site-pages admin page, custom pages in the footer and the sitemap, from the outside.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/e2e_server.h"
#include "support/installed_site.h"
#include "support/page_form.h"

namespace {

// Drives a running server over HTTP and judges it by what comes back: status, Location, page text,
// JSON and the files left under cache/public_pages. The admin tests post urlencoded forms with a
// session cookie, then read the public pages, the footer or the sitemap to see the effect. The
// sitemap tests send chosen Host and forwarding headers and compare the addresses in the XML. A
// site's users are added before its server starts, and each change of configuration goes through
// stop, writeConfig and start, in that order.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

using Headers = std::vector<std::pair<std::string, std::string>>;

// The body must already be urlencoded, as nothing here escapes it. With ajax set, the extra header
// makes the admin page answer with JSON; without it, a successful action answers with a 303
// redirect.
std::optional<testsupport::HttpResponse> post(testsupport::InstalledSite& site, const std::string& target,
                                              const std::string& cookie, const std::string& body,
                                              bool ajax = false) {
  Headers h = {{"Cookie", cookie}, {"Content-Type", "application/x-www-form-urlencoded"}};
  if (ajax) h.emplace_back("X-Requested-With", "XMLHttpRequest");
  return site.server.request("POST", target, h, body);
}

// body followed by the rest of the page's footer navigation form as the page shows it.
std::string navForm(testsupport::InstalledSite& site, const std::string& page, const std::string& cookie,
                    const std::string& body) {
  // The form is read afresh for each call, so the added fields match the navigation as it stands
  // just before the post. If the GET fails, PageForm gets an empty page.
  auto shown = site.server.get(page, {{"Cookie", cookie}});
  return testsupport::PageForm(shown ? shown->body : "", "value=\"save_nav\"").complete(body);
}

// A GET with the given Host header (and more headers) on a connection of its own.
std::optional<testsupport::HttpResponse> getAs(int port, const std::string& target, const std::string& host,
                                               const Headers& more = {}) {
  // The request is written by hand so that the Host line holds exactly the name under test. Header
  // values go out unescaped and must not contain line breaks.
  testsupport::HttpConnection c(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& [k, v] : more) req += k + ": " + v + "\r\n";
  c.send(req + "Connection: close\r\n\r\n");
  return c.read();
}

// The <loc> values of a sitemap, in order.
std::vector<std::string> locations(const std::string& xml) {
  std::vector<std::string> out;
  for (auto p = xml.find("<loc>"); p != std::string::npos; p = xml.find("<loc>", p + 1))
    out.push_back(xml.substr(p + 5, xml.find("</loc>", p) - p - 5));
  return out;
}

TEST(SitePagesAdminE2E, CustomPageLifecycleThroughTheAdminPage) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("visitor", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string page = "/admin/site-pages";

  // The client does not follow redirects, so a visitor without a session is seen as the 302
  // itself. A signed-in user without admin rights gets a 403 instead.
  auto guest = site->server.get(page);
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->status, 302);
  EXPECT_EQ(site->server.get(page, {{"Cookie", user.cookie}})->status, 403);

  // "+FAQ" decodes to " FAQ". The stem is trimmed and lower-cased to "faq", and the empty label
  // falls back to it, which is why the heading and the footer link below both read "faq".
  auto created = post(*site, page, admin.cookie, "action=create_custom&custom_stem=+FAQ&custom_label=");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 303);
  EXPECT_EQ(created->header("Location"), "/admin/site-pages?page=faq&content_lang=en&custom_created=1#sd-sitepages-public");
  auto faq = site->server.get("/faq");
  ASSERT_TRUE(faq);
  EXPECT_EQ(faq->status, 200);
  EXPECT_TRUE(contains(faq->body, "<h1>faq</h1>"));
  EXPECT_TRUE(contains(faq->body, "<a href=\"/faq\">faq</a>")) << "footer link";
  // Lower-casing applies to the stem typed in the form, not to request paths.
  EXPECT_EQ(site->server.get("/FAQ", {{"Accept", "text/html"}})->status, 404);
  auto sitemap = locations(getAs(site->server.port(), "/sitemap.xml", "e.test")->body);
  // Eight built-in addresses plus the new page. This has to be an ASSERT, because the next lines
  // index up to 8.
  ASSERT_EQ(sitemap.size(), 9u);
  EXPECT_EQ(sitemap[7], "http://e.test/announcements");
  EXPECT_EQ(sitemap[8], "http://e.test/faq");

  // The admin page shows the new page's tab, the notice and its editor.
  auto shown = site->server.get("/admin/site-pages?page=faq&content_lang=en&custom_created=1", {{"Cookie", admin.cookie}});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, 200);
  EXPECT_TRUE(contains(shown->body, "Custom page created.")) << shown->body;
  EXPECT_TRUE(contains(shown->body, "value=\"delete_custom\""));

  // A refused creation: the store's message on the page of the previously selected stem.
  auto refused = post(*site, "/admin/site-pages?page=terms&content_lang=en", admin.cookie,
                      "action=create_custom&custom_stem=about");
  ASSERT_TRUE(refused);
  // A refusal renders the page directly with status 200, where a success redirects with 303.
  // "about" is refused because a built-in page has that stem.
  EXPECT_EQ(refused->status, 200);
  EXPECT_TRUE(contains(refused->body, "page stem is reserved"));
  // Either way of keeping the selection will do: a hidden field, or the form's address with its &
  // escaped.
  EXPECT_TRUE(contains(refused->body, "name=\"page\" value=\"terms\"") ||
              contains(refused->body, "action=\"/admin/site-pages?page=terms&amp;content_lang=en\""));

  // A file in a second language, planted by hand, so that the deletion has to clear the stem in
  // more than the language being edited.
  site->server.writeFile("cache/public_pages/zh-cn/faq.json", R"({"page.title":"常见问题"})");
  auto deleted = post(*site, "/admin/site-pages?content_lang=en", admin.cookie, "action=delete_custom&page=faq");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 303);
  // The deleted page can't stay selected, so the redirect goes to "terms".
  EXPECT_EQ(deleted->header("Location"), "/admin/site-pages?page=terms&content_lang=en&custom_deleted=1#sd-sitepages-public");
  auto gone = site->server.get("/faq", {{"Accept", "text/html"}});
  EXPECT_EQ(gone->status, 404);
  EXPECT_TRUE(contains(gone->body, "error-path"));
  EXPECT_FALSE(site->server.exists("cache/public_pages/en/faq.json"));
  EXPECT_FALSE(site->server.exists("cache/public_pages/zh-cn/faq.json"));
}

TEST(SitePagesAdminE2E, OverlayResetNavAndAjaxAnswers) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string about = "/admin/site-pages?page=about&content_lang=en";

  // No action saves the overlay of the selected page; "Reset" is no reset.
  auto saved = post(*site, about, admin.cookie, "field_page_title=Who+we+are&field_page_body=%3Cp%3EUs%3C%2Fp%3E");
  // The body decodes to the title "Who we are" and the text "<p>Us</p>".
  EXPECT_EQ(saved->status, 303);
  EXPECT_EQ(saved->header("Location"), about + "&saved=1");
  EXPECT_TRUE(contains(site->server.get("/about")->body, "<h1>Who we are</h1>"));
  auto notReset = post(*site, about, admin.cookie, "action=Reset&field_page_title=&field_page_body=");
  EXPECT_EQ(notReset->header("Location"), about + "&saved=1");
  // Action names are case-sensitive, so "Reset" was taken as a save with both fields empty. Such a
  // save still leaves a file; only the real reset below removes it.
  EXPECT_TRUE(site->server.exists("cache/public_pages/en/about.json"));

  // Both flags: the saved notice wins.
  auto both = site->server.get(about + "&reset=1&saved=1", {{"Cookie", admin.cookie}});
  EXPECT_TRUE(contains(both->body, "Page saved."));
  EXPECT_FALSE(contains(both->body, "Page reset"));

  auto reset = post(*site, about, admin.cookie, "action=reset", true);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200);
  auto rj = nlohmann::json::parse(reset->body);
  // A script gets the target in the JSON body with status 200, in place of a Location header.
  EXPECT_EQ(rj["redirect"], about + "&reset=1");
  EXPECT_EQ(rj["success"], true);
  EXPECT_FALSE(site->server.exists("cache/public_pages/en/about.json"));

  auto nav = post(*site, about, admin.cookie,
                  navForm(*site, about, admin.cookie,
                          "action=save_nav&nav_enabled_help=1&nav_label_help=Docs&nav_sort_help=abc&nav_enabled_about=1"
                          "&nav_sort_about=-5"),
                  true);
  auto nj = nlohmann::json::parse(nav->body);
  // The whole object is compared, so an additional key such as a redirect would fail.
  EXPECT_EQ(nj, nlohmann::json({{"message", "Footer navigation saved."}, {"success", true}}));
  auto home = site->server.get("/")->body;
  auto aboutLink = home.find("<a href=\"/about\">");
  auto docs = home.find("<a href=\"/help\">Docs</a>");
  // Both links must be found before their order is compared: npos is the largest size_t, so a
  // missing Docs link would pass the "less than" check.
  ASSERT_NE(aboutLink, std::string::npos);
  ASSERT_NE(docs, std::string::npos);
  EXPECT_LT(aboutLink, docs);  // sort -5 before 10
  EXPECT_FALSE(contains(home, "href=\"/terms\""));  // not enabled

  auto bad = post(*site, about, admin.cookie,
                  navForm(*site, about, admin.cookie, "action=save_nav&nav_enabled_help=1&nav_url_help=%2F%2Fevil.example"),
                  true);
  // The value decodes to "//evil.example". It does start with a slash, but browsers read a double
  // slash as another host, so it is refused.
  EXPECT_EQ(nlohmann::json::parse(bad->body),
            nlohmann::json({{"message", "url must start with / or http(s)://"}, {"success", false}}));
}

TEST(SitemapE2E, LocationsFromTheRequestOrTheSiteAddress) {
  TILVAR_INSTALLED_SITE(site, R"({"admin":{"site_url":""}})");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // Forwarding headers are not trusted yet, so the expected addresses keep http and the Host
  // value, including a port the server does not listen on.
  auto r = getAs(site->server.port(), "/sitemap.xml", "mon.e.test:8080",
                 {{"X-Forwarded-Host", "evil.test"}, {"X-Forwarded-Proto", "https"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/xml; charset=utf-8");
  std::string want = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">\n";
  // The body is compared as a whole string, so the order of these paths and the white space count
  // too.
  for (const char* p : {"/", "/help", "/help/dingtalk", "/terms", "/privacy", "/contact", "/about", "/announcements"})
    want += std::string("  <url><loc>http://mon.e.test:8080") + p + "</loc></url>\n";
  want += "</urlset>\n";
  EXPECT_EQ(r->body, want);
  auto head = site->server.request("HEAD", "/sitemap.xml");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(head->body, "");

  site->server.stop();
  site->config["app"]["trust_forwarded_host"] = true;
  site->writeConfig();
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto fwd = locations(site->server.get("/sitemap.xml", {{"X-Forwarded-Host", "mon.e.test"},
                                                          {"X-Forwarded-Proto", " https , http"}})->body);
  // With forwarding trusted, the host comes from the header, and the scheme is the first entry of
  // the list " https , http" with its spaces trimmed.
  EXPECT_EQ(fwd.front(), "https://mon.e.test/");

  site->server.stop();
  site->config["admin"]["site_url"] = "https://e.test/a&b//";
  site->writeConfig();
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto conf = site->server.get("/sitemap.xml")->body;
  EXPECT_TRUE(contains(conf, "<loc>https://e.test/a&amp;b/</loc>")) << conf;
  EXPECT_TRUE(contains(conf, "<loc>https://e.test/a&amp;b/help</loc>")) << conf;
}

TEST(SitemapE2E, AnswersInInstallMode) {
  testsupport::E2EServer s;
  s.writeConfig(R"({"server":{"host":"127.0.0.1","port":PORT}})");
  ASSERT_TRUE(s.start()) << s.log();
  auto r = getAs(s.port(), "/sitemap.xml", "new.e.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Just the eight built-in pages, since this server has no installed site that could hold custom
  // ones.
  EXPECT_EQ(locations(r->body).size(), 8u) << r->body;
  EXPECT_EQ(locations(r->body).front(), "http://new.e.test/");
}

}  // namespace
