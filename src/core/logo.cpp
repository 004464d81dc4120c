/*
 * Reduces free-form logo settings to the values pages can use, giving a default or an empty string
 * for input that is not accepted. EffectiveUserLogo chooses between the user_ fields and the
 * site's fields as a whole and returns normalised copies, while NormalizeAppLogoFields rewrites
 * the configuration in place. Image addresses are checked only in the second; the first just trims
 * them.
 */
#include "core/logo.h"

#include <charconv>
#include <vector>

#include "core/config.h"
#include "platform/text/text.h"

namespace core {

namespace txt = platform::text;

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "#abc" / "#aabbcc" (with "#" added when missing), widened and lower-cased; "" when invalid.
std::string normalizeHexColor(std::string_view trimmed) {
  std::string v(trimmed);
  if (v.empty() || v[0] != '#') v.insert(v.begin(), '#');
  std::string_view digits = std::string_view(v).substr(1);
  if (digits.size() != 3 && digits.size() != 6) return "";
  for (char c : digits)
    if (!isHexDigit(c)) return "";
  std::string out = "#";
  if (digits.size() == 3) {
    // Each digit is doubled, as in CSS: "#1Af" becomes "#11AAff", and the return below lower-cases
    // it to "#11aaff".
    for (char c : digits) out.append(2, c);
  } else {
    out += digits;
  }
  return txt::ToLowerASCII(out);
}

// Accepts "bx", an optional "s" or "l", a dash and then at least one of a-z, 0-9 or dash.
// "bxs-home" passes; "bx" and "bx-" do not. Capitals fail, so the caller lower-cases first.
bool isIconWord(std::string_view w) {
  if (!w.starts_with("bx")) return false;
  w.remove_prefix(2);
  if (!w.empty() && (w[0] == 's' || w[0] == 'l')) w.remove_prefix(1);
  if (w.empty() || w[0] != '-') return false;
  w.remove_prefix(1);
  if (w.empty()) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Splits on white space, dropping empty pieces. The views point into s, whose text must outlive
// the result.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && txt::IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t st = i;
    while (i < s.size() && !txt::IsSpace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > st) out.push_back(s.substr(st, i - st));
  }
  return out;
}

