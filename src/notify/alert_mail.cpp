/*
 * Builds the subject and HTML of monitor alert mails and hands them to a background sender pool. A
 * Notify call copies its arguments into a build closure; startAlertMail checks the configuration
 * and queues a task, which runs the closure and sends the result. The builders assemble a box of
 * label and value rows plus a button, and mailLayout wraps that in a page whose colours follow the
 * tone. Text is escaped where it enters the markup, so callers pass names and URLs raw but pass
 * row values and page content as finished HTML.
 */
#include "notify/alert_mail.h"

#include <algorithm>

#include <fmt/format.h>

#include "notify/mail.h"
#include "notify/mail_sender_pool.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace notify {

namespace {

using platform::text::TrimSpaceView;

// Removes the whole run of slashes at the end, not just one. A string made of slashes alone
// becomes empty, and the page footer then carries no link.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Falls back to the loopback address when no mail configuration is loaded. A loaded configuration
// with an empty siteURL yields an empty string instead, which mailLayoutWithLink takes as "no
// link".
std::string siteLink() {
  auto env = currentMailEnv();
  return withoutTrailingSlashes(env ? env->siteURL : "http://127.0.0.1:8282");
}

// Escapes the label but inserts the value as it is, because some rows carry markup such as a link
// or a code element. Callers must therefore escape plain text before passing it as value.
std::string detailRow(const std::string& label, const std::string& value) {
  return "<p style=\"margin:0 0 10px;font-size:14px;line-height:1.6;color:#334155;\"><strong style=\"color:#0f172a;\">" +
         escapeHTML(label) + "：</strong>" + value + "</p>";
}

// Takes rows already built by detailRow and adds no escaping of its own.
std::string box(const std::string& rows) {
  return "<div style=\"background:#f8fafc;border:1px solid #e2e8f0;border-radius:10px;padding:16px 18px;margin:0;\">" +
         rows + "</div>";
}

// The escaped form serves both as the href and as the visible text. Escaping the double quote
// matters for the first use, since a raw one would end the attribute early.
std::string urlValue(const std::string& url) {
  std::string e = escapeHTML(url);
  return "<a href=\"" + e + "\" style=\"color:#2563eb;text-decoration:none;word-break:break-all;\">" + e + "</a>";
}

// A label of nothing but whitespace counts as no probe and gives an empty suffix. The builders
// also test this result to decide whether to show the probe row, so subject and body agree. A
// label that is kept goes in untrimmed.
std::string probeSuffix(const std::string& probeLabel) {
  return TrimSpaceView(probeLabel).empty() ? "" : " · " + probeLabel;
}

// Colours and badge for one tone of the page. The values are written into the markup without
// escaping: the badge is an HTML entity that has to stay intact, and the rest are CSS fragments.
struct Palette {
  const char* background;
  const char* border;
  const char* shadow;
  const char* gradientStart;
  const char* gradientEnd;
  const char* badge;
};

constexpr Palette kAlert{"#f1e4e4", "#fecaca", "0 4px 6px -1px rgba(220,38,38,0.1),0 16px 40px rgba(220,38,38,0.14)",
                         "#991b1b", "#dc2626", "&#10005;"};
constexpr Palette kCalm{"#e2e8f0", "#cbd5e1", "0 4px 6px -1px rgba(15,23,42,0.08),0 16px 40px rgba(15,23,42,0.12)",
                        "#1e40af", "#2563eb", "&#10003;"};

}  // namespace

// Works in a single pass over the input, so the ampersands it writes are not escaped again: a<b
// becomes a&lt;b. Calling it twice on the same text does double the escaping, turning &lt; into
// &amp;lt;. Single quotes pass through, so attribute values built with it must stay in double
// quotes. UTF-8 text survives the bytewise loop because bytes of multibyte characters never equal
// these ASCII characters.
std::string escapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string alertSiteName(const std::string& appName) { return appName.empty() ? "Tilvar" : appName; }

// Escapes both the address and the caption, so callers pass them raw; escaping beforehand would
// show entities to the reader.
std::string mailActionLink(const std::string& url, const std::string& text) {
  return "<p style=\"margin:16px 0 0;\"><a href=\"" + escapeHTML(url) +
         "\" style=\"display:inline-block;padding:8px 16px;background:#2563eb;color:#fff;text-decoration:none;"
         "border-radius:8px;font-size:13px;font-weight:600;\">" +
         escapeHTML(text) + "</a></p>";
}

