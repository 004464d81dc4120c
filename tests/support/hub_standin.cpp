/*
 * Plays the update hub from scripted answers kept in maps. Requests from the server enter
 * handle(), which logs them, runs a pending hook and holds back those meant to hang; reply() then
 * picks the failure, redirect, file or JSON answer. Tests change the scripts and read the log
 * while requests come in, so both sides share one mutex.
 */
#include "support/hub_standin.h"

namespace testsupport {

// server_ is the last member, so the mutex and maps that handle() uses are built before it and
// destroyed after it.
HubStandIn::HubStandIn() : server_([this](const MiniRequest& r) { return handle(r); }) {
  json_["/api/v1/version"] = {200, R"({"success":true,"message":"","data":{"latest":"3.49.4","has_update":false}})"};
  json_["/api/v1/notices"] = {200, R"({"success":true,"message":"","data":[]})"};
  json_["/api/v1/ipgeo"] = {200, R"({"success":false,"message":"none","data":null})"};
}

HubStandIn::~HubStandIn() {
  {
    // Set under the mutex so that a hanging request can't test closing_ and then miss the notify.
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  released_.notify_all();  // before the server joins its connections
}

std::string HubStandIn::resolveEntry(const std::string& name, int namePort) const {
  return name + ":" + std::to_string(namePort) + ":127.0.0.1:" + std::to_string(port());
}

void HubStandIn::setJSON(const std::string& path, const std::string& body, int status) {
  std::lock_guard lk(mu_);
  json_[path] = {status, body};
}

void HubStandIn::setJSONFor(const std::string& path, const std::string& query, const std::string& body, int status) {
  std::lock_guard lk(mu_);
  // The query is given without its "?": path "/a" and query "v=1" are stored as "/a?v=1", the key
  // reply() tries before "/a".
  json_[path + "?" + query] = {status, body};
}

void HubStandIn::addFile(const std::string& path, const std::string& content) {
  std::lock_guard lk(mu_);
  files_[path] = content;
}

void HubStandIn::fail(const std::string& path, HubFailure how, int times) {
  std::lock_guard lk(mu_);
  // Replaces an earlier failure of the path along with its remaining count; a count of 0 means no
  // failure.
  failures_[path] = {how, times};
}

// Drops redirects as well. Requests already hanging stay so, as they wait for closing_ alone.
void HubStandIn::clearFailures() {
  std::lock_guard lk(mu_);
  failures_.clear();
  redirects_.clear();
}

void HubStandIn::redirectTo(const std::string& path, const std::string& location) {
  std::lock_guard lk(mu_);
  redirects_[path] = location;
}

void HubStandIn::beforeAnswer(const std::string& path, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  hooks_[path] = std::move(fn);
}

std::vector<HubLogEntry> HubStandIn::log() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<HubLogEntry> HubStandIn::log(const std::string& path) const {
  std::vector<HubLogEntry> out;
  // log() takes the mutex and returns a copy, so this must not be called with mu_ held; the mutex
  // isn't recursive.
  for (auto& e : log())
    if (e.path == path) out.push_back(e);
  return out;
}

bool HubStandIn::waitForRequests(const std::string& path, std::size_t n, std::chrono::milliseconds guard) const {
  std::unique_lock lk(mu_);
  // Counts the whole log, so requests from before this call count towards n too.
  return logged_.wait_for(lk, guard, [&] {
    std::size_t seen = 0;
    for (const auto& e : log_) seen += e.path == path;
    return seen >= n;
  });
}

// A null how means a normal answer. The failure kinds handled here change the status, the bytes or
// the way they are sent.
MiniReply HubStandIn::fileReply(const std::string& content, const std::string& range, HubFailure* how) {
  if (how && *how == HubFailure::Status500) return MiniReply{500, {}, "hub down"};
  std::string body = content;
  // Flipping the lowest bit of the last byte keeps the length right, so only a digest check can
  // notice.
  if (how && *how == HubFailure::WrongDigest && !body.empty()) body.back() = static_cast<char>(body.back() ^ 1);
  bool ranged = range.starts_with("bytes=") && !(how && *how == HubFailure::RangeIgnored);
  if (ranged && how && *how == HubFailure::RangeNotSatisfiable) return MiniReply{416, {}, ""};
  MiniReply rep{200, {{"Content-Type", "application/zip"}}, body};
  if (ranged) {
    // stoul stops at the dash, so "bytes=4-" gives 4. For a 10-byte file the answer is 206 with
    // "bytes 4-9/10" and 6 bytes. An end position after the dash is not looked at.
    std::size_t from = std::stoul(range.substr(6));
    // For an empty file this refuses every start, 0 included.
    if (from >= body.size()) return MiniReply{416, {{"Content-Range", "bytes */" + std::to_string(body.size())}}, ""};
    rep.status = 206;
    rep.headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                                "/" + std::to_string(body.size())});
    rep.body = body.substr(from);
  }
  if (how && *how == HubFailure::NoLength) rep.sendLength = false;
  // Half of what this answer carries, after the range was cut: 3 bytes of a 6-byte part.
  if (how && *how == HubFailure::DropMidBody) rep.dropAfter = rep.body.size() / 2;
  if (how && *how == HubFailure::Slow) rep.chunkDelayMs = 50;
  return rep;
}

