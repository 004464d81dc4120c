/*
 * Pins down the text helpers: Unicode trimming and case mapping, repair of broken UTF-8, query and
 * path escaping, and URL parsing and printing. Most checks are plain input and output pairs, with
 * the input added to the failure message in the table-driven ones. The expected strings fix exact
 * bytes, so a change in escaping style or in the number of replacement characters shows up here.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include "platform/text/query.h"
#include "platform/text/url.h"
#include "platform/text/utf8.h"

namespace txt = platform::text;

TEST(Text, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  a b \t\n", "a b"},
               {"\u3000全角\u00a0", "全角"},
               {"\u2003x\u2028", "x"},
               {"\xffx ", "\xffx"},  // an invalid byte is not space
               {" \x85", "\x85"},   // a lone continuation byte is not U+0085
               {"   ", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(txt::TrimSpace(c.in), c.want) << c.in;
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(txt::ToLower("HeLLo"), "hello");
  // Each letter is mapped by itself, so the last sigma becomes σ and not the word-final form ς.
  EXPECT_EQ(txt::ToLower("ÄÖÜ ΣΑΣ"), "äöü σασ");
  EXPECT_EQ(txt::ToLower("A\xffÉ"), "a\xEF\xBF\xBD" "é");
  EXPECT_EQ(txt::ToUpper("größe"), "GRÖßE");  // simple mapping: ß has no single upper case
  EXPECT_EQ(txt::ToLowerASCII("ÄB"), "Äb");
  EXPECT_TRUE(txt::EqualFold("Server", "SERVER"));
  EXPECT_TRUE(txt::EqualFold("ÄpfEL", "äpfel"));
  EXPECT_FALSE(txt::EqualFold("port", "ports"));
  EXPECT_FALSE(txt::EqualFold("a", "b"));
}

TEST(Text, UTF8Repair) {
  EXPECT_TRUE(txt::ValidUTF8("héllo 中"));
  EXPECT_FALSE(txt::ValidUTF8("a\xc3"));
  // 0xC3 opens a two-byte sequence but 0x28 cannot continue it, so only the first byte is replaced
  // and "(" survives. The literal is split because "b" would otherwise be read as another hex
  // digit.
  EXPECT_EQ(txt::RepairUTF8("a\xc3\x28" "b"), "a\xEF\xBF\xBD(b");
  // RepairUTF8 writes one replacement for each bad byte, here three for a cut-off four-byte
  // sequence, while ToValidUTF8 below turns a whole run of bad bytes into one.
  EXPECT_EQ(txt::RepairUTF8("\xf0\x9f\x98"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(txt::ToValidUTF8("a\xff\xfe" "b", "?"), "a?b");
  EXPECT_EQ(txt::RuneCount("a中\xff"), 3u);
  auto d = txt::DecodeRune("\xf0\x9f\x98\x80", 0);
  EXPECT_EQ(d.rune, 0x1F600u);
  EXPECT_EQ(d.size, 4u);
}

TEST(Query, EscapingLikeGo) {
  EXPECT_EQ(txt::QueryEscape("a b&c=d/é~-._"), "a+b%26c%3Dd%2F%C3%A9~-._");
  EXPECT_EQ(txt::PathEscape("a b/c+d"), "a%20b%2Fc+d");
  EXPECT_EQ(txt::QueryUnescape("a+b%2F%c3%a9"), std::optional<std::string>("a b/é"));
  EXPECT_FALSE(txt::QueryUnescape("%zz"));
  EXPECT_FALSE(txt::QueryUnescape("%4"));
  // A plus sign means a space only in a query; in a path it stands for itself.
  EXPECT_EQ(txt::PathUnescape("a+b"), std::optional<std::string>("a+b"));
}

TEST(Query, ParseAndEncodeSorted) {
  // The pair with a bad escape, the one holding a semicolon and the empty one are dropped without
  // failing the rest. A bare "flag" becomes a key with an empty value. Encoding sorts by key but
  // keeps the order of values under one key, so a=1 stays ahead of a=0.
  auto v = txt::ParseQuery("b=2&a=1&a=0&bad=%zz&x;y=1&&flag&c=a+b");
  EXPECT_EQ(txt::EncodeForm(v), "a=1&a=0&b=2&c=a+b&flag=");
  EXPECT_EQ(v.count("bad"), 0u);
  EXPECT_EQ(txt::EncodeForm({}), "");
}

TEST(URL, ParseAndPrintLikeGo) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: parse fails
  } cases[] = {
      {"https://example.com", "https://example.com"},
      {"HTTPS://Example.com/A?b=1#Frag", "https://Example.com/A?b=1#Frag"},
      {"http://u:p@h:8080/p%20q?x", "http://u:p@h:8080/p%20q?x"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
      {"mailto:x@y", "mailto:x@y"},
      {"/rel/path?q", "/rel/path?q"},
      {"http://h/?", "http://h/?"},
      {"http://exa mple.com/", nullptr},
      {"http://h:port/", nullptr},
      {"http://h/%zz", nullptr},
      {":nope", nullptr},
      {"http://h/\x01", nullptr},
  };
  for (const auto& c : cases) {
    auto u = txt::ParseURL(c.in);
    if (!c.out) {
      EXPECT_FALSE(u) << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
  }
  auto u = txt::ParseURL("https://[2001:db8::1]:8443/x");
  ASSERT_TRUE(u);
  // The brackets belong to the printed URL, not to the host name, and the port comes back as text.
  EXPECT_EQ(u->Hostname(), "2001:db8::1");
  EXPECT_EQ(u->Port(), "8443");
}

TEST(URL, MaskPasswordKeepsEverythingButThePassword) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@h/x", "https://u:***@h/x"},
      {"https://u:p%40ss@h:8443/x?a=b@c#f", "https://u:***@h:8443/x?a=b@c#f"},
      {"https://a:b:c@h", "https://a:***@h"},
      {"https://u@h/x", "https://u@h/x"},        // no password
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},  // the @ lies past the host
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(txt::maskURLPassword(c.in), c.out) << c.in;
}
