// The template language: syntax, data access, control flow, functions, errors.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/view/template.h"

using platform::view::Args;
using platform::view::FuncMap;
using platform::view::List;
using platform::view::Map;
using platform::view::Record;
using platform::view::Set;
using platform::view::Value;

namespace {

// Functions must be registered before parsing, because a call to an unknown name is already a
// parse error. Failures return as text with a PARSE or EXEC prefix, which lets the tables compare
// them like any output.
std::string run(const std::string& src, const Value& data = Value(), const FuncMap& funcs = {}) {
  Set s;
  s.addFuncs(funcs);
  auto p = s.parse("t.html", src);
  if (!p) return "PARSE: " + p.error().message;
  auto r = s.render("t.html", data);
  if (!r) return "EXEC: " + r.error().message;
  return *r;
}

// Shared data for the tables. The key "Missing" must stay absent, since many cases depend on it.
// The user is a record, which prints its values in the order they were added, while maps print
// sorted by key.
Value sample() {
  Record user;
  user.add("Name", "Ann").add("Age", 41).add("Admin", true);
  return Value::map({{"User", Value(user)},
                     {"Items", Value(List{"a", "b", "c"})},
                     {"Empty", Value(List{})},
                     {"M", Value::map({{"z", 1}, {"a", 2}, {"m", 3}})},
                     {"N", 3},
                     {"F", 2.5},
                     {"S", "hi"}});
}

}  // namespace

TEST(ViewTemplate, FieldsVariablesAndLiterals) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{.S}}", "hi"},
      {"{{.User.Name}} {{.User.Age}}", "Ann 41"},
      {"{{.M.a}}", "2"},
      {"[{{.Missing}}]", "[]"},
      {"[{{.Missing.Deeper}}]", "[]"},
      {"{{$x := .User}}{{$x.Name}}", "Ann"},
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{with .User}}{{.Name}}/{{$.S}}{{end}}", "Ann/hi"},
      {"{{\"a\\tb\"}}|{{`raw\\n`}}|{{'x'}}|{{0x1F}}|{{-3}}|{{1.5}}|{{1e3}}|{{true}}", "a\tb|raw\\n|120|31|-3|1.5|1000|true"},
      {"{{.F}} {{.N}}", "2.5 3"},
      {"{{(.User).Name}}", "Ann"},
      {"{{.}}", "map[Empty:[] F:2.5 Items:[a b c] M:map[a:2 m:3 z:1] N:3 S:hi User:{Ann 41 true}]"},
  };
  // A missing map key prints as nothing, and so does a field looked up on it. A character constant
  // is a number, so 'x' prints 120. In "with", the dot moves to the chosen value while $ still
  // reaches the original data.
  for (const auto& c : cases) EXPECT_EQ(run(c.src, sample()), c.want) << c.src;
}

TEST(ViewTemplate, ControlFlow) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{if .User.Admin}}yes{{else}}no{{end}}", "yes"},
      {"{{if .Missing}}a{{else if eq .N 3}}b{{else}}c{{end}}", "b"},
      {"{{if .Missing}}a{{else if .Empty}}b{{else}}c{{end}}", "c"},
      {"{{range .Items}}<{{.}}>{{end}}", "&lt;a>&lt;b>&lt;c>"},
      {"{{range $i, $v := .Items}}{{$i}}={{$v}};{{end}}", "0=a;1=b;2=c;"},
      {"{{range $v := .Items}}{{$v}}{{end}}", "abc"},
      {"{{range .Empty}}x{{else}}none{{end}}", "none"},
      {"{{range .Missing}}x{{else}}nil{{end}}", "nil"},
      {"{{range $k, $v := .M}}{{$k}}{{$v}}{{end}}", "a2m3z1"},
      {"{{range $i := .N}}{{$i}}{{end}}", "012"},
      {"{{range .Items}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .Items}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{with .Missing}}x{{else}}empty{{end}}", "empty"},
      {"{{with .Missing}}x{{else with .S}}{{.}}{{end}}", "hi"},
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 5}}{{end}}{{$x}}", "2"},
      {"a  {{- .S -}}  b", "ahib"},
      {"a {{/* note */}} b|{{- /* trimmed */ -}} |c", "a  b||c"},
  };
  // Assigning with "=" inside a block changes the outer variable, whereas ":=" makes a new one.
  // Ranging over the number 3 yields 0, 1 and 2, and maps are walked in key order. A "<" written
  // before an action becomes &lt; so that the value cannot form a tag; the ">" after it is left
  // alone.
  for (const auto& c : cases) EXPECT_EQ(run(c.src, sample()), c.want) << c.src;
}

