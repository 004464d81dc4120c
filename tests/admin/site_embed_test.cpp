// Custom head and footer HTML: the checks on a table of inputs, then the admin endpoints and
// where the pieces show, across a restart of the running server.
#include "admin/admin_site.h"
#include "admin/site_embed.h"

using namespace admintest;
using nlohmann::json;

// The rules for both pieces run through one table. The lengths are built to the byte: the meta tag
// around the x's takes 26 bytes, so 8193 - 26 of them give 8193, one over the head limit; the
// paragraph tags take 7, so 32761 letters make exactly 32768, which passes, and one more fails.
TEST(SiteEmbedChecks, HeadAndFooterRules) {
  const std::string onlyMeta = "only <meta>, <link> tags and HTML comments are allowed in head meta HTML";
  const std::string forbidden = "forbidden HTML tags are not allowed";
  const std::string events = "inline event attributes are not allowed";
  const std::string protocol = "javascript:/vbscript: protocols are not allowed";
  const std::string resource = "resource URLs must use http(s), //, or site-relative paths";
  // An accepted head is rewritten with one element or comment per line and no blank lines; the
  // accepted footers here come back as sent. The NUL case passes its length, 16, because a string
  // built from the bare literal would end at the NUL and lose it.
  struct Case {
    bool head;
    std::string what, html, want;  // want: the error, or "=" + the saved text
  } cases[] = {
      {true, "meta and link", "\n <meta name=\"a\" content=\"b\">\n\n  <link rel=\"stylesheet\" href=\"/static/x.css\">  \n",
       "=<meta name=\"a\" content=\"b\">\n<link rel=\"stylesheet\" href=\"/static/x.css\">"},
      {true, "comment kept", "<!-- verify --><meta name=\"x\">", "=<!-- verify -->\n<meta name=\"x\">"},
      {true, "script in head", "<script>var a=1</script>", onlyMeta},
      {true, "text between metas", "<meta name=\"a\"> hello <meta name=\"b\">",
       "head meta HTML must contain only meta/link tags and comments"},
      {true, "relative href", "<link rel=\"stylesheet\" href=\"css/site.css\">", resource},
      {true, "allowed hrefs",
       "<link href=\"https://a.example/x.css\"><link href=\"//cdn.example/x\"><link href=\"#\"><link href=\"\">",
       "=<link href=\"https://a.example/x.css\">\n<link href=\"//cdn.example/x\">\n<link href=\"#\">\n<link href=\"\">"},
      {true, "8193 bytes", "<meta name=\"a\" content=\"" + std::string(8193 - 26, 'x') + "\">",
       "content exceeds max length (8192 characters)"},
      {true, "NUL", std::string("<meta name=\"a\">\0", 16), "illegal control characters are not allowed"},
      {false, "tab and line break", "<p>\tok\n</p>", "=<p>\tok\n</p>"},
      {false, "iframe", "<iframe src=\"https://x.example\"></iframe>", forbidden},
      {false, "form", "< FORM action=\"/x\">", forbidden},
      {false, "svg", "<svg></svg>", forbidden},
      {false, "img onerror", "<img src=\"/x.png\" onerror=\"alert(1)\">", events},
      {false, "data html", "<a href=\"/x\">data: text/html</a>", "data:text/html is not allowed"},
      {false, "script body unchecked", "<script>window.onload = f; var u = 'javascript:void 0';</script>",
       "=<script>window.onload = f; var u = 'javascript:void 0';</script>"},
      {false, "the same outside a script", "<p>javascript:void 0</p>", protocol},
      {false, "script src relative", "<script src=\"js/a.js\"></script>", resource},
      {false, "exactly 32768 bytes", "<p>" + std::string(32768 - 7, 'y') + "</p>", "=<p>" + std::string(32761, 'y') + "</p>"},
      {false, "32769 bytes", "<p>" + std::string(32769 - 7, 'y') + "</p>", "content exceeds max length (32768 characters)"},
  };
  for (const auto& c : cases) {
    auto r = c.head ? admin::SanitizeCustomMetaHTML(c.html) : admin::SanitizeCustomFooterHTML(c.html);
    // The equals sign keeps a success from matching an error text, so one column can hold either
    // outcome.
    EXPECT_EQ(r ? "=" + *r : r.error().message, c.want) << c.what;
  }
  // administrator still shows the footer, so a plain admin prefix is not enough to hide it; admin
  // alone and admin followed by a hyphen do.
  for (const char* key : {"admin", "admin-users"}) EXPECT_FALSE(admin::showCustomFooterEmbedForPage(key)) << key;
  for (const char* key : {"home", "help", "administrator", " user "}) {
    EXPECT_TRUE(admin::showCustomFooterEmbedForPage(key)) << key;
  }
}

