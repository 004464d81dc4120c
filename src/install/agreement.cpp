/*
 * Finds the product agreement for a language and product, turns its Markdown headings into HTML,
 * and answers the installer's questions about install state, terms and version.
 * InstallAgreementPath picks the file for both readers: HandleGetTerms sends the text as it
 * stands, while the admin page gets it through LoadProductAgreementHTML and the formatter. The
 * file is read anew for each request, so an edited agreement shows without a restart. Paths are
 * relative to the working directory.
 */
#include "install/agreement.h"

#include <sys/stat.h>

#include "core/brand.h"
#include "core/edition.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "core/page_data.h"
#include "install/install_i18n.h"
#include "install/install_lang.h"
#include "install/wizard_json.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/view/escape.h"

namespace install {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Json;

namespace {

bool fileExists(const std::string& p) {
  struct stat st {};
  // True for anything that exists at the path, a directory included; whether it can be read shows
  // only when it is opened.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string InstallAgreementPath(std::string_view langArg) {
  std::string lang = InstallLangFolder(langArg);
  std::string code = platform::text::ToLowerASCII(platform::text::TrimASCIISpaceView(core::GetProductCode()));
  if (code.find("ks") != std::string::npos || code == "kstilvar") {
    // Product comes before language: if the English product file is missing, the product's default
    // file is preferred to the general English one. Only when neither exists does the choice fall
    // to the general files.
    if (lang == "en" && fileExists("./install/product_agreement_kstilvar_en.md"))
      return "./install/product_agreement_kstilvar_en.md";
    if (fileExists("./install/product_agreement_kstilvar.md")) return "./install/product_agreement_kstilvar.md";
  }
  if (lang == "en" && fileExists("./install/product_agreement_en.md")) return "./install/product_agreement_en.md";
  // Returned without a check, so a missing file surfaces as a read error in the callers.
  return "./install/product_agreement.md";
}

// Works line by line and changes only lines that begin, after trimming, with one to three # signs
// and a space. Other lines are copied untouched, so HTML already in the file survives.
std::string convertAgreementMarkdownHeadings(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view t = platform::text::TrimASCIISpaceView(line);
    int level = 0;
    std::size_t marker = 0;
    // marker is the length of the prefix including its space. "#### x" matches none of the three,
    // because the character after the third # must be a space.
    if (t.starts_with("### ")) level = 3, marker = 4;
    else if (t.starts_with("## ")) level = 2, marker = 3;
    else if (t.starts_with("# ")) level = 1, marker = 2;
    // The newline goes before each line except the first, which keeps the line count and adds none
    // at the end.
    if (!first) out += '\n';
    first = false;
    std::string_view rest = level ? platform::text::TrimASCIISpaceView(t.substr(marker)) : std::string_view();
    if (level && !rest.empty())
      out += fmt::format("<h{0}>{1}</h{0}>", level, platform::view::htmlEscape(rest));
    else
      out += line;
    // The last line has no newline after it; leaving only here means it is still converted.
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string(platform::text::TrimASCIISpaceView(out));
}

std::string FormatProductAgreementHTML(std::string_view textArg) {
  std::string text;
  for (std::size_t i = 0; i < textArg.size(); ++i) {
    // Drops a carriage return only when a newline follows; a lone one stays in the text.
    if (textArg[i] == '\r' && i + 1 < textArg.size() && textArg[i + 1] == '\n') continue;
    text += textArg[i];
  }
  std::string_view t = platform::text::TrimASCIISpaceView(text);
  if (t.empty()) return "";
  std::string conv = convertAgreementMarkdownHeadings(t);
  std::string l = platform::text::ToLowerASCII(conv);
  // Decides between HTML and plain text. A converted heading always contains one of these, so the
  // fallback below only gets text without converted headings and escapes nothing twice. Matching
  // is by prefix on a lower-cased copy, so upper-case tags count too.
  for (const char* tag : {"<p", "<h1", "<h2", "<h3"})
    if (l.find(tag) != std::string::npos) return conv;
  return "<pre class=\"product-agreement-pre\">" + platform::view::htmlEscape(conv) + "</pre>";
}

AgreementHTML LoadProductAgreementHTML(std::string_view lang) {
  AgreementHTML out;
  out.path = InstallAgreementPath(lang);
  auto text = platform::fs::ReadFile(out.path);
  if (!text) {
    // path stays filled in on failure, so the page can still name the file it tried; html stays
    // empty.
    out.error = text.error();
    return out;
  }
  out.html = FormatProductAgreementHTML(*text);
  return out;
}

Json editionDescriptor() {
  return {{"version", core::kBuildVersion},
          {"release_time", core::kReleaseBuildDate},
          {"edition", core::kEditionSlug},
          {"edition_name", core::kEditionName},
          {"is_pro", core::EditionIsPro()},
          {"product_code", core::GetProductCode()},
          {"product_name", core::GetProductDisplayName()},
          {"brand_name", core::GetBrandName()},
          {"brand_team", core::GetBrandTeam()},
          {"brand_url", core::GetOfficialLinkURL()},
          {"brand_host", core::GetBrandHost()},
          {"default_locale", core::GetDefaultLocale()},
          {"generator", core::GetGeneratorMeta()},
          {"features",
           {{"dingtalk", core::EditionHasDingTalk()},
            {"reports", core::EditionHasReports()},
            {"share_report", core::EditionHasShareReport()},
            {"batch_ops", core::EditionHasBatchOps()},
            {"probe_agent", core::EditionHasProbeAgent()}}}};
}

void HandleCheckInstall(Request&, ResponseWriter& w) {
  // success only says that the question was answered; installed carries the state.
  writeInstallJSON(w, {{"success", true}, {"installed", core::IsInstalled()}});
}

void HandleGetTerms(Request& r, ResponseWriter& w) {
  std::string path = InstallAgreementPath(ResolveInstallLang(&r));
  auto text = platform::fs::ReadFile(path);
  if (!text) {
    // The path and the system's reason go to the log, while the client gets a general message.
    platform::log::printf("[install] failed to read product agreement ({}): {}", path, text.error().message);
    return writeInstallJSON(w, {{"success", false}, {"message", "Unable to read product agreement file"}});
  }
  writeInstallJSON(w, {{"success", true}, {"data", {{"content", *text}}}});
}

void HandleGetVersion(Request&, ResponseWriter& w) {
  writeInstallJSON(w, {{"success", true}, {"data", editionDescriptor()}});
}

void HandleAdminProductAgreement(Request& r, ResponseWriter& w) {
  if (!core::requireAdmin(w, r)) return;
  auto a = LoadProductAgreementHTML(ResolveInstallLang(&r));
  platform::view::Map data;
  data["ActiveNav"] = platform::view::Value(std::string("product_agreement"));
  // Handed over as ready HTML, not as text, so the headings made above appear as headings.
  data["AgreementHTML"] = platform::view::Value::html(a.html);
  data["AgreementSourcePath"] = platform::view::Value(a.path);
  // A read failure does not stop the page: it is rendered with this message and an empty
  // agreement.
  data["FlashError"] = platform::view::Value(a.error ? core::T("admin.agreement.read_fail") : std::string());
  core::renderHTML(w, "admin/product_agreement.html",
                   core::baseTemplateData(&r, core::T("admin.page.product_agreement"), "admin", std::move(data)));
}

}  // namespace install
