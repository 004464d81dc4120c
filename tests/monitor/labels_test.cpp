#include "monitor/labels.h"

#include <gtest/gtest.h>

#include <map>

#include "core/i18n.h"

TEST(Labels, FormatInterval) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {7200, "2 小时"}, {3600, "1 小时"}, {5400, "90 分钟"}, {60, "1 分钟"},
      {90, "90 秒"},    {0, "0 秒"},      {-60, "-60 秒"},   {-3600, "-3600 秒"},
  };
  for (const auto& [sec, want] : cases) EXPECT_EQ(monitor::FormatInterval(sec), want) << sec;
}

TEST(Labels, StateLabelAndBadge) {
  EXPECT_EQ(monitor::StateLabel(1), "正常");
  EXPECT_EQ(monitor::StateLabel(2), "异常");
  EXPECT_EQ(monitor::StateLabel(0), "未知");
  EXPECT_EQ(monitor::StateLabel(7), "未知");
  EXPECT_EQ(monitor::StateBadgeClass(1), "success");
  EXPECT_EQ(monitor::StateBadgeClass(2), "danger");
  EXPECT_EQ(monitor::StateBadgeClass(-1), "secondary");
}

TEST(Labels, ErrorTypeLabelUsesTranslationsAndFallsBack) {
  monitor::SetLabelTranslator(nullptr);
  EXPECT_EQ(monitor::ErrorTypeLabel(""), "-");
  EXPECT_EQ(monitor::ErrorTypeLabel("weird"), "weird");

  std::map<std::string, std::string, std::less<>> pack = {{"err_type_timeout", "Timeout"}};
  monitor::SetLabelTranslator([&](std::string_view key) {
    auto it = pack.find(key);
    return it == pack.end() ? std::string(key) : it->second;
  });
  EXPECT_EQ(monitor::ErrorTypeLabel("timeout"), "Timeout");
  EXPECT_EQ(monitor::ErrorTypeLabel(" timeout "), "Timeout");  // key built from the trimmed type
  EXPECT_EQ(monitor::ErrorTypeLabel(" odd "), " odd ");        // untranslated: as passed
  EXPECT_EQ(monitor::ErrorTypeLabel(""), "-");
  monitor::SetLabelTranslator(nullptr);
}

TEST(Labels, ErrorTypeLabelsComeFromTheSiteLanguagePacks) {
  monitor::SetLabelTranslator(nullptr);
  core::SetLanguageBaseDir(std::string(TILVAR_SOURCE_DIR) + "/site");
  ASSERT_TRUE(core::InitLocales());
  for (const char* type : {"timeout", "dns_error", "ssl_error", "connection_refused", "connection_error",
                           "request_error", "unexpected_status"}) {
    std::string key = std::string("err_type_") + type;
    for (const char* locale : {"en", "zh-cn"}) {
      std::string text = core::TL(locale, key);
      EXPECT_NE(text, key) << locale << " lacks " << key;
      EXPECT_FALSE(text.empty()) << locale << " " << key;
    }
    EXPECT_EQ(monitor::ErrorTypeLabel(type), core::TL(core::SiteDefaultLocale(), key));
  }
  EXPECT_EQ(monitor::ErrorTypeLabel("no_such_type"), "no_such_type");
}
