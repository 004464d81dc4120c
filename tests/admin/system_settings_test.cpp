// The system settings page, logo uploads and logo files, and the logo on every page, against
// the running server.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "admin/admin_site.h"
#include "platform/http/url.h"

using namespace admintest;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// An empty filename makes the part a plain form value; a non-empty one makes it a file, whose
// content may still be empty.
struct Part {
  std::string name, filename, content;
};

// A multipart/form-data body of plain values and at most one file.
std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
  // The boundary has to be a string that doesn't occur in a part's content, or the server would
  // end that part early.
  const std::string boundary = "----tilvar-test-boundary-7Hq";
  std::string body;
  for (const auto& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    // The blank line ends the part's headers. The line break after the content belongs to the next
    // boundary, so the server sees the content at its exact length, which the size limit test
    // depends on.
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  // The two extra dashes mark the end of the body.
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

// Starts with the eight-byte PNG signature and fills up with 'p' to exactly n bytes. n must be at
// least 8, since a smaller value would cut the signature itself.
std::string pngBytes(std::size_t n) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s.resize(n, 'p');
  return s;
}

HttpResponse upload(testsupport::InstalledSite& site, const std::string& cookie, const std::vector<Part>& parts) {
  auto [type, body] = multipart(parts);
  auto r = site.server.request("POST", "/api/admin/logo-upload", {{"Cookie", cookie}, {"Content-Type", type}}, body);
  EXPECT_TRUE(r.has_value());
  // A request that got no answer is recorded as a failure and yields a default response, so
  // callers can read status and body without a check of their own.
  return r ? *r : HttpResponse{};
}

std::vector<std::string> logoFiles(testsupport::InstalledSite& site) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code passed in, a folder that doesn't exist gives an empty list instead of an
  // exception. The names are sorted because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(site.server.dir() + "/cache/logo", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The system form with valid values; fields are replaced or added by over.
std::string systemForm(const std::vector<std::pair<std::string, std::string>>& over) {
  std::map<std::string, std::string> f = {{"app_name", "Status Desk"},
                                          {"admin_site_url", "https://status.example.test"},
                                          {"language_default", "en"},
                                          {"register_enabled", "1"},
                                          {"logo_type", "text"},
                                          {"logo", "Desk"}};
  // The form sends its other fields too, blank where nothing was typed.
  for (const char* k : {"app_keywords", "app_description", "logo_icon", "logo_icon_shape", "logo_icon_color",
                        "logo_text_color", "logo_icon_size", "logo_font_size", "user_logo_type", "user_logo",
                        "user_logo_icon", "user_logo_icon_shape", "user_logo_icon_color", "user_logo_text_color",
                        "user_logo_icon_size", "user_logo_font_size"})
    f.emplace(k, "");
  // Assignment by key lets a case replace a default or fill one of the blank fields; emplace above
  // leaves values that are already there.
  for (const auto& [k, v] : over) f[k] = v;
  std::string body;
  for (const auto& [k, v] : f) {
    if (!body.empty()) body += "&";
    // Values hold spaces, slashes and CJK text, so they are escaped; the field names are plain and
    // go in as they are.
    body += k + "=" + platform::http::queryEscape(v);
  }
  return body;
}

// Parsing runs with exceptions off: a broken file gives a discarded value, which then fails the
// caller's comparison.
json configFile(testsupport::InstalledSite& site) {
  return json::parse(readFile(site.server.dir() + "/config.json"), nullptr, false);
}

}  // namespace

