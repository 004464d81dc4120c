/*
 * Pins the JSON that each response writer sends, byte for byte, so that a change in key order,
 * escaping or optional fields shows up. A table pairs a call with its status and body; run gives
 * each call a fresh recorder, checks the content type and hands back what was written.
 */
#include "core/envelope.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "platform/http/response.h"

using platform::http::ResponseRecorder;
using platform::json::Json;

namespace {
struct Out {
  int status;
  std::string body;
};
template <class F>
Out run(F f) {
  ResponseRecorder w;
  // Starting from a wrong type proves that the writer sets the header itself instead of relying on
  // an empty one.
  w.header().set("Content-Type", "text/html");  // replaced by every writer
  f(w);
  EXPECT_EQ(w.result().get("Content-Type"), "application/json; charset=utf-8");
  return {w.code(), w.body()};
}
}  // namespace

TEST(Envelope, WritersProduceTheExactObjects) {
  // The shipped packs: a blank 401 message is the pack's text, never its key.
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  // Has to come before the table is run: the blank 401 case expects the English sentence from the
  // loaded packs.
  ASSERT_TRUE(core::InitLocales());
  struct Case {
    const char* name;
    std::function<void(ResponseRecorder&)> write;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"writeOK empty message still written", [](auto& w) { core::writeOK(w, Json{{"b", 100.0}, {"a", "<x>"}}); },
       200, R"({"data":{"a":"\u003cx\u003e","b":100},"message":"","success":true})"},
      {"writeOK message, null data", [](auto& w) { core::writeOK(w, Json(), "saved"); }, 200,
       R"({"data":null,"message":"saved","success":true})"},
      {"jsonMsg", [](auto& w) { core::jsonMsg(w, 403, false, "<b>no</b>"); }, 403,
       R"({"message":"\u003cb\u003eno\u003c/b\u003e","success":false})"},
      {"jsonPayload golden", [](auto& w) { core::jsonPayload(w, true, Json{{"b", 100.0}, {"a", "<x>"}}); }, 200,
       R"({"data":{"a":"\u003cx\u003e","b":100},"success":true})"},
      {"jsonPayload without map", [](auto& w) { core::jsonPayload(w, true); }, 200, R"({"data":{},"success":true})"},
      {"jsonPayload nested maps sorted",
       [](auto& w) { core::jsonPayload(w, true, Json{{"z", Json{{"y", 1}, {"x", "&"}}}, {"locale", "en"}}); }, 200,
       R"({"data":{"locale":"en","z":{"x":"\u0026","y":1}},"success":true})"},
      {"jsonPayload record order",
       [](auto& w) { core::jsonPayload(w, true, platform::json::OrderedJson{{"z", 1}, {"a", 2}}); }, 200,
       R"({"data":{"z":1,"a":2},"success":true})"},
      {"jsonPayloadUnauthorized blank", [](auto& w) { core::jsonPayloadUnauthorized(w, "  "); }, 401,
       R"({"message":"Please sign in first.","success":false})"},
      {"jsonPayloadUnauthorized text", [](auto& w) { core::jsonPayloadUnauthorized(w, "login"); }, 401,
       R"({"message":"login","success":false})"},
      {"writeErr", [](auto& w) { core::writeErr(w, 400, 400, "bad"); }, 400,
       R"({"error_code":400,"message":"bad","success":false})"},
      {"writeErrData", [](auto& w) { core::writeErrData(w, 409, 409, "", Json{{"id", 3}}); }, 409,
       R"({"data":{"id":3},"error_code":409,"message":"","success":false})"},
      {"writeLoginJSON blank redirect", [](auto& w) { core::writeLoginJSON(w, false, "wrong", "  "); }, 200,
       R"({"message":"wrong","success":false})"},
      {"writeLoginJSON redirect", [](auto& w) { core::writeLoginJSON(w, true, "", "/admin"); }, 200,
       R"({"message":"","redirect":"/admin","success":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.write);
    EXPECT_EQ(out.status, c.status);
    // Each writer ends its body with one newline, which the table leaves out.
    EXPECT_EQ(out.body, std::string(c.body) + "\n");
  }
}
