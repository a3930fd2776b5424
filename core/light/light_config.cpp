/*
 * Parses light configuration JSON with a nesting limit, and reports parse errors without echoing
 * configuration text. It also offers lenient readers that return a default or empty value instead
 * of failing when a member is missing or has the wrong type. Text values are trimmed of Unicode
 * whitespace, counts accept non-negative integers or decimal strings, and flags accept a boolean
 * or the word true in any case. Templates are filled by plain substitution of named placeholders.
 */
#include "core/light/light_config.h"

#include <exception>

namespace kivora::light {

namespace {

// This is thrown from the parse callback to stop parsing at once. It is caught on its own so its
// message skips describeParseError.
struct TooDeep : std::exception {
  const char* what() const noexcept override { return "recursion limit exceeded"; }
};

// The reader's message without its "[json.exception...]" tag and without the
// "last read" excerpt, which would echo part of the configuration text.
std::string describeParseError(const std::string& what) {
  std::string text = what;
  if (text.rfind("[json.exception.", 0) == 0) {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  auto lastRead = text.find("; last read: '");
  if (lastRead != std::string::npos) {
    auto expected = text.rfind("'; expected ");
    // The marker "; last read: '" is 14 bytes long. When a closing "'; expected" follows it,
    // everything from the marker through that quote is erased, leaving "; expected ...". Otherwise
    // the rest of the text is dropped.
    if (expected != std::string::npos && expected >= lastRead + 14) {
      text.erase(lastRead, expected + 1 - lastRead);
    } else {
      text.erase(lastRead);
    }
  }
  return text;
}

// These are the Unicode White_Space code points: tab through carriage return, space, next line,
// no-break space, the other space characters, and the line and paragraph separators.
bool isWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at `pos`; `length` gets its byte count.
uint32_t decodeAt(std::string_view s, size_t pos, size_t& length) {
  auto b = static_cast<unsigned char>(s[pos]);
  // The lead byte sets the length. An invalid lead byte, or a sequence cut short by the end of the
  // text, is taken as one byte holding its own value, so decoding never reads past the end.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (pos + n > s.size()) n = 1;
  uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  length = n;
  return c;
}

const Json* member(const Json& config, const char* name) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(name);
  return it == config.end() ? nullptr : &*it;
}

}  // namespace

Result<Json> parseLightConfig(std::string_view text) {
  try {
    // Opening an object or array at depth kMaxConfigDepth or deeper throws before the parser
    // descends, so deeply nested text fails early.
    Json::parser_callback_t limitDepth = [](int depth, Json::parse_event_t event, Json&) {
      // depth counts the containers around this one: the outermost has 0.
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMaxConfigDepth)
        throw TooDeep();
      return true;
    };
    return Json::parse(text, limitDepth);
  } catch (const TooDeep&) {
    return fail("recursion limit exceeded: configuration nested deeper than 128 levels");
  } catch (const std::exception& e) {
    // Other parse failures return the reader's message with its tag and excerpt removed.
    return fail(describeParseError(e.what()));
  }
}

std::string trimWhitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = 0;
    if (!isWhiteSpace(decodeAt(text, begin, n))) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t n = 0;
    uint32_t c = decodeAt(text, start, n);
    // If decoding from that lead byte does not end exactly at end, the bytes are malformed and
    // trimming stops there.
    if (start + n != end || !isWhiteSpace(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string readText(const Json& config, const char* name) {
  const Json* value = member(config, name);
  if (value == nullptr || !value->is_string()) return {};
  return trimWhitespace(value->get_ref<const std::string&>());
}

std::optional<std::string> readRaw(const Json& config, const char* name) { return stringMember(config, name); }

// Accepts an optional leading plus and then digits only. The check rejects overflow before it
// happens. With max 255 and "256", value is 25 at the last digit and (255-6)/10 is 24, so it
// fails; "255" passes because 25 is not above 25.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t readCount(const Json& config, const char* name, uint64_t fallback) {
  const Json* value = member(config, name);
  if (value == nullptr) return fallback;
  // Negative integers, floating numbers and unparsable strings all give the fallback rather than
  // an error.
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  if (value->is_number_integer()) {
    auto n = value->get<int64_t>();
    return n >= 0 ? static_cast<uint64_t>(n) : fallback;
  }
  if (value->is_string()) {
    auto parsed = parseDecimal(trimWhitespace(value->get_ref<const std::string&>()), UINT64_MAX);
    return parsed ? *parsed : fallback;
  }
  return fallback;
}

bool readFlag(const Json& config, const char* name) {
  const Json* value = member(config, name);
  if (value == nullptr) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  // Only the four letters of true in any case count; "1", "yes" and padded text read as false.
  if (s.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// Replaces matches left to right without overlap, and inserted text is never searched again.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string stripTrailingSlashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Each placeholder is replaced over the previous result, and {pin} and {channel} both take the
// number. For example, "/relay/{channel}?turn={on_off}" with 2 and on becomes "/relay/2?turn=on".
std::string renderTemplate(std::string_view templ, uint64_t number, bool on) {
  const std::string digits = std::to_string(number);
  std::string out = replaceAll(templ, "{pin}", digits);
  out = replaceAll(out, "{channel}", digits);
  out = replaceAll(out, "{state}", on ? "1" : "0");
  out = replaceAll(out, "{on_off}", on ? "on" : "off");
  out = replaceAll(out, "{ON_OFF}", on ? "ON" : "OFF");
  out = replaceAll(out, "{bool}", on ? "true" : "false");
  return out;
}

// Turns the two-character sequences backslash-r and backslash-n into a real carriage return and
// line feed.
std::string decodeLineEscapes(std::string_view text) { return replaceAll(replaceAll(text, "\\r", "\r"), "\\n", "\n"); }

}  // namespace kivora::light
