/*
 * Builds the site for the web benchmarks; both checks come before it is created, so a missing tool
 * or database leaves nothing behind.
 */
#include "bench_site.h"

#include <cstdio>
#include <cstdlib>

#include "support/test_db.h"

std::unique_ptr<testsupport::InstalledSite> makeBenchSite(nlohmann::json sections) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "wrk is not installed\n");
    return nullptr;
  }
  if (!testsupport::testDBServerOptions()) {
    std::fprintf(stderr, "%s\n", testsupport::kNoTestDB);
    return nullptr;
  }
  testsupport::raiseFileLimit();
  // Written over whatever the caller passed, so these two settings win; in an empty object the
  // sections are created here.
  sections["monitor"]["worker_enabled"] = false;
  sections["server"]["max_connections_per_ip"] = 100000;
  auto made = testsupport::InstalledSite::create(std::move(sections));
  if (!made) {
    std::fprintf(stderr, "site: %s\n", made.error().message.c_str());
    return nullptr;
  }
  return std::move(*made);
}
