/*
 * Checks the guard that stands between a request and a handler that reads form fields. The tests
 * go from the inside out: whether the content type names a form, whether a field is present in the
 * body, then the wrapper that refuses unreadable bodies and the check that refuses incomplete
 * ones. Both refusals can be written by a callback of the route; without one, the guard writes its
 * own answer.
 */
#include "core/form_guard.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/i18n.h"

using platform::http::Request;
using platform::http::ResponseRecorder;

TEST(FormGuard, OnlyFormBodiesAreForms) {
  struct Case {
    const char* contentType;  // nullptr: no header
    bool form;
  };
  // Type and parameter names match in any letter case. Multipart needs exactly one boundary that
  // is not empty, since the body cannot be split without it, and a list of two types is no form
  // even if one of them is.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", true},
      {"application/x-www-form-urlencoded;charset=UTF-8", true},
      {"Application/X-WWW-Form-URLEncoded ; charset=utf-8", true},
      {"multipart/form-data; boundary=----WebKitFormBoundaryx7Q", true},
      {"MULTIPART/FORM-DATA; BOUNDARY=\"a b\"", true},
      {nullptr, false},
      {"", false},
      {"text/plain", false},
      {"text/plain;charset=UTF-8", false},
      {"application/json", false},
      {"text/json", false},
      {"application/x-json", false},
      {"application/json-patch", false},
      {"application/merge-patch+json", false},
      {"application/json, text/plain", false},
      {"application/x-www-form-urlencoded, text/plain", false},
      {"multipart/form-data", false},
      {"multipart/form-data; boundary=", false},
      {"multipart/form-data; boundary=\"\"", false},
      {"multipart/form-data; charset=utf-8", false},
      {"multipart/mixed; boundary=abc", false},
      {"multipart/form-data; boundary=abc; boundary=def", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType ? c.contentType : "(none)");
    auto r = Request::make("POST", "/x");
    // A missing header and an empty one are separate cases, so the header is set only for a
    // non-null entry.
    if (c.contentType) r.header.set("Content-Type", c.contentType);
    EXPECT_EQ(core::isFormBody(r), c.form);
  }
  // RFC 2046 caps a boundary at 70 characters.
  auto r = Request::make("POST", "/x");
  r.header.set("Content-Type", "multipart/form-data; boundary=" + std::string(70, 'b'));
  EXPECT_TRUE(core::isFormBody(r));
  r.header.set("Content-Type", "multipart/form-data; boundary=" + std::string(71, 'b'));
  EXPECT_FALSE(core::isFormBody(r));
}

TEST(FormGuard, MissingFieldLooksAtTheBodyOnly) {
  auto r = Request::make("POST", "/x?b=1");
  r.header.set("Content-Type", "application/x-www-form-urlencoded");
  // "a=" is present with an empty value, which counts as sent; only a name absent from the body is
  // missing.
  r.body = "a=&c=3";
  EXPECT_EQ(core::missingFormField(r, {"a", "c"}), "");
  EXPECT_EQ(core::missingFormField(r, {"a", "b", "c"}), "b");  // the address does not stand in
  // A JSON text labelled as a form parses as one junk name.
  auto j = Request::make("POST", "/x");
  j.header.set("Content-Type", "application/x-www-form-urlencoded");
  j.body = R"({"a":"1","c":"3"})";
  // Both a and c are missing here, and the answer is the first one in the order asked for.
  EXPECT_EQ(core::missingFormField(j, {"a", "c"}), "a");
}

