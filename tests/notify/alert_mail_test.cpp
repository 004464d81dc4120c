/*
 * Compares the alert mails with pages put together here from literals, so that any change to the
 * markup shows up as a difference. goldenPage builds the frame, and the small helpers below it
 * build the rows, links and button that go inside. useEnv has to run before a mail is built,
 * because the link in the footer comes from the configured site_url. The last test renders the
 * sample mails of the preview and checks them against the same pages.
 */
#include <gtest/gtest.h>

#include "core/config.h"
#include "monitor/alert_samples.h"
#include "notify/alert_mail.h"
#include "notify/mail_settings.h"
#include "support/temp_dir.h"
#include "support/test_config.h"

using namespace notify;

namespace {

// The page exactly as the mail layout is defined, literal by literal.
std::string goldenPage(const std::string& siteName, const std::string& heading, const std::string& monitorName,
                       const std::string& content, bool alert, const std::string& siteLink) {
  // Alerts use the red palette with a cross as badge, everything else the blue one with a check
  // mark.
  std::string bg = alert ? "#f1e4e4" : "#e2e8f0";
  std::string border = alert ? "#fecaca" : "#cbd5e1";
  std::string shadow = alert ? "0 4px 6px -1px rgba(220,38,38,0.1),0 16px 40px rgba(220,38,38,0.14)"
                             : "0 4px 6px -1px rgba(15,23,42,0.08),0 16px 40px rgba(15,23,42,0.12)";
  std::string g1 = alert ? "#991b1b" : "#1e40af";
  std::string g2 = alert ? "#dc2626" : "#2563eb";
  std::string badge = alert ? "&#10005;" : "&#10003;";
  // Nothing is escaped in here. Callers pass text that is already escaped, written out by hand, so
  // the expected page does not rely on the escaping under test.
  std::string s;
  s += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"UTF-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  s += heading;
  s += "</title>\n</head>\n<body style=\"margin:0;padding:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,'Helvetica Neue',Arial,'Noto Sans SC','PingFang SC','Microsoft YaHei',sans-serif;background:";
  s += bg;
  s += ";\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:";
  s += bg;
  s += ";padding:24px 12px;\">\n<tr><td align=\"center\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"max-width:640px;border-collapse:separate;border-spacing:0;border:1px solid ";
  s += border;
  s += ";border-radius:12px;overflow:hidden;box-shadow:";
  s += shadow;
  s += ";\">\n<tr>\n<td style=\"background:linear-gradient(135deg,";
  s += g1 + "," + g2;
  s += ");padding:0;color:#fff;\">\n<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse:collapse;\">\n<tr>\n<td style=\"padding:24px 12px 24px 24px;vertical-align:middle;\">\n<div style=\"font-size:13px;opacity:.88;\">";
  s += siteName;
  s += "</div>\n<div style=\"font-size:20px;font-weight:700;margin-top:6px;\">";
  s += heading;
  s += "</div>\n<div style=\"font-size:13px;margin-top:8px;opacity:.92;\">";
  s += monitorName;
  s += "</div>\n</td>\n<td style=\"width:88px;padding:24px 24px 24px 8px;vertical-align:middle;text-align:center;\">\n<div style=\"width:64px;height:64px;margin:0 auto;border-radius:50%;background:";
  s += "rgba(255,255,255,0.22)";
  s += ";line-height:64px;font-size:36px;font-weight:700;color:#fff;text-align:center;\">";
  s += badge;
  s += "</div>\n</td>\n</tr>\n</table>\n</td>\n</tr>\n<tr><td style=\"background:#fff;padding:24px;border-top:1px solid rgba(148,163,184,0.25);\">";
  s += content;
  s += "</td></tr>\n</table>\n<p style=\"text-align:center;font-size:12px;color:#64748b;margin:16px 0 0;line-height:1.6;\">本邮件由系统自动发送，请勿直接回复。";
  // Without a site link the footer ends after the sentence, with no line break and no empty
  // anchor.
  if (!siteLink.empty()) {
    s += "<br><a href=\"" + siteLink + "\" style=\"color:#2563eb;text-decoration:none;\">" + siteLink + "</a>";
  }
  s += "</p>\n</td></tr>\n</table>\n</body></html>";
  return s;
}

// The value goes in as markup, not text. The status row depends on this: it carries a second bold
// label for the actual code inside its value.
std::string row(const std::string& label, const std::string& value) {
  return "<p style=\"margin:0 0 10px;font-size:14px;line-height:1.6;color:#334155;\"><strong style=\"color:#0f172a;\">" +
         label + "：</strong>" + value + "</p>";
}
std::string boxed(const std::string& rows) {
  return "<div style=\"background:#f8fafc;border:1px solid #e2e8f0;border-radius:10px;padding:16px 18px;margin:0;\">" +
         rows + "</div>";
}
std::string link(const std::string& url) {
  return "<a href=\"" + url + "\" style=\"color:#2563eb;text-decoration:none;word-break:break-all;\">" + url + "</a>";
}
// An empty address still gives the button, with an empty href; the reminder test expects exactly
// that.
std::string action(const std::string& url) {
  return "<p style=\"margin:16px 0 0;\"><a href=\"" + url +
         "\" style=\"display:inline-block;padding:8px 16px;background:#2563eb;color:#fff;text-decoration:none;border-radius:8px;font-size:13px;font-weight:600;\">查看详情</a></p>";
}
std::string codeVal(const std::string& t) {
  return "<code style=\"background:#eef2ff;color:#1e40af;padding:2px 6px;border-radius:4px;font-size:13px;\">" + t +
         "</code>";
}

void useEnv(const std::string& appName, const std::string& siteURL) {
  // Static, so one directory serves all calls and outlasts the test that made it. The fixed secret
  // keeps the monitor reference in the sample mails constant.
  static testsupport::TempDir dir;
  testsupport::loadTestConfig(dir.path().string(), {{"app", {{"name", appName}, {"item_url_secret", "preview-secret"}}},
                                                    {"admin", {{"site_url", siteURL}}}});
}

}  // namespace

