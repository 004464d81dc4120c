#pragma once
// An installed site for end-to-end tests: the real binary in a project directory with the
// site's templates, static files and language packs, a database of its own with the schema
// imported, config.json pointing at it and the install lock written.
//
//   TILVAR_INSTALLED_SITE(site, R"({"language":{"enable_switch":true}})");  // skips without a DB
//   auto admin = site->addUser("root", 1);           // a user row with a live login session
//   ASSERT_TRUE(site->server.start()) << site->server.log();
//   auto r = site->server.get("/admin/schema-status", {{"Cookie", admin.cookie}});
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/e2e_server.h"
#include "support/test_db.h"

namespace testsupport {

struct SiteUser {
  int64_t id = 0;
  std::string name;
  std::string cookie;  // "wq_token=..; wq_uid=..; wq_uname=.." for a Cookie header
};

class InstalledSite {
 public:
  // sections are merged over the defaults (server on the free port, the test database,
  // English and Chinese loaded, switching off) section by section.
  static platform::Result<std::unique_ptr<InstalledSite>> create(nlohmann::json sections = nlohmann::json::object());

  // Inserts an active user (role 1 administrator, 2 user) with a login session.
  SiteUser addUser(const std::string& name, int role);
  // Rewrites config.json from the current sections.
  void writeConfig();

  E2EServer server;
  std::unique_ptr<TestDatabase> database;
  nlohmann::json config;
};

}  // namespace testsupport

#define TILVAR_INSTALLED_SITE(var, sectionsJSON)                                       \
  if (!::testsupport::testDBServerOptions()) GTEST_SKIP() << ::testsupport::kNoTestDB; \
  auto var##_made = ::testsupport::InstalledSite::create(nlohmann::json::parse(sectionsJSON)); \
  ASSERT_TRUE(var##_made.has_value()) << var##_made.error().message;                   \
  auto var = std::move(*var##_made)
