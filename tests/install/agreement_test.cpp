/*
 * Checks which agreement file a language selects, how its text becomes HTML, and what the wizard's
 * read-only endpoints answer before and after the install lock. The fixture tests put files into a
 * temporary site folder and call the routes there, so what an endpoint finds depends on the files
 * written or copied earlier in the same test. The formatter tests need no site.
 */
#include <gtest/gtest.h>

#include "install/agreement.h"
#include "wizard_fixture.h"

namespace {

using wizardtest::WizardTest;

// Each write changes what the next lookup finds, so the order of the steps matters.
TEST_F(WizardTest, AgreementFileChoice) {
  write("install/product_agreement.md", "zh");
  EXPECT_EQ(install::InstallAgreementPath("en"), "./install/product_agreement.md");
  write("install/product_agreement_en.md", "en");
  // The language is matched without regard to case and with its region ignored, so "EN-us" selects
  // the English file.
  EXPECT_EQ(install::InstallAgreementPath("EN-us"), "./install/product_agreement_en.md");
  EXPECT_EQ(install::InstallAgreementPath("zh-cn"), "./install/product_agreement.md");
  // The partner's files never serve this edition.
  write("install/product_agreement_kstilvar_en.md", "ks");
  EXPECT_EQ(install::InstallAgreementPath("en"), "./install/product_agreement_en.md");
  std::filesystem::remove_all(dir->path() / "install");
  // The default path is returned even when no file exists, so reading it can still fail.
  EXPECT_EQ(install::InstallAgreementPath("en"), "./install/product_agreement.md");
}

TEST(AgreementFormat, HeadingsAndPlainText) {
  EXPECT_EQ(install::FormatProductAgreementHTML("# Terms\r\nA & B"), "<h1>Terms</h1>\nA & B");
  EXPECT_EQ(install::FormatProductAgreementHTML("plain <b> & \"q\" 'a'\nmore"),
            "<pre class=\"product-agreement-pre\">plain &lt;b&gt; &amp; &#34;q&#34; &#39;a&#39;\nmore</pre>");
  EXPECT_EQ(install::FormatProductAgreementHTML("   \r\n  "), "");
  // One to three hashes make a heading only with a space and text after them. Heading text is
  // escaped, other lines stay as they are, and trailing blanks go only at the very end.
  EXPECT_EQ(install::convertAgreementMarkdownHeadings("   ## Sub <x>\n##word\n#### four\n### \nkeep  "),
            "<h2>Sub &lt;x&gt;</h2>\n##word\n#### four\n### \nkeep");
}

TEST_F(WizardTest, ReadOnlyEndpoints) {
  copySource("site/install/product_agreement_en.md", "install/product_agreement_en.md");
  copySource("site/language/en/install.json", "language/en/install.json");
  copySource("site/language/zh-cn/install.json", "language/zh-cn/install.json");
  auto check = call("GET", "/api/install/check");
  EXPECT_EQ(check.header.get("Content-Type"), "application/json");
  EXPECT_EQ(check.body, "{\"installed\":false,\"success\":true}\n");

  auto terms = call("GET", "/api/install/terms?lang=en").json();
  EXPECT_EQ(terms["success"], true);
  EXPECT_TRUE(terms["data"]["content"].get<std::string>().starts_with("# Tilvar Product Agreement"));
  // Only the English file was copied, and it does not stand in for Chinese. The failure travels in
  // the body, under status 200.
  auto missing = call("GET", "/api/install/terms?lang=zh-cn");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "{\"message\":\"Unable to read product agreement file\",\"success\":false}\n");

  auto v = call("GET", "/api/install/version").json();
  EXPECT_EQ(v["data"]["version"], "3.49.4");
  EXPECT_EQ(v["data"]["release_time"], "20261118");
  EXPECT_EQ(v["data"]["edition"], "free");
  EXPECT_EQ(v["data"]["product_code"], "tilvar");
  EXPECT_EQ(platform::json::Marshal(v["data"]["features"]),
            R"({"batch_ops":false,"dingtalk":true,"probe_agent":false,"reports":false,"share_report":false})");

  lock();
  EXPECT_EQ(call("GET", "/api/install/check").body, "{\"installed\":true,\"success\":true}\n");
  EXPECT_EQ(call("GET", "/api/install/version").status, 200);
}

}  // namespace

namespace {

TEST_F(WizardTest, AdminAgreementPageNeedsASignedInAdministrator) {
  install::registerAdminProductAgreementRoute(routes);
  auto ans = call("GET", "/admin/product-agreement");
  EXPECT_EQ(ans.status, 302);
  // The requested path is percent-encoded into the redirect, so login can lead back to it.
  EXPECT_EQ(ans.header.get("Location"), "/login?redirect=%2Fadmin%2Fproduct-agreement");
}

}  // namespace
