#pragma once
// An installed site whose server asks the update-hub stand-in (the test build's hub base
// http://hub.tilvar.test resolves to it), with an administrator. Retry pauses of hub downloads
// are cut to 10 ms. The background downloads mirror their status to a file in the site's
// cache/ after every change; until() re-checks a condition on each such write (inotify), so
// a test waits for the event itself, with a deadline only as a guard against a hang.
//
//   HUB_SITE(u, nlohmann::json::object());            // skips without the test build or a DB
//   u.call("POST", "/admin/ota-download");
//   json st;
//   ASSERT_TRUE(u.until("ota-download.json", [&] { st = status(); return st["state"] != "running"; }));
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hub_standin.h"
#include "support/installed_site.h"

namespace testsupport {

// The server binary asks the stand-in only in a build made with the test hub base.
bool testHubBuild();
std::string sha256Hex(const std::string& bytes);
std::string readBytes(const std::filesystem::path& p);

class HubSite {
 public:
  HubSite() = default;
  ~HubSite();
  HubSite(const HubSite&) = delete;
  HubSite& operator=(const HubSite&) = delete;

  // Creates the site, its administrator and the cache watch, then starts the server with env
  // set for it alone.
  bool start(nlohmann::json sections = nlohmann::json::object(),
             const std::vector<std::pair<std::string, std::string>>& env = {});
  std::string log() const { return site ? site->server.log() : "no site"; }
  std::filesystem::path dir() const { return site->server.dir(); }

  // A request as the administrator (a body is sent as a form).
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "");
  // The answer's JSON (discarded when it is none).
  nlohmann::json callJSON(const std::string& method, const std::string& target, const std::string& body = "");

  // True once done() holds: checked now and after every write of cache/<file>.
  bool until(const std::string& file, const std::function<bool()>& done,
             std::chrono::milliseconds guard = std::chrono::seconds(60));

  HubStandIn hub;
  std::unique_ptr<InstalledSite> site;
  SiteUser admin;

 private:
  int watch_ = -1;
};

}  // namespace testsupport

#define TILVAR_SKIP_WITHOUT_HUB_SITE()                                                           \
  if (!::testsupport::testHubBuild()) GTEST_SKIP() << "the server was built without the test hub base"; \
  if (!::testsupport::testDBServerOptions()) GTEST_SKIP() << ::testsupport::kNoTestDB

#define HUB_SITE(var, sections)   \
  TILVAR_SKIP_WITHOUT_HUB_SITE(); \
  ::testsupport::HubSite var;     \
  ASSERT_TRUE(var.start(sections)) << var.log()
