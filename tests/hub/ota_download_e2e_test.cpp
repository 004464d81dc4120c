// The upgrade-package download and the software-upgrade endpoints of the test build's server,
// whose hub base (http://hub.tilvar.test) is pointed at the hub stand-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "support/hub_site.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::HubFailure;
using testsupport::readBytes;
using testsupport::sha256Hex;

const std::string kPkgPath = "/pkg/tilvar-3.49.5.zip";
const std::string kPkgName = "tilvar-3.49.5.zip";
const std::string kStatusFile = "ota-download.json";

std::string packageBytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937 rng(7);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string versionRecord(const std::string& url, const std::string& sha, std::size_t size) {
  return json{{"success", true},
              {"message", ""},
              {"data",
               {{"latest", "3.49.5"},
                {"package_url", url},
                {"package_sha256", sha},
                {"package_size", size},
                {"package_product", "tilvar"},
                {"package_edition", "free"}}}}
      .dump();
}

// A hub site offering one package.
struct UpgradeSite : testsupport::HubSite {
  std::string content = packageBytes(200000);

  bool open(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    hub.addFile(kPkgPath, content);
    hub.setJSON("/api/v1/version", versionRecord("http://hub.tilvar.test" + kPkgPath, sha256Hex(content), content.size()));
    return start(json::object(), env);
  }
  json status() {
    auto j = callJSON("GET", "/admin/ota-download-status");
    return j.is_object() && j.contains("data") ? j["data"]["status"] : json();
  }
  json begin(const std::string& body = "") { return callJSON("POST", "/admin/ota-download", body); }
  // The state once the task has left "running".
  json finished() {
    json st;
    EXPECT_TRUE(until(kStatusFile, [&] {
      st = status();
      return st.is_object() && st.value("state", "") != "running";
    }));
    return st;
  }
};

#define UPGRADE_SITE(var) \
  TILVAR_SKIP_WITHOUT_HUB_SITE(); \
  UpgradeSite var;                \
  ASSERT_TRUE(var.open()) << var.log()