bool hasImageExt(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = txt::ToLowerASCII(name.substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

std::string NormalizeLogoType(std::string_view v) { return txt::TrimSpaceView(v) == "image" ? "image" : "text"; }

// Keeps only the word that names the icon: "bx bxs-Star" gives "bxs-star". With three or more
// words the last one is tried. The words are views into the local s, so the result is copied out
// before returning.
std::string NormalizeLogoIcon(std::string_view v) {
  std::string s = txt::ToLower(txt::TrimSpaceView(v));
  if (s.empty()) return "";
  auto words = fields(s);
  if (words.empty()) return "";
  std::string_view w;
  if (words.size() == 2 && words[0] == "bx") w = words[1];
  else if (words.size() == 1) w = words[0];
  else w = words.back();
  return isIconWord(w) ? std::string(w) : "";
}

std::string NormalizeLogoIconColor(std::string_view v) {
  auto t = txt::TrimSpaceView(v);
  if (t.empty()) return kDefaultLogoIconColor;
  auto c = normalizeHexColor(t);
  return c.empty() ? kDefaultLogoIconColor : c;
}

// Here "" stands for automatic, and an invalid colour ends up there too, whereas
// NormalizeLogoIconColor replaces an invalid one with its default.
std::string NormalizeLogoTextColor(std::string_view v) {
  auto t = txt::TrimSpaceView(v);
  if (t.empty() || txt::EqualFold(t, "auto")) return "";
  return normalizeHexColor(t);
}

std::string NormalizeLogoIconShape(std::string_view v) {
  return txt::ToLower(txt::TrimSpaceView(v)) == "circle" ? "circle" : "square";
}

// Zero and negative values count as not set and give 28; other values are held within 16 to 48, so
// 10 becomes 16 and 60 becomes 48.
std::int64_t NormalizeLogoIconSize(std::int64_t v) {
  if (v <= 0) return 28;
  if (v < 16) return 16;
  if (v > 48) return 48;
  return v;
}

std::int64_t NormalizeLogoFontSize(std::int64_t v) {
  if (v <= 0) return 16;
  if (v < 12) return 12;
  if (v > 36) return 36;
  return v;
}

// from_chars accepts a leading minus but no plus, so one plus is removed by hand. A second sign is
// refused, or "+-5" would read as -5. The whole text must be a number in range: "24px" and an
// overflowing value both give def.
std::int64_t ParseLogoSizeInt(std::string_view v, std::int64_t def) {
  auto t = txt::TrimSpaceView(v);
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return def;
  }
  if (t.empty()) return def;
  std::int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return def;
  return out;
}

bool IsCachedLogoURL(std::string_view v) { return txt::TrimSpaceView(v).starts_with("/cache/logo/"); }

bool IsSiteLogoURL(std::string_view v) {
  auto t = txt::TrimSpaceView(v);
  if (!t.starts_with("/cache/logo/")) return false;
  // 12 is the length of "/cache/logo/". What remains must be a bare file name, compared without
  // regard to case.
  auto rest = t.substr(12);
  if (rest.find('/') != std::string_view::npos || rest.find("..") != std::string_view::npos) return false;
  std::string lower = txt::ToLower(rest);
  return lower.starts_with("site_logo.") || lower.starts_with("user_logo.");
}

// Accepts two forms: a site_logo. or user_logo. image directly in the logo cache, or an http(s)
// address. An address that starts with two slashes is given "https:". Blank text, inner white
// space, "..", more than 512 bytes or another relative path gives "".
std::string NormalizeLogoImageURL(std::string_view v) {
  auto t = txt::TrimSpaceView(v);
  if (t.empty() || t.size() > 512) return "";
  if (t.find_first_of(" \t\r\n") != std::string_view::npos || t.find("..") != std::string_view::npos) return "";
  if (t.starts_with("/cache/logo/")) {
    auto name = t.substr(12);
    if (name.empty() || name.find('/') != std::string_view::npos) return "";
    if (!name.starts_with("site_logo.") && !name.starts_with("user_logo.")) return "";
    if (!hasImageExt(name)) return "";
    return std::string(t);
  }
  std::string s(t);
  if (s.starts_with("//")) s = "https:" + s;
  std::string lower = txt::ToLowerASCII(s);
  if (lower.starts_with("https://") || lower.starts_with("http://")) return s;
  return "";
}

// One filled field is enough to make the whole user_ set count. Sizes count only above zero.
bool UserLogoConfigured(const AppConfig* a) {
  if (!a) return false;
  for (const std::string* s : {&a->user_logo_type, &a->user_logo, &a->user_logo_icon, &a->user_logo_icon_color,
                               &a->user_logo_icon_shape, &a->user_logo_text_color})
    if (!txt::TrimSpaceView(*s).empty()) return true;
  return a->user_logo_icon_size > 0 || a->user_logo_font_size > 0;
}

// The two sets are never mixed. If only user_logo_icon_color is filled, the result has that
// colour, type "text" and an empty logo, and nothing from the site's fields. A null configuration
// gives the same values as one with blank fields.
EffectiveLogo EffectiveUserLogo(const AppConfig* a) {
  if (!a) return {"text", "", "", kDefaultLogoIconColor, "square", 28, 16, ""};
  bool own = UserLogoConfigured(a);
  const auto& type = own ? a->user_logo_type : a->logo_type;
  const auto& logo = own ? a->user_logo : a->logo;
  const auto& icon = own ? a->user_logo_icon : a->logo_icon;
  const auto& color = own ? a->user_logo_icon_color : a->logo_icon_color;
  const auto& shape = own ? a->user_logo_icon_shape : a->logo_icon_shape;
  auto isize = own ? a->user_logo_icon_size : a->logo_icon_size;
  auto fsize = own ? a->user_logo_font_size : a->logo_font_size;
  const auto& tcolor = own ? a->user_logo_text_color : a->logo_text_color;
  return {NormalizeLogoType(type),         txt::TrimSpace(logo),           NormalizeLogoIcon(icon),
          NormalizeLogoIconColor(color),   NormalizeLogoIconShape(shape),  NormalizeLogoIconSize(isize),
          NormalizeLogoFontSize(fsize),    NormalizeLogoTextColor(tcolor)};
}

void NormalizeAppLogoFields(AppConfig* a) {
  if (!a) return;
  a->logo_type = NormalizeLogoType(a->logo_type);
  a->logo_icon = NormalizeLogoIcon(a->logo_icon);
  a->logo_icon_color = NormalizeLogoIconColor(a->logo_icon_color);
  a->logo_icon_shape = NormalizeLogoIconShape(a->logo_icon_shape);
  a->logo_icon_size = NormalizeLogoIconSize(a->logo_icon_size);
  a->logo_font_size = NormalizeLogoFontSize(a->logo_font_size);
  a->logo_text_color = NormalizeLogoTextColor(a->logo_text_color);
  a->logo = txt::TrimSpace(a->logo);

  // Must be decided before the user_ fields are normalised: that step writes "text", a default
  // colour and sizes such as 28, after which a blank set would look configured. A blank set is
  // left untouched and goes on following the site's logo.
  bool user = UserLogoConfigured(a);
  if (user) {
    a->user_logo_type = NormalizeLogoType(a->user_logo_type);
    a->user_logo_icon = NormalizeLogoIcon(a->user_logo_icon);
    a->user_logo_icon_color = NormalizeLogoIconColor(a->user_logo_icon_color);
    a->user_logo_icon_shape = NormalizeLogoIconShape(a->user_logo_icon_shape);
    a->user_logo_icon_size = NormalizeLogoIconSize(a->user_logo_icon_size);
    a->user_logo_font_size = NormalizeLogoFontSize(a->user_logo_font_size);
    a->user_logo_text_color = NormalizeLogoTextColor(a->user_logo_text_color);
    a->user_logo = txt::TrimSpace(a->user_logo);
  }

  // The type is already normalised here, so it is either "image" or "text". An image whose address
  // is refused becomes type "text" with an empty logo; the default text goes to a blank logo of
  // type "text".
  if (a->logo_type == "image") {
    a->logo = NormalizeLogoImageURL(a->logo);
    if (a->logo.empty()) a->logo_type = "text";
  } else if (txt::TrimSpaceView(a->logo).empty()) {
    a->logo = DefaultSiteLogoText();
  }

  // A refused address also turns the user logo into type "text", but a blank user logo gets no
  // default text.
  if (user && a->user_logo_type == "image") {
    std::string u = NormalizeLogoImageURL(a->user_logo);
    if (u.empty()) a->user_logo_type = "text";
    a->user_logo = u;
  }
}

}  // namespace core
