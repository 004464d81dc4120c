/*
 * Keeps the privacy-law texts and puts them into the privacy page and the page template. The
 * record is read from a JSON file on first use and held in g_current; readers get copies, and a
 * save writes the file, reads it back and replaces the held record. Blank texts are filled from
 * packaged defaults on both load and save. For the privacy page, sections already in the body are
 * stripped before the current ones are appended. The partner edition is checked at load, save and
 * display.
 */
#include "admin/compliance.h"

#include <re2/re2.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "admin/public_pages.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "platform/fs/fs.h"
#include "platform/http/url.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace admin {

namespace {

using platform::text::TrimSpace;

// Guards g_current only. File reads and writes happen outside it, so readers do not wait for the
// disk.
std::shared_mutex g_mu;
std::optional<ComplianceSettings> g_current;  // empty until first use
// Held for a whole save, so that two saves cannot interleave and leave g_current different from
// the file. It is taken before g_mu.
std::mutex g_saveMu;
std::atomic<int> g_editionOverride{-1};  // -1 the build's edition, 0 maker's, 1 partner

bool partnerEdition() {
  int o = g_editionOverride.load();
  return o < 0 ? core::IsKsTilvar() : o == 1;
}

// Blank means empty or only whitespace: "  " becomes the default, while " a " is kept with its
// spaces.
void fill(std::string& v, const std::string& def) {
  if (platform::text::TrimSpaceView(v).empty()) v = def;
}

std::string_view skipBOM(std::string_view s) { return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s; }

// The keys must stay the same as those loadComplianceFromDisk reads, or a saved text would not
// come back.
platform::json::OrderedJson toJSON(const ComplianceSettings& s) {
  platform::json::OrderedJson j = platform::json::OrderedJson::object();
  j["enabled"] = s.Enabled;
  j["gdpr_link"] = s.GDPRLink;
  j["gdpr_title"] = s.GDPRTitle;
  j["gdpr_body"] = s.GDPRBody;
  j["ccpa_link"] = s.CCPALink;
  j["ccpa_title"] = s.CCPATitle;
  j["ccpa_body"] = s.CCPABody;
  j["cookie_title"] = s.CookieTitle;
  j["cookie_body"] = s.CookieBody;
  return j;
}

ComplianceSettings current() {
  {
    std::shared_lock lk(g_mu);
    if (g_current) return *g_current;
  }
  ComplianceSettings loaded = loadComplianceFromDisk();
  std::unique_lock lk(g_mu);
  // The lock was released during the load, so another thread may have stored a record meanwhile.
  // Checking again keeps that one, which may come from a newer save, and drops the copy loaded
  // here.
  if (!g_current) g_current = std::move(loaded);
  return *g_current;
}

}  // namespace

ComplianceSettings ComplianceSettings::withDefaultsFilled(const ComplianceSettings& d) const {
  ComplianceSettings s = *this;
  fill(s.GDPRLink, d.GDPRLink);
  fill(s.GDPRTitle, d.GDPRTitle);
  fill(s.GDPRBody, d.GDPRBody);
  fill(s.CCPALink, d.CCPALink);
  fill(s.CCPATitle, d.CCPATitle);
  fill(s.CCPABody, d.CCPABody);
  fill(s.CookieTitle, d.CookieTitle);
  fill(s.CookieBody, d.CookieBody);
  return s;
}

std::string complianceSettingsPath() { return core::ResolveUnderConfigDir("cache/compliance_settings.json"); }

std::string complianceT(std::string_view key, std::string_view def) {
  std::string v = TrimSpace(core::T(key));
  if (v.empty() || v == key) return std::string(def);
  return v;
}