TEST(OTADownloadE2E, ResumeExistingPackageVerifyAndDelete) {
  UPGRADE_SITE(u);
  // Guards first.
  EXPECT_EQ(u.site->server
                .request("POST", "/admin/ota-download", {{"Content-Type", "application/x-www-form-urlencoded"}}, "")
                ->status,
            401);
  auto member = u.site->addUser("member", 2);
  EXPECT_EQ(u.site->server.request("GET", "/admin/ota-list", {{"Cookie", member.cookie}})->status, 403);
  EXPECT_EQ(u.call("HEAD", "/admin/ota-list").status, 405);

  auto list = json::parse(u.call("GET", "/admin/ota-list").body);
  EXPECT_EQ(list["data"]["files"], json::array());
  EXPECT_EQ(list["data"]["root"], fs::canonical(u.dir()).string());

  // A connection dropped mid-body: the next attempt asks for the rest.
  u.hub.fail(kPkgPath, HubFailure::DropMidBody, 1);
  auto started = u.begin();
  EXPECT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(started["data"]["status"]["state"], "running");
  auto done = u.finished();
  EXPECT_EQ(done["state"], "done") << done.dump();
  EXPECT_EQ(done["percent"], 100);
  EXPECT_EQ(done["received"], u.content.size());
  auto calls = u.hub.log(kPkgPath);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].range, "");
  EXPECT_EQ(calls[1].range, "bytes=" + std::to_string(u.content.size() / 2) + "-");
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);
  EXPECT_FALSE(fs::exists(u.dir() / (kPkgName + ".part")));

  // The package exists now: 409 unless overwrite is 1 or true in any case.
  const std::string exists =
      R"({"data":{"filename":"tilvar-3.49.5.zip","need_overwrite":true,"version":"3.49.5"},"error_code":409,"message":"3.49.5 版本已存在","success":false})"
      "\n";
  auto again = u.call("POST", "/admin/ota-download");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, exists);
  EXPECT_EQ(u.call("POST", "/admin/ota-download", "overwrite=yes").body, exists);
  EXPECT_EQ(u.call("POST", "/admin/ota-download?overwrite=on").body, exists);
  EXPECT_EQ(u.begin("overwrite=TRUE")["success"], true);
  EXPECT_EQ(u.finished()["state"], "done");

  // A server that ignores the range: the part file is rewritten in the same attempt.
  fs::remove(u.dir() / kPkgName);
  { std::ofstream(u.dir() / (kPkgName + ".part"), std::ios::binary) << std::string(1000, 'x'); }
  u.hub.fail(kPkgPath, HubFailure::RangeIgnored, 1);
  std::size_t before = u.hub.log(kPkgPath).size();
  EXPECT_EQ(u.begin()["success"], true);
  EXPECT_EQ(u.finished()["state"], "done");
  calls = u.hub.log(kPkgPath);
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().range, "bytes=1000-");
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);

  // Verify: names reduced to the package directory, digest case ignored.
  std::string sha = sha256Hex(u.content), upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = json::parse(u.call("POST", "/admin/ota-verify", "filename=../" + kPkgName + "&sha256=" + upper).body);
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["data"], (json{{"ok", true}, {"sha256", sha}}));
  EXPECT_EQ(ok["message"], "SHA-256 matches");
  auto plain = json::parse(u.call("POST", "/admin/ota-verify", "filename=" + kPkgName).body);
  EXPECT_EQ(plain["data"]["sha256"], sha);
  EXPECT_EQ(plain["message"], "");
  struct Bad {
    std::string body;
    std::string sha;
  } bad[] = {{"filename=config.json", ""},
             {"filename=tilvar-9.9.9.zip", ""},
             {"filename=" + kPkgName + "&sha256=" + std::string(64, '0'), sha}};
  for (const auto& b : bad) {
    auto r = u.call("POST", "/admin/ota-verify", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    auto j = json::parse(r.body);
    EXPECT_EQ(j["message"], "Verification failed") << b.body;
    if (b.body != "filename=config.json") {
      EXPECT_EQ(j["data"], (json{{"ok", false}, {"sha256", b.sha}})) << b.body;
    }
  }
  // The query does not name the file to check.
  EXPECT_EQ(u.call("POST", "/admin/ota-verify?filename=" + kPkgName).status, 400);

  auto del = json::parse(u.call("POST", "/admin/ota-delete", "filename=" + kPkgName).body);
  EXPECT_EQ(del, (json{{"data", nullptr}, {"message", "Deleted"}, {"success", true}}));
  EXPECT_FALSE(fs::exists(u.dir() / kPkgName));
  EXPECT_EQ(u.call("POST", "/admin/ota-delete", "filename=config.json").status, 400);
  EXPECT_TRUE(fs::exists(u.dir() / "config.json"));
  EXPECT_EQ(json::parse(u.call("GET", "/admin/ota-list").body)["data"]["files"], json::array());

  // Dismiss clears a finished status.
  auto dismissed = json::parse(u.call("POST", "/admin/ota-download-dismiss").body);
  EXPECT_EQ(dismissed["data"]["status"]["state"], "idle");
  EXPECT_FALSE(dismissed["data"]["status"].contains("filename"));
}

TEST(OTADownloadE2E, FailuresEndInError) {
  UPGRADE_SITE(u);
  // A wrong digest: error, the part file kept, no package.
  u.hub.fail(kPkgPath, HubFailure::WrongDigest, -1);
  EXPECT_EQ(u.begin()["success"], true);
  auto st = u.finished();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "SHA256 校验失败");
  EXPECT_FALSE(fs::exists(u.dir() / kPkgName));
  EXPECT_TRUE(fs::exists(u.dir() / (kPkgName + ".part")));
  fs::remove(u.dir() / (kPkgName + ".part"));

  // Five failing attempts.
  u.hub.clearFailures();
  u.hub.fail(kPkgPath, HubFailure::Status500, -1);
  std::size_t before = u.hub.log(kPkgPath).size();
  EXPECT_EQ(u.begin()["success"], true);
  st = u.finished();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "下载失败 HTTP 500");
  EXPECT_EQ(u.hub.log(kPkgPath).size(), before + 5);

  // Records naming local addresses are refused before any download starts.
  for (std::string url : {"http://10.0.0.5/tilvar-3.49.5.zip", "http://127.0.0.2/tilvar-3.49.5.zip",
                          "ftp://hub.tilvar.test/tilvar-3.49.5.zip"}) {
    u.hub.setJSON("/api/v1/version", versionRecord(url, sha256Hex(u.content), u.content.size()));
    auto r = u.call("POST", "/admin/ota-download");
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(json::parse(r.body)["message"], "升级包下载地址无效（须为公网 http/https，禁止内网地址）") << url;
  }
  EXPECT_EQ(u.status()["state"], "error");  // refusals leave the status alone
}

