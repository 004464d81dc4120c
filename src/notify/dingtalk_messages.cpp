/*
 * Composes the title and markdown of down, recovery and test messages, and serialises finished
 * texts into the two JSON body forms. The builders gather site name, time and footer from the
 * settings helpers, so each result reflects the configuration at the moment of the call. Keyword
 * completion is a separate step that has to run before serialisation, because the payload
 * functions write the strings they are given. The configured format also affects the text: a
 * detail link is written into it only for the markdown form.
 */
#include "notify/dingtalk_messages.h"

#include <fmt/format.h>

#include "platform/json/json.h"

#include "notify/dingtalk_settings.h"

namespace notify {


namespace {

// In action-card form the URL travels as the button, so it is left out of the text. The result is
// either empty or begins with its own blank line, which lets callers append it unconditionally.
std::string detailLink(const std::string& detailURL) {
  if (isBlank(detailURL) || dingTalkIsActionCard(dingTalkConfig().message_format)) return "";
  return fmt::format("\n\n[查看详情]({})", detailURL);
}

}  // namespace

// Adds no line break of its own; callers put "\n\n" between rows because markdown would otherwise
// join them into one paragraph.
std::string dingTalkRow(const std::string& label, const std::string& value) {
  return fmt::format("**{}**：{}", label, value);
}

DingTalkTitleText buildMonitorDownDingTalkMarkdown(const std::string& name, const std::string& url,
                                                   const std::string& probeLabel, int expected, int actual,
                                                   int reminderNo, const std::string& errorType,
                                                   const std::string& detailURL) {
  // Numbers 0 and 1 both give the first-alert wording; 2 is the first value that selects the
  // reminder heading and adds the closing reminder row.
  bool reminder = reminderNo >= 2;
  std::string site = dingTalkSiteName();
  std::string title = reminder ? fmt::format("{} · 监控仍异常", site) : fmt::format("{} · 监控异常", site);
  std::string text = reminder ? fmt::format("#### 🔴 监控仍异常（第 {} 次提醒）\n\n", reminderNo)
                              : std::string("#### 🔴 监控异常\n\n");
  text += fmt::format("> **{}** 探测失败，请及时处理。\n\n---\n\n", name);
  text += dingTalkRow("监控名称", name);
  // A blank probe label drops the whole row instead of showing an empty value.
  if (!isBlank(probeLabel)) text += "\n\n" + dingTalkRow("探测节点", probeLabel);
  text += "\n\n" + dingTalkRow("URL", url);
  // Expected 200 and actual 503 are shown as "200 / 503".
  text += "\n\n" + dingTalkRow("期望 / 实际", fmt::format("{} / {}", expected, actual));
  text += "\n\n" + dingTalkRow("错误类型", dingTalkErrorTypeLabel(errorType));
  text += "\n\n" + dingTalkRow("时间", dingTalkTimeStr());
  if (reminder) text += "\n\n" + dingTalkRow("提醒", fmt::format("故障持续中，这是第 {} 次提醒。", reminderNo));
  // The link precedes the footer, which opens with a horizontal rule and must stay last.
  text += detailLink(detailURL);
  text += dingTalkSiteFooter();
  return {title, text};
}

// Shares the row layout of the down message, but reports the response time in milliseconds in
// place of the failure details.
DingTalkTitleText buildMonitorRecoveryDingTalkMarkdown(const std::string& name, const std::string& probeLabel,
                                                       const std::string& detailURL, int responseMs) {
  std::string title = fmt::format("{} · 监控已恢复", dingTalkSiteName());
  std::string text = fmt::format("#### 🟢 监控已恢复\n\n> **{}** 已恢复正常。\n\n---\n\n", name);
  text += dingTalkRow("监控名称", name);
  if (!isBlank(probeLabel)) text += "\n\n" + dingTalkRow("探测节点", probeLabel);
  text += "\n\n" + dingTalkRow("响应时间", fmt::format("{} ms", responseMs));
  text += "\n\n" + dingTalkRow("时间", dingTalkTimeStr());
  text += detailLink(detailURL);
  text += dingTalkSiteFooter();
  return {title, text};
}

DingTalkTitleText BuildDingTalkTestMarkdown(const std::string& account) {
  std::string title = fmt::format("{} · 监控告警测试", dingTalkSiteName());
  std::string text =
      "#### ✅ 钉钉机器人已连接\n\n"
      "> 您已成功配置 **监控** 告警通道，后续站点异常将推送到本群。\n\n---\n\n";
  text += dingTalkRow("账号", account);
  text += "\n\n" + dingTalkRow("时间", dingTalkTimeStr());
  text += dingTalkSiteFooter();
  return {title, text};
}

// A word counts as present if either string contains it, with case respected. If only "Tilvar" is
// absent, the text gains the quote line "> Tilvar"; if both are absent, "> 监控 · Tilvar". A second
// pass over the result changes nothing.
DingTalkTitleText ensureDingTalkKeywords(const std::string& title, const std::string& text) {
  std::string missing;
  for (const char* word : {"监控", "Tilvar"}) {
    if (title.find(word) != std::string::npos || text.find(word) != std::string::npos) continue;
    if (!missing.empty()) missing += " · ";
    missing += word;
  }
  if (missing.empty()) return {title, text};
  // Trailing newlines are removed from a copy so that exactly one blank line separates the text
  // from the quote.
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return {title, t + "\n\n> " + missing};
}

std::string dingTalkMarkdownPayload(const std::string& title, const std::string& text, bool atAll) {
  // ordered_json keeps insertion order, so the assignments below fix the order of keys in the
  // body.
  nlohmann::ordered_json j;
  j["msgtype"] = "markdown";
  j["markdown"]["title"] = title;
  j["markdown"]["text"] = text;
  j["at"]["isAtAll"] = atAll;
  return platform::json::Marshal(j);
}

std::string dingTalkActionCardPayload(const std::string& title, const std::string& text,
                                      const std::string& singleTitle, const std::string& singleURL) {
  nlohmann::ordered_json card;
  card["title"] = title;
  card["text"] = text;
  card["btnOrientation"] = "0";
  // Each button field is written only when it has a value; empty strings are not sent.
  if (!singleTitle.empty()) card["singleTitle"] = singleTitle;
  if (!singleURL.empty()) card["singleURL"] = singleURL;
  nlohmann::ordered_json j;
  j["msgtype"] = "actionCard";
  j["actionCard"] = std::move(card);
  return platform::json::Marshal(j);
}

}  // namespace notify
