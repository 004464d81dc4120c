/*
 * Gives tests short ways to post forms and JSON with a session cookie to a running test server, to
 * read its runtime settings file and to look up expected texts in the shipped language packs. The
 * post helpers turn a missing reply into a recorded failure plus an empty response, so the test
 * goes on to its own checks. JSON is parsed with exceptions off, so malformed text becomes a
 * discarded value instead of a throw.
 */
#pragma once
// Helpers for admin tests against the real binary: form and JSON posts with an
// administrator's session, the runtime settings file, and pack texts to compare with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/installed_site.h"

namespace admintest {

using testsupport::HttpResponse;

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The text of a key in a shipped pack (site/language/<locale>/*.json).
inline std::string packText(const std::string& locale, const std::string& key) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(fs::path(TILVAR_SOURCE_DIR) / "site" / "language" / locale)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    // A malformed pack parses to a discarded value, which is_object rejects, so the search moves
    // on to the next file.
    auto j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_object() && j.contains(key)) return j[key].get<std::string>();
  }
  // ADD_FAILURE marks the test as failed without ending it, so a string must still be returned.
  ADD_FAILURE() << "no pack text for " << key;
  return key;
}

// A file that cannot be opened gives an empty string, which runtimeFile then parses to a discarded
// value.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline nlohmann::json runtimeFile(testsupport::InstalledSite& site) {
  return nlohmann::json::parse(readFile(site.server.dir() + "/cache/runtime_config.json"), nullptr, false);
}

inline HttpResponse postForm(testsupport::InstalledSite& site, const std::string& path, const std::string& cookie,
                             const std::string& body, bool ajax = false) {
  std::vector<std::pair<std::string, std::string>> h = {{"Cookie", cookie},
                                                        {"Content-Type", "application/x-www-form-urlencoded"}};
  if (ajax) h.emplace_back("X-Requested-With", "XMLHttpRequest");
  auto r = site.server.request("POST", path, h, body);
  EXPECT_TRUE(r.has_value()) << path;
  return r ? *r : HttpResponse{};
}

inline HttpResponse postJSON(testsupport::InstalledSite& site, const std::string& path, const std::string& cookie,
                             const std::string& body) {
  auto r = site.server.request("POST", path, {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body);
  EXPECT_TRUE(r.has_value()) << path;
  return r ? *r : HttpResponse{};
}

inline nlohmann::json jsonOf(const HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

}  // namespace admintest