TEST(OTADownloadE2E, ResumeEdges) {
  UPGRADE_SITE(u);
  const fs::path part = u.dir() / (kPkgName + ".part");
  const std::string sha = sha256Hex(u.content);
  auto seedPart = [&](const std::string& bytes) { std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes; };
  auto requests = [&] { return u.hub.log(kPkgPath).size(); };

  // A part file at least the package size is verified without a request: a good one becomes the
  // package, a damaged one ends in error and stays for the administrator to delete.
  std::string damaged = u.content;
  damaged.back() = static_cast<char>(damaged.back() ^ 1);
  struct Complete {
    std::string name, bytes, state, error;
  } complete[] = {
      {"complete", u.content, "done", ""},
      {"complete but damaged", damaged, "error", "SHA256 校验失败"},
  };
  for (const auto& c : complete) {
    SCOPED_TRACE(c.name);
    fs::remove(u.dir() / kPkgName);
    seedPart(c.bytes);
    std::size_t before = requests();
    EXPECT_EQ(u.begin()["success"], true);
    auto st = u.finished();
    EXPECT_EQ(st["state"], c.state) << st.dump();
    EXPECT_EQ(st.value("error", ""), c.error);
    EXPECT_EQ(requests(), before);
    EXPECT_EQ(fs::exists(part), c.state == "error");
    if (c.state == "done") {
      EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);
    }
  }
  fs::remove(part);

  // A 416 to the resume request while the part file has become complete: finalised at once,
  // no further attempt.
  seedPart(u.content.substr(0, 1000));
  u.hub.fail(kPkgPath, HubFailure::RangeNotSatisfiable, 1);
  u.hub.beforeAnswer(kPkgPath, [&] { seedPart(u.content); });
  std::size_t before = requests();
  EXPECT_EQ(u.begin()["success"], true);
  auto st = u.finished();
  EXPECT_EQ(st["state"], "done") << st.dump();
  ASSERT_EQ(requests(), before + 1);
  EXPECT_EQ(u.hub.log(kPkgPath).back().range, "bytes=1000-");
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);

  // A 416 while the part file is still short: five attempts, then the status code as the error.
  fs::remove(u.dir() / kPkgName);
  seedPart(u.content.substr(0, 1000));
  u.hub.fail(kPkgPath, HubFailure::RangeNotSatisfiable, -1);
  before = requests();
  EXPECT_EQ(u.begin()["success"], true);
  st = u.finished();
  EXPECT_EQ(st["state"], "error");
  EXPECT_EQ(st["error"], "下载失败 HTTP 416");
  EXPECT_EQ(requests(), before + 5);
  EXPECT_EQ(fs::file_size(part), 1000u);
  fs::remove(part);
  u.hub.clearFailures();

  // An answer without Content-Length, and a hub that names no size: the total comes from the file.
  u.hub.setJSON("/api/v1/version", versionRecord("http://hub.tilvar.test" + kPkgPath, sha, 0));
  u.hub.fail(kPkgPath, HubFailure::NoLength, 1);
  EXPECT_EQ(u.begin()["success"], true);
  st = u.finished();
  EXPECT_EQ(st["state"], "done") << st.dump();
  EXPECT_EQ(st["total"], u.content.size());
  EXPECT_EQ(st["received"], u.content.size());
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);
}

TEST(OTADownloadE2E, RedirectsAreCheckedAtConnectTime) {
  UPGRADE_SITE(u);
  struct Case {
    std::string location;
    std::string errorPart;
  } cases[] = {
      {"http://127.0.0.2:" + std::to_string(u.hub.port()) + kPkgPath, "private or local address not allowed"},
      {"ftp://hub.tilvar.test" + kPkgPath, "unsupported scheme"},
  };
  for (const auto& c : cases) {
    u.hub.clearFailures();
    u.hub.redirectTo(kPkgPath, c.location);
    EXPECT_EQ(u.begin()["success"], true);
    auto st = u.finished();
    EXPECT_EQ(st["state"], "error") << c.location;
    EXPECT_NE(st.value("error", "").find(c.errorPart), std::string::npos) << st.dump();
    EXPECT_FALSE(fs::exists(u.dir() / kPkgName));
  }
}