TEST(ViewTemplate, BuiltinsAndPipelines) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{eq .N 1 2 3}} {{eq .S \"hi\"}} {{ne .N 3}}", "true true false"},
      {"{{lt 1 2}} {{le 2 2}} {{gt 1.5 2}} {{ge \"b\" \"a\"}} {{lt 1 2.5}}", "true true false true true"},
      {"{{and 1 0 .Boom}}|{{or 0 \"\" \"x\"}}|{{or 0 false}}|{{not .Empty}}", "0|x|false|true"},
      {"{{len .Items}} {{len .S}} {{len .M}}", "3 2 3"},
      {"{{index .Items 1}} {{index .M \"z\"}} [{{index .M \"none\"}}]", "b 1 []"},
      {"{{slice .S 1}} {{slice .Items 1 2}}", "i [b]"},
      {"{{print 1 2 \"a\" \"b\" 3}}|{{println 1 \"x\"}}", "1 2ab3|1 x\n"},
      {"{{printf \"%05.1f|%-4s|%d\" 3.14159 \"ab\" 7}}", "003.1|ab  |7"},
      {"{{.S | printf \"%s!\"}}", "hi!"},
      {"{{.N | printf \"%d-%d\" 1}}", "1-3"},
      {"{{printf \"%d\" (len .Items)}}", "3"},
      {"{{html \"<a>\"}}", "&amp;lt;a&amp;gt;"},
      {"{{urlquery \"a b&c\"}}", "a%20b%26c"},
  };
  // "and" and "or" return the argument that decided the result, not a boolean, so "or 0 \"\"
  // \"x\"" gives x. A piped value becomes the last argument: 3 piped into printf with 1 gives
  // "1-3". The html function returns a plain string, which is escaped once more on output, hence
  // "&amp;lt;".
  for (const auto& c : cases) EXPECT_EQ(run(c.src, sample()), c.want) << c.src;
}

TEST(ViewTemplate, RegisteredFunctionsTakeAnyNumberOfArguments) {
  FuncMap f;
  f["join"] = [](const Args& a) -> platform::Result<Value> {
    std::string s;
    for (const auto& v : a) s += v.print() + ",";
    return Value(s);
  };
  f["boom"] = [](const Args&) -> platform::Result<Value> { return platform::fail("dict: even args required"); };
  f["trusted"] = [](const Args&) -> platform::Result<Value> { return Value::html("<b>ok</b>"); };
  // The piped value arrives after the written arguments, so joining 9 with a piped "hi" gives
  // "9,hi,".
  EXPECT_EQ(run("{{join}}|{{join 1}}|{{join 1 \"a\" .N}}|{{.S | join 9}}", sample(), f), "|1,|1,a,3,|9,hi,");
  // The HTML mark on a function's result survives the call, so the tags are not escaped.
  EXPECT_EQ(run("{{trusted}}", sample(), f), "<b>ok</b>");
  std::string err = run("line1\n{{boom 1 2 3}}", sample(), f);
  EXPECT_NE(err.find("EXEC: "), std::string::npos) << err;
  EXPECT_NE(err.find("t.html:2"), std::string::npos) << err;
  EXPECT_NE(err.find("dict: even args required"), std::string::npos) << err;
}

TEST(ViewTemplate, DefineTemplateAndBlockAcrossFiles) {
  Set s;
  // "block" both defines "body" and calls it at that place, so the page has a default until
  // another file defines "body".
  ASSERT_TRUE(s.parse("layout.html", R"({{define "layout/top"}}<header>{{.Title}}</header>{{end}}
{{define "layout/page"}}{{template "layout/top" .}}{{block "body" .}}default{{end}}{{end}})"));
  ASSERT_TRUE(s.parse("page.html", R"({{define "page.html"}}{{template "layout/page" .}}|{{template "piece" "arg"}}{{end}}
{{define "piece"}}[{{.}}]{{end}})"));
  auto r = s.render("page.html", Value::map({{"Title", "T<1>"}}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "<header>T&lt;1&gt;</header>default|[arg]");

  // A later define replaces the block's default; the block never replaces a define.
  ASSERT_TRUE(s.parse("override.html", R"({{define "body"}}custom {{.Title}}{{end}})"));
  // Parsing is allowed after a render, and the next render must use the new definition and not a
  // result kept from the first one.
  EXPECT_EQ(*s.render("page.html", Value::map({{"Title", "x"}})), "<header>x</header>custom x|[arg]");
  ASSERT_TRUE(s.parse("again.html", R"({{block "body" .}}other default{{end}})"));
  EXPECT_EQ(*s.render("page.html", Value::map({{"Title", "x"}})), "<header>x</header>custom x|[arg]");
  // Two files may have the same blank top level without clashing.
  EXPECT_TRUE(s.has("page.html"));
  // Only white space lies outside the defines in layout.html, so no template is stored under the
  // file's name. page.html exists because a define names it.
  EXPECT_FALSE(s.has("layout.html"));
}

TEST(ViewTemplate, ParseErrorsNameFileAndLine) {
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"a\nb\n{{if .X}}", "template: f.html:3: unexpected EOF in if clause"},
      {"\n{{.X", "template: f.html:2: unclosed action"},
      {"{{nosuch 1}}", "template: f.html:1: function \"nosuch\" not defined"},
      {"x\n\n{{end}}", "template: f.html:3: unexpected {{end}}"},
      {"{{\"abc}}", "template: f.html:1: unterminated quoted string"},
      {"{{break}}", "template: f.html:1: {{break}} outside {{range}}"},
      {"{{define \"a\"}}\n{{define \"b\"}}{{end}}{{end}}", "template: f.html:2: unexpected define: only allowed at top level"},
      {"{{template .X}}", "template: f.html:1: name of template in template must be a string"},
      {"{{/* open", "template: f.html:1: unclosed comment"},
      {"{{.A | }}", "template: f.html:1: missing command after pipe"},
  };
  // Each case gets a fresh set, and the whole message is compared, so file, line and wording are
  // all fixed.
  for (const auto& c : cases) {
    Set s;
    auto r = s.parse("f.html", c.src);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().message, c.want) << c.src;
  }
}

