/*
 * Checks static file serving end to end through a router, without a socket. Each test builds a
 * fresh Tree, which lays out files on disk, mounts the file server under /static/ beside a
 * catch-all, and turns a target string into a recorded response. The tests then compare status,
 * body and headers for plain reads, for conditional and range requests, and for paths that try to
 * leave the root. Because requests pass through the router first, some expected answers are its
 * redirects and not the file server's.
 */
#include "platform/http/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/http/cookie.h"
#include "platform/http/router.h"

using namespace platform::http;
namespace fs = std::filesystem;

namespace {
// Owns a temporary directory and the router serving part of it. Only root/static is exposed;
// config.json and outside.txt lie above it so that a leak shows up in a response body.
struct Tree {
  fs::path dir;
  Router rt;
  Tree() {
    char tmpl[] = "/tmp/tilvar-fs-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "root/static/css");
    write("root/static/css/a.css", "body{}");
    write("root/static/css/index.html", "<html>index</html>");
    // The byte at offset n has the value n+1, so a body reveals which offsets were sent: bytes=2-4
    // must give 03 04 05.
    write("root/static/data.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
    write("root/static/noext", "plain words");
    write("root/config.json", "{\"secret\":1}");
    write("outside.txt", "outside");
    fs::create_symlink(dir / "outside.txt", dir / "root/static/escape.txt");
    fs::create_symlink(dir / "root/static/css/a.css", dir / "root/static/inside.css");
    // The file server is rooted at root/static, so the mount prefix has to come off first:
    // /static/css/a.css is looked up as css/a.css.
    rt.handle("/static/", stripPrefix("/static", fileServer((dir / "root/static").string())));
    rt.handle("/", [](Request&, ResponseWriter& w) { w.write("catch-all"); });
  }
  // remove_all deletes symlinks themselves and does not follow them.
  ~Tree() { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the content is on disk before a
  // request reads it. The parent directory must already exist.
  void write(const std::string& rel, const std::string& content) { std::ofstream(dir / rel) << content; }
  ResponseRecorder get(const std::string& target, std::vector<std::pair<std::string, std::string>> h = {},
                       const std::string& method = "GET") {
    Request r = Request::make(method, target);
    for (auto& [k, v] : h) r.header.set(k, v);
    ResponseRecorder w;
    rt.serve(r, w);
    return w;
  }
};
}  // namespace

TEST(FileServer, ServesFilesWithTypesAndHeaders) {
  Tree t;
  auto css = t.get("/static/css/a.css");
  EXPECT_EQ(css.code(), 200);
  EXPECT_EQ(css.body(), "body{}");
  EXPECT_EQ(css.result().get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.result().get("Content-Length"), "6");
  EXPECT_EQ(css.result().get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(css.result().get("Last-Modified").empty());

  EXPECT_EQ(t.get("/static/noext").result().get("Content-Type"), "text/plain; charset=utf-8");
  // A symlink whose target stays under the root is followed, unlike escape.txt below.
  EXPECT_EQ(t.get("/static/inside.css").body(), "body{}");

  auto head = t.get("/static/css/a.css", {}, "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.result().get("Content-Length"), "6");
}

TEST(FileServer, ConditionalRequestsAndRanges) {
  Tree t;
  struct stat st;
  ASSERT_EQ(stat((t.dir / "root/static/data.bin").c_str(), &st), 0);
  // HTTP dates carry whole seconds, so the file's own mtime is formatted here to get an exact
  // match for If-Modified-Since and If-Range.
  std::string lm = httpDate(st.st_mtim.tv_sec);
  std::string earlier = httpDate(st.st_mtim.tv_sec - 10);

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    const char* contentRange;
  };
  const Case cases[] = {
      {"not modified", {{"If-Modified-Since", lm}}, 304, "", nullptr},
      {"modified since", {{"If-Modified-Since", earlier}}, 200, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10), nullptr},
      {"one range", {{"Range", "bytes=2-4"}}, 206, "\x03\x04\x05", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=8-"}}, 206, "\x09\x0a", "bytes 8-9/10"},
      {"suffix range", {{"Range", "bytes=-3"}}, 206, "\x08\x09\x0a", "bytes 7-9/10"},
      {"range past the end is clipped", {{"Range", "bytes=5-100"}}, 206, "\x06\x07\x08\x09\x0a", "bytes 5-9/10"},
      {"several ranges: whole file", {{"Range", "bytes=0-1,4-5"}}, 200, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10), nullptr},
      {"no overlap", {{"Range", "bytes=20-30"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", {{"Range", "bytes=4-2"}}, 416, "invalid range\n", nullptr},
      {"stale If-Range: whole file", {{"Range", "bytes=2-4"}, {"If-Range", earlier}}, 200, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10), nullptr},
      {"matching If-Range", {{"Range", "bytes=2-4"}, {"If-Range", lm}}, 206, "\x03\x04\x05", "bytes 2-4/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = t.get("/static/data.bin", c.headers);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    // A null contentRange means the header is not checked, not that it must be absent.
    if (c.contentRange) {
      EXPECT_EQ(w.result().get("Content-Range"), c.contentRange);
    }
    if (c.status == 304) {
      EXPECT_FALSE(w.result().has("Content-Type"));
    }
  }
}

TEST(FileServer, NoListingsAndNothingOutsideTheRoot) {
  Tree t;
  struct Case {
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"/static/css/", 404, nullptr},                   // directory, even with index.html inside
      {"/static/css", 404, nullptr},                    // directory without slash
      {"/static/css/index.html", 301, "./"},            // never served in place of the directory
      {"/static/css/a.css/", 301, "../a.css"},
      {"/static/../config.json", 301, "/config.json"},  // the router cleans first; never the file
      {"/static/%2e%2e/config.json", 404, nullptr},     // decoded dots stay inside
      {"/static/..%2fconfig.json", 404, nullptr},
      {"/static/a%00.css", 404, nullptr},
      {"/static/escape.txt", 404, nullptr},             // symlink out of the root
      {"/static/missing.css", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = t.get(c.target);
    EXPECT_EQ(w.code(), c.status);
    // These words occur in config.json and outside.txt, so finding one would mean that file's
    // content was sent, whatever the status.
    EXPECT_EQ(w.body().find("secret"), std::string::npos);
    EXPECT_EQ(w.body().find("outside"), std::string::npos);
    if (c.location) {
      EXPECT_EQ(w.result().get("Location"), c.location);
    }
  }
}