TEST(OTADownloadE2E, CancelAlwaysEndsPaused) {
  UPGRADE_SITE(u);
  u.hub.fail(kPkgPath, HubFailure::Slow, -1);
  std::mt19937 rng(11);
  for (int round = 0; round < 6; ++round) {
    json started;
    // Refused while the last round's task is still ending; its end writes the status file.
    ASSERT_TRUE(u.until(kStatusFile, [&] {
      started = u.begin();
      return started.value("success", false);
    })) << started.dump();
    auto busy = u.call("POST", "/admin/ota-download");
    EXPECT_EQ(busy.status, 400);
    EXPECT_EQ(json::parse(busy.body)["message"], "已有下载任务进行中");
    // Cancel at a random moment: after a few status reads.
    for (int i = static_cast<int>(rng() % 6); i > 0; --i) u.status();
    auto cancelled = json::parse(u.call("POST", "/admin/ota-download-cancel").body);
    EXPECT_EQ(cancelled["data"]["status"]["state"], "paused") << cancelled.dump();
    EXPECT_EQ(cancelled["data"]["status"]["error"], "已取消");
    // Until the task has ended (a new start is accepted), and after, the state stays paused.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(u.status()["state"], "paused") << "round " << round;
  }
  ASSERT_TRUE(u.until(kStatusFile, [&] {
    return u.callJSON("POST", "/admin/ota-download-dismiss")["data"]["status"]["state"] == "idle";
  }));
  EXPECT_EQ(u.status()["state"], "idle");
}

TEST(OTADownloadE2E, CancelDuringTheRetryPauseEndsTheTaskAtOnce) {
  TILVAR_SKIP_WITHOUT_HUB_SITE();
  UpgradeSite u;
  // A pause far longer than the wait guard below: only a cancel can end it in time.
  ASSERT_TRUE(u.open({{"TILVAR_TEST_RETRY_PAUSE_MS", "600000"}})) << u.log();
  u.hub.fail(kPkgPath, HubFailure::Status500, -1);
  EXPECT_EQ(u.begin()["success"], true);
  ASSERT_TRUE(u.hub.waitForRequests(kPkgPath, 1));  // the first attempt failed: the pause begins
  EXPECT_EQ(u.callJSON("POST", "/admin/ota-download-cancel")["data"]["status"]["state"], "paused");
  u.hub.clearFailures();
  json started;
  ASSERT_TRUE(u.until(kStatusFile, [&] {
    started = u.begin();
    return started.value("success", false);
  })) << started.dump();
  EXPECT_EQ(u.finished()["state"], "done");
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);
}

TEST(OTADownloadE2E, KilledDuringDownloadComesBackPaused) {
  UPGRADE_SITE(u);
  u.hub.fail(kPkgPath, HubFailure::Slow, -1);
  EXPECT_EQ(u.begin()["success"], true);
  ASSERT_TRUE(u.until(kStatusFile, [&] { return u.status().value("received", 0) > 0; }));
  ::kill(u.site->server.pid(), SIGKILL);
  u.site->server.waitExit();
  ASSERT_TRUE(u.site->server.start()) << u.site->server.log();
  auto st = u.status();
  EXPECT_EQ(st["state"], "paused") << st.dump();
  EXPECT_EQ(st["error"], "进程重启后请继续下载");
  EXPECT_EQ(st["filename"], kPkgName);

  // Resuming continues from the part file.
  u.hub.clearFailures();
  auto part = fs::file_size(u.dir() / (kPkgName + ".part"));
  ASSERT_GT(part, 0u);
  EXPECT_EQ(u.begin()["success"], true);
  EXPECT_EQ(u.finished()["state"], "done");
  EXPECT_EQ(u.hub.log(kPkgPath).back().range, "bytes=" + std::to_string(part) + "-");
  EXPECT_EQ(readBytes(u.dir() / kPkgName), u.content);
}

}  // namespace
