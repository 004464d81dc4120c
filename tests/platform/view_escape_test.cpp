// Contextual escaping: one value, many places in a page.
#include <gtest/gtest.h>

#include "platform/view/escape.h"
#include "platform/view/template.h"

using platform::view::List;
using platform::view::Set;
using platform::view::Value;

namespace {

// Renders a one-template set. Failures come back as text with a PARSE or EXEC prefix, so a table
// case that breaks shows its message in the ordinary string comparison.
std::string render(const std::string& src, const Value& v) {
  Set s;
  auto p = s.parse("e.html", src);
  if (!p) return "PARSE: " + p.error().message;
  auto r = s.render("e.html", v);
  if (!r) return "EXEC: " + r.error().message;
  return *r;
}

struct Case {
  const char* tmpl;
  Value value;
  const char* want;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(render(c.tmpl, c.value), c.want) << c.tmpl << " with " << c.value.print();
}

const char* kScript = "<script>alert(1)</script>";

}  // namespace

TEST(ViewEscape, ElementTextAndRCDATA) {
  // Plain strings are escaped, and only a value marked as HTML passes through as markup; being
  // marked as script earns nothing here. Inside title, where tags are not parsed as markup, even
  // trusted HTML loses its tags, so "<b>bold</b>" becomes "bold".
  check({
      {"<p>{{.}}</p>", kScript, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
      {"<p>{{.}}</p>", "Tom & \"Jerry\" 'x'", "<p>Tom &amp; &#34;Jerry&#34; &#39;x&#39;</p>"},
      {"<title>{{.}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.}}</textarea>", "</textarea>x", "<textarea>&lt;/textarea&gt;x</textarea>"},
      {"<p>{{.}}</p>", 42, "<p>42</p>"},
      {"<p>{{.}}</p>", Value(), "<p></p>"},
      {"<p>{{.}}</p>", Value::html("<b>bold</b>"), "<p><b>bold</b></p>"},
      {"<title>{{.}}</title>", Value::html("<b>bold</b>"), "<title>bold</title>"},
      {"<p>{{.}}</p>", Value::js("<x>"), "<p>&lt;x&gt;</p>"},
  });
}

TEST(ViewEscape, AttributeValues) {
  // Quoted values need the quotes escaped; unquoted ones also need spaces, "=" and backquotes
  // escaped. An empty unquoted value gets a placeholder, since with nothing after "title=" a
  // following attribute could be read as its value. Trusted HTML is reduced to its text, because
  // tags mean nothing inside an attribute.
  check({
      {"<a title=\"{{.}}\">", kScript, "<a title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<a title=\"{{.}}\">", "\" onclick=\"alert(1)", "<a title=\"&#34; onclick=&#34;alert(1)\">"},
      {"<a title='{{.}}'>", "' onclick='x", "<a title='&#39; onclick=&#39;x'>"},
      // Unquoted: spaces and quotes cannot end the value or open another attribute.
      {"<a title={{.}}>", "x onclick=alert(1)", "<a title=x&#32;onclick&#61;alert(1)>"},
      {"<a title={{.}}>", "a\"b'c`d", "<a title=a&#34;b&#39;c&#96;d>"},
      {"<a title={{.}}>", "", "<a title=ZgotmplZ>"},
      {"<input value=\"{{.}}\" disabled>", "v", "<input value=\"v\" disabled>"},
      {"<p title=\"{{.}}\">", Value::html("<b>x</b> & y"), "<p title=\"x &amp; y\">"},
  });
}

TEST(ViewEscape, URLAttributes) {
  // A value that starts the URL is checked for its scheme first, then normalised, then escaped for
  // HTML. "rel/x:y" passes because its colon comes after a slash and so names no scheme.
  // Normalising keeps existing escapes, so "100%25" is not encoded twice. A value marked as a URL
  // skips the scheme check but is still normalised, which is why its parentheses become %28 and
  // %29. The name data-url is treated like a URL attribute too.
  check({
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "JavaScript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      // Leading spaces written in the page are stripped by the browser too: the scheme is still ahead.
      {"<a href=\" {{.}}\">", "javascript:alert(1)", "<a href=\" #ZgotmplZ\">"},
      {"<a href=\"&#32;\n{{.}}\">", "javascript:alert(1)", "<a href=\"&#32;\n#ZgotmplZ\">"},
      {"<a href=\"&Tab;&NewLine;{{.}}\">", "javascript:alert(1)", "<a href=\"&Tab;&NewLine;#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<img src=\"{{.}}\">", "vbscript:x", "<img src=\"#ZgotmplZ\">"},
      {"<form action=\"{{.}}\">", "javascript:x", "<form action=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", kScript, "<a href=\"%3Cscript%3Ealert%281%29%3C/script%3E\">"},
      {"<a href=\"{{.}}\">", "https://example.com/a b?q=1&r=\"2\"", "<a href=\"https://example.com/a%20b?q=1&amp;r=%222%22\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{.}}\">", "/user/monitors?page=2", "<a href=\"/user/monitors?page=2\">"},
      {"<a href=\"{{.}}\">", "rel/x:y", "<a href=\"rel/x:y\">"},
      {"<a href=\"{{.}}\">", "100%25", "<a href=\"100%25\">"},
      // After a literal start the scheme is fixed: only normalising remains.
      {"<a href=\"/p/{{.}}\">", "javascript:x", "<a href=\"/p/javascript:x\">"},
      // In the query every reserved character is encoded.
      {"<a href=\"/s?q={{.}}\">", "a&b=c d#e", "<a href=\"/s?q=a%26b%3Dc%20d%23e\">"},
      {"<a href={{.}}>", "x y", "<a href=x%20y>"},
      {"<a href=\"{{.}}\">", Value::url("javascript:void(0)"), "<a href=\"javascript:void%280%29\">"},
      {"<a data-url=\"{{.}}\">", "javascript:x", "<a data-url=\"#ZgotmplZ\">"},
  });
}

TEST(ViewEscape, ScriptBodiesAndEventHandlers) {
  // The position in the script picks the form: a JSON value where an expression is expected, or
  // escaped text inside a string, template literal or regexp. Numbers and null get a space on both
  // sides so that they cannot join with neighbouring tokens. In a line comment the value is
  // dropped, so its newline cannot end the comment. A slash after "=" or "return" opens a regexp,
  // but after a name such as "returned" it divides. Event handlers are escaped for script first
  // and then for HTML, so the JSON quotes come out as &#34;.
  check({
      {"<script>var x = {{.}};</script>", kScript, "<script>var x = \"\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"<script>var x = {{.}};</script>", "</script><script>alert(1)</script>",
       "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
      {"<script>var n = {{.}};</script>", 42, "<script>var n =  42 ;</script>"},
      {"<script>var n = {{.}};</script>", Value(), "<script>var n =  null ;</script>"},
      {"<script>var l = {{.}};</script>", Value(List{1, "a<"}), "<script>var l = [1,\"a\\u003c\"];</script>"},
      {"<script>var m = {{.}};</script>", Value::map({{"b", 1}, {"a", true}}), "<script>var m = {\"a\":true,\"b\":1};</script>"},
      {"<script>var s = \"{{.}}\";</script>", "\"; alert(1); //", "<script>var s = \"\\u0022; alert(1); \\/\\/\";</script>"},
      {"<script>var s = '{{.}}';</script>", "'+alert(1)+'", "<script>var s = '\\u0027\\u002balert(1)\\u002b\\u0027';</script>"},
      {"<script>var s = `{{.}}`;</script>", "${alert(1)}`", "<script>var s = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b(", "<script>var r = /a\\.b\\(/;</script>"},
      {"<script>// {{.}}\nx()</script>", "\nalert(1)", "<script>// \nx()</script>"},
      {"<script>var a = 1 / {{.}};</script>", 2, "<script>var a = 1 /  2 ;</script>"},
      // After a keyword such as return a "/" opens a regexp, whose end a JSON string could reach.
      {"<script>function f(s){return /{{.}}/.test(s)}</script>", "/;alert(1);//",
       "<script>function f(s){return /\\/;alert\\(1\\);\\/\\//.test(s)}</script>"},
      {"<script>x = typeof /{{.}}/</script>", "/", "<script>x = typeof /\\//</script>"},
      {"<script>var a = returned / {{.}};</script>", 2, "<script>var a = returned /  2 ;</script>"},
      // Where a regexp follows ")" the tracker expects a division; the value still cannot end it.
      {"<script>if (x) /{{.}}/.test(s)</script>", "/;alert(1);//", "<script>if (x) /\"\\/;alert(1);\\/\\/\"/.test(s)</script>"},
      {"<script>var u = {{.}};</script>", Value(List{"a/b"}), "<script>var u = [\"a\\/b\"];</script>"},
      {"<script>{{.}}</script>", Value::js("init();"), "<script>init();</script>"},
      {"<script>var q = \"a\\\"{{.}}\";</script>", "\"", "<script>var q = \"a\\\"\\u0022\";</script>"},
      {"<button onclick=\"go({{.}})\">", "');alert(1)//", "<button onclick=\"go(&#34;&#39;);alert(1)\\/\\/&#34;)\">"},
      {"<button onclick=\"go('{{.}}')\">", "');alert(1)//", "<button onclick=\"go('\\u0027);alert(1)\\/\\/')\">"},
      // A quote written as a character reference still opens a JS string.
      {"<button onclick=\"go(&quot;{{.}}&quot;)\">", "\"x", "<button onclick=\"go(&quot;\\u0022x&quot;)\">"},
      // After the script element ends, text rules apply again.
      {"<script>1</script><p>{{.}}</p>", "<i>", "<script>1</script><p>&lt;i&gt;</p>"},
  });
}

TEST(ViewEscape, StylesAndStyleAttributes) {
  // Outside a CSS string a value must pass a filter or is replaced whole, so "red; background:
  // ..." keeps not even its "red". Inside quotes it is escaped instead: the quote becomes "\22 "
  // and the brace "\7d ", where the trailing space ends the hex digits so that a following
  // character is not taken as one more.
  check({
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "red; background: url(javascript:x)", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"width: {{.}}\">", "expression(alert(1))", "<p style=\"width: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "#fff", "<p style=\"color: #fff\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { font-family: \"{{.}}\" }</style>", "a\"}", "<style>p { font-family: \"a\\22 \\7d \" }</style>"},
      {"<style>p { background: url({{.}}) }</style>", "javascript:x", "<style>p { background: url(#ZgotmplZ) }</style>"},
      {"<p style=\"{{.}}\">", Value::css("color:red"), "<p style=\"color:red\">"},
  });
}

TEST(ViewEscape, TagsAttributeNamesAndComments) {
  // HTML comments vanish from the output along with the actions in them. A value used as an
  // attribute name is refused if it holds "=" or names an attribute whose value needs its own
  // escaping, such as onfocus or href, because the text after it was written as an ordinary value.
  // Whole attributes need the HTMLAttr mark.
  check({
      {"<p>a<!-- secret {{.}} -->b</p>", "x", "<p>ab</p>"},
      {"<p>a<!-- one --><!-- two -->b</p>", "x", "<p>ab</p>"},
      {"<input {{.}}>", "checked", "<input checked>"},
      {"<input {{.}}>", "onclick=alert(1)", "<input ZgotmplZ>"},
      {"<input {{.}}=\"x\">", "onfocus", "<input ZgotmplZ=\"x\">"},
      {"<a {{.}}=\"javascript:x\">", "href", "<a ZgotmplZ=\"javascript:x\">"},
      {"<input data-{{.}}=\"1\">", "k", "<input data-k=\"1\">"},
      {"<input {{.}}>", Value::trusted("type=\"checkbox\" checked", platform::view::Trust::HTMLAttr),
       "<input type=\"checkbox\" checked>"},
      // A value right after "<" cannot become a tag.
      {"<{{.}}>", "script", "&lt;script>"},
      {"a < b {{.}}", "<", "a < b &lt;"},
      {"<!DOCTYPE html><p>{{.}}", "&", "<!DOCTYPE html><p>&amp;"},
  });
}

TEST(ViewEscape, ContextCarriesAcrossTemplateCallsAndBranches) {
  Set s;
  // "open" ends inside a quoted href and "js" ends inside a script, so the page is escaped
  // correctly only if the context in which a called template ends passes back to its caller.
  ASSERT_TRUE(s.parse("a.html", R"({{define "open"}}<a href="{{end}}{{define "js"}}<script>var v = {{end}})"));
  ASSERT_TRUE(s.parse("b.html", R"({{define "page"}}{{template "open"}}{{.}}">{{template "js"}}{{.}};</script>{{if .}}<b title="{{.}}">{{end}}{{end}})"));
  // The same string is refused as a link, quoted as a script value and left as it is in a title.
  auto r = s.render("page", Value("javascript:x"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "<a href=\"#ZgotmplZ\"><script>var v = \"javascript:x\";</script><b title=\"javascript:x\">");
}

// The template source has no tag of its own, so the context for the second value can be learned
// only by scanning the first one during rendering.
TEST(ViewEscape, TrustedHTMLMarkupIsTracked) {
  // Trusted markup that opens an attribute leaves the next value inside it.
  auto got = render("{{.A}}{{.B}}\">", Value::map({{"A", Value::html("<a href=\"")}, {"B", "javascript:x"}}));
  EXPECT_EQ(got, "<a href=\"#ZgotmplZ\">");
}

TEST(ViewEscape, EscapersOnTheirOwn) {
  using namespace platform::view;
  EXPECT_EQ(htmlEscape("<&>\"'"), "&lt;&amp;&gt;&#34;&#39;");
  EXPECT_EQ(urlFilter("HTTPS://x"), "HTTPS://x");
  // Schemes are allowed by list, so one that cannot run script is refused as well.
  EXPECT_EQ(urlFilter("ftp://x"), "#ZgotmplZ");
  // Normalising keeps the characters that structure a URL; query escaping below encodes them,
  // since there they would be data.
  EXPECT_EQ(urlNormalize("/a b/é"), "/a%20b/%C3%A9");
  EXPECT_EQ(urlQueryEscape("a/b?c"), "a%2Fb%3Fc");
  // U+2028 counts as a line terminator in JavaScript, and older engines reject it raw inside a
  // string literal.
  EXPECT_EQ(jsValue(Value("\u2028")), "\"\\u2028\"");
  EXPECT_EQ(jsStrEscape("\xff"), "\\ufffd");
  EXPECT_EQ(cssValueFilter("1px solid"), "1px solid");
  EXPECT_EQ(cssValueFilter("a--b"), "ZgotmplZ");
  // Attribute names are matched without regard to case, as HTML does.
  EXPECT_EQ(attrKindOf("onClick"), AttrKind::Script);
  EXPECT_EQ(attrKindOf("srcset"), AttrKind::URL);
  EXPECT_EQ(attrKindOf("STYLE"), AttrKind::Style);
  EXPECT_EQ(attrKindOf("class"), AttrKind::Normal);
}
