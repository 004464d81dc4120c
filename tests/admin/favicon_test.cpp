// The uploaded browser icon: the image checks on a table of small fixtures, then upload,
// serving through /favicon.ico and reset against the running server.
#include "admin/admin_site.h"
#include "admin/favicon_store.h"
#include "core/i18n.h"

using namespace admintest;
using nlohmann::json;

namespace {

// The conversion to char keeps the low 8 bits of each shifted value. The number 512 becomes the
// bytes 00 02 00 00 here and 00 00 02 00 in be32; ICO and WebP store the low byte first, PNG the
// high byte first.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The length field counts the data alone, without type or checksum. The four zero bytes fill the
// checksum's place and are not computed, so these fixtures suit only a reader that does not verify
// it.
std::string chunk(const std::string& type, const std::string& data) {
  return be32(uint32_t(data.size())) + type + data + std::string(4, '\0');
}

// A PNG's signature and header chunk (what the size reader needs), an optional text chunk.
std::string png(uint32_t w, uint32_t h, const std::string& text = "") {
  std::string s = "\x89PNG\r\n\x1a\n";
  // The explicit length 5 is needed because the literal contains zero bytes and would otherwise
  // end at the first one. Width, height and these 5 bytes make up the 13 bytes of an IHDR chunk.
  s += chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5));
  if (!text.empty()) s += chunk("tEXt", "Comment" + std::string(1, '\0') + text);
  s += chunk("IEND", "");
  return s;
}

// An ICO directory: count as stored, then one 16-byte entry per (width byte, height byte).
std::string ico(uint16_t count, const std::vector<std::pair<uint8_t, uint8_t>>& entries) {
  // The length is given for the same reason: the literal starts with a zero byte. The count is
  // written as passed, even if it disagrees with the entries, so that a directory cut short can be
  // built.
  std::string s("\0\0\1\0", 4);
  s += char(count & 0xff);
  s += char(count >> 8);
  for (auto [w, h] : entries) {
    std::string e(16, '\0');
    e[0] = char(w);
    e[1] = char(h);
    s += e;
  }
  return s;
}

// The canvas size is stored as 24-bit values of width and height minus one, low byte first: 512 is
// kept as 511, the bytes ff 01 00. The RIFF size of 22 covers the WEBP tag (4), the chunk header
// (8) and the payload (10). Neither side may be 0, as the subtraction would wrap.
std::string webpVP8X(uint32_t w, uint32_t h) {
  std::string payload = std::string(4, '\0') + le32(w - 1).substr(0, 3) + le32(h - 1).substr(0, 3);
  return "RIFF" + le32(4 + 8 + 10) + "WEBP" + "VP8X" + le32(10) + payload;
}

// Holds a VP8L chunk directly, without the VP8X header that carries the canvas size; the table
// below expects such a file to be refused.
std::string webpLossless() {
  std::string payload = "\x2f" + std::string(20, '\0');
  return "RIFF" + le32(4 + 8 + uint32_t(payload.size())) + "WEBP" + "VP8L" + le32(uint32_t(payload.size())) + payload;
}

// Zero bytes are added up to n; a string longer than n would be cut instead.
std::string padded(std::string s, std::size_t n) {
  s.resize(n, '\0');
  return s;
}

}  // namespace