// Fills a fixed page made of nested tables with inline styles. Site name, heading, monitor name
// and link are escaped here, while contentHTML is inserted unchanged and must already be valid,
// escaped markup.
std::string mailLayoutWithLink(const std::string& siteName, const std::string& heading,
                               const std::string& monitorName, const std::string& contentHTML,
                               const std::string& tone, const std::string& link) {
  // Just the exact string "alert" selects the red palette; "recovery" and any other tone get the
  // calm one.
  const Palette& p = tone == "alert" ? kAlert : kCalm;
  std::string h;
  // A starting capacity to limit reallocations while appending; longer pages still grow as needed.
  h.reserve(4096 + contentHTML.size());
  h += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<meta name=\"viewport\" "
       "content=\"width=device-width, initial-scale=1.0\">\n<title>";
  h += escapeHTML(heading);
  h += "</title>\n</head>\n<body style=\"margin:0;padding:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe "
       "UI',Roboto,'Helvetica Neue',Arial,'Noto Sans SC','PingFang SC','Microsoft YaHei',sans-serif;background:";
  h += p.background;
  h += ";\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:";
  h += p.background;
  h += ";padding:24px 12px;\">\n<tr><td align=\"center\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
       "style=\"max-width:640px;border-collapse:separate;border-spacing:0;border:1px solid ";
  h += p.border;
  h += ";border-radius:12px;overflow:hidden;box-shadow:";
  h += p.shadow;
  h += ";\">\n<tr>\n<td style=\"background:linear-gradient(135deg,";
  h += p.gradientStart;
  h += ",";
  h += p.gradientEnd;
  h += ");padding:0;color:#fff;\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" "
       "style=\"border-collapse:collapse;\">\n<tr>\n<td style=\"padding:24px 12px 24px "
       "24px;vertical-align:middle;\">\n<div style=\"font-size:13px;opacity:.88;\">";
  h += escapeHTML(siteName);
  h += "</div>\n<div style=\"font-size:20px;font-weight:700;margin-top:6px;\">";
  h += escapeHTML(heading);
  h += "</div>\n<div style=\"font-size:13px;margin-top:8px;opacity:.92;\">";
  h += escapeHTML(monitorName);
  h += "</div>\n</td>\n<td style=\"width:88px;padding:24px 24px 24px "
       "8px;vertical-align:middle;text-align:center;\">\n<div style=\"width:64px;height:64px;margin:0 "
       "auto;border-radius:50%;background:";
  h += "rgba(255,255,255,0.22)";
  h += ";line-height:64px;font-size:36px;font-weight:700;color:#fff;text-align:center;\">";
  h += p.badge;
  h += "</div>\n</td>\n</tr>\n</table>\n</td>\n</tr>\n<tr><td style=\"background:#fff;padding:24px;border-top:1px "
       "solid rgba(148,163,184,0.25);\">";
  h += contentHTML;
  h += "</td></tr>\n</table>\n<p style=\"text-align:center;font-size:12px;color:#64748b;margin:16px 0 "
       "0;line-height:1.6;\">本邮件由系统自动发送，请勿直接回复。";
  // An empty link leaves out the line break along with the anchor, so the footer ends after the
  // fixed sentence.
  if (!link.empty()) {
    std::string e = escapeHTML(link);
    h += "<br><a href=\"" + e + "\" style=\"color:#2563eb;text-decoration:none;\">" + e + "</a>";
  }
  h += "</p>\n</td></tr>\n</table>\n</body></html>";
  return h;
}

std::string mailLayout(const std::string& siteName, const std::string& heading, const std::string& monitorName,
                       const std::string& contentHTML, const std::string& tone) {
  return mailLayoutWithLink(siteName, heading, monitorName, contentHTML, tone, siteLink());
}

// Serves both the first alert and the reminders. The first alert passes reminderNo 1, and numbers
// from 2 up switch the subject, the heading and an extra row to reminder wording. With reminderNo
// 3 the subject names the third reminder and leaves out the status code, which the body still
// shows.
MailTemplate buildMonitorDownMailWithReminder(const std::string& siteName, const std::string& name,
                                              const std::string& url, const std::string& probeLabel, int expected,
                                              int actual, const std::string& errorType, const std::string& detailURL,
                                              int reminderNo) {
  bool reminder = reminderNo >= 2;
  std::string suffix = probeSuffix(probeLabel);
  MailTemplate m;
  // The subject is plain text rather than HTML, so name and site name go in unescaped here, unlike
  // in the rows below.
  m.subject = reminder ? fmt::format("【{}】监控仍异常（第{}次提醒）：{}{}", siteName, reminderNo, name, suffix)
                       : fmt::format("【{}】监控异常：{}{} 返回 {}", siteName, name, suffix, actual);
  std::string rows = detailRow("监控名称", escapeHTML(name));
  if (!suffix.empty()) rows += detailRow("探测节点", escapeHTML(probeLabel));
  rows += detailRow("URL", urlValue(url));
  // One row holds both codes: the value closes the expected number and opens a second bold label
  // for the actual one. Both are integers, so there is nothing to escape.
  rows += detailRow("期望状态码", fmt::format("{} &nbsp; <strong style=\"color:#0f172a;\">实际：</strong>{}", expected, actual));
  rows += detailRow("错误类型", "<code style=\"background:#eef2ff;color:#1e40af;padding:2px 6px;border-radius:4px;"
                                "font-size:13px;\">" +
                                    escapeHTML(errorType) + "</code>");
  std::string content = box(rows);
  // Added after box has closed its frame, so the reminder line appears between the framed details
  // and the button.
  if (reminder) content += detailRow("提醒", fmt::format("故障持续中，这是第 {} 次邮件提醒。", reminderNo));
  content += mailActionLink(detailURL, "查看详情");
  // The monitor name goes in raw because the layout escapes it; the escaped copy used for the row
  // would come out doubly escaped.
  m.html = mailLayout(siteName, reminder ? "网站监控仍异常" : "网站监控异常", name, content, "alert");
  return m;
}