TEST(ViewTemplate, FailedParseLeavesSetUnchanged) {
  Set s;
  ASSERT_TRUE(s.parse("a.html", R"({{define "x"}}old{{end}})"));
  // The new "x" is complete before the faulty "if" is reached, so definitions have to be held back
  // until the whole file has parsed.
  ASSERT_FALSE(s.parse("b.html", R"({{define "x"}}new{{end}}{{if}})"));
  EXPECT_EQ(*s.render("x", Value()), "old");
}

TEST(ViewTemplate, ExecutionErrors) {
  // A record has a fixed set of fields, so asking for an unknown one is an error, unlike a missing
  // key in a map.
  Record r;
  r.add("A", 1);
  Value data = Value::map({{"R", Value(r)}, {"L", Value(List{1})}});
  struct Case {
    const char* src;
    const char* want;
  } cases[] = {
      {"{{template \"nope\" .}}", "template \"nope\" not defined"},
      {"{{.R.B}}", "can't evaluate field B in type struct"},
      {"{{index .L 5}}", "index out of range: 5"},
      {"{{$u}}", "undefined variable: $u"},
      {"{{eq .L 1}}", "non-comparable type"},
      {"{{lt 1 \"a\"}}", "incompatible types for comparison"},
      {"{{range \"s\"}}{{end}}", "range can't iterate over s"},
      {"{{.R.A 1}}", "has arguments but cannot be invoked as function"},
  };
  for (const auto& c : cases) {
    std::string got = run(c.src, data);
    // The prefix shows that the template parsed and failed only while executing; an undefined
    // variable, for one, is not found earlier.
    EXPECT_TRUE(got.starts_with("EXEC: template: t.html:1: executing")) << got;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.src << " -> " << got;
  }
  Set s;
  ASSERT_TRUE(s.parse("t.html", "x"));
  auto missing = s.render("nope.html", Value());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("\"nope.html\""), std::string::npos);
}

TEST(ViewTemplate, RecursionIsBounded) {
  Set s;
  // The template calls itself with no end condition, so only the depth limit stops it, turning the
  // recursion into an error result.
  ASSERT_TRUE(s.parse("r.html", R"({{define "r"}}{{template "r" .}}{{end}})"));
  auto r = s.render("r", Value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("maximum template depth"), std::string::npos);
}

TEST(ViewTemplate, VariablesAreScopedToTheirBlockAndTemplate) {
  Set s;
  // In a called template, $ is the argument of that call. "inner" therefore prints "i", and the
  // caller's $x is still "o" afterwards.
  ASSERT_TRUE(s.parse("v.html", R"({{define "inner"}}{{$}}{{end}}{{define "outer"}}{{$x := "o"}}{{template "inner" "i"}}{{$x}}{{end}})"));
  EXPECT_EQ(*s.render("outer", Value()), "io");
  EXPECT_NE(run("{{if true}}{{$y := 1}}{{end}}{{$y}}").find("undefined variable: $y"), std::string::npos);
}

TEST(ViewTemplate, ConcurrentRendersShareOneSet) {
  Set s;
  // All parsing is done before the threads start, and nothing has been rendered yet, so any work
  // left to the first render is done under competition too.
  ASSERT_TRUE(s.parse("c.html", R"(<p title="{{.}}">{{range $i := 50}}{{$i}}{{end}}</p>)"));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k) {
        auto r = s.render("c.html", Value(std::to_string(t)));
        // Each thread renders its own number, so a result mixed up with another thread's data is
        // counted as bad along with a failed render.
        if (!r || r->find("title=\"" + std::to_string(t) + "\"") == std::string::npos) ++bad;
      }
    });
  // Joining comes before the counter is read and before the set, which the threads use by
  // reference, goes out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
