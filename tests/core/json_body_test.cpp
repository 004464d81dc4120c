// JSON request bodies: syntax and type errors come back as the translator's sentences, the
// field named by its path below the record, never in the decoder's own wording.
#include "core/json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Rec {
  std::string name;
  int interval = 0;
  double ratio = 0;
  bool follow = false;
  std::vector<std::string> ids;
  std::vector<std::int64_t> steps;
  std::int64_t port = 0;
};

platform::Result<void> decode(std::string_view body, Rec& r) {
  // Keys come back as themselves; the field sentence shows its two arguments.
  core::Translate tr = [](std::string_view key) {
    return key == "error_json_field" ? std::string("%s|%s") : std::string(key);
  };
  return core::decodeJSONBody(body, [&](platform::json::Fields& f) {
    f.get("name", r.name).get("interval", r.interval).get("ratio", r.ratio).get("follow", r.follow);
    f.get("ids", r.ids).get("steps", r.steps);
    f.object("mail", [&](platform::json::Fields& m) { m.get("port", r.port); });
  }, tr);
}

}  // namespace

TEST(JSONBody, ErrorsAreTranslatedAndNameTheField) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "error_bad_json"},
      {"{\"name\":", "error_bad_json"},
      {"name=a&url=b", "error_bad_json"},
      {"{\"name\":\"a\"} x", "error_bad_json"},
      {"[1]", "error_json_object"},
      {"\"text\"", "error_json_object"},
      {"null", "error_json_object"},
      {R"({"name":1})", "name|json_kind_string"},
      {R"({"NAME":true})", "name|json_kind_string"},
      {R"({"interval":"60"})", "interval|json_kind_integer"},
      {R"({"interval":1.5})", "interval|json_kind_integer"},
      {R"({"interval":3000000000})", "interval|json_kind_integer"},
      {R"({"ratio":"x"})", "ratio|json_kind_number"},
      {R"({"follow":1})", "follow|json_kind_boolean"},
      {R"({"ids":"a"})", "ids|json_kind_string_list"},
      {R"({"ids":["a",2]})", "ids|json_kind_string_list"},
      {R"({"steps":[1.5]})", "steps|json_kind_integer_list"},
      {R"({"mail":"x"})", "mail|json_kind_object"},
      {R"({"mail":{"port":"25"}})", "mail.port|json_kind_integer"},
      // the first error is the one named
      {R"({"name":1,"follow":1})", "name|json_kind_string"},
  };
  for (const auto& [body, want] : cases) {
    Rec r;
    auto res = decode(body, r);
    ASSERT_FALSE(res) << body;
    EXPECT_EQ(res.error().message, want) << body;
  }
  Rec ok;
  ASSERT_TRUE(decode(R"({"name":"a","interval":60,"ratio":0.5,"follow":true,"ids":["x",null],"mail":{"port":25}})", ok));
  EXPECT_EQ(ok.name, "a");
  EXPECT_EQ(ok.ids, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(ok.port, 25);
}
