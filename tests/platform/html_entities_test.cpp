// Decoding HTML character references: named ones with and without ";", numeric ones and
// the replacements the standard makes for NUL, surrogates, C1 and out-of-range values.
#include <gtest/gtest.h>

#include "platform/html/entities.h"

namespace {

TEST(HtmlEntities, DecodesLikeABrowserInText) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"News &amp; more", "News & more"},
      {"&lt;img src=x onerror=alert(1)&gt;", "<img src=x onerror=alert(1)>"},
      {"&AMP &ampx &amp", "& &x &"},               // legacy names stand without ";"
      {"&notit; &notin;", "\xC2\xACit; \xE2\x88\x89"},  // the longest legacy prefix, unless the whole name exists
      {"&NotEqualTilde;", "\xE2\x89\x82\xCC\xB8"},   // two code points
      {"&#65;&#x42;&#X43", "ABC"},
      {"&#0;&#xD800;&#1114112;&#99999999999999999999;", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&#x80;&#150;", "\xE2\x82\xAC\xE2\x80\x93"},  // the C1 range as Windows-1252
      {"&#; &#x; & a && &nope; &;", "&#; &#x; & a && &nope; &;"},
      {"&colon;&Tab;&NewLine;", ":\t\n"},
      {"&zwnj&zwnj;", "&zwnj\xE2\x80\x8C"},  // no legacy form
  };
  for (const auto& c : cases) EXPECT_EQ(platform::html::UnescapeString(c.in), c.want) << c.in;
}

}  // namespace