// Exposed for the mail delivery test, which checks a delivered alert against the same page.
std::string goldenDownPageForTest(const std::string& site, const std::string& name, const std::string& url,
                                  const std::string& detail, const std::string& siteLink) {
  // The codes 200 and 503 and the error type are fixed, and there is no row for the probe node. A
  // caller can only compare an alert sent with these values and without a node label.
  std::string content = boxed(row("监控名称", name) + row("URL", link(url)) +
                              row("期望状态码", "200 &nbsp; <strong style=\"color:#0f172a;\">实际：</strong>503") +
                              row("错误类型", codeVal("unexpected_status"))) +
                        action(detail);
  return goldenPage(site, "网站监控异常", name, content, true, siteLink);
}

TEST(AlertMail, DownMailWithProbeLabelByteForByte) {
  useEnv("My Site", "https://mon.example.test/");
  // The name and URL contain characters that matter in HTML, and the label is set, which adds a
  // node row to the page and " · 主站" to the subject.
  auto m = buildMonitorDownMailWithReminder("My Site", "A&B <api>", "https://x.test/?a=1&b=\"2\"", "主站", 200, 503,
                                            "unexpected_status", "https://mon.example.test/share/monitor?t=a.b", 1);
  // The subject is plain text, so & and < stay as they are, while the page below needs them
  // escaped.
  EXPECT_EQ(m.subject, "【My Site】监控异常：A&B <api> · 主站 返回 503");
  std::string content =
      boxed(row("监控名称", "A&amp;B &lt;api&gt;") + row("探测节点", "主站") +
            row("URL", link("https://x.test/?a=1&amp;b=&quot;2&quot;")) +
            row("期望状态码", "200 &nbsp; <strong style=\"color:#0f172a;\">实际：</strong>503") +
            row("错误类型", codeVal("unexpected_status"))) +
      action("https://mon.example.test/share/monitor?t=a.b");
  // The configured address ends in a slash; the footer link is expected without it.
  EXPECT_EQ(m.html, goldenPage("My Site", "网站监控异常", "A&amp;B &lt;api&gt;", content, true,
                               "https://mon.example.test"));
}

TEST(AlertMail, ReminderForm) {
  useEnv("", "http://127.0.0.1:8282");
  // Blanks count as no label, so the node row is missing too. Status 0 means there was no answer,
  // and the subject then leaves out the part about the returned code, although the page still
  // shows the 0. Count 3 selects the reminder wording.
  auto m = buildMonitorDownMailWithReminder("S", "Shop", "https://shop.test", "  ", 200, 0, "timeout", "", 3);
  EXPECT_EQ(m.subject, "【S】监控仍异常（第3次提醒）：Shop") << "a blank label gives no suffix";
  std::string content = boxed(row("监控名称", "Shop") + row("URL", link("https://shop.test")) +
                              row("期望状态码", "200 &nbsp; <strong style=\"color:#0f172a;\">实际：</strong>0") +
                              row("错误类型", codeVal("timeout"))) +
                        row("提醒", "故障持续中，这是第 3 次邮件提醒。") + action("");
  EXPECT_EQ(m.html, goldenPage("S", "网站监控仍异常", "Shop", content, true, "http://127.0.0.1:8282"));
  // Counts 0 and 1 both mean the first alert, so neither the subject nor the page may mention a
  // reminder.
  for (int n : {0, 1}) {
    auto first = buildMonitorDownMailWithReminder("S", "Shop", "u", "", 200, 502, "x", "", n);
    EXPECT_EQ(first.subject, "【S】监控异常：Shop 返回 502") << n;
    EXPECT_EQ(first.html.find("提醒"), std::string::npos);
  }
}

