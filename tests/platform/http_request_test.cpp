/*
 * Exercises the request and response building blocks directly, with no server or router: form and
 * multipart parsing, cookies, the response recorder, content sniffing, URL escaping and redirects.
 * Requests are made in memory, given headers and a body, and then queried, which triggers parsing
 * on demand. Many cases pin down what happens to bad input, where some parsers skip the bad item
 * and keep the rest while others fail as a whole.
 */
#include <gtest/gtest.h>

#include "platform/http/cookie.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/sniff.h"
#include "platform/http/url.h"

using namespace platform::http;

TEST(Request, FormPutsBodyValuesBeforeQueryValues) {
  Request r = Request::make("POST", "/x?a=q&b=2&c=%zz");
  r.header.set("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  r.body = "a=body+one&d=%3Cx%3E";
  EXPECT_FALSE(r.parseForm().has_value());  // the bad query pair is reported, the rest kept
  EXPECT_EQ(r.formValue("a"), "body one");
  // Both sources are merged under one name, body first: "body one", then "q". That order is why
  // formValue("a") returns the body's value.
  EXPECT_EQ(r.form().values("a")->size(), 2u);
  EXPECT_EQ(r.formValue("b"), "2");
  EXPECT_EQ(r.formValue("d"), "<x>");
  // postFormValue looks at the body alone, so b, which occurs only in the query, comes back empty.
  EXPECT_EQ(r.postFormValue("b"), "");
  EXPECT_EQ(r.query().get("a"), "q");

  Request g = Request::make("GET", "/x?a=1");
  g.header.set("Content-Type", "application/x-www-form-urlencoded");
  g.body = "a=2";
  EXPECT_EQ(g.formValue("a"), "1");  // GET bodies are not form data
}

TEST(Request, DecodesPathAndKeepsRawForms) {
  Request r = Request::make("GET", "/a%20b/c?x=1#frag");
  // The raw path keeps its escapes while path is decoded, and the fragment ends up in neither the
  // path nor the query.
  EXPECT_EQ(r.rawPath, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.rawQuery, "x=1");
  Request bad;
  EXPECT_FALSE(bad.setTarget("/a%zz"));
}

TEST(Cookies, ReadSkipsInvalidAndWriteSanitises) {
  Headers h;
  // Of these four pairs two survive: a space makes the second name invalid, and a backslash makes
  // the last value invalid. The quotes around 42 are removed. The second Cookie header adds the
  // third result.
  h.add("Cookie", "wq_token=abc; bad name=1; wq_uid=\"42\"; q=a\\b");
  h.add("Cookie", "wq_uname=alice");
  auto cs = readCookies(h);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].name, "wq_token");
  EXPECT_EQ(cs[1].value, "42");
  EXPECT_EQ(cs[2].value, "alice");

  // CR and LF are dropped from the value so that it cannot start a new header line. What remains,
  // "enX: y", contains a space and is therefore written in quotes.
  Cookie c{.name = "wq_locale", .value = "en\r\nX: y", .path = "/", .maxAge = 31536000, .httpOnly = true,
           .sameSite = SameSite::Lax};
  EXPECT_EQ(c.toString(), "wq_locale=\"enX: y\"; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  // A negative maxAge is written as Max-Age=0, which tells the browser to delete the cookie at
  // once.
  Cookie del{.name = "wq_token", .value = "", .path = "/", .maxAge = -1};
  EXPECT_EQ(del.toString(), "wq_token=; Path=/; Max-Age=0");
  // A name containing a separator cannot be written, so the whole cookie becomes an empty string.
  EXPECT_EQ((Cookie{.name = "a;b", .value = "x"}).toString(), "");
  // Zero is a real expiry time, the epoch, and is not treated as unset.
  EXPECT_EQ((Cookie{.name = "a", .value = "x", .expires = 0}).toString(),
            "a=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Cookies, OneSetCookiePerNameTheLastWins) {
  ResponseRecorder w;
  setCookie(w, Cookie{.name = "wq_locale", .value = "en", .path = "/"});
  setCookie(w, Cookie{.name = "wq_token", .value = "t", .path = "/"});
  // Setting a name again removes its earlier line and appends the new one, so wq_token moves to
  // the front. Names are compared whole: wq_locale_x does not replace wq_locale.
  setCookie(w, Cookie{.name = "wq_locale", .value = "zh-cn", .path = "/"});
  setCookie(w, Cookie{.name = "wq_locale_x", .value = "1"});
  auto sent = w.header().values("Set-Cookie");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "wq_token=t; Path=/");
  EXPECT_EQ(sent[1], "wq_locale=zh-cn; Path=/");
  EXPECT_EQ(sent[2], "wq_locale_x=1");
}

