#include "core/form_guard.h"

#include <gtest/gtest.h>

using platform::http::Request;

TEST(FormGuard, OnlyFormBodiesAreForms) {
  struct Case {
    const char* contentType;  // nullptr: no header
    bool form;
  };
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
  r.body = "a=&c=3";
  EXPECT_EQ(core::missingFormField(r, {"a", "c"}), "");
  EXPECT_EQ(core::missingFormField(r, {"a", "b", "c"}), "b");  // the address does not stand in
  // A JSON text labelled as a form parses as one junk name.
  auto j = Request::make("POST", "/x");
  j.header.set("Content-Type", "application/x-www-form-urlencoded");
  j.body = R"({"a":"1","c":"3"})";
  EXPECT_EQ(core::missingFormField(j, {"a", "c"}), "a");
}
