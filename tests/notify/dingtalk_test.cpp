// Webhook rules, signing, message texts and bodies: no network.
#include "notify/dingtalk.h"

#include <gtest/gtest.h>

#include "notify/error_type_label.h"
#include "notify/dingtalk_env.h"

using namespace notify;
using dingtalk_testing::fixTime;

namespace {

// One row of the webhook table: allowHTTP is copied into allow_insecure_webhook before the call,
// and ok says whether the validator should return a value.
struct WebhookCase {
  std::string webhook;
  bool allowHTTP;
  bool ok;
};

TEST(DingTalkWebhook, Validation) {
  core::DingTalkConfig s = core::DingTalkConfig{}.EffectiveDefaults();
  const std::string good = "https://oapi.dingtalk.com/robot/send?access_token=abc";
  // The rows cover scheme, host, path and length. Scheme and host match without regard to case,
  // and allowHTTP admits http but not ftp. The last two rows bracket the length limit: the fixed
  // part is 50 characters, so 460 more give 510, which passes, and 470 more give 520, which fails.
  const WebhookCase cases[] = {
      {good, false, true},
      {"  " + good + "  ", false, true},
      {"https://OAPI.DingTalk.COM:443/robot/send?access_token=abc", false, true},
      {"https://oapi.dingtalk.com/robot/sendx", false, true},  // prefix rule
      {"http://oapi.dingtalk.com/robot/send?access_token=abc", false, false},
      {"http://oapi.dingtalk.com/robot/send?access_token=abc", true, true},
      {"HTTPS://oapi.dingtalk.com/robot/send", false, true},
      {"ftp://oapi.dingtalk.com/robot/send", true, false},
      {"https://1.2.3.4/robot/send", false, false},
      {"https://[::1]/robot/send", false, false},
      {"https://evil.example.com/robot/send", false, false},
      {"https://oapi.dingtalk.com.evil.example/robot/send", false, false},
      {"https://oapi.dingtalk.com/other/robot/send", false, false},
      {"https://oapi.dingtalk.com/", false, false},
      {"", false, false},
      {"   ", false, false},
      {"oapi.dingtalk.com/robot/send", false, false},
      {"https://oapi.dingtalk.com/robot/send?access_token=" + std::string(460, 'a'), false, true},
      {"https://oapi.dingtalk.com/robot/send?access_token=" + std::string(470, 'a'), false, false},
  };
  for (const auto& c : cases) {
    // s is shared by the whole loop, so the flag is written for each row and cannot carry over
    // from the one before.
    s.allow_insecure_webhook = c.allowHTTP;
    auto r = validateDingTalkWebhookWith(c.webhook, s);
    EXPECT_EQ(r.has_value(), c.ok) << c.webhook;
    if (!r) {
      // The message is the same whichever rule refused the URL, so a caller cannot tell a bad host
      // from a bad length.
      EXPECT_EQ(r.error().message, "invalid dingtalk webhook url");
    }
  }
}

TEST(DingTalkWebhook, AllowlistEntriesAreTrimmedAndCaseFolded) {
  core::DingTalkConfig s = core::DingTalkConfig{}.EffectiveDefaults();
  // Assigning the list replaces the default host instead of adding to it, so the usual DingTalk
  // address is refused below. The match leaves out the port: 8443 passes though the entry names
  // none.
  s.webhook_host_allowlist = {" Robot.Example.COM "};
  EXPECT_TRUE(validateDingTalkWebhookWith("https://robot.example.com:8443/robot/send", s));
  EXPECT_FALSE(validateDingTalkWebhookWith("https://oapi.dingtalk.com/robot/send", s));
}

TEST(DingTalkWebhook, SecretAndMask) {
  // Blank is valid because signing is optional. Any other secret is trimmed, must start with
  // upper-case SEC and may hold 128 characters: 3 + 125 passes, 3 + 126 does not.
  EXPECT_TRUE(ValidateDingTalkSecret(""));
  EXPECT_TRUE(ValidateDingTalkSecret("   "));
  EXPECT_TRUE(ValidateDingTalkSecret("SEC"));
  EXPECT_TRUE(ValidateDingTalkSecret(" SEC" + std::string(125, 'a') + " "));
  for (std::string bad : {"SEC" + std::string(126, 'a'), std::string("sec123"), std::string("abc")}) {
    auto r = ValidateDingTalkSecret(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid dingtalk secret");
  }
  EXPECT_EQ(MaskDingTalkWebhook("   "), "");
  // The mask shows the first 8 and the last 4 characters, which would reveal a 12-character value
  // completely, so that one becomes plain stars. With 13 characters after trimming, only the "i"
  // gives way to the dots.
  EXPECT_EQ(MaskDingTalkWebhook("abcdefghijkl"), "***");
  EXPECT_EQ(MaskDingTalkWebhook(" abcdefghijklm "), "abcdefgh...jklm");
}

TEST(DingTalkWebhook, SigningSortsTheQueryAndEncodesTheSignature) {
  // Passing the time in milliseconds makes the signature repeatable. The old sign value is
  // replaced, not doubled, and the parameters come out ordered by name: access_token, b, sign,
  // timestamp, zz.
  auto u = signDingTalkWebhookAt("https://oapi.dingtalk.com/robot/send?access_token=tok&sign=old&zz=a+b&b=%2F",
                                 " SECtestsecret ", 1700000000000);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(*u,
            "https://oapi.dingtalk.com/robot/send?access_token=tok&b=%2F"
            "&sign=7LVwF0dAF3%2F%2BMRRulbpE4y72Ogzykc6bS2nG4I99T4s%3D&timestamp=1700000000000&zz=a+b");
  // The helper returns plain Base64 with its '/', '+' and '='. Percent-encoding belongs to the
  // step that puts the signature into the query, where they appear as %2F, %2B and %3D.
  EXPECT_EQ(dingTalkSignature("42", "SECx"), "o3XAkut4cKzW1/ZTpfD4DAAmv/hmVN/HzEnESVfe+js=");

  auto unsignedURL = signDingTalkWebhook("https://oapi.dingtalk.com/robot/send?access_token=tok", "  ");
  ASSERT_TRUE(unsignedURL);
  EXPECT_EQ(*unsignedURL, "https://oapi.dingtalk.com/robot/send?access_token=tok");
  // Redaction drops the query, the fragment and any user name and password, but keeps the port. An
  // '@' in the query or the path must not be taken for the end of the user part, or the host would
  // be cut wrongly.
  EXPECT_EQ(dingTalkRedactURL("https://h/robot/send?access_token=tok#x"), "https://h/robot/send");
  EXPECT_EQ(dingTalkRedactURL("https://u:pw@h:1/robot/send?a=b@c"), "https://h:1/robot/send");
  EXPECT_EQ(dingTalkRedactURL("https://h/robot/send@x"), "https://h/robot/send@x");
}

TEST(DingTalkMessages, KeywordGuard) {
  // Both keywords are looked for in title and text together. What is missing is added to the text
  // as a closing quote line, after its trailing newlines are stripped; here the title holds both,
  // so the text stays as it is.
  EXPECT_EQ(ensureDingTalkKeywords("Tilvar · 监控异常", "x").second, "x");
  EXPECT_EQ(ensureDingTalkKeywords("Acme · 监控异常", "body\n\n\n").second, "body\n\n> Tilvar");
  EXPECT_EQ(ensureDingTalkKeywords("Acme", "body").second, "body\n\n> 监控 · Tilvar");
  EXPECT_EQ(ensureDingTalkKeywords("Acme", "Tilvar body").second, "Tilvar body\n\n> 监控");
  // Only the text is ever extended; the title comes back unchanged even when it holds neither
  // keyword.
  EXPECT_EQ(ensureDingTalkKeywords("Acme", "body").first, "Acme");
}

// Installs a known environment and label translator for each test. Both are process-wide, so
// TearDown clears them to keep later tests independent. A test that changes env hands it to useEnv
// again before the next call.
class DingTalkTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = dingtalk_testing::enabledEnv("oapi.dingtalk.com");
    dingtalk_testing::useEnv(env);
    // Only the timeout key is translated; other keys come back as they are, so a wrong lookup
    // would show up in the expected text.
    notify::SetLabelTranslator([](std::string_view key) -> std::string {
      return key == "err_type_timeout" ? "超时" : std::string(key);
    });
  }
  void TearDown() override {
    SetDingTalkEnvForTest({});
    notify::SetLabelTranslator({});
  }
  DingTalkEnv env;
};

