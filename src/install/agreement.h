#pragma once
// The product agreement (install/product_agreement*.md) and the wizard's read-only
// endpoints: the install check, the agreement text and the edition descriptor.
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace install {

// The file for the edition and the wizard language (product_agreement.md as the last resort).
std::string InstallAgreementPath(std::string_view lang);

struct AgreementHTML {
  std::string html;
  std::string path;  // also on failure
  std::optional<platform::Error> error;
};
AgreementHTML LoadProductAgreementHTML(std::string_view lang);
// Headings as h1-h3; a text without HTML then becomes one escaped <pre>.
std::string FormatProductAgreementHTML(std::string_view text);
std::string convertAgreementMarkdownHeadings(std::string_view text);

// The `data` object of GET /api/install/version.
platform::json::Json editionDescriptor();

// GET /api/install/check
void HandleCheckInstall(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /api/install/terms
void HandleGetTerms(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /api/install/version
void HandleGetVersion(platform::http::Request& r, platform::http::ResponseWriter& w);
// GET /admin/product-agreement (installed mode; admin page guard)
void HandleAdminProductAgreement(platform::http::Request& r, platform::http::ResponseWriter& w);

}  // namespace install
