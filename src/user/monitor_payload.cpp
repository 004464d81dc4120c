/*
 * Reads a monitor create or update request into a monitorPayload and then checks it. Parsing only
 * copies what was sent, so a missing number stays 0 and the probe node list stays absent unless it
 * was given. Validation rewrites the same object in place, fills defaults where a number is 0 or
 * less, and stops at the first refused field. It does not look at the probe nodes, which are
 * resolved separately from the payload.
 */
#include "user/monitor_payload.h"

#include <limits>

#include "core/i18n.h"
#include "core/render.h"
#include "core/json_body.h"
#include "monitor/monitor_assignments.h"
#include "monitor/url_check.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "user/numbers.h"

namespace user {

// A list that was given wins over the single id even when it is empty, so an empty list still
// reports true. Without a list, a blank single id reports false.
std::pair<std::vector<std::string>, bool> monitorPayload::probeNodeSelection() const {
  if (ProbeNodeIDs) return {*ProbeNodeIDs, true};
  std::string one = platform::text::TrimSpace(ProbeNodeID);
  if (!one.empty()) return {{one}, true};
  return {{}, false};
}

// The flag is dropped here, so an empty list and no selection reach the resolver alike; a caller
// that must tell them apart needs probeNodeSelection.
std::vector<std::string> monitorPayload::resolvedProbeNodeIDs() const {
  return monitor::ResolveMonitorProbeNodeSelection(probeNodeSelection().first);
}

std::vector<std::string> resolveMonitorPayloadProbeNodes(const monitorPayload& p) { return p.resolvedProbeNodeIDs(); }

namespace {

// A form number: decimal, not trimmed; anything that does not parse (or leaves the column's
// range) counts as 0.
int formInt(std::string_view s) {
  auto v = parseDecimal(s);
  // The range is tested before the cast, which would wrap: 3000000000 is above 2147483647 and
  // becomes 0, for which validation then takes the default.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

}  // namespace

platform::Result<monitorPayload> parseMonitorPayload(platform::http::Request& r) {
  monitorPayload p;
  std::string_view body = r.body;
  if (body.size() > kMonitorPayloadMaxBytes) body = body.substr(0, kMonitorPayloadMaxBytes);
  if (!body.empty()) {
    std::vector<std::string> ids;
    bool idsGiven = false;
    auto res = core::decodeJSONBody(body, [&](platform::json::Fields& f) {
      f.get("name", p.Name)
          .get("url", p.URL)
          .get("method", p.Method)
          .get("interval_sec", p.IntervalSec)
          .get("timeout_sec", p.TimeoutSec)
          .get("expected_status", p.ExpectedStatus)
          .get("follow_redirects", p.FollowRedirects)
          .get("probe_node_id", p.ProbeNodeID)
          .get("probe_node_ids", ids);
      // The decoded vector is empty both for a missing key and for an empty list, so presence is
      // recorded separately to keep the two apart.
      idsGiven = f.present("probe_node_ids");
    });
    if (!res) return std::unexpected(res.error());
    if (idsGiven) p.ProbeNodeIDs = std::move(ids);
    return p;
  }
  if (auto res = r.parseForm(); !res) return std::unexpected(res.error());
  const auto& form = r.form();
  p.Name = form.get("name");
  p.URL = form.get("url");
  p.Method = form.get("method");
  p.ProbeNodeID = form.get("probe_node_id");
  p.IntervalSec = formInt(form.get("interval_sec"));
  p.TimeoutSec = formInt(form.get("timeout_sec"));
  p.ExpectedStatus = formInt(form.get("expected_status"));
  // Just the exact text "1" turns this on; "true" or "on" leaves it off.
  p.FollowRedirects = form.get("follow_redirects") == "1";
  if (const auto* ids = form.values("probe_node_ids")) p.ProbeNodeIDs = *ids;
  return p;
}

platform::Result<void> validateMonitorPayload(monitorPayload& p, const core::MonitorConfig& mc,
                                              int64_t minIntervalSec) {
  p.Name = core::SanitizePlainText(p.Name);
  // The limit counts bytes after cleaning, not characters: 42 three-byte characters (126 bytes)
  // pass, 43 (129) do not.
  if (p.Name.empty() || p.Name.size() > kMonitorNameMaxBytes) return platform::fail(core::T("error_invalid_name"));
  auto url = monitor::ValidateMonitorURL(p.URL);
  if (!url) {
    if (url.error().kind == monitor::URLCheckErrorKind::PrivateHost) return platform::fail(core::T("error_private_url"));
    return platform::fail(core::T("error_invalid_url"));
  }
  p.URL = *url;
  std::string method = platform::text::ToUpper(platform::text::TrimSpaceView(p.Method));
  p.Method = method == "HEAD" ? "HEAD" : "GET";
  // The default goes in before the minimum is tested, so it must meet it too: with a default of 30
  // and a minimum of 60, a sent 0 becomes 30 and is refused.
  if (p.IntervalSec <= 0)
    p.IntervalSec = static_cast<int>(std::clamp<int64_t>(mc.default_interval_sec, 0, std::numeric_limits<int>::max()));
  if (p.IntervalSec < minIntervalSec) return platform::fail(core::T("error_interval_short"));
  if (p.TimeoutSec <= 0)
    p.TimeoutSec = static_cast<int>(std::clamp<int64_t>(mc.default_timeout_sec, 0, std::numeric_limits<int>::max()));
  // Too long a timeout is lowered, not refused: 90 becomes 60. Coming after the default, the cap
  // also holds for a configured value.
  if (p.TimeoutSec > kMonitorTimeoutMaxSec) p.TimeoutSec = kMonitorTimeoutMaxSec;
  if (p.ExpectedStatus <= 0) p.ExpectedStatus = 200;
  return {};
}

}  // namespace user