TEST_F(DingTalkTextTest, DownMessageFirstAndReminder) {
  // The 1 is the alert number: the first alert has no reminder wording, while 3 below changes the
  // title and adds the reminder line. fixTime turns the time into T so that whole texts can be
  // compared.
  auto [title, text] = buildMonitorDownDingTalkMarkdown("Shop", "https://shop.example/", "Tokyo", 200, 503, 1,
                                                        "timeout", "https://status.example.com/share/monitor?t=x");
  EXPECT_EQ(title, "Tilvar · 监控异常");
  EXPECT_EQ(fixTime(text),
            "#### 🔴 监控异常\n\n> **Shop** 探测失败，请及时处理。\n\n---\n\n"
            "**监控名称**：Shop\n\n**探测节点**：Tokyo\n\n**URL**：https://shop.example/\n\n"
            "**期望 / 实际**：200 / 503\n\n**错误类型**：超时\n\n**时间**：T"
            "\n\n[查看详情](https://status.example.com/share/monitor?t=x)"
            "\n\n---\n\n[Tilvar](https://status.example.com/)");

  env.appName = "  Acme  ";
  dingtalk_testing::useEnv(env);
  // Blank values drop their lines: no node and no details link appear. An empty error type is kept
  // as "-", and a status of 0 is printed as it stands.
  auto [rtitle, rtext] = buildMonitorDownDingTalkMarkdown("Shop", "u", " ", 200, 0, 3, "", " ");
  EXPECT_EQ(rtitle, "Acme · 监控仍异常");
  EXPECT_EQ(fixTime(rtext),
            "#### 🔴 监控仍异常（第 3 次提醒）\n\n> **Shop** 探测失败，请及时处理。\n\n---\n\n"
            "**监控名称**：Shop\n\n**URL**：u\n\n**期望 / 实际**：200 / 0\n\n**错误类型**：-\n\n**时间**：T"
            "\n\n**提醒**：故障持续中，这是第 3 次提醒。\n\n---\n\n[Acme](https://status.example.com/)");
}

