#pragma once
// Loads a site configuration for a test: writes <dir>/config.json from the given sections
// (both ipgeo paths filled in so loading does not rewrite it) and runs core::LoadConfig.
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

void loadTestConfig(const std::string& dir, nlohmann::json sections);

}  // namespace testsupport
