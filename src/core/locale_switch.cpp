/*
 * Checks that switching is allowed and that the normalised code is a loaded locale before it sets
 * the cookie and confirms the code as JSON.
 */
#include "core/locale_switch.h"

#include "core/envelope.h"
#include "core/i18n.h"

namespace core {

void HandleAPILocaleSwitch(platform::http::Request& r, platform::http::ResponseWriter& w) {
  if (!IsLanguageSwitchAllowed()) return jsonMsg(w, 403, false, T("error_invalid_request"));
  std::string code = NormalizeLocale(r.formValue("locale"));
  if (code.empty() || !LocaleAvailable(code)) return jsonMsg(w, 400, false, T("error_invalid_request"));
  SetLocaleCookie(w, r, code);
  jsonPayload(w, true, Json{{"locale", code}});
}

}  // namespace core