TEST_F(DingTalkTextTest, ActionCardFormLeavesTheLinkToTheButton) {
  env.dingtalk.message_format = "ACTIONCARD";
  dingtalk_testing::useEnv(env);
  // The details link is passed in but must not show up in the text. The format name is given in
  // capitals, so it is matched without regard to case.
  auto [title, text] = buildMonitorRecoveryDingTalkMarkdown("Shop", "", "https://d/x", 87);
  EXPECT_EQ(title, "Tilvar · 监控已恢复");
  EXPECT_EQ(fixTime(text),
            "#### 🟢 监控已恢复\n\n> **Shop** 已恢复正常。\n\n---\n\n"
            "**监控名称**：Shop\n\n**响应时间**：87 ms\n\n**时间**：T"
            "\n\n---\n\n[Tilvar](https://status.example.com/)");
}

TEST_F(DingTalkTextTest, TestMessageAndSiteDefaults) {
  auto [title, text] = BuildDingTalkTestMarkdown("alice");
  EXPECT_EQ(title, "Tilvar · 监控告警测试");
  EXPECT_EQ(fixTime(text),
            "#### ✅ 钉钉机器人已连接\n\n> 您已成功配置 **监控** 告警通道，后续站点异常将推送到本群。\n\n---\n\n"
            "**账号**：alice\n\n**时间**：T\n\n---\n\n[Tilvar](https://status.example.com/)");
  // A site URL made only of slashes counts as unset and yields the local default address.
  env.siteURL = "///";
  dingtalk_testing::useEnv(env);
  EXPECT_EQ(dingTalkSiteURL(), "http://127.0.0.1:8282");
  SetDingTalkEnvForTest({});  // nothing loaded
  EXPECT_EQ(dingTalkSiteURL(), "http://127.0.0.1:8282");
  // With no environment the defaults apply, and they leave the channel switched off.
  EXPECT_FALSE(dingTalkConfig().enabled);
  EXPECT_EQ(dingTalkConfig().daily_limit_alert, 200);
  EXPECT_EQ(dingTalkConfig().webhook_host_allowlist, std::vector<std::string>{"oapi.dingtalk.com"});
}

TEST(DingTalkMessages, PayloadMemberOrderAndEscaping) {
  EXPECT_EQ(dingTalkMarkdownPayload("T <1>", "a & b\u2028", true),
            R"({"msgtype":"markdown","markdown":{"title":"T \u003c1\u003e","text":"a \u0026 b\u2028"},)"
            R"("at":{"isAtAll":true}})");
  EXPECT_EQ(dingTalkActionCardPayload("t", "x\n", "查看详情", "https://d/?a=1&b=2"),
            R"({"msgtype":"actionCard","actionCard":{"title":"t","text":"x\n","btnOrientation":"0",)"
            R"("singleTitle":"查看详情","singleURL":"https://d/?a=1\u0026b=2"}})");
  // Without a button text and link, both button members are left out instead of being sent empty.
  EXPECT_EQ(dingTalkActionCardPayload("t", "x", "", ""),
            R"({"msgtype":"actionCard","actionCard":{"title":"t","text":"x","btnOrientation":"0"}})");
}

}  // namespace
