#pragma once
// Privacy masks: shortened display forms of personal values (e-mail, user name,
// IP, URL) and the hover-to-reveal HTML that templates insert.
#include <string>
#include <string_view>

namespace core {

std::string MaskText(std::string_view s);
std::string MaskUsername(std::string_view s);
std::string MaskEmail(std::string_view s);
std::string MaskIP(std::string_view s);
std::string MaskDisplayURL(std::string_view s);

// <span class="tl-privacy tl-privacy--KIND" ...> with the masked and the full
// value; "" for a blank value. Kinds: ip, url, email, username, else text.
std::string PrivacyHTML(std::string_view kind, std::string_view value);

// Internal operations, exposed for tests.
std::string maskKeepEnds(std::string_view s, long keepStart, long keepEnd);
std::string maskEmailDomain(std::string_view domain);
std::string maskURLHost(std::string_view host);
bool netParseIPLite(std::string_view s);
std::string maskByKind(std::string_view kind, std::string_view value);

}  // namespace core
