#pragma once
// The installed site every web benchmark runs against (the real binary, worker off).
#include <memory>

#include <nlohmann/json.hpp>

#include "support/installed_site.h"

// Checks that wrk and the test database are there, raises the file limit and builds the site
// from sections (the worker is switched off and wrk's connections, all from 127.0.0.1, are let
// past the per-address cap). Prints why and returns nullptr when something is missing.
std::unique_ptr<testsupport::InstalledSite> makeBenchSite(nlohmann::json sections);
