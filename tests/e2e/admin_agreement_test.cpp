// The product agreement page of the admin console, from the outside.
#include <gtest/gtest.h>

#include "support/installed_site.h"

namespace {
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
}  // namespace

TEST(AdminAgreementE2E, AdministratorReadsTheAgreementOthersDoNot) {
  TILVAR_INSTALLED_SITE(site, R"({"language":{"default":"en"}})");
  site->server.writeFile("install/product_agreement_en.md", "# Terms <b>\nUse it & enjoy");
  auto admin = site->addUser("root", 1);
  auto user = site->addUser("alice", 2);
  ASSERT_TRUE(site->server.start()) << site->server.log();

  auto page = *site->server.get("/admin/product-agreement", {{"Cookie", admin.cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<h1>Terms &lt;b&gt;</h1>")) << page.body;
  // Only heading lines are converted; the plain line keeps its ampersand as written.
  EXPECT_TRUE(contains(page.body, "<h1>Terms &lt;b&gt;</h1>\nUse it & enjoy</div>")) << page.body;
  EXPECT_TRUE(contains(page.body, "install/product_agreement_en.md"));

  EXPECT_EQ(site->server.get("/admin/product-agreement", {{"Cookie", user.cookie}})->status, 403);
  auto anon = *site->server.get("/admin/product-agreement");
  EXPECT_EQ(anon.status, 302);
  EXPECT_EQ(anon.header("Location"), "/login?redirect=%2Fadmin%2Fproduct-agreement");
}
