/*
 * Writes the given sections as a JSON file and loads it, throwing when the load fails.
 */
#include "support/test_config.h"

#include <fstream>
#include <stdexcept>

#include "core/config.h"

namespace testsupport {

void loadTestConfig(const std::string& dir, nlohmann::json sections) {
  if (!sections.contains("ipgeo")) {
    sections["ipgeo"] = {{"v4_xdb_path", "data/v4.xdb"}, {"v6_xdb_path", "data/v6.xdb"}};
  }
  std::string path = dir + "/config.json";
  {
    // The block closes the stream, so the text is on disk before LoadConfig reads it.
    std::ofstream out(path, std::ios::trunc);
    out << sections.dump(2);
  }
  auto r = core::LoadConfig(path);
  if (!r) throw std::runtime_error("test config: " + r.error().message);
}

}  // namespace testsupport