ComplianceSettings packagedComplianceDefaults() {
  ComplianceSettings d;
  d.GDPRLink = complianceT("compliance.gdpr_link", "Data rights & GDPR");
  d.GDPRTitle = complianceT("compliance.gdpr_title", "Your rights (GDPR)");
  // Both bodies are fixed English HTML, unlike the other texts, which go through complianceT.
  d.GDPRBody =
      "<p>You may access or update your profile data. Contact the site operator to request account deletion where "
      "applicable law allows.</p>";
  d.CCPALink = complianceT("compliance.ccpa_link", "California privacy (CCPA)");
  d.CCPATitle = complianceT("compliance.ccpa_title", "California privacy (CCPA)");
  d.CCPABody =
      "<p>We do not sell personal information. California residents may contact us to exercise applicable "
      "rights.</p>";
  d.CookieTitle = complianceT("compliance.cookie_title", "Cookies & privacy");
  d.CookieBody = complianceT("compliance.cookie_body",
                             "We use cookies for login, security, and essential features. You can accept all or use "
                             "only necessary cookies.");
  return d;
}

// Whatever goes wrong, be it an unreadable file, bad JSON, a top level that is not an object or a
// field that fails to read, the result is the whole default record. That record is disabled, so a
// damaged file switches the texts off rather than showing half of them.
ComplianceSettings loadComplianceFromDisk() {
  ComplianceSettings defaults = packagedComplianceDefaults();
  if (partnerEdition()) return defaults;
  auto text = platform::fs::ReadFile(complianceSettingsPath());
  if (!text) return defaults;
  auto doc = platform::json::Parse(skipBOM(*text));
  if (!doc || !doc->is_object()) return defaults;
  // Fields are read into a fresh record, not into the defaults, so a failure part way leaves the
  // defaults untouched for the return below.
  ComplianceSettings s;
  platform::json::Fields f(*doc, "ComplianceSettings");
  f.get("enabled", s.Enabled)
      .get("gdpr_link", s.GDPRLink)
      .get("gdpr_title", s.GDPRTitle)
      .get("gdpr_body", s.GDPRBody)
      .get("ccpa_link", s.CCPALink)
      .get("ccpa_title", s.CCPATitle)
      .get("ccpa_body", s.CCPABody)
      .get("cookie_title", s.CookieTitle)
      .get("cookie_body", s.CookieBody);
  if (!f.result()) return defaults;
  return s.withDefaultsFilled(defaults);
}

ComplianceSettings LoadComplianceSettings() { return current(); }

platform::Result<void> SaveComplianceSettings(ComplianceSettings s) {
  if (partnerEdition()) return platform::fail("intl compliance is not available on this edition");
  std::lock_guard save(g_saveMu);
  // Filling comes first, so a field left blank is saved as the default text instead of being
  // refused.
  s = s.withDefaultsFilled(packagedComplianceDefaults());
  s.GDPRBody = SanitizePublicPageHTML(TrimSpace(s.GDPRBody));
  s.CCPABody = SanitizePublicPageHTML(TrimSpace(s.CCPABody));

  auto text = [](const std::string& v, std::size_t limit) -> platform::Result<void> {
    // Counts characters, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and still pass a
    // limit of 80.
    if (platform::text::RuneCount(TrimSpace(v)) > limit) return platform::fail("内容过长");
    return {};
  };
  auto body = [](const std::string& v) -> platform::Result<void> {
    // Blank bodies were filled above, so this catches a body of which the sanitiser left nothing.
    // The limit below is in bytes: 32768 holds about 10,900 three-byte characters.
    if (v.empty()) return platform::fail("正文不能为空");
    if (v.size() > 32768) return platform::fail("正文过长");
    return {};
  };
  // All checks run before the loop starts, and the first failure in field order is returned.
  // Nothing has been written by then, so a refused save leaves file and memory as they were.
  for (auto r : {text(s.GDPRLink, 80), text(s.GDPRTitle, 120), body(s.GDPRBody), text(s.CCPALink, 80),
                 text(s.CCPATitle, 120), body(s.CCPABody), text(s.CookieTitle, 120), text(s.CookieBody, 960)})
    if (!r) return r;

  std::string path = complianceSettingsPath();
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto r = platform::fs::MkdirAll(dir, 0755); !r) return r;
  if (auto r = platform::fs::WriteFileAtomic(path, platform::json::MarshalIndent(toJSON(s), "", "  "), 0644); !r)
    return r;
  // Memory takes what a later start would read from the file, not the record that was passed in.
  ComplianceSettings reloaded = loadComplianceFromDisk();
  std::unique_lock lk(g_mu);
  g_current = std::move(reloaded);
  return {};
}

ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdprLink, std::string_view gdprTitle,
                                                   std::string_view gdprBody, std::string_view ccpaLink,
                                                   std::string_view ccpaTitle, std::string_view ccpaBody,
                                                   std::string_view cookieTitle, std::string_view cookieBody) {
  ComplianceSettings s;
  s.Enabled = enabled;
  s.GDPRLink = TrimSpace(gdprLink);
  s.GDPRTitle = TrimSpace(gdprTitle);
  s.GDPRBody = TrimSpace(gdprBody);
  s.CCPALink = TrimSpace(ccpaLink);
  s.CCPATitle = TrimSpace(ccpaTitle);
  s.CCPABody = TrimSpace(ccpaBody);
  s.CookieTitle = TrimSpace(cookieTitle);
  s.CookieBody = TrimSpace(cookieBody);
  return s;
}

