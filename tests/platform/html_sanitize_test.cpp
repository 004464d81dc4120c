// The allow-list HTML sanitiser: known bypasses of pattern-based cleaners come out inert,
// ordinary markup stays, code and raw-text elements go with their content, the text of other
// removed elements stays as text.
#include <gtest/gtest.h>

#include <string>

#include "platform/html/sanitize.h"
#include "platform/text/text.h"

namespace {

using platform::html::Sanitize;

// Nothing in the output can start script: no active element, no handler, no script URL.
// Text "<" is always escaped, so every literal "<" of the output opens a tag.
void expectInert(const std::string& out, const std::string& in) {
  std::string low = platform::text::ToLowerASCII(out);
  for (std::size_t lt = low.find('<'); lt != std::string::npos; lt = low.find('<', lt + 1)) {
    std::string tag = low.substr(lt, low.find('>', lt) - lt);
    for (const char* bad : {"<script", "<svg", "<iframe", "<object", "<embed", "<form", "<math", "<style",
                            "javascript:", "<base", "<meta", "<link", "<noscript"})
      EXPECT_EQ(tag.find(bad), std::string::npos) << "input: " << in << "\noutput: " << out << "\nholds " << bad;
    // attribute names (outside quoted values) never start with "on"
    bool quoted = false;
    for (std::size_t i = 0; i + 2 < tag.size(); ++i) {
      if (tag[i] == '"') quoted = !quoted;
      if (!quoted && tag[i] == ' ') {
        EXPECT_NE(tag.substr(i + 1, 2), "on") << "input: " << in << "\noutput: " << out;
      }
    }
  }
}

TEST(HtmlSanitize, KnownBypassesComeOutInert) {
  struct Case {
    const char* in;
    const char* want;  // exact output
  };
  const Case cases[] = {
      {"<svg/onload=alert(1)>", ""},
      {"<img src=\"x\"/onerror=alert(1)>", "<img src=\"x\">"},
      {"<scr<script>ipt>alert(1)</scr</script>ipt>", "ipt&gt;alert(1)ipt&gt;"},
      {"<a href=javascript:alert(1)>x</a>", "<a href=\"#\">x</a>"},
      {"<a href=\"java&#115;cript:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"<a href=\" JaVa\tScRiPt:alert(1)\">x</a>", "<a href=\"#\">x</a>"},
      {"<a href='&#x6A;avascript&colon;alert(1)'>x</a>", "<a href=\"#\">x</a>"},
      {"<img src=\"data:text/html,<script>alert(1)</script>\">", "<img src=\"#\">"},
      {"<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<table></table>"},
      {"<iframe src=\"https://e.test\">inner</iframe>", ""},
      {"<form action=\"/x\"><input name=a><button>Go</button></form>", "Go"},
      {"<div style=\"background:url(javascript:alert(1))\">d</div>", "<div>d</div>"},
      {"<p data-ajax-form=\"1\" aria-label=\"L\">p</p>", "<p aria-label=\"L\">p</p>"},
      {"<!-- <script>alert(1)</script> --><b>b</b>", "<b>b</b>"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>", ""},
  };
  for (const auto& c : cases) {
    std::string out = Sanitize(c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
    expectInert(out, c.in);
  }
}

TEST(HtmlSanitize, KeepsOrdinaryMarkupAndTheTextOfRemovedElements) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // the handler goes, the script goes with its code
      {"<p onclick=\"x\">hi</p><script>a()</script>", "<p>hi</p>"},
      // a name that only begins like a removed element is another element
      {"<scripted>x</scripted><formula>y</formula>", "<scripted>x</scripted><formula>y</formula>"},
      {"<styles>s</styles><titles>t</titles>", "<styles>s</styles><titles>t</titles>"},
      {"  <script></script>\n <iframe></iframe>  ", ""},
      {"", ""},
      {"<h2 id=\"s\" class=\"c\">T</h2><ul><li>a</li></ul>", "<h2 id=\"s\" class=\"c\">T</h2><ul><li>a</li></ul>"},
      {"<a href=\"https://e.test/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">e</a>",
       "<a href=\"https://e.test/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">e</a>"},
      {"<a href=\"mailto:ops@e.test\">m</a><a href=\"/terms#x\">t</a><a href=\"faq\">f</a>",
       "<a href=\"mailto:ops@e.test\">m</a><a href=\"/terms#x\">t</a><a href=\"faq\">f</a>"},
      {"<a href=\"ftp://e.test/\" target=\"evil\">f</a>", "<a href=\"#\">f</a>"},
      // a contact page's phone link stays
      {"<a href=\"tel:+86-755-0000\">call</a>", "<a href=\"tel:+86-755-0000\">call</a>"},
      {"1 < 2 & 3 > 2", "1 &lt; 2 &amp; 3 &gt; 2"},
      {"<p>unclosed", "<p>unclosed</p>"},
      {"<section id=\"data-rights\"><h2>R</h2><p>B</p></section>",
       "<section id=\"data-rights\"><h2>R</h2><p>B</p></section>"},
      {"<table><tr><td colspan=\"2\" onmouseover=\"x\">c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<pre>\n\nindented</pre><br><hr>", "<pre>\n\nindented</pre><br><hr>"},
      {"<span style=\"color: #c00\" title='a\"b'>s</span>", "<span style=\"color: #c00\" title=\"a&#34;b\">s</span>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sanitize(c.in), c.want) << "input: " << c.in;
}

TEST(HtmlSanitize, CodeAndRawTextElementsGoWithTheirContent) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"<style>.notice{color:red}</style><p class=\"notice\">Maintenance</p>", "<p class=\"notice\">Maintenance</p>"},
      {"<STYLE type=\"text/css\">p{}</STYLE><P>x</P>", "<p>x</p>"},
      {"<div>a<style>b{}</style>c</div>", "<div>ac</div>"},
      // unclosed: the rest of the text belongs to the element
      {"<p>keep</p><style>p{color:red}<p>lost</p>", "<p>keep</p>"},
      {"<p>keep</p><script>a()", "<p>keep</p>"},
      // a closing tag of another raw-text element does not end it
      {"<script>var s = \"</style><b>\";</script><p>x</p>", "<p>x</p>"},
      {"<style>a{}/* </script><b>bold</b> */</style>after", "after"},
      // the element's markup is its text; a later element is back in the page
      {"<textarea><b>draft</b></textarea><b>b</b>", "<b>b</b>"},
      {"<title>Old <i>title</i></title><h1>T</h1>", "<h1>T</h1>"},
      {"<template><p>hidden</p></template><p>shown</p>", "<p>shown</p>"},
      {"<noscript><p>enable js</p></noscript>x", "x"},
      {"<object data=\"/x.swf\"><p>fallback</p></object><embed src=\"/y\">z", "z"},
      {"<iframe><p>frame</p></iframe><iframe src=\"/a\"></iframe>y", "y"},
      // legacy raw-text elements: their markup would show as text
      {"<xmp><img src=x onerror=alert(1)></xmp><p>x</p>", "<p>x</p>"},
      {"<noembed><p>no plugin</p></noembed>a", "a"},
      {"<noframes><p>no frames</p></noframes>b", "b"},
      {"<p>keep</p><plaintext><b>all the rest</b></p>", "<p>keep</p>"},
      // nested inside kept and removed elements alike
      {"<ul><li>a<style>x{}</style></li></ul>", "<ul><li>a</li></ul>"},
      {"<form><style>x{}</style>label</form>", "label"},
      {"<svg><style>circle{fill:red}</style></svg>t", "t"},
      {"<table><tr><td>c</td></tr><style>td{}</style></table>", "<table><tbody><tr><td>c</td></tr></tbody></table>"},
      // other removed elements keep their text
      {"<form><button>Go</button><select><option>o</option></select></form>", "Goo"},
      {"<style></style>\n<title></title> ", ""},
  };
  for (const auto& c : cases) {
    std::string out = Sanitize(c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
    expectInert(out, c.in);
  }
}

}  // namespace