TEST(SiteEmbedE2E, SavedPiecesShowWhereTheyBelongAndSurviveARestart) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // Guards and the method rule of the read endpoint.
  auto anon = *site->server.get("/api/admin/site-embed");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("Location"), "/login?redirect=%2Fapi%2Fadmin%2Fsite-embed");
  EXPECT_EQ(site->server.request("POST", "/api/admin/site-embed", {{"Content-Type", "application/json"}}, "{}")->status,
            302);
  // An admin gets 400 for this same body further down. The 403 here shows that the role is checked
  // before the content.
  EXPECT_EQ(postJSON(*site, "/api/admin/site-embed", user.cookie, "{}").status, 403);
  // Sent with the admin's cookie so the sign-in redirect can't answer first; the endpoint takes
  // GET but refuses HEAD.
  auto head = *site->server.request("HEAD", "/api/admin/site-embed", {{"Cookie", admin.cookie}});
  EXPECT_EQ(head.status, 405);
  auto headGet = *site->server.request("GET", "/api/admin/site-embed", {{"Cookie", admin.cookie}});
  // Before the first save both keys are present as empty strings.
  EXPECT_EQ(jsonOf(headGet), json({{"data", {{"custom_footer_html", ""}, {"custom_meta_html", ""}}}, {"success", true}}));

  const std::string meta = "<meta name=\"tl-verify\" content=\"abc123\">";
  const std::string footer = "<div id=\"tl-footer-embed\">Thanks</div><script>console.log('tl')</script>";
  json body = {{"custom_meta_html", meta}, {"custom_footer_html", footer}};

  // Refused bodies store nothing: not JSON by type, too large, a failing check.
  struct Refusal {
    std::string what, type, body;
  } refusals[] = {
      {"text/plain", "text/plain", body.dump()},
      {"form", "application/x-www-form-urlencoded", "custom_meta_html=x"},
      {"1 MiB", "application/json",
       json({{"custom_meta_html", ""}, {"custom_footer_html", std::string(1 << 20, 'z')}}).dump().substr(0, 1 << 20)},
      {"bad JSON", "application/json", "{"},
      {"iframe", "application/json", json({{"custom_meta_html", ""}, {"custom_footer_html", "<iframe></iframe>"}}).dump()},
  };
  // This block has to run before the first successful save: with no site_embed.json yet, its
  // absence shows that nothing was stored. The requests are sent directly rather than through
  // postJSON because the content type varies.
  for (const auto& c : refusals) {
    auto r = *site->server.request("POST", "/api/admin/site-embed",
                                   {{"Cookie", admin.cookie}, {"Content-Type", c.type}}, c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    EXPECT_EQ(jsonOf(r)["success"], false) << c.what;
    EXPECT_FALSE(site->server.exists("cache/site_embed.json")) << c.what;
  }
  auto iframe = postJSON(*site, "/api/admin/site-embed", admin.cookie,
                         json({{"custom_meta_html", ""}, {"custom_footer_html", "<iframe></iframe>"}}).dump());
  // Named in the request's language: the store's fixed text is not shown.
  EXPECT_EQ(jsonOf(iframe)["message"],
            "Footer HTML: html, head, body, iframe, object, embed, applet, form, base, svg and math tags are not "
            "allowed.");
  // 9000 letters and 26 bytes of tag come to 9026, over the 8192 allowed for the head. The answer
  // puts the piece's name in front, which the check function's own error text does not.
  auto tooLong = *site->server.request(
      "POST", "/api/admin/site-embed",
      {{"Cookie", admin.cookie}, {"Content-Type", "application/json"}},
      json({{"custom_meta_html", "<meta name=\"a\" content=\"" + std::string(9000, 'x') + "\">"},
            {"custom_footer_html", ""}})
          .dump());
  EXPECT_EQ(jsonOf(tooLong)["message"], "Head HTML: longer than 8192 bytes.");

  // A charset parameter after the JSON type is accepted.
  auto ok = *site->server.request("POST", "/api/admin/site-embed",
                                  {{"Cookie", admin.cookie}, {"Content-Type", "application/json; charset=utf-8"}},
                                  body.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonOf(ok), json({{"message", packText("en", "admin.msg.embed_saved")}, {"success", true}}));
  EXPECT_TRUE(contains(readFile(site->server.dir() + "/cache/site_embed.json"), "\\u003cmeta"));

  // The page sends both pieces: a body without one would blank it. Refused naming it; the saved
  // pieces stay.
  const std::string savedFile = readFile(site->server.dir() + "/cache/site_embed.json");
  // A null counts as absent. An empty string counts as present: the iframe request above sends one
  // for the head and gets as far as the footer's own error.
  struct Partial {
    std::string body, missing;
  } partials[] = {
      {"{}", "custom_meta_html"},
      {json({{"custom_meta_html", meta}}).dump(), "custom_footer_html"},
      {json({{"custom_footer_html", footer}}).dump(), "custom_meta_html"},
      {json({{"custom_meta_html", meta}, {"custom_footer_html", nullptr}}).dump(), "custom_footer_html"},
  };
  for (const auto& c : partials) {
    SCOPED_TRACE(c.body);
    auto r = postJSON(*site, "/api/admin/site-embed", admin.cookie, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    std::string want = packText("en", "error_form_field_missing");
    // 2 is the length of the placeholder %s. If the text lost it, find would return npos and
    // replace would throw, failing the test.
    want.replace(want.find("%s"), 2, c.missing);
    EXPECT_EQ(jsonOf(r), json({{"message", want}, {"success", false}}));
    EXPECT_EQ(readFile(site->server.dir() + "/cache/site_embed.json"), savedFile);
  }

  // The five paths cover public pages, sign-in, a page that does not exist and an admin page. The
  // head piece must be on all of them; the footer is compared both ways, so it must be absent
  // under /admin and present elsewhere. The admin cookie lets the last path answer with the page
  // itself.
  auto check = [&](const char* when) {
    for (const char* path : {"/", "/help", "/login", "/no-such-page", "/admin/site-embed"}) {
      SCOPED_TRACE(std::string(when) + " " + path);
      auto page = *site->server.get(path, {{"Cookie", admin.cookie}, {"Accept", "text/html"}});
      EXPECT_TRUE(contains(page.body, meta)) << page.body.substr(0, 1200);
      bool adminPage = std::string(path).starts_with("/admin");
      EXPECT_EQ(contains(page.body, footer), !adminPage);
    }
  };
  check("after saving");
  // The first round may be answered from what the running process holds; after a stop and start
  // the pieces have to come from the saved file.
  site->server.stop();
  ASSERT_TRUE(site->server.start()) << site->server.log();
  check("after a restart");

  // A damaged file: a warning at start and no pieces.
  site->server.stop();
  // The file is replaced while the server is down, since the load under test happens at start.
  // That start must still succeed: a damaged file costs the pieces, not the site.
  site->server.writeFile("cache/site_embed.json", "{not json");
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // The match stops before the parser's own detail, so it does not depend on that wording.
  EXPECT_TRUE(contains(site->server.log(), "warn: load site embed cache: parse site embed cache: ")) << site->server.log();
  EXPECT_FALSE(contains(site->server.get("/", {{"Accept", "text/html"}})->body, "tl-verify"));
}