// The guard's three outcomes: the handler runs on a form that parses; a body that is no form is
// 415; a form body that does not parse (here multipart without its boundary in the body, or a
// bad escape) is 400. The refusal gets the status and writes the route's own shape.
TEST(FormGuard, FormOnlyRefusesBodiesItCannotReadAsAForm) {
  const std::string multipart = "--b7\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b7--\r\n";
  struct Case {
    const char* method;
    std::string contentType, body;
    int status;  // 0: the handler ran
  };
  // The GET row runs the handler although its type is no form, so the check does not apply to it.
  // The zz row names a boundary that never occurs in the body, whose parts are split by b7, and
  // "%zz" is not a valid hex escape.
  const Case cases[] = {
      {"POST", "application/x-www-form-urlencoded", "a=1", 0},
      {"POST", "multipart/form-data; boundary=b7", multipart, 0},
      {"POST", " multipart/form-data; boundary=b7", multipart, 0},
      {"GET", "text/plain", "junk", 0},
      {"POST", "text/plain", "a=1", 415},
      {"POST", "multipart/form-data; boundary=zz", multipart, 400},
      {"PATCH", "multipart/form-data; boundary=b7", "", 400},
      {"POST", "application/x-www-form-urlencoded", "a=%zz", 400},
  };
  for (bool shaped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shaped ? "shaped " : "") + c.method + " [" + c.contentType + "] " + c.body);
      std::string ran;
      int refusedWith = 0;
      // Stays empty in the unshaped pass, where formOnly must write its own JSON answer.
      core::FormRefusal refuse;
      if (shaped) refuse = [&](platform::http::ResponseWriter& w, int status, std::string_view message) {
        refusedWith = status;
        // A status the guard does not use itself: finding 299 in the recorder shows that the
        // callback alone wrote the response, while refusedWith keeps the status it was given.
        w.writeHeader(299);
        w.write(message);
      };
      auto h = core::formOnly([&](Request& r, platform::http::ResponseWriter&) { ran = r.formValue("a"); }, refuse);
      auto r = Request::make(c.method, "/api/x");
      r.header.set("Content-Type", c.contentType);
      r.body = c.body;
      ResponseRecorder w;
      h(r, w);
      if (c.status == 0) {
        // The GET request has neither a query nor a form body, so its field reads as empty.
        EXPECT_EQ(ran, std::string(c.method) == "GET" ? "" : "1");
        EXPECT_EQ(w.code(), 200);
        continue;
      }
      EXPECT_EQ(ran, "");
      // The expected text comes from the same lookup the guard uses, so the test holds in whatever
      // language is active.
      const std::string message = core::T(c.status == 415 ? "error_form_expected" : "error_bad_request");
      if (shaped) {
        EXPECT_EQ(refusedWith, c.status);
        EXPECT_EQ(w.code(), 299);
        EXPECT_EQ(w.body(), message);
      } else {
        EXPECT_EQ(w.code(), c.status);
        // With exceptions turned off, a body that is not JSON parses to a discarded value and
        // fails the comparison instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(w.body(), nullptr, false),
                  (nlohmann::json{{"message", message}, {"success", false}}));
      }
    }
  }
}

TEST(FormGuard, AnIncompleteFormIsRefusedInTheRoutesShape) {
  auto r = Request::make("POST", "/admin/x?b=1");
  r.header.set("Content-Type", "application/x-www-form-urlencoded");
  // The body holds only a, with an empty value; b appears just in the address, so it counts as
  // missing.
  r.body = "a=";
  const std::string want = core::Tf("error_form_field_missing", std::string("b"));
  {
    ResponseRecorder w;
    EXPECT_FALSE(core::refuseIncompleteForm(r, w, {"a"}));
    // status() is 0 until something is written, whereas code() reports 200 for an untouched
    // recorder and could not show the difference.
    EXPECT_EQ(w.status(), 0);  // nothing written
  }
  {
    ResponseRecorder w;  // a page's request: plain text
    EXPECT_TRUE(core::refuseIncompleteForm(r, w, {"a", "b"}));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(w.body(), want + "\n");
  }
  {
    ResponseRecorder w;  // a script's request: the envelope
    // The header stays on the shared request, so the plain text block has to run before this one.
    r.header.set("X-Requested-With", "XMLHttpRequest");
    EXPECT_TRUE(core::refuseIncompleteForm(r, w, {"a", "b"}));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(nlohmann::json::parse(w.body(), nullptr, false), (nlohmann::json{{"message", want}, {"success", false}}));
  }
  {
    ResponseRecorder w;
    int status = 0;
    // The request still carries the script header, yet the callback takes over and receives the
    // status and the finished message.
    EXPECT_TRUE(core::refuseIncompleteForm(r, w, {"b"}, [&](platform::http::ResponseWriter&, int s, std::string_view m) {
      status = s;
      EXPECT_EQ(m, want);
    }));
    EXPECT_EQ(status, 400);
  }
}
