// The LightConfig record as the drivers read it: the member reading rules, the
// parse of the configuration text, and the text helpers every driver shares.
// Portable: the requests are built here (core/light/*_request.h), light/
// sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora::light {

// Deepest nesting of arrays and objects accepted in a configuration text.
inline constexpr int kMaxConfigDepth = 128;

// Parses a configuration text: one JSON value, nothing but white space after
// it, at most kMaxConfigDepth levels deep. The error is the reader's
// description of the fault, without the text around it (it may hold secrets).
Result<Json> parseLightConfig(std::string_view text);

// Removes every Unicode white-space character at both ends of UTF-8 text.
std::string trimWhitespace(std::string_view text);

// A JSON string member, trimmed; any other type or no member reads as "".
std::string readText(const Json& config, const char* member);
// A JSON string member exactly as stored; nothing for any other type.
std::optional<std::string> readRaw(const Json& config, const char* member);
// A non-negative JSON integer, or a trimmed string of an optional "+" and
// decimal digits that fits 64 bits; anything else gives `fallback`.
uint64_t readCount(const Json& config, const char* member, uint64_t fallback);
// JSON true, or a string of exactly "true" in any letter case.
bool readFlag(const Json& config, const char* member);

// Parses an optional "+" followed by decimal digits with a value that fits
// `max`; nothing otherwise (also for empty text).
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max);

// Replaces, in this order, {pin} and {channel} by the number, {state} by 1/0,
// {on_off} by on/off, {ON_OFF} by ON/OFF and {bool} by true/false.
std::string renderTemplate(std::string_view templ, uint64_t number, bool on);
// Turns the typed two-character sequences \r and \n into CR and LF.
std::string decodeLineEscapes(std::string_view text);

// Replaces every occurrence of `from` (non-overlapping, left to right).
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);
// Removes every trailing "/".
std::string stripTrailingSlashes(std::string_view text);

}  // namespace kivora::light
