/*
 * Lets a test lay out files, send a request to the wizard's handlers and read status, headers and
 * body back as one value. SetUp clears state kept outside the fixture, creates the directory and
 * registers the routes; call() then has the router serve a request into a recorder and copies the
 * outcome into an Answer.
 */
#pragma once
// A throwaway project directory as the working directory, with the wizard's routes on a
// route table, and requests answered in memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "install/install_i18n.h"
#include "install/routes.h"
#include "install/install_mode.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "support/temp_dir.h"

#include <fmt/format.h>

namespace wizardtest {

namespace stdfs = std::filesystem;

struct Answer {
  int status = 0;
  platform::http::Headers header;
  std::string body;
  // A body that does not parse gives a null value, so a comparison on it fails instead of reading
  // an empty result.
  platform::json::OrderedJson json() const {
    auto j = platform::json::Parse(body);
    return j ? *j : platform::json::OrderedJson();
  }
};

class WizardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Config and bundle cache outlive a single test, so what an earlier one left is dropped before
    // any route runs.
    core::ResetConfigState();
    install::resetInstallBundleCache();
    dir = std::make_unique<testsupport::TempDir>(true);
    install::registerInstallRoutes(routes);
    routes.handle("/", install::HandleInstallModeRoot);
  }
  void TearDown() override {
    dir.reset();
    core::ResetConfigState();
  }

  // Copies a file or folder of the source tree into the project directory.
  void copySource(const std::string& srcRel, const std::string& destRel) {
    stdfs::path src = stdfs::path(TILVAR_SOURCE_DIR) / srcRel;
    stdfs::path dst = dir->path() / destRel;
    // std::filesystem::copy does not create missing parent folders.
    stdfs::create_directories(dst.parent_path());
    stdfs::copy(src, dst, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
  }
  void write(const std::string& rel, const std::string& content) { dir->write(rel, content); }
  // A file that cannot be read gives an empty string; use exists() to tell it from an empty file.
  std::string read(const std::string& rel) {
    auto t = platform::fs::ReadFile((dir->path() / rel).string());
    return t ? *t : std::string();
  }
  bool exists(const std::string& rel) { return stdfs::exists(dir->path() / rel); }
  // With this file in place the install page answers 503.
  void lock() { write("cache/install.lock", "locked\n"); }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = platform::http::Request::make(method, target);
    r.body = body;
    for (auto& [k, v] : headers) r.header.add(k, v);
    platform::http::ResponseRecorder rec;
    routes.serve(r, rec);
    return {rec.code(), rec.result(), rec.body()};
  }
  Answer postJSON(const std::string& target, const std::string& body) {
    return call("POST", target, body, {{"Content-Type", "application/json"}});
  }

  std::unique_ptr<testsupport::TempDir> dir;
  // GoogleTest builds a new fixture object for each test, so SetUp registers the routes on an
  // empty table.
  platform::http::Router routes;
};

}  // namespace wizardtest