core::CompliancePublicView CompliancePublicViewForTemplate() {
  core::CompliancePublicView v;
  // For the partner edition or a disabled record the view goes back as constructed, with no field
  // set here.
  if (partnerEdition()) return v;
  ComplianceSettings s = current();
  if (!s.Enabled) return v;
  v.ShowComplianceFooter = true;
  v.ShowCookieConsent = true;
  v.GDPRLink = s.GDPRLink;
  v.CCPALink = s.CCPALink;
  v.CookieTitle = s.CookieTitle;
  v.CookieBody = s.CookieBody;
  return v;
}

std::string StripCompliancePrivacySections(std::string_view html) {
  // The flags ignore case and let the dot cross line breaks. The lazy match ends at the first
  // closing section tag, so text between two sections survives.
  static const RE2 dataRights(R"((?is)<section\b[^>]*\bid\s*=\s*["']data-rights["'][^>]*>.*?</section>)");
  static const RE2 ccpa(R"((?is)<section\b[^>]*\bid\s*=\s*["']ccpa["'][^>]*>.*?</section>)");
  // RE2 matches UTF-8 and does not match across invalid bytes, so the text is repaired before the
  // patterns run.
  std::string s = platform::text::RepairUTF8(html);
  RE2::GlobalReplace(&s, dataRights, "");
  RE2::GlobalReplace(&s, ccpa, "");
  return TrimSpace(s);
}

std::string BuildCompliancePrivacySectionsHTML(const ComplianceSettings& s) {
  if (!s.Enabled) return "";
  // The two ids must stay the ones StripCompliancePrivacySections looks for, or each pass would
  // add another copy. Titles are plain text and are escaped; bodies are HTML, and escaping them
  // would show their tags as text.
  std::string out = "<section id=\"data-rights\"><h2>";
  out += platform::http::htmlEscape(TrimSpace(s.GDPRTitle));
  out += "</h2>";
  out += TrimSpace(s.GDPRBody);
  out += "</section><section id=\"ccpa\"><h2>";
  out += platform::http::htmlEscape(TrimSpace(s.CCPATitle));
  out += "</h2>";
  out += TrimSpace(s.CCPABody);
  out += "</section>";
  return out;
}

std::string ApplyComplianceToPrivacyBody(std::string_view body) {
  // Stripping comes before the edition and enabled checks, so sections stored in the body earlier
  // disappear once the feature is off.
  std::string stripped = StripCompliancePrivacySections(body);
  if (partnerEdition()) return stripped;
  ComplianceSettings s = current();
  std::string sections = BuildCompliancePrivacySectionsHTML(s);
  if (sections.empty()) return stripped;
  if (stripped.empty()) return sections;
  return stripped + "\n" + sections;
}

void resetComplianceForTest(std::optional<bool> partner) {
  // The edition is set before the record is cleared, so a load that starts after the clearing
  // follows the new edition.
  g_editionOverride = partner ? (*partner ? 1 : 0) : -1;
  std::unique_lock lk(g_mu);
  g_current.reset();
}

}  // namespace admin