TEST(FaviconImage, ChecksOnATableOfFixtures) {
  // The locales must be loaded before the expected messages are built, because those come from the
  // same translation calls.
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  ASSERT_TRUE(core::InitLocales());
  const std::string tooLarge = core::Tf("admin.favicon.err_too_large", 128);
  const std::string format = core::T("admin.favicon.err_format");
  // Most rows sit on a boundary. 131072 bytes is exactly 128 KiB and passes, one byte more fails.
  // Sides run from 16 to 256 and each is checked alone, so 15x32 and 257x16 fail on one side. In
  // an ICO entry a width byte of 0 means 256, which is still accepted. The directory with 33
  // entries is complete, so only its count can be the reason for refusal.
  struct Case {
    std::string what, data, want;  // want "" = accepted
  } cases[] = {
      {"131072 bytes", padded(png(32, 32), 131072), ""},
      {"131073 bytes", padded(png(32, 32), 131073), tooLarge},
      {"15x32 png", png(15, 32), core::Tf("admin.favicon.err_size_min", 16, 16, 15, 32)},
      {"256x256 png", png(256, 256), ""},
      {"257x16 png", png(257, 16), core::Tf("admin.favicon.err_size_max", 256, 256, 257, 16)},
      {"ico count 0", ico(0, {}), format},
      {"ico count 33", ico(33, std::vector<std::pair<uint8_t, uint8_t>>(33, {32, 32})), format},
      {"ico directory cut short", ico(2, {{32, 32}}), format},
      {"ico width byte 0", ico(1, {{0, 32}}), ""},
      {"png text chunk with <svg", png(32, 32, "<svg xmlns='http://www.w3.org/2000/svg'/>"), format},
      {"webp canvas 512", webpVP8X(512, 512), core::Tf("admin.favicon.err_size_max", 256, 256, 512, 512)},
      {"webp canvas 256", webpVP8X(256, 256), ""},
      {"lossless webp without VP8X", webpLossless(), format},
      {"3 bytes", "\x89PN", format},
      {"", "", core::T("admin.favicon.err_empty")},
  };
  for (const auto& c : cases) {
    auto r = admin::ValidateFaviconImage(c.data);
    EXPECT_EQ(r ? "" : r.error().message, c.want) << c.what;
  }
  // Width and height are each the largest over all entries, so 16x48 and 48x16 together give
  // 48x48, a size that neither entry has.
  auto both = admin::icoImageDimensions(ico(2, {{16, 48}, {48, 16}}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->width, 48);
  EXPECT_EQ(both->height, 48);
  EXPECT_EQ(admin::detectFaviconExt("plain text"), ".ico");
  EXPECT_EQ(admin::detectFaviconExt("GIF89a\x20\x00\x20\x00"), ".gif");
}

TEST(FaviconImage, WebPathsAndTypes) {
  struct Case {
    const char* path;
    const char* accepted;
  } cases[] = {{"/cache/favicon/Icon.PNG", "/cache/favicon/Icon.PNG"}, {"/cache/favicon/../x.png", ""},
               {"/cache/favicon/sub/x.png", ""},                       {"/cache/favicon/x.svg", ""},
               {"/cache/favicon/", ""},                                {"cache/favicon/x.png", ""}};
  // A path passes only with the full prefix, a single file name and an allowed extension in any
  // letter case, and it comes back unchanged. Refusal is an empty string.
  for (const auto& c : cases) EXPECT_EQ(admin::sanitizeFaviconWebPath(c.path), c.accepted) << c.path;
  EXPECT_EQ(admin::FaviconMIMEForPath("/cache/favicon/a.JPEG"), "image/jpeg");
  EXPECT_EQ(admin::FaviconMIMEForPath("/cache/favicon/a"), "image/x-icon");
  EXPECT_EQ(admin::FaviconMIMEForPath("/cache/favicon/a.ico"), "image/x-icon");
}

TEST(FaviconE2E, UploadServeAndReset) {
  TILVAR_INSTALLED_SITE(site, "{}");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();
  // Kept to compare with what is served after the reset.
  auto builtin = *site->server.get("/favicon.ico");
  ASSERT_EQ(builtin.status, 200);

  // Builds a multipart body by hand: each delimiter line is the boundary with two more dashes in
  // front, and the last one has two behind it as well. The part is declared as octet-stream for
  // every file, so the declared type tells the server nothing about the image.
  auto send = [&](const std::string& cookie, const std::string& filename, const std::string& content) {
    const std::string b = "----fav-boundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"favicon\"; filename=\"" + filename +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n";
    return *site->server.request("POST", "/api/admin/favicon",
                                 {{"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  };
  // Compares the whole JSON object, so an extra or missing field fails too; error_code repeats the
  // HTTP status.
  auto refused = [&](const HttpResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    EXPECT_EQ(jsonOf(r), json({{"error_code", status}, {"message", message}, {"success", false}})) << r.body;
  };
  refused(send(admin.cookie, "icon.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>"), 400,
          packText("en", "admin.favicon.err_svg"));
  std::string tooLarge = packText("en", "admin.favicon.err_too_large");
  // The pack holds the raw pattern, so its %d is filled in by hand with the limit in KiB.
  tooLarge.replace(tooLarge.find("%d"), 2, "128");
  refused(send(admin.cookie, "icon.png", std::string(200000, 'x')), 400, tooLarge);
  // The image itself is a valid 32x32 PNG; what is refused is the file name without an extension.
  refused(send(admin.cookie, "icon", png(32, 32)), 400, packText("en", "admin.favicon.err_format"));
  EXPECT_EQ(send("", "icon.png", png(32, 32)).status, 401);
  EXPECT_EQ(send(user.cookie, "icon.png", png(32, 32)).status, 403);

  // First upload: a GIF under a .png name, stored as .gif.
  auto first = send(admin.cookie, "first.png", padded(std::string("GIF89a\x20\x00\x20\x00", 10), 40));
  ASSERT_EQ(first.status, 200) << first.body;
  std::string firstURL = jsonOf(first)["data"]["url"];
  EXPECT_TRUE(firstURL.ends_with(".gif")) << firstURL;
  EXPECT_EQ(site->server.get("/favicon.ico")->header("Content-Type"), "image/gif");

  // The revision is a time in whole seconds, so clock readings on both sides of the upload bracket
  // it without assuming an exact value.
  auto before = std::time(nullptr);
  auto up = send(admin.cookie, "icon.PNG", png(32, 32));
  auto after = std::time(nullptr);
  ASSERT_EQ(up.status, 200) << up.body;
  json j = jsonOf(up);
  EXPECT_EQ(j["message"], packText("en", "admin.favicon.updated"));
  int64_t rev = j["data"]["revision"];
  EXPECT_GE(rev, before);
  EXPECT_LE(rev, after);
  EXPECT_EQ(j["data"]["href"], "/favicon.ico?v=" + std::to_string(rev));
  EXPECT_EQ(j["data"]["type"], "image/png");
  EXPECT_EQ(j["data"]["custom"], true);
  std::string url = j["data"]["url"];
  EXPECT_TRUE(url.starts_with("/cache/favicon/favicon_") && url.ends_with(".png")) << url;
  // The URL starts with a slash, while exists takes a path relative to the server's directory,
  // hence substr(1). A new upload must remove the file it replaces.
  EXPECT_FALSE(site->server.exists(firstURL.substr(1))) << "the previous icon file stays";
  EXPECT_TRUE(site->server.exists(url.substr(1)));

  auto served = *site->server.get("/favicon.ico");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, png(32, 32));
  EXPECT_EQ(served.header("Content-Type"), "image/png");
  EXPECT_EQ(served.header("Cache-Control"), "public, max-age=3600");
  // HEAD must announce the length that GET would send, but carry no body.
  auto head = *site->server.request("HEAD", "/favicon.ico");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(png(32, 32).size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(site->server.get(url)->status, 403);  // never under its own path
  auto home = *site->server.get("/", {{"Accept", "text/html"}});
  EXPECT_TRUE(contains(home.body, "<link rel=\"icon\" href=\"/favicon.ico?v=" + std::to_string(rev) +
                                      "\" type=\"image/png\">"))
      << home.body.substr(0, 1500);

  // Reset: the built-in icon again, the link still busts caches.
  auto clear = *site->server.request("POST", "/api/admin/favicon/clear", {{"Cookie", admin.cookie}});
  ASSERT_EQ(clear.status, 200) << clear.body;
  json c = jsonOf(clear);
  EXPECT_EQ(c["data"]["url"], "");
  EXPECT_EQ(c["data"]["custom"], false);
  EXPECT_EQ(c["data"]["type"], "image/x-icon");
  EXPECT_EQ(c["message"], packText("en", "admin.favicon.reset_done"));
  // The bytes must equal the icon fetched before the first upload, and the uploaded file must be
  // gone from disk.
  EXPECT_EQ(site->server.get("/favicon.ico")->body, builtin.body);
  EXPECT_FALSE(site->server.exists(url.substr(1)));
  EXPECT_EQ(site->server.request("POST", "/api/admin/favicon/clear", {{"Cookie", user.cookie}})->status, 403);
}