TEST(Recorder, SniffsContentTypeAndFreezesHeadersAtStatus) {
  ResponseRecorder w;
  w.header().set("X-A", "1");
  // The first write fixes the status at 200 and freezes the headers, so X-B, set afterwards, is
  // lost.
  w.write("<!DOCTYPE html><html></html>");
  w.header().set("X-B", "late");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.result().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(w.result().has("X-B"));

  ResponseRecorder target;
  target.header().add("X-A", "old");
  target.header().set("X-Keep", "k");
  // Copying replaces a header of the same name instead of adding to it, and leaves the target's
  // other headers alone.
  w.copyTo(target);
  EXPECT_EQ(target.result().values("X-A"), std::vector<std::string>{"1"});
  EXPECT_EQ(target.result().get("X-Keep"), "k");
  EXPECT_EQ(target.body(), "<!DOCTYPE html><html></html>");
}

TEST(Sniff, CommonTypes) {
  EXPECT_EQ(detectContentType("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(detectContentType("hello"), "text/plain; charset=utf-8");
  EXPECT_EQ(detectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  // The explicit length is needed because the data contains zero bytes, which would end a plain C
  // string early.
  EXPECT_EQ(detectContentType(std::string("\x89PNG\r\n\x1a\n\0\0", 10)), "image/png");
  EXPECT_EQ(detectContentType(std::string("\0\1\2", 3)), "application/octet-stream");
  EXPECT_EQ(typeByExtension(".CSS"), "text/css; charset=utf-8");
}

TEST(Url, EscapingAndCleaning) {
  // The query form turns a space into a plus and escapes the slash; the path form below uses %20
  // and keeps slashes. The accented letter is two UTF-8 bytes, hence two escapes.
  EXPECT_EQ(queryEscape("a b&c/é"), "a+b%26c%2F%C3%A9");
  EXPECT_EQ(escapePath("/a b/ü"), "/a%20b/%C3%BC");
  EXPECT_EQ(*queryUnescape("a+b%2f"), "a b/");
  EXPECT_FALSE(queryUnescape("%2").has_value());
  Values v;
  v.add("page", "2");
  v.add("b", "x y");
  // Keys come out sorted, so b precedes page although it was added second.
  EXPECT_EQ(v.encode(), "b=x+y&page=2");
  // The doubled slash collapses, a/.. cancels out and the trailing slash is kept. A .. at the
  // root, as in the last case, is simply dropped.
  EXPECT_EQ(cleanPath("//a/../b/"), "/b/");
  EXPECT_EQ(cleanPath("a"), "/a");
  EXPECT_EQ(cleanSlashPath("/../x"), "/x");
}

TEST(Redirect, RelativeTargetsAndCleaning) {
  Request r = Request::make("GET", "/a/b");
  ResponseRecorder w;
  // The target is resolved against the folder of /a/b, giving /a/c. The Location keeps the angle
  // brackets, but the HTML body must escape them.
  redirect(w, r, "c?x=<1>", 302);
  EXPECT_EQ(w.result().get("Location"), "/a/c?x=<1>");
  EXPECT_EQ(w.body(), "<a href=\"/a/c?x=&lt;1&gt;\">Found</a>.\n\n");
  ResponseRecorder w2;
  redirect(w2, r, "/x/../y/", 301);
  EXPECT_EQ(w2.result().get("Location"), "/y/");
}

#include "platform/http/multipart.h"

TEST(Multipart, ValuesAndFilesFromAnUpload) {
  Request r = Request::make("POST", "/api/admin/logo-upload?x=q");
  // The boundary value is ----b1 without its quotes; a delimiter line puts two more dashes in
  // front, giving ------b1.
  r.header.set("Content-Type", "multipart/form-data; boundary=\"----b1\"");
  // The content includes a line break followed by the delimiter text with more words after it, so
  // a parser stopping at the first match would cut the file short.
  std::string png("\x89PNG\r\n\x1a\n\r\n------b1 not a delimiter", 32);
  r.body = "preamble\r\n"
           "------b1\r\n"
           "Content-Disposition: form-data; name=\"kind\"\r\n\r\n"
           "site\r\n"
           "------b1\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"C:/fake/../logo.png\"\r\n"
           "Content-Type: image/png\r\n\r\n" +
           png +
           "\r\n------b1\r\n"
           "Content-Disposition: form-data; name=\"empty\"; filename=\"\"\r\n\r\n"
           "\r\n------b1--\r\n";
  EXPECT_EQ(r.formValue("kind"), "site");
  EXPECT_EQ(r.formValue("x"), "q");
  EXPECT_EQ(r.postFormValue("kind"), "site");
  const FileHeader* f = formFile(r, "file");
  ASSERT_NE(f, nullptr);
  // Only the last path component of the client's file name is kept.
  EXPECT_EQ(f->filename, "logo.png");
  EXPECT_EQ(f->header.get("Content-Type"), "image/png");
  EXPECT_EQ(f->content, png);
  EXPECT_EQ(formFile(r, "missing"), nullptr);
  EXPECT_EQ(formFile(r, "empty"), nullptr);  // no file name: an ordinary value
  EXPECT_TRUE(r.form().has("empty"));
}

TEST(Multipart, MalformedBodiesFail) {
  EXPECT_FALSE(parseMultipart("--b\r\nContent-Disposition: form-data; name=a\r\n\r\nno end", "b"));
  EXPECT_FALSE(parseMultipart("x", ""));
  Request r = Request::make("POST", "/");
  r.header.set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_FALSE(parseMultipartForm(r));
  std::string mt;
  std::map<std::string, std::string> ps;
  // The escaped quote is unescaped, and the extended filename* form is percent-decoded and stored
  // under the plain key filename.
  ASSERT_TRUE(parseMediaType("form-data; name=\"a\\\"b\"; filename*=UTF-8''%E6%97%A5.png", mt, ps));
  EXPECT_EQ(ps["name"], "a\"b");
  EXPECT_EQ(ps["filename"], "日.png");
  EXPECT_FALSE(parseMediaType("form-data; name=a; name=b", mt, ps));
}

// The request's form reads a multipart body whatever blanks lead its type, and a body that does
// not parse is an error of the form, not an empty form.
TEST(Multipart, TheFormReportsABodyThatDoesNotParse) {
  const std::string good = "--b7\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b7--\r\n";
  struct Case {
    const char* method;
    std::string contentType, body;
    bool ok;
    const char* a;  // the value read for "a"
  };
  const Case cases[] = {
      {"POST", "multipart/form-data; boundary=b7", good, true, "1"},
      {"POST", " multipart/form-data; boundary=b7", good, true, "1"},
      {"PUT", "\tMultipart/Form-Data; boundary=b7", good, true, "1"},
      {"POST", "multipart/form-data; boundary=other", good, false, ""},
      {"POST", "multipart/form-data; boundary=b7", "", false, ""},
      {"POST", "multipart/form-data; boundary=b7", R"({"a":"1"})", false, ""},
      {"POST", "multipart/form-data", good, false, ""},
      {"GET", "multipart/form-data; boundary=other", good, true, ""},  // a GET body is no form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " [" + c.contentType + "] " + c.body);
    Request r = Request::make(c.method, "/x");
    r.header.set("Content-Type", c.contentType);
    r.body = c.body;
    // The form is read before parseForm is asked, so a parse error must still be reported after
    // the form has been built, and again on a second call.
    EXPECT_EQ(r.form().get("a"), c.a);
    EXPECT_EQ(r.parseForm().has_value(), c.ok);
    EXPECT_EQ(r.parseForm().has_value(), c.ok);  // kept
    EXPECT_EQ(r.postFormValue("a"), c.a);
  }
}