// Same structure as the down mail, with the response time in place of the status codes and error
// type. The tone "recovery" gives the calm palette with the check mark.
MailTemplate buildMonitorRecoveryMail(const std::string& siteName, const std::string& name, const std::string& url,
                                      const std::string& probeLabel, int responseMs, const std::string& detailURL) {
  std::string suffix = probeSuffix(probeLabel);
  MailTemplate m;
  m.subject = fmt::format("【{}】监控已恢复：{}{}", siteName, name, suffix);
  std::string rows = detailRow("监控名称", escapeHTML(name));
  if (!suffix.empty()) rows += detailRow("探测节点", escapeHTML(probeLabel));
  rows += detailRow("URL", urlValue(url));
  rows += detailRow("响应时间", fmt::format("{} ms", responseMs));
  std::string content = box(rows) + mailActionLink(detailURL, "查看详情");
  m.html = mailLayout(siteName, "网站监控已恢复", name, content, "recovery");
  return m;
}

namespace {

// Builds and sends one alert mail on the sender pool; the configuration is read once, up front.
void startAlertMail(std::function<MailTemplate(const std::string& siteName)> build, std::string to,
                    std::string mailType, std::int64_t monitorID, std::string logWhat) {
  auto env = currentMailEnv();
  // Leaves silently, without queueing or logging, when there is no configuration or mail alerts
  // are off.
  if (!env || !MailAlertsEnabled()) return;
  std::string siteName = alertSiteName(env->appName);
  // The task owns copies of everything it uses, since it may run after the caller's strings are
  // gone. The site name is fixed at this point, but the footer link is looked up by siteLink when
  // build runs on the pool.
  bool queued = mailSenders().Submit([build = std::move(build), siteName, to, mailType, monitorID, logWhat] {
    MailTemplate m = build(siteName);
    // A failed send is logged and not repeated here; the caller has already returned and learns
    // nothing of it.
    if (auto r = SendMailHTML(to, m.subject, m.html, mailType, monitorID); !r) {
      platform::log::printf("[mail] {} id={} to={}: {}", logWhat, monitorID, to, r.error().message);
    }
  });
  if (!queued) platform::log::printf("[mail] {} id={} to={}: mail queue full, dropped", logWhat, monitorID, to);
}

}  // namespace

void NotifyMonitorDown(const std::string& to, const std::string& name, const std::string& url,
                       const std::string& probeLabel, int expected, int actual, const std::string& errorType,
                       const std::string& detailURL, std::int64_t monitorID) {
  // The closure captures by value, which copies the strings behind the reference parameters.
  // Capturing by reference would leave them dangling once this function returns.
  startAlertMail(
      [=](const std::string& site) {
        return buildMonitorDownMailWithReminder(site, name, url, probeLabel, expected, actual, errorType, detailURL, 1);
      },
      to, "monitor_down", monitorID, "monitor down");
}

void NotifyMonitorDownReminder(const std::string& to, const std::string& name, const std::string& url,
                               const std::string& probeLabel, int expected, int actual,
                               const std::string& errorType, const std::string& detailURL, std::int64_t monitorID,
                               int reminderNo) {
  // The mail type differs from the first alert's, though both use the same builder. A reminderNo
  // below 2 would still be sent under this type but with the wording of a first alert.
  startAlertMail(
      [=](const std::string& site) {
        return buildMonitorDownMailWithReminder(site, name, url, probeLabel, expected, actual, errorType, detailURL,
                                                reminderNo);
      },
      to, "monitor_down_reminder", monitorID, "monitor down reminder");
}

void NotifyMonitorRecovery(const std::string& to, const std::string& name, const std::string& url,
                           const std::string& probeLabel, int responseMs, const std::string& detailURL,
                           std::int64_t monitorID) {
  startAlertMail(
      [=](const std::string& site) {
        return buildMonitorRecoveryMail(site, name, url, probeLabel, responseMs, detailURL);
      },
      to, "monitor_recovery", monitorID, "monitor recovery");
}

// Surrounding whitespace and letter case are ignored, so " Monitor_Recovery " gives
// monitor_recovery. The reminder's mail type, monitor_down_reminder, is not a template of its own
// and falls back to monitor_down.
std::string normalizeMailTemplateType(const std::string& templateType) {
  std::string t(TrimSpaceView(templateType));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold for non-ASCII bytes.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "monitor_down" || t == "monitor_recovery") return t;
  return "monitor_down";
}

// The ids must match the ones normalizeMailTemplateType accepts; an id added here alone would be
// turned back into monitor_down there.
std::vector<std::map<std::string, std::string>> MailTemplateOptions() {
  return {{{"id", "monitor_down"}, {"name", "监控异常告警"}}, {{"id", "monitor_recovery"}, {"name", "监控恢复通知"}}};
}

}  // namespace notify
