#pragma once
// The JSON envelope: every JSON answer of the site is one object with `success` and,
// as the case may be, `data`, `error_code`, `message` and `redirect`, keys sorted,
// Content-Type "application/json; charset=utf-8", a line feed after the object.
#include <string_view>

#include "platform/http/response.h"
#include "platform/json/json.h"

namespace core {

using platform::http::ResponseWriter;
using platform::json::Json;
using platform::json::OrderedJson;

// {message, success = ok} with the given status.
void jsonMsg(ResponseWriter& w, int status, bool ok, std::string_view message);
// 200 {data, success = ok}; data is an object; null (no map) is written as {}.
void jsonPayload(ResponseWriter& w, bool ok, const Json& data = Json());
void jsonPayload(ResponseWriter& w, bool ok, const OrderedJson& data);
// 401 {message, success false}; a blank message becomes T("admin.error.session").
void jsonPayloadUnauthorized(ResponseWriter& w, std::string_view message = "");
// 200 {data, message, success true}; null data is written as null, an empty message as "".
void writeOK(ResponseWriter& w, const Json& data = Json(), std::string_view message = "");
void writeOK(ResponseWriter& w, const OrderedJson& data, std::string_view message = "");
// status {error_code = code, message, success false}.
void writeErr(ResponseWriter& w, int code, int status, std::string_view message);
// status {data, error_code = code, message, success false}.
void writeErrData(ResponseWriter& w, int code, int status, std::string_view message, const Json& data);
void writeErrData(ResponseWriter& w, int code, int status, std::string_view message, const OrderedJson& data);
// 200 {message, redirect (only when not blank, unchanged), success = ok}.
void writeLoginJSON(ResponseWriter& w, bool ok, std::string_view message, std::string_view redirect = "");

// Writes any JSON value with the envelope's headers and closing line feed (for the
// few answers outside the envelope shape).
void writeJSON(ResponseWriter& w, int status, const Json& v);
void writeJSON(ResponseWriter& w, int status, const OrderedJson& v);

}  // namespace core
