#pragma once
// JSON forms of the configuration tree: the decoder shared by config.json and
// the runtime file, and the writers of both files' layouts.
#include "core/config_types.h"
#include "platform/json/json.h"
#include "platform/result.h"

namespace core {

// Decodes a whole config.json object into cfg (keys matched exactly or ignoring case).
platform::Result<void> decodeConfig(const platform::json::OrderedJson& doc, Config& cfg);

void decodeMail(platform::json::Fields& f, MailConfig& m);
void decodeDingTalk(platform::json::Fields& f, DingTalkConfig& d);
void decodeMonitor(platform::json::Fields& f, MonitorConfig& m);
void decodeProbeAgent(platform::json::Fields& f, ProbeAgentConfig& p);
void decodeIPGeo(platform::json::Fields& f, IPGeoConfig& g);

// Runtime sections: every key, in field order; empty lists as null.
platform::json::OrderedJson mailJSON(const MailConfig& m);
platform::json::OrderedJson dingTalkJSON(const DingTalkConfig& d);
platform::json::OrderedJson monitorJSON(const MonitorConfig& m);
platform::json::OrderedJson probeAgentJSON(const ProbeAgentConfig& p);

// The config.json record: server, database, app, admin, oauth2 (when present),
// ipgeo, language, with the optional keys left out when empty.
platform::json::OrderedJson coreConfigFileJSON(const Config& cfg);

}  // namespace core
