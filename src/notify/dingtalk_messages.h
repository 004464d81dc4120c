#pragma once
// The Chinese markdown texts of DingTalk messages and the JSON bodies that carry them.
#include <string>
#include <utility>

namespace notify {

// The content of one message.
struct DingTalkSendOpts {
  std::string Title;
  std::string Text;       // markdown
  bool AtAll = false;     // markdown form only
  std::string ActionURL;  // the single button of the action-card form
  std::string ActionBtn;
};

using DingTalkTitleText = std::pair<std::string, std::string>;

// First-alert form when reminderNo < 2, reminder form otherwise.
DingTalkTitleText buildMonitorDownDingTalkMarkdown(const std::string& name, const std::string& url,
                                                   const std::string& probeLabel, int expected, int actual,
                                                   int reminderNo, const std::string& errorType,
                                                   const std::string& detailURL);
DingTalkTitleText buildMonitorRecoveryDingTalkMarkdown(const std::string& name, const std::string& probeLabel,
                                                       const std::string& detailURL, int responseMs);
DingTalkTitleText BuildDingTalkTestMarkdown(const std::string& account);

// Makes title + text hold the words the robot's keyword filter looks for.
DingTalkTitleText ensureDingTalkKeywords(const std::string& title, const std::string& text);

// {"msgtype":"markdown","markdown":{"title","text"},"at":{"isAtAll"}}
std::string dingTalkMarkdownPayload(const std::string& title, const std::string& text, bool atAll);
// {"msgtype":"actionCard","actionCard":{"title","text","btnOrientation":"0"[,"singleTitle","singleURL"]}}
std::string dingTalkActionCardPayload(const std::string& title, const std::string& text,
                                      const std::string& singleTitle, const std::string& singleURL);

// "**label**：value"
std::string dingTalkRow(const std::string& label, const std::string& value);

}  // namespace notify
