#pragma once
// An allow-list HTML sanitiser for markup written by trusted-but-fallible people.
//
// The text is parsed as a body fragment the way a browser parses it (gumbo), then written
// back keeping only a safe set of HTML elements and attributes. style, script, noscript,
// template, iframe, object, embed, textarea and title go with their content; every other
// removed element loses its tags but keeps its text. Event
// handlers, data-* attributes and every URL whose scheme is not http, https, mailto or tel are
// dropped (a URL attribute with a refused scheme becomes "#"). Elements the parser does not
// know (custom elements) stay, with global attributes only. Comments are dropped. The result
// is trimmed of white space; it never fails.
#include <string>
#include <string_view>

namespace platform::html {

std::string Sanitize(std::string_view html);

// True when the URL is relative or its scheme is http, https, mailto or tel, after the clean-up
// a browser applies (leading/trailing C0 controls and spaces, tab and line breaks anywhere).
bool SafeURL(std::string_view url);

}  // namespace platform::html
