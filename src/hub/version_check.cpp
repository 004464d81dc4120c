/*
 * Answers the console's update check, relays the hub's notices and remembers when the
 * administrator has dismissed the update prompt. A version check is served from the cached answer
 * if the hub was already reached on this local day; otherwise it asks the hub, records the success
 * and caches the body. Both ways end in writeVersionCheckJSON, which adds the dismissal state at
 * sending time, so a dismissal also affects a cached answer. State lives in three small files
 * under cache/, relative to the working directory, each with its own mutex.
 */
#include "hub/version_check.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/brand.h"
#include "core/config.h"
#include "core/envelope.h"
#include "core/guards.h"
#include "core/official_brand.h"
#include "platform/env/test_switches.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace hub {

namespace http = platform::http;
using platform::json::Json;
using platform::json::OrderedJson;

namespace {

// In bytes; applies to the cached copy only, not to the answer sent to the console.
constexpr std::size_t kCachedBodyMax = 65536;
// Hub answers are read up to this size; the console needs far less.
constexpr std::size_t kHubAnswerCap = 1 << 20;

// 15 seconds; TILVAR_TEST_HUB_TIMEOUT_MS, read once, replaces it (test builds only).
std::chrono::milliseconds hubTimeout() {
  // An unset or empty switch keeps the 15000 ms. The static is initialised once, so a later change
  // of the switch has no effect in a running process.
  static const std::chrono::milliseconds t = [] {
    const char* v = platform::env::testSwitch("TILVAR_TEST_HUB_TIMEOUT_MS");
    return v && *v ? std::chrono::milliseconds(std::atoll(v)) : std::chrono::milliseconds(15000);
  }();
  return t;
}

const char* kPingFile = "cache/install_ping.json";
const char* kBodyFile = "cache/install_ping_version_body.json";
const char* kDismissFile = "cache/version_dismiss.json";

// Writers to one file share one temporary name, so they must not overlap. Readers of the cached
// body and of the dismissal take no lock: rename swaps the whole file, and they see either the old
// or the new content.
std::mutex pingMu;     // install_ping.json
std::mutex bodyMu;     // the cached answer's temporary file
std::mutex dismissMu;  // version_dismiss.json

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  // A missing file and an empty one look the same to callers.
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// cache/ (0755), then name.tmp (0644) renamed over the file.
bool writeAtomic(const char* path, std::string_view content) {
  ::mkdir("cache", 0755);
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // Buffered data may reach the disk only at fclose, so a full disk can show up here first. fclose
  // stands on the left of && so that it also runs after a short write.
  ok = (std::fclose(f) == 0) && ok;
  ::chmod(tmp.c_str(), 0644);
  // On failure the temporary file is removed and the previous file stays as it was.
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// A missing, damaged or non-object file reads as an empty object, so callers fall back to their
// defaults without an error path.
Json readJSONObject(const char* path) {
  Json j = Json::parse(readFile(path), nullptr, false);
  return j.is_object() ? j : Json::object();
}

int64_t intField(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// The answer to a failed check: a success envelope with has_update false, so an unreachable hub
// never shows up as an error in the console.
void noUpdate(http::ResponseWriter& w) {
  core::writeOK(w, Json{{"current", core::kBuildVersion}, {"has_update", false}, {"latest", ""}}, "");
}

bool debugOn() {
  auto cfg = core::GetConfig();
  return cfg && cfg->app.debug;
}

http::ClientRequest hubGet(const std::string& url) {
  http::ClientRequest q;
  q.url = url;
  q.timeout = hubTimeout();
  q.maxBodyBytes = kHubAnswerCap;
  q.cutAtCap = true;  // a longer answer is unreadable, but its status still counts
  q.maxRedirects = 10;
  return q;
}

}  // namespace

void MarkInstallPingSuccess() {
  std::lock_guard lk(pingMu);
  OrderedJson st;
  st["last_ok_unix"] = nowUnix();
  st["last_fail_unix"] = 0;
  st["fail_count"] = 0;
  std::string product = core::RecordedProductCode();
  // The key is left out, not written empty, when no product code is recorded.
  if (!product.empty()) st["product"] = product;
  st["version"] = core::kBuildVersion;
  (void)writeAtomic(kPingFile, st.dump(2));
}

bool InstallPingDoneToday() {
  int64_t last;
  {
    std::lock_guard lk(pingMu);
    last = intField(readJSONObject(kPingFile), "last_ok_unix");
  }
  // 0 stands for a missing file, a damaged one or one without the field.
  if (last <= 0) return false;
  std::time_t a = static_cast<std::time_t>(last), b = std::time(nullptr);
  std::tm ta{}, tb{};
  localtime_r(&a, &ta);
  localtime_r(&b, &tb);
  // Compares calendar days in local time, not a 24-hour span: a success at 23:50 no longer counts
  // at 00:10. The year is needed because the day number repeats every year.
  return ta.tm_year == tb.tm_year && ta.tm_yday == tb.tm_yday;
}

void CacheVersionCheckBody(std::string_view body) {
  // An empty answer must not replace a usable cached one.
  if (body.empty()) return;
  std::lock_guard lk(bodyMu);
  (void)writeAtomic(kBodyFile, body.substr(0, std::min(body.size(), kCachedBodyMax)));
}

std::string LoadCachedVersionCheckBody() { return readFile(kBodyFile); }

// Takes no lock itself, because persistVersionDismiss calls it while holding dismissMu, and
// locking a std::mutex twice in one thread is not allowed.
versionDismissState loadVersionDismissState() {
  Json j = readJSONObject(kDismissFile);
  versionDismissState s;
  if (auto it = j.find("dismissed_version"); it != j.end() && it->is_string()) s.dismissed_version = *it;
  s.close_until = intField(j, "close_until");
  s.updated_at = intField(j, "updated_at");
  return s;
}

void persistVersionDismiss(std::string_view type, std::string_view version) {
  // Held over reading, changing and writing, so that two dismissals at once cannot lose each
  // other's field.
  std::lock_guard lk(dismissMu);
  versionDismissState s = loadVersionDismissState();
  int64_t now = nowUnix();
  std::string v = platform::text::TrimSpace(version);
  if (platform::text::ToLower(platform::text::TrimSpace(type)) == "version") {
    if (!v.empty()) s.dismissed_version = v;
  } else {
    // Any type other than "version" silences the prompt for 24 hours: at time 1000000 this stores
    // 1086400. The dismissed version read above is written back unchanged.
    s.close_until = now + 86400;
  }
  OrderedJson out;
  out["dismissed_version"] = s.dismissed_version;
  out["close_until"] = s.close_until;
  out["updated_at"] = now;
  // The version comes from the query as sent: bytes that are no UTF-8 are written as U+FFFD.
  (void)writeAtomic(kDismissFile, platform::json::MarshalIndent(out, "", "  "));
}

void applyVersionDismissSuppress(Json& data) {
  versionDismissState s = loadVersionDismissState();
  // The time limit is tested first and covers every version. Once the clock reaches close_until,
  // only the version comparison below can still suppress the prompt.
  if (s.close_until > nowUnix()) {
    data["suppress_prompt"] = true;
    return;
  }
  std::string latest;
  if (auto it = data.find("latest"); it != data.end() && !it->is_null())
    latest = it->is_string() ? it->get<std::string>() : it->dump();
  latest = platform::text::TrimSpace(latest);
  // Plain text equality, not version order: after 1.2.0 is dismissed, 1.2.1 prompts again. The key
  // is only ever set to true here; a value already in the data is otherwise left alone.
  if (!latest.empty() && !s.dismissed_version.empty() && latest == s.dismissed_version) data["suppress_prompt"] = true;
}

void writeVersionCheckJSON(http::ResponseWriter& w, std::string_view body) {
  // The fallback: a body that does not parse, or has no data object, goes out byte for byte.
  std::string out(body);
  Json j = Json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("data");
    if (it != j.end() && it->is_object()) {
      applyVersionDismissSuppress(*it);
      // Whole numbers are written without a fraction, as the hub's JSON library would.
      std::function<void(Json&)> wholeNumbers = [&](Json& v) {
        if (v.is_number_float()) {
          double d = v.get<double>();
          if (d == static_cast<double>(static_cast<int64_t>(d)) && std::abs(d) < 9e15) v = static_cast<int64_t>(d);
        } else if (v.is_structured()) {
          for (auto& c : v) wholeNumbers(c);
        }
      };
      // Runs over the whole answer, not just data, after the dismissal key has been added.
      wholeNumbers(j);
      // Compact output; the replace handler writes invalid UTF-8 as U+FFFD where dump would
      // otherwise throw.
      out = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(out);
}

void HandleAdminVersionCheck(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  if (r.method != "GET") return http::error(w, "Method Not Allowed", 405);
  // fresh=1 skips the cache. An empty or missing cached body also falls through to the hub, even
  // if today's check is recorded as done.
  if (r.query().get("fresh") != "1" && InstallPingDoneToday()) {
    std::string cached = LoadCachedVersionCheckBody();
    if (!cached.empty()) return writeVersionCheckJSON(w, cached);
  }
  std::string url = core::officialHubAPIURL("/api/v1/version", {{"product", core::RecordedProductCode()},
                                                                 {"current", core::kBuildVersion},
                                                                 {"release", core::kReleaseBuildDate},
                                                                 {"edition", "free"}});
  if (debugOn()) platform::log::printf("[adminVersionCheck] GET {}", url);
  auto res = http::fetch(hubGet(url));
  if (!res) {
    platform::log::printf("[adminVersionCheck] request version API failed: {} url={}", res.error().what(), url);
    return noUpdate(w);
  }
  if (res->status != 200) {
    platform::log::printf("[adminVersionCheck] version API returned status: {} url={}", res->status, url);
    return noUpdate(w);
  }
  if (res->cut) return noUpdate(w);  // unreadable body: no log line
  // Reached only with a complete 200 answer. The failure paths above leave the ping file
  // untouched, so after them the next check asks the hub again instead of waiting for tomorrow.
  MarkInstallPingSuccess();
  CacheVersionCheckBody(res->body);
  writeVersionCheckJSON(w, res->body);
}

void HandleAdminNoticesProxy(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  if (r.method != "GET") return http::error(w, "Method Not Allowed", 405);
  std::string url =
      core::officialHubAPIURL("/api/v1/notices", {{"limit", "20"}, {"product", core::RecordedProductCode()}});
  if (debugOn()) platform::log::printf("[adminNoticesProxy] GET {}", url);
  auto res = http::fetch(hubGet(url));
  // Nothing is cached here, and unlike the version check a failure reaches the console, as a 502.
  // A good answer is passed on unchanged.
  if (!res) {
    platform::log::printf("[adminNoticesProxy] request notices failed: {} url={}", res.error().what(), url);
    return core::writeErr(w, 502, 502, "Failed to fetch notices.");
  }
  if (res->status != 200) {
    platform::log::printf("[adminNoticesProxy] notices API returned status: {} url={}", res->status, url);
    return core::writeErr(w, 502, 502, "Notices API unavailable.");
  }
  // An answer over the size cap counts as unreadable (no log line, as any read failure).
  if (res->cut) return core::writeErr(w, 502, 502, "Failed to read notices.");
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  w.write(res->body);
}

void HandleAdminVersionDismiss(http::Request& r, http::ResponseWriter& w) {
  if (!core::requireAdminJSON(w, r)) return;
  // type=version&v=1.2.0 hides that one version; type=close hides the prompt for a day.
  persistVersionDismiss(r.query().get("type"), r.query().get("v"));
  core::writeOK(w, Json(), "ok");
}

}  // namespace hub