TEST(AlertMail, RecoveryMailUsesTheCalmPalette) {
  useEnv("", "http://h.test");
  // A recovery lists the response time in place of the status codes and the error type.
  auto m = buildMonitorRecoveryMail("S", "Shop", "https://shop.test", "主站", 128, "http://h.test/d");
  EXPECT_EQ(m.subject, "【S】监控已恢复：Shop · 主站");
  std::string content = boxed(row("监控名称", "Shop") + row("探测节点", "主站") + row("URL", link("https://shop.test")) +
                              row("响应时间", "128 ms")) +
                        action("http://h.test/d");
  EXPECT_EQ(m.html, goldenPage("S", "网站监控已恢复", "Shop", content, false, "http://h.test"));
}

TEST(AlertMail, LayoutEscapesHeadingAndSiteName) {
  // The content is passed through as markup, so <b> survives, while the heading and site name are
  // escaped. A type other than the down alert, here "other", gets the calm palette.
  std::string h = mailLayoutWithLink("<Site>", "a&b", "m", "<b>raw</b>", "other", "");
  EXPECT_EQ(h, goldenPage("&lt;Site&gt;", "a&amp;b", "m", "<b>raw</b>", false, ""));
  // The single quote is left alone; double quotes, angle brackets and the ampersand are replaced.
  EXPECT_EQ(escapeHTML("a'b\"c<d>&"), "a'b&quot;c&lt;d&gt;&amp;");
}

TEST(AlertMail, SiteNameRules) {
  EXPECT_EQ(alertSiteName(""), "Tilvar");
  // Only a truly empty name falls back to the default. Blanks are kept, unlike a blank node label.
  EXPECT_EQ(alertSiteName("  "), "  ");
  EXPECT_EQ(alertSiteName("Ops"), "Ops");
}

TEST(AlertMail, TemplateTypesAndOptions) {
  // Blanks and case are ignored; after that an unknown or empty type falls back to the down alert.
  EXPECT_EQ(normalizeMailTemplateType("  Monitor_Recovery "), "monitor_recovery");
  EXPECT_EQ(normalizeMailTemplateType("MONITOR_DOWN"), "monitor_down");
  EXPECT_EQ(normalizeMailTemplateType("report"), "monitor_down");
  EXPECT_EQ(normalizeMailTemplateType(""), "monitor_down");
  auto opts = MailTemplateOptions();
  // The order is fixed as well: the down alert comes first, then the recovery.
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[0], (std::map<std::string, std::string>{{"id", "monitor_down"}, {"name", "监控异常告警"}}));
  EXPECT_EQ(opts[1], (std::map<std::string, std::string>{{"id", "monitor_recovery"}, {"name", "监控恢复通知"}}));
}

TEST(AlertMail, SampleMailsForThePreview) {
  // Another test in the same process may have loaded a configuration, so it is dropped first;
  // otherwise the error expected here would not appear.
  core::ResetConfigState();
  auto none = monitor::RenderMailTemplate("monitor_down");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "config not loaded");

  // The empty app name makes the sample subjects show the default site name.
  useEnv("", "https://mon.example.test/");
  // Monitor 1's reference under the fixture's secret.
  const std::string detail = "https://mon.example.test/user/monitors/xUAgZHygTaDBEH83GuCqEQ";

  auto rec = monitor::RenderMailTemplate(" Monitor_Recovery ");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->subject, "【Tilvar】监控已恢复：示例站点 API · 主站");
  std::string content = boxed(row("监控名称", "示例站点 API") + row("探测节点", "主站") +
                              row("URL", link("https://example.com/health")) + row("响应时间", "128 ms")) +
                        action(detail);
  EXPECT_EQ(rec->html, goldenPage("Tilvar", "网站监控已恢复", "示例站点 API", content, false,
                                  "https://mon.example.test"));

  // An unknown type renders the down sample. Unlike the recovery sample it has no node label, so
  // it can be compared with the shared down page.
  auto down = monitor::RenderMailTemplate("report");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->subject, "【Tilvar】监控异常：示例站点 API 返回 503");
  EXPECT_EQ(down->html, goldenDownPageForTest("Tilvar", "示例站点 API", "https://example.com/health", detail,
                                              "https://mon.example.test"));
}