TEST(AdminLogoE2E, UploadsServingAndTheirChecks) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  // 2097152 bytes is 2 x 1024 x 1024, exactly the limit. The surface is trimmed and lowercased,
  // and the stored name is built from the surface and the lowercased extension, not from the
  // uploaded name: " USER " and "Logo.PNG" give user_logo.png.
  auto ok = upload(*site, admin.cookie, {{"surface", "", " USER "}, {"logo", "Logo.PNG", pngBytes(2097152)}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(jsonOf(ok), json({{"data",
                               {{"logo", "/cache/logo/user_logo.png"},
                                {"surface", "user"},
                                {"url", "/cache/logo/user_logo.png"}}},
                              {"message", packText("en", "admin.logo.uploaded")},
                              {"success", true}}));
  EXPECT_EQ(readFile(site->server.dir() + "/cache/logo/user_logo.png").size(), 2097152u);

  // The first case is one byte over the limit. An SVG is refused both by its extension and by its
  // content under a .png name, with the same message as a name that has no extension.
  struct Refusal {
    std::string what;
    std::vector<Part> parts;
    int status;
    std::string key;
  } refusals[] = {
      {"one byte too many", {{"logo", "big.png", pngBytes(2097153)}}, 400, "admin.logo.err_too_large"},
      {"svg by name", {{"logo", "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"}}, 400,
       "admin.logo.err_ext"},
      {"svg inside a png name", {{"logo", "logo.png", "<?xml version=\"1.0\"?><svg></svg>"}}, 400,
       "admin.logo.err_ext"},
      {"no extension", {{"logo", "logo", pngBytes(100)}}, 400, "admin.logo.err_ext"},
      {"no file part", {{"surface", "", "user"}}, 400, "admin.logo.err_select"},
      {"empty file", {{"logo", "logo.png", ""}}, 400, "admin.logo.err_empty"},
  };
  for (const auto& c : refusals) {
    auto r = upload(*site, admin.cookie, c.parts);
    EXPECT_EQ(r.status, c.status) << c.what;
    // The body repeats the HTTP status as error_code, and comparing the whole object also shows
    // that no data field is sent.
    EXPECT_EQ(jsonOf(r), json({{"error_code", c.status}, {"message", packText("en", c.key)}, {"success", false}}))
        << c.what << ": " << r.body;
  }
  // The earlier file alone remains: a refused upload neither adds a file nor replaces one.
  EXPECT_EQ(logoFiles(*site), std::vector<std::string>{"user_logo.png"});

  // A GIF under a .png name is an image: stored under the name's extension. A later .jpg,
  // then .png, of the site surface leave one site file; the user-area file stays.
  EXPECT_EQ(upload(*site, admin.cookie, {{"logo", "a.jpg", "\xFF\xD8\xFF\xE0jpegdata"}}).status, 200);
  // Without a surface part the upload goes to the site surface.
  EXPECT_EQ(logoFiles(*site), (std::vector<std::string>{"site_logo.jpg", "user_logo.png"}));
  // "Public" names the site surface as well. The new extension would leave two site files side by
  // side, so the .jpg has to go when the .png is stored.
  auto gif = upload(*site, admin.cookie, {{"surface", "", "Public"}, {"logo", "logo.png", "GIF89a\x01\x00\x01\x00"}});
  EXPECT_EQ(jsonOf(gif)["data"]["logo"], "/cache/logo/site_logo.png") << gif.body;
  EXPECT_EQ(logoFiles(*site), (std::vector<std::string>{"site_logo.png", "user_logo.png"}));

  // Serving: the stored file; everything else the same 404.
  auto served = *site->server.get("/cache/logo/site_logo.png");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, std::string("GIF89a\x01\x00\x01\x00"));
  // The content type follows the stored extension, although the bytes are those of a GIF.
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  // Three entries that exist but must not be served: a name that isn't a logo name, an extension
  // that isn't an image, and a directory with a valid logo name. The loop adds a name that differs
  // in case and an image that was not stored.
  site->server.writeFile("cache/logo/favicon.png", pngBytes(10));
  site->server.writeFile("cache/logo/site_logo.txt", "text");
  site->server.makeDir("cache/logo/site_logo.gif");
  for (const char* path : {"/cache/logo/favicon.png", "/cache/logo/site_logo.txt", "/cache/logo/Site_logo.png",
                           "/cache/logo/site_logo.webp", "/cache/logo/site_logo.gif"}) {
    auto r = *site->server.get(path, {{"Accept", "image/*"}});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(site->server.get("/cache/logo/")->status, 404);
  // Other files under cache/ answer 403, while a wrong path in the logo folder answers 404.
  EXPECT_EQ(site->server.get("/cache/install.lock")->status, 403);

  // Guards.
  EXPECT_EQ(upload(*site, "", {{"logo", "a.png", pngBytes(10)}}).status, 401);
  EXPECT_EQ(upload(*site, user.cookie, {{"logo", "a.png", pngBytes(10)}}).status, 403);
}

TEST(AdminSystemE2E, SaveRulesAndTheLogoOnEveryPage) {
  TILVAR_INSTALLED_SITE(site, R"({"app":{"name":"Before"}})");
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  const std::string saved = packText("en", "admin.msg.system_saved");

  // An empty errKey selects the accepted branch, which calls check, so such a case must supply
  // one. Refused cases pass nullptr because check isn't called for them.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> over;
    std::string errKey;                      // "" = accepted
    std::function<void(const json&)> check;  // config.json after an accepted save
  };
  std::string cjk64, cjk65;
  // The character takes three bytes in UTF-8, so 64 of them are 192 bytes. The limit counts
  // characters: 64 pass and 65 are refused.
  for (int i = 0; i < 64; ++i) cjk64 += "监";
  cjk65 = cjk64 + "控";
  std::vector<Case> cases = {
      {"64 CJK characters", {{"app_name", cjk64}}, "", [&](const json& c) { EXPECT_EQ(c["app"]["name"], cjk64); }},
      {"65 CJK characters", {{"app_name", cjk65}}, "admin.system.err_name_long", nullptr},
      {"blank name", {{"app_name", "  "}}, "admin.system.err_name_required", nullptr},
      {"long keywords", {{"app_keywords", std::string(257, 'k')}}, "admin.system.err_kw_long", nullptr},
      {"ftp address", {{"admin_site_url", "ftp://x.example"}}, "admin.system.err_url_scheme", nullptr},
      {"scheme without host", {{"admin_site_url", "https://"}}, "admin.system.err_url_scheme", nullptr},
      {"blank address", {{"admin_site_url", ""}}, "admin.system.err_url_required", nullptr},
      {"unknown language", {{"language_default", "fr"}}, "admin.settings.lang_missing", nullptr},
      {"address case and slashes, zh, registration off",
       {{"admin_site_url", "HTTPS://x.example//"}, {"language_default", "zh"}, {"register_enabled", ""}},
       "",
       [](const json& c) {
         // Trailing slashes are cut, and the scheme keeps the case it was typed in.
         EXPECT_EQ(c["admin"]["site_url"], "HTTPS://x.example");
         // The short code "zh" is stored as the full locale name.
         EXPECT_EQ(c["language"]["default"], "zh-cn");
         EXPECT_EQ(c["language"]["available"], json({"en", "zh-cn"}));
         // A blank field means registration is off and is saved as an explicit false.
         EXPECT_EQ(c["app"]["register_enabled"], false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is read again for each case because accepted cases change it. A refused case must
    // leave it equal to this copy, so no field may be saved before the checks on these values have
    // passed.
    json before = configFile(*site);
    // The last argument asks for the JSON answer; without it the same form gets the redirect
    // tested below.
    auto r = postForm(*site, "/admin/settings/system", admin.cookie, systemForm(c.over), true);
    if (c.errKey.empty()) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(jsonOf(r), json({{"data", {{"message", saved}}}, {"success", true}})) << r.body;
      c.check(configFile(*site));
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(jsonOf(r)["message"], packText("en", c.errKey)) << r.body;
      EXPECT_EQ(configFile(*site), before);
    }
  }
  // Without script: a redirect back to the page.
  auto plain = postForm(*site, "/admin/settings/system", admin.cookie, systemForm({}));
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.header("Location"), "/admin/settings/system");

  // An uploaded site image becomes the logo on save; a later external address is refused
  // after the system values were stored, and the file stays.
  ASSERT_EQ(upload(*site, admin.cookie, {{"logo", "Mark.png", pngBytes(64)}}).status, 200);
  auto r = postForm(*site, "/admin/settings/system", admin.cookie,
                    systemForm({{"app_name", "Uptime Harbor"}, {"logo_type", "image"}, {"logo", "/cache/logo/site_logo.png"}}),
                    true);
  ASSERT_EQ(r.status, 200) << r.body;
  auto ext = postForm(*site, "/admin/settings/system", admin.cookie,
                      systemForm({{"app_name", "Harbor Two"}, {"logo_type", "image"},
                                  {"logo", "https://cdn.elsewhere.example/logo.png"}}),
                      true);
  EXPECT_EQ(ext.status, 400);
  EXPECT_EQ(jsonOf(ext)["message"], packText("en", "admin.logo.err_image_required"));
  json cfg = configFile(*site);
  // The new name is there although the answer was 400, while the logo is still the one from the
  // save before.
  EXPECT_EQ(cfg["app"]["name"], "Harbor Two");
  EXPECT_EQ(cfg["app"]["logo"], "/cache/logo/site_logo.png");
  EXPECT_EQ(logoFiles(*site), std::vector<std::string>{"site_logo.png"});

  // The alt text carries the name from the second save, so a page still showing older settings
  // would fail. The paths cover the home page, an admin page and the page for an unknown address.
  const std::string img = R"(<img src="/cache/logo/site_logo.png" alt="Harbor Two">)";
  for (const char* path : {"/", "/admin/settings/system", "/no-such-page"}) {
    auto page = *site->server.get(path, {{"Cookie", admin.cookie}, {"Accept", "text/html"}});
    EXPECT_TRUE(contains(page.body, img)) << path << "\n" << page.body.substr(0, 3000);
    EXPECT_TRUE(contains(page.body, "Harbor Two")) << path;
  }

  // Back to a text logo: the unused site file goes.
  ASSERT_EQ(postForm(*site, "/admin/settings/system", admin.cookie, systemForm({{"logo", std::string(70, 'L')}}), true)
                .status,
            200);
  EXPECT_TRUE(logoFiles(*site).empty());
  // A text logo over the limit is shortened, not refused: 70 letters become 64.
  EXPECT_EQ(configFile(*site)["app"]["logo"], std::string(64, 'L'));
  auto home = *site->server.get("/", {{"Accept", "text/html"}});
  EXPECT_TRUE(contains(home.body, std::string(64, 'L') + "</span>")) << home.body.substr(0, 3000);
}

TEST(AdminSystemE2E, SignOnBindingOfTheAdministrator) {
  // All endpoints and both client values are set, so sign-on counts as configured and the page
  // offers the binding section.
  TILVAR_INSTALLED_SITE(site, R"({"oauth2":{"enabled":true,"client_id":"c","client_secret":"s",
    "authorize_url":"https://sso.example.test/authorize","token_url":"https://sso.example.test/token",
    "userinfo_url":"https://sso.example.test/userinfo","redirect_uri":"http://127.0.0.1/oauth/callback"}})");
  auto admin = site->addUser("root", 1);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  auto page = *site->server.get("/admin/settings/system?oauth_err=oauth_denied", {{"Cookie", admin.cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, R"(id="oauth-binding")")) << page.body;
  // The return address is percent-encoded inside the link, and the ampersand is escaped because
  // the link stands in an HTML attribute.
  EXPECT_TRUE(contains(page.body, "/oauth/start?intent=link&amp;redirect=%2Fadmin%2Fsettings%2Fsystem"));
  // The code from the query string is shown as the language pack's text.
  EXPECT_TRUE(contains(page.body, packText("en", "oauth.err_denied")));
  // This administrator has no linked account, so there is nothing to unlink.
  EXPECT_FALSE(contains(page.body, "data-oauth-unlink"));
}
