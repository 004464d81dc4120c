/*
 * Pins the exact text the JSON writer produces and what the reader accepts or refuses. The writing
 * tests pass values to Marshal, MarshalIndent and FormatFloat; the reading tests start from Parse,
 * which yields either a document or an error. Tests of typed fields share Rec and decode(): the
 * text is parsed, a Fields reader fills the record from the document, and the reader's collected
 * outcome is returned.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using platform::json::Json;
using platform::json::OrderedJson;
namespace pj = platform::json;

TEST(JsonWrite, MapsSortKeysAtEveryDepthRecordsKeepFieldOrder) {
  // The object inside the array is out of order too, so sorting has to reach through arrays as
  // well as nested objects.
  Json m = Json::parse(R"({"b":1,"a":{"z":true,"y":null},"c":[3,{"k2":1,"k1":2}]})");
  EXPECT_EQ(pj::Marshal(m), R"({"a":{"y":null,"z":true},"b":1,"c":[3,{"k1":2,"k2":1}]})");

  OrderedJson r;
  r["success"] = true;
  // Sorting would put "data" before "success" and "a" before "z", so this order survives only if
  // insertion order is kept at both levels.
  r["data"] = OrderedJson::object({{"z", 1}, {"a", 2}});
  EXPECT_EQ(pj::Marshal(r), R"({"success":true,"data":{"z":1,"a":2}})");
}

TEST(JsonWrite, StringsAreHtmlSafe) {
  struct Case {
    // The input holds raw bytes, and the wanted text is the whole JSON literal with its quotes. An
    // input with a NUL needs an explicit length: "nul\0x" with length 5 keeps the x that a plain
    // char pointer would lose.
    std::string in, want;
  } cases[] = {
      {"<x>&", R"("\u003cx\u003e\u0026")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"中文 é", "\"中文 é\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // truncated sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
      {"'", R"("'")"},
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::Marshal(Json(c.in)), c.want) << c.in;
}

TEST(JsonWrite, NumbersLikeGo) {
  // Plain digits run up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent, which has a
  // plus sign when positive and no zero padding. Negative zero keeps its sign.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100.0, "100"},      {0.0, "0"},           {-0.0, "-0"},          {1.5, "1.5"},
      {0.1, "0.1"},        {1e20, "100000000000000000000"},             {1e21, "1e+21"},
      {1.5e21, "1.5e+21"}, {1e-6, "0.000001"},   {1e-7, "1e-7"},        {1.23e-10, "1.23e-10"},
      {-2.5e-8, "-2.5e-8"}, {123456789.125, "123456789.125"},           {3.0e100, "3e+100"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::FormatFloat(c.in), c.want) << c.in;
  // JSON has no spelling for NaN, so it becomes null.
  EXPECT_EQ(pj::FormatFloat(std::nan("")), "null");
  EXPECT_EQ(pj::Marshal(Json::parse(R"({"a":"<x>","b":100.0})")), R"({"a":"\u003cx\u003e","b":100})");
  // The 64-bit extremes must not pass through a double, which would round the unsigned maximum up
  // to 18446744073709551616.
  EXPECT_EQ(pj::Marshal(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(pj::Marshal(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(JsonWrite, IndentLikeGo) {
  OrderedJson r;
  r["server"] = OrderedJson::object({{"host", "0.0.0.0"}, {"port", 8282}});
  r["list"] = OrderedJson::array({1, 2});
  r["empty_obj"] = OrderedJson::object();
  r["empty_arr"] = OrderedJson::array();
  r["nil"] = nullptr;
  EXPECT_EQ(pj::MarshalIndent(r, "", "  "),
            "{\n"
            "  \"server\": {\n"
            "    \"host\": \"0.0.0.0\",\n"
            "    \"port\": 8282\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"nil\": null\n"
            "}");
  // The prefix goes at the start of each line after the first: "[" has none, while the element and
  // the closing bracket both follow ">".
  EXPECT_EQ(pj::MarshalIndent(Json::array({1}), ">", "\t"), "[\n>\t1\n>]");
  EXPECT_EQ(pj::MarshalIndent(Json(5), "", "  "), "5");
}

TEST(JsonRead, ParseKeepsOrderAndRepairsUtf8) {
  auto v = pj::Parse("{\"b\":1,\"a\":\"x\xffy\"}");
  ASSERT_TRUE(v);
  // Unlike a Json map, the parsed document leaves "b" ahead of "a".
  EXPECT_EQ(pj::Marshal(*v), R"({"b":1,"a":"x�y"})");
  EXPECT_FALSE(pj::Parse("{\"a\":"));
  EXPECT_FALSE(pj::Parse("nope"));
}

TEST(JsonRead, ParseErrorsAreWordedPlainly) {
  // The library's own text ("[json.exception.parse_error.101] ...") may reach a visitor
  // through a handler; the error says what is wrong and where, in the decoder's words.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"nope", "invalid character 'o' at offset 1"},
      {"{\"a\":1}x", "invalid character 'x' at offset 7"},
      {"name=B&url=x", "invalid character 'a' at offset 1"},  // read as a misspelt null
      {std::string("{\"a\":\x01}"), "invalid character '\\x01' at offset 5"},
  };
  // Offsets count bytes from zero: in {"a":1}x the stray x is the eighth byte, so offset 7. In
  // "nope" the n could begin null, which makes the o at offset 1 the first wrong character.
  for (const auto& [text, want] : cases) {
    auto v = pj::Parse(text);
    // Must stop here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, want) << text;
  }
}

struct Rec {
  std::string host;
  std::int64_t port = 0;
  bool debug = false;
  // Optional, so that an absent or null flag can be told from an explicit false.
  std::optional<bool> reg;
  std::vector<std::string> names;
  std::vector<std::int64_t> steps;
  std::string nested_name;
};

// A parse failure returns before the record is touched. Otherwise the calls on the reader are
// chained without checks, and a type mismatch in one of them surfaces in result(), which therefore
// has to come last.
static platform::Result<void> decode(std::string_view text, Rec& r) {
  auto doc = pj::Parse(text);
  if (!doc) return std::unexpected(doc.error());
  pj::Fields f(*doc, "Rec");
  f.get("host", r.host).get("port", r.port).get("debug", r.debug).get("reg", r.reg);
  f.get("names", r.names).get("steps", r.steps);
  f.object("sub", [&](pj::Fields& s) { s.get("name", r.nested_name); });
  return f.result();
}

TEST(JsonRead, FieldsMatchExactThenIgnoringCase) {
  Rec r;
  ASSERT_TRUE(decode(R"({"HOST":"h1","Port":81,"unknown":[1],"Debug":true,"sub":{"NAME":"n"}})", r));
  EXPECT_EQ(r.host, "h1");
  EXPECT_EQ(r.port, 81);
  EXPECT_TRUE(r.debug);
  EXPECT_EQ(r.nested_name, "n");

  // An exact key wins over a case-insensitive one wherever it stands.
  Rec e;
  // The exact key stands first here, so a plain last-one-wins rule would give "folded".
  ASSERT_TRUE(decode(R"({"host":"exact","HOST":"folded"})", e));
  EXPECT_EQ(e.host, "exact");
  // Among case-insensitive matches the last one counts.
  Rec l;
  ASSERT_TRUE(decode(R"({"Host":"first","HOST":"last"})", l));
  EXPECT_EQ(l.host, "last");
}

TEST(JsonRead, NullsAndOptionalFlags) {
  Rec r;
  // Preset values show that null leaves a member as it was instead of clearing it.
  r.host = "keep";
  r.names = {"x"};
  ASSERT_TRUE(decode(R"({"host":null,"names":null,"reg":null,"sub":null})", r));
  EXPECT_EQ(r.host, "keep");
  EXPECT_EQ(r.names, std::vector<std::string>{"x"});
  EXPECT_FALSE(r.reg.has_value());

  Rec t;
  ASSERT_TRUE(decode(R"({"reg":false,"names":["a","b"],"steps":[1,2]})", t));
  ASSERT_TRUE(t.reg.has_value());
  EXPECT_FALSE(*t.reg);
  EXPECT_EQ(t.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.steps, (std::vector<std::int64_t>{1, 2}));
}

TEST(JsonRead, WrongTypesFail) {
  // A number has to be written as an integer: 1e3 is refused although its value is whole. The
  // 20-digit port does not fit in 64 bits, and [1] fails because the document itself is not an
  // object.
  for (const char* text : {R"({"port":"8282"})", R"({"port":1.5})", R"({"port":1e3})", R"({"host":5})",
                           R"({"debug":"true"})", R"({"reg":1})", R"({"names":"a"})", R"({"steps":[1.5]})",
                           R"({"sub":[]})", R"({"port":99999999999999999999})", R"([1])"}) {
    Rec r;
    auto res = decode(text, r);
    EXPECT_FALSE(res) << text;
    if (!res) {
      EXPECT_NE(res.error().message.find("cannot unmarshal"), std::string::npos) << res.error().message;
    }
  }
}