MiniReply HubStandIn::handle(const MiniRequest& r) {
  std::unique_lock lk(mu_);
  log_.push_back({r.path, r.query, r.header("range")});
  logged_.notify_all();
  if (auto h = hooks_.find(r.path); h != hooks_.end()) {
    // The hook is taken out before it runs, so it fires once. The lock is released meanwhile,
    // because fn may call setters that take mu_ themselves.
    auto fn = std::move(h->second);
    hooks_.erase(h);
    lk.unlock();
    fn();
    lk.lock();
  }
  // Looked up after the hook, so a failure the hook has just set already applies to this request.
  if (auto it = failures_.find(r.path); it != failures_.end() && it->second.second != 0 &&
                                        it->second.first == HubFailure::Hang) {
    if (it->second.second > 0) --it->second.second;
    // The wait gives up mu_, so other requests are still answered while this one hangs.
    released_.wait(lk, [&] { return closing_; });
    return MiniReply{200, {}, "", true, 0};
  }
  return reply(r);
}

// Needs mu_ held by the caller. A positive failure count drops by one per request; a negative one
// never runs out.
MiniReply HubStandIn::reply(const MiniRequest& r) {
  std::optional<HubFailure> how;
  if (auto it = failures_.find(r.path); it != failures_.end() && it->second.second != 0) {
    how = it->second.first;
    if (it->second.second > 0) --it->second.second;
  }
  // The marker stops a loop: "a=1" is sent on to "?a=1&moved=1", and the followed request gets the
  // path's usual answer.
  if (how == HubFailure::Redirect && r.query.find("moved=1") == std::string::npos)
    return MiniReply{302, {{"Location", r.path + "?" + (r.query.empty() ? "" : r.query + "&") + "moved=1"}}, ""};
  if (auto rd = redirects_.find(r.path); rd != redirects_.end()) return MiniReply{302, {{"Location", rd->second}}, ""};
  if (auto f = files_.find(r.path); f != files_.end()) {
    // The fallback value only fills h; without a failure fileReply() gets a null pointer.
    HubFailure h = how.value_or(HubFailure::Redirect);
    return fileReply(f->second, r.header("range"), how ? &h : nullptr);
  }
  auto j = json_.find(r.path + "?" + r.query);
  if (j == json_.end()) j = json_.find(r.path);
  if (j == json_.end()) return MiniReply{404, {}, "not found"};
  MiniReply rep{j->second.first, {{"Content-Type", "application/json"}}, j->second.second};
  if (how) {
    switch (*how) {
      case HubFailure::Status500: return MiniReply{500, {}, "hub down"};
      case HubFailure::NotJSON: rep.body = "<html>maintenance</html>"; break;
      // 5,242,880 spaces before "{}" are still valid JSON, so a reader can object only to the
      // size.
      case HubFailure::Oversize: rep.body = std::string(5 << 20, ' ') + "{}"; break;
      case HubFailure::Slow: rep.chunkDelayMs = 50; break;
      case HubFailure::DataArray: rep.body = R"({"success":true,"data":[]})"; break;
      case HubFailure::SuccessFalse: rep.body = R"({"success":false,"message":"no"})"; break;
      // Kinds meant for files leave a JSON answer unchanged.
      default: break;
    }
  }
  return rep;
}

}  // namespace testsupport
