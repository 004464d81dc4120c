#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"
#include "platform/http/response.h"

using namespace platform::http;

namespace {

// A table shaped like the site's: literal pages, {stem} pages, subtrees, catch-all.
Router siteRouter() {
  Router rt;
  auto named = [](std::string name) {
    return [name](Request& r, ResponseWriter& w) {
      std::string body = name;
      for (auto key : {"id", "stem", "rest"})
        if (!r.pathValue(key).empty()) body += std::string(" ") + key + "=" + r.pathValue(key);
      w.header().set("Content-Type", "text/plain");
      w.write(body);
    };
  };
  for (const char* p : {"GET /login", "POST /login", "GET /user", "GET /user/", "GET /user/monitors",
                        "GET /user/monitors/add", "GET /user/monitors/{id}", "GET /user/monitors/{id}/edit",
                        "PUT /api/user/monitors/{id}", "DELETE /api/user/monitors/{id}", "GET /help",
                        "GET /{stem}", "/static/", "/cache/", "GET /cache/logo/", "GET /files/{rest...}",
                        "POST /api/locale/switch", "GET /admin/{$}", "/admin/settings/mail", "/"})
    rt.handle(p, named(p));
  return rt;
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;      // handler pattern and values, or the router's answer
  const char* location;  // for redirects
};

}  // namespace

TEST(Router, Table) {
  Router rt = siteRouter();
  const Case cases[] = {
      // literal beats {stem}; {stem} beats the catch-all; two segments fall to "/"
      {"GET", "/help", 200, "GET /help", nullptr},
      {"GET", "/some-page", 200, "GET /{stem} stem=some-page", nullptr},
      {"GET", "/a/b", 200, "/", nullptr},
      // GET routes serve HEAD
      {"HEAD", "/help", 200, "GET /help", nullptr},
      {"HEAD", "/user/monitors/7", 200, "GET /user/monitors/{id} id=7", nullptr},
      // a method-less catch-all takes methods that only other-method patterns name: no 405
      {"DELETE", "/login", 200, "/", nullptr},
      {"POST", "/", 200, "/", nullptr},
      // longer literal path beats the wildcard; wildcard values are decoded
      {"GET", "/user/monitors/add", 200, "GET /user/monitors/add", nullptr},
      {"GET", "/user/monitors/a%20b/edit", 200, "GET /user/monitors/{id}/edit id=a b", nullptr},
      {"PUT", "/api/user/monitors/5", 200, "PUT /api/user/monitors/{id} id=5", nullptr},
      // a pattern with a method beats the method-less subtree above it
      {"GET", "/cache/logo/x.png", 200, "GET /cache/logo/ ", nullptr},
      {"POST", "/cache/logo/x.png", 200, "/cache/", nullptr},
      {"GET", "/cache/", 200, "/cache/", nullptr},
      {"GET", "/static/css/a.css", 200, "/static/", nullptr},
      {"GET", "/files/a/b%2Fc", 200, "GET /files/{rest...} rest=a/b/c", nullptr},
      // "{$}" takes the folder path alone and leaves the paths below it to other patterns
      {"GET", "/admin/", 200, "GET /admin/{$}", nullptr},
      {"GET", "/admin/settings/mail", 200, "/admin/settings/mail", nullptr},
      {"GET", "/admin/other", 200, "/", nullptr},
      {"POST", "/admin/", 200, "/", nullptr},
      // "/user" and "/user/" are distinct patterns
      {"GET", "/user", 200, "GET /user", nullptr},
      {"GET", "/user/", 200, "GET /user/", nullptr},
      // /static is taken by {stem} for GET; for POST it redirects to the subtree
      {"GET", "/static", 200, "GET /{stem} stem=static", nullptr},
      {"POST", "/static?x=1", 301, nullptr, "/static/?x=1"},
      // cleaned paths redirect and keep the query
      {"GET", "/static/../config.json", 301, nullptr, "/config.json"},
      {"GET", "//user//monitors?page=2", 301, nullptr, "/user/monitors?page=2"},
      {"GET", "/user/./monitors/", 301, nullptr, "/user/monitors/"},
      // a backslash after the first slash would make the Location another site's ("//host")
      {"GET", "/\\evil.com/.", 301, nullptr, "/%5Cevil.com"},
      {"GET", "//\\evil.com/x/..", 301, nullptr, "/%5Cevil.com"},
      {"GET", "/./\\\\evil.com?a=1", 301, nullptr, "/%5C%5Cevil.com?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r = Request::make(c.method, c.target);
    ResponseRecorder w;
    rt.serve(r, w);
    EXPECT_EQ(w.code(), c.status);
    if (c.body) {
      std::string want = c.body;
      if (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(w.body(), want);
    }
    if (c.location) { EXPECT_EQ(w.result().get("Location"), c.location); }
  }
}

TEST(Router, NotFoundAndMethodNotAllowedWithoutCatchAll) {
  Router rt;
  auto ok = [](Request&, ResponseWriter& w) { w.write("ok"); };
  rt.handle("GET /x", ok);
  rt.handle("POST /x", ok);
  rt.handle("DELETE /y/{id}", ok);
  rt.handle("/tree/", ok);

  struct {
    const char* method;
    const char* target;
    int status;
    const char* allow;
    const char* location;
  } cases[] = {
      {"PUT", "/x", 405, "GET, HEAD, POST", nullptr},
      {"GET", "/y/3", 405, "DELETE", nullptr},
      {"GET", "/nowhere", 404, nullptr, nullptr},
      {"GET", "/tree", 301, nullptr, "/tree/"},
      {"HEAD", "/x", 200, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r = Request::make(c.method, c.target);
    ResponseRecorder w;
    rt.serve(r, w);
    EXPECT_EQ(w.code(), c.status);
    if (c.allow) { EXPECT_EQ(w.result().get("Allow"), c.allow); }
    if (c.location) { EXPECT_EQ(w.result().get("Location"), c.location); }
    if (c.status == 404) { EXPECT_EQ(w.body(), "404 page not found\n"); }
    if (c.status == 405) { EXPECT_EQ(w.body(), "Method Not Allowed\n"); }
  }
}

TEST(Router, RejectsConflictingAndMalformedPatterns) {
  Router rt;
  auto h = [](Request&, ResponseWriter&) {};
  rt.handle("GET /a/{id}", h);
  EXPECT_THROW(rt.handle("GET /a/{other}", h), std::invalid_argument);
  EXPECT_THROW(rt.handle("a/b", h), std::invalid_argument);
  EXPECT_THROW(rt.handle("/a/{x...}/b", h), std::invalid_argument);
  EXPECT_THROW(rt.handle("/a/{$}/b", h), std::invalid_argument);
  EXPECT_THROW(rt.handle("/a/{x", h), std::invalid_argument);
  EXPECT_NO_THROW(rt.handle("POST /a/{id}", h));
}

TEST(Router, BodyLimitFollowsTheRoute) {
  Router rt;
  auto h = [](Request&, ResponseWriter&) {};
  rt.handle("POST /api/admin/logo-upload", h, {.maxBodyBytes = 4 << 20});
  rt.handle("/", h);
  EXPECT_EQ(rt.bodyLimit("POST", "/api/admin/logo-upload"), std::size_t(4 << 20));
  EXPECT_EQ(rt.bodyLimit("POST", "/other"), 0u);
}
