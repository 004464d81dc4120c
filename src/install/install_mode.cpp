/*
 * Answers "/" while the process runs in install mode: a redirect to the wizard before the lock
 * exists, a restart notice after it. HandleInstallModeRoot chooses between them, and
 * ServeInstallRestartRequired builds the notice as one self-contained page in the language given
 * by resolveRestartPromptLang. The texts and styles are held in the code, so the notice needs no
 * language pack, template or database.
 */
#include "install/install_mode.h"

#include "core/brand.h"
#include "core/i18n.h"
#include "core/install_lock.h"
#include "install/install_lang.h"
#include "platform/view/escape.h"

namespace install {

using platform::http::Request;
using platform::http::ResponseWriter;

std::string resolveRestartPromptLang(const Request* r) {
  if (r) {
    // The wizard's own cookie is asked first. A cookie that is blank after trimming is skipped,
    // and the code is not checked against the existing packs.
    for (const char* name : {"tl_install_lang", "lang"}) {
      if (auto c = r->cookie(name)) {
        std::string v = InstallLangFolder(c->value);
        if (!v.empty()) return v;
      }
    }
  }
  std::string d = InstallLangFolder(core::GetDefaultLocale());
  return d.empty() ? "en" : d;
}

void ServeInstallRestartRequired(Request& r, ResponseWriter& w) {
  std::string lang = InstallLangFolder(resolveRestartPromptLang(&r));
  bool en = lang == "en";
  std::string title = en ? "Restart Required" : "需要重启服务";
  std::string message =
      en ? "Installation completed successfully, but the application must be restarted before it can work normally "
           "(language packs, database, and templates load only after restart).\n\n"
           "Please stop the current process and start it again (for example, run start.bat again)."
         : "安装已成功，但必须重启项目服务后才能正常使用（语言包、数据库连接与模板均在重启后加载）。\n\n"
           "请停止当前进程后重新启动（例如再次运行 start.bat）。";
  std::string button = en ? "Got it" : "我知道了";

  std::string msgHTML;
  // Escaping comes before the newlines are turned into tags; the other way round the "<br>" would
  // be escaped and shown as text. A "\n\n" gives "<br><br>".
  for (char c : platform::view::htmlEscape(message)) {
    if (c == '\n') msgHTML += "<br>";
    else msgHTML += c;
  }
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"" + platform::view::htmlEscape(core::HTMLLangAttr(lang)) +
      "\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" + platform::view::htmlEscape(title) + "</title>\n"
      "<style>\n"
      "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f6fb;"
      "color:#1a1a2e;font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;}\n"
      ".card{box-sizing:border-box;max-width:32rem;width:calc(100% - 2rem);background:#fff;border:1px solid #e2e8f0;"
      "border-radius:12px;box-shadow:0 10px 30px rgba(15,23,42,.08);padding:2rem;}\n"
      "h1{margin:0 0 1rem;font-size:1.5rem;}\n"
      "p{margin:0 0 1.5rem;line-height:1.6;}\n"
      "button{background:#002FA7;color:#fff;border:0;border-radius:8px;padding:.6rem 1.4rem;font-size:1rem;"
      "cursor:pointer;}\n"
      "button:hover{background:#00248a;}\n"
      "</style>\n</head>\n<body>\n<main class=\"card\">\n"
      "<h1>" + platform::view::htmlEscape(title) + "</h1>\n"
      "<p>" + msgHTML + "</p>\n"
      "<button type=\"button\" onclick=\"location.reload()\">" + platform::view::htmlEscape(button) + "</button>\n"
      "</main>\n</body>\n</html>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  // no-store makes the page's reload button ask the server again, so it reaches the restarted
  // process and not a stored copy.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(503);
  w.write(page);
}

void HandleInstallModeRoot(Request& r, ResponseWriter& w) {
  if (r.path != "/") return platform::http::error(w, "404 page not found", 404);
  // 302 is temporary: a browser may remember a permanent redirect and keep sending "/" to the
  // wizard after installation.
  if (!core::IsInstalled()) return platform::http::redirect(w, r, "/install", 302);
  ServeInstallRestartRequired(r, w);
}

}  // namespace install
