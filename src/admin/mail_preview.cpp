/*
 * Renders a sample alert mail for the admin, or sends that sample through SMTP settings typed into
 * the page. A preview normalises the template name, renders it and answers with subject and HTML.
 * A test reads its values from a JSON or form body, picks a recipient, lays the typed values over
 * the saved mail section and checks that the saved password stays with its own server before
 * sending. The merged settings live in a local copy, so a test saves nothing.
 */
#include "admin/mail_preview.h"

#include <re2/re2.h>

#include "admin/settings_pages.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/guards.h"
#include "core/i18n.h"
#include "core/json_body.h"
#include "monitor/alert_samples.h"
#include "notify/alert_mail.h"
#include "notify/mail.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace admin {

namespace txt = platform::text;
using platform::http::Request;
using platform::http::ResponseWriter;

namespace {

constexpr std::size_t kMaxTestBody = 65536;

void fail400(ResponseWriter& w, std::string_view message) { core::jsonMsg(w, 400, false, message); }

std::string nonBlank(const std::string& v) { return txt::TrimSpace(v); }

// Filled from either body format. An SMTP text left empty or a port left at 0 means that the saved
// value is kept.
struct TestPayload {
  std::string To;
  std::string Template;
  adminMailTestOverrides Mail;
};

}  // namespace

bool validTestRecipient(const std::string& addr) {
  // Compiled once, on the first call. The part after the last dot needs two letters or more: ".c"
  // is refused, ".co" passes.
  static const RE2 pattern(R"(^[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,}$)");
  return RE2::FullMatch(addr, pattern);
}

core::MailConfig mergeAdminTestMailConfig(const adminMailTestOverrides& o) {
  auto cfg = core::GetConfig();
  // A copy, so the overrides do not touch the shared config. With no config loaded the merge
  // starts from a default section.
  core::MailConfig m = cfg ? cfg->mail : core::MailConfig{};
  if (auto v = nonBlank(o.SmtpHost); !v.empty()) m.smtp_host = v;
  if (o.SmtpPort > 0) m.smtp_port = o.SmtpPort;
  if (auto v = nonBlank(o.SmtpUser); !v.empty()) m.smtp_user = v;
  // With "old" saved, a typed "***" or a run of spaces keeps "old", and " new " gives "new".
  if (auto v = nonBlank(o.SmtpPass); !v.empty() && v != "***") m.smtp_pass = v;
  if (auto v = nonBlank(o.FromEmail); !v.empty()) m.from_email = v;
  if (auto v = nonBlank(o.FromName); !v.empty()) m.from_name = v;
  return m;
}

bool storedPasswordMayBeUsed(const core::MailConfig& saved, const core::MailConfig& merged,
                             const adminMailTestOverrides& o) {
  std::string pass = nonBlank(o.SmtpPass);
  bool reusesStored = pass.empty() || pass == "***";
  // With a newly typed password, or none saved, no stored password would travel, so host and user
  // do not matter.
  if (!reusesStored || saved.smtp_pass.empty()) return true;
  // Hosts are compared without regard to case, users exactly: with a blank password, saved user
  // "ops" and merged user "Ops" give false.
  return txt::EqualFold(txt::TrimSpaceView(saved.smtp_host), txt::TrimSpaceView(merged.smtp_host)) &&
         txt::TrimSpaceView(saved.smtp_user) == txt::TrimSpaceView(merged.smtp_user);
}

void HandleAdminMailPreview(Request& r, ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  if (r.method != "GET") {
    platform::http::error(w, "Method Not Allowed", 405);
    return;
  }
  std::string type = notify::normalizeMailTemplateType(r.query().get("template"));
  auto mail = monitor::RenderMailTemplate(type);
  if (!mail) return fail400(w, mail.error().message);
  core::jsonPayload(w, true, core::Json{{"template", type}, {"subject", mail->subject}, {"html", mail->html}});
}

// The mail goes out last, after body, recipient, host and sender, password and template have
// passed. A failure past the admin check answers 400 and ends the request.
void HandleAdminMailTest(Request& r, ResponseWriter& w) {
  auto admin = core::requireAdminJSON(w, r);
  if (!admin) return;

  TestPayload p;
  std::string_view body = std::string_view(r.body).substr(0, kMaxTestBody);
  if (!body.empty()) {
    auto decoded = core::decodeJSONBody(body, [&](platform::json::Fields& f) {
      f.get("to", p.To).get("template", p.Template).object("mail", [&](platform::json::Fields& m) {
        std::optional<bool> enable;  // accepted, never used
        m.get("enable", enable)
            .get("smtp_host", p.Mail.SmtpHost)
            .get("smtp_port", p.Mail.SmtpPort)
            .get("smtp_user", p.Mail.SmtpUser)
            .get("smtp_pass", p.Mail.SmtpPass)
            .get("from_email", p.Mail.FromEmail)
            .get("from_name", p.Mail.FromName);
      });
    }, core::adminJSONText);
    if (!decoded) return fail400(w, decoded.error().message);
  } else {
    if (!r.parseForm()) return fail400(w, core::T("admin.error.bad_request"));
    p.To = r.formValue("to");
    p.Template = r.formValue("template");
    p.Mail.SmtpHost = r.formValue("mail_smtp_host");
    // A blank or unreadable port becomes 0, which the merge skips.
    p.Mail.SmtpPort = parseFormInt(r.formValue("mail_smtp_port"), 0);
    p.Mail.SmtpUser = r.formValue("mail_smtp_user");
    p.Mail.SmtpPass = r.formValue("mail_smtp_pass");
    p.Mail.FromEmail = r.formValue("mail_from_email");
    p.Mail.FromName = r.formValue("mail_from_name");
  }

  auto cfg = core::GetConfig();
  core::MailConfig saved = cfg ? cfg->mail : core::MailConfig{};
  std::string to;
  // The first non-blank candidate wins, even if the pattern then refuses it: a mistyped recipient
  // gives an error, not a mail to the admin's own address.
  for (const std::string& candidate : {p.To, admin->Email, saved.alert_email}) {
    to = txt::ToLower(txt::TrimSpaceView(candidate));
    if (!to.empty()) break;
  }
  if (to.empty() || !validTestRecipient(to)) return fail400(w, core::T("admin.mail.invalid_test_email"));

  core::MailConfig settings = mergeAdminTestMailConfig(p.Mail);
  if (txt::TrimSpaceView(settings.smtp_host).empty() || txt::TrimSpaceView(settings.from_email).empty()) {
    return fail400(w, core::T("admin.mail.smtp_required"));
  }
  // Has to come before the send: when the password was left blank, the merged settings already
  // hold the saved one.
  if (!storedPasswordMayBeUsed(saved, settings, p.Mail)) return fail400(w, core::T("admin.mail.pass_required"));

  std::string type = notify::normalizeMailTemplateType(p.Template);
  auto mail = monitor::RenderMailTemplate(type);
  if (!mail) return fail400(w, mail.error().message);
  std::string subject = core::T("admin.mail.test_subject_prefix") + mail->subject;
  if (auto sent = notify::SendAdminTestMail(settings, to, subject, mail->html); !sent) {
    return fail400(w, sent.error().message);
  }
  core::jsonPayload(w, true,
                    core::Json{{"to", to}, {"template", type}, {"subject", subject},
                               {"message", core::T("admin.mail.test_sent")}});
}

void registerMailPreviewRoutes(platform::http::Router& rt) {
  rt.handle("GET /admin/api/mail/preview", HandleAdminMailPreview);
  rt.handle("POST /admin/api/mail/test", HandleAdminMailTest);
}

}  // namespace admin
