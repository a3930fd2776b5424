/*
 * Reads typed form text: trims white space from both ends, and reads a leading integer or decimal
 * number. White space means ASCII space and control whitespace, the UTF-8 no-break space and the
 * byte order mark. skipSpace finds it from the front and trim repeats the same test backwards from
 * the end. readDecimal rebuilds the number as digits plus an exponent before strtod, and
 * readAmountField turns no number into 0.
 */
#include "core/domain/form_input.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace kivora::domain {

namespace {
// Length of the white space at `pos` (ASCII, no-break space, byte order mark), 0 if none.
size_t spaceAt(const std::string& t, size_t pos) {
  // Read as unsigned so the UTF-8 bytes above 0x7F compare by value.
  const unsigned char c = static_cast<unsigned char>(t[pos]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The length checks keep a sequence cut off at the end of the text from counting as space.
  if (c == 0xC2 && pos + 1 < t.size() && static_cast<unsigned char>(t[pos + 1]) == 0xA0) return 2;
  if (c == 0xEF && pos + 2 < t.size() && static_cast<unsigned char>(t[pos + 1]) == 0xBB &&
      static_cast<unsigned char>(t[pos + 2]) == 0xBF)
    return 3;
  return 0;
}

size_t skipSpace(const std::string& t, size_t pos) {
  while (pos < t.size()) {
    const size_t n = spaceAt(t, pos);
    if (n == 0) break;
    pos += n;
  }
  return pos;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string trim(const std::string& t) {
  const size_t begin = skipSpace(t, 0);
  size_t end = t.size();
  // The end - begin guards stop a backward match from reaching into leading space already skipped.
  while (end > begin) {
    const unsigned char c = static_cast<unsigned char>(t[end - 1]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      --end;
    } else if (end - begin >= 2 && c == 0xA0 && static_cast<unsigned char>(t[end - 2]) == 0xC2) {
      end -= 2;
    } else if (end - begin >= 3 && c == 0xBF && static_cast<unsigned char>(t[end - 2]) == 0xBB &&
               static_cast<unsigned char>(t[end - 3]) == 0xEF) {
      end -= 3;
    } else {
      break;
    }
  }
  return t.substr(begin, end - begin);
}

std::optional<std::string> trimmedOrNone(const std::string& t) {
  std::string s = trim(t);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<int64_t> readLeadingInteger(const std::string& t) {
  size_t p = skipSpace(t, 0);
  bool negative = false;
  // A sign with no digit after it, as in "-x", gives none.
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) negative = t[p++] == '-';
  if (p >= t.size() || !isDigit(t[p])) return std::nullopt;
  int64_t v = 0;
  for (; p < t.size() && isDigit(t[p]); ++p) {
    // Checked before the multiply, so v * 10 + 9 never overflows int64; an over-long run of digits
    // gives none instead of a wrapped value.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;  // beyond any sensible input
    v = v * 10 + (t[p] - '0');
  }
  return negative ? -v : v;
}

std::optional<double> readDecimal(const std::string& t) {
  size_t p = skipSpace(t, 0);
  bool negative = false;
  if (p < t.size() && (t[p] == '+' || t[p] == '-')) negative = t[p++] == '-';
  if (t.compare(p, 8, "Infinity") == 0) return negative ? -INFINITY : INFINITY;
  // Collect the digits and a decimal exponent, so the conversion below never
  // sees a decimal point (and so never depends on the process locale).
  std::string digits;
  int64_t exponent = 0;
  bool any = false;
  for (; p < t.size() && isDigit(t[p]); ++p) {
    digits.push_back(t[p]);
    any = true;
  }
  // "5." consumes the point. A lone "." with no digits on either side leaves p before it, and the
  // input is refused below.
  if (p < t.size() && t[p] == '.') {
    size_t q = p + 1;
    bool fraction = false;
    for (; q < t.size() && isDigit(t[q]); ++q) {
      digits.push_back(t[q]);
      --exponent;
      fraction = true;
    }
    // For example, "12.5" leaves digits "125" with exponent -1.
    if (fraction || any) p = q;
    any = any || fraction;
  }
  if (!any) return std::nullopt;
  // The exponent is applied only when digits follow, so "3e" reads as 3 and the "e" is left
  // unread.
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    size_t q = p + 1;
    bool expNegative = false;
    if (q < t.size() && (t[q] == '+' || t[q] == '-')) expNegative = t[q++] == '-';
    if (q < t.size() && isDigit(t[q])) {
      int64_t e = 0;
      for (; q < t.size() && isDigit(t[q]); ++q)
        if (e < 100000) e = e * 10 + (t[q] - '0');
      exponent += expNegative ? -e : e;
    }
  }
  // "125e-1" converts to 12.5.
  const std::string normal = digits + "e" + std::to_string(exponent);
  const double v = std::strtod(normal.c_str(), nullptr);
  return negative ? -v : v;
}

double readAmountField(const std::string& t) {
  auto v = readDecimal(t);
  // No number, or NaN, counts as 0; any other value, infinity included, passes through.
  if (!v || std::isnan(*v)) return 0;
  return *v;
}

}  // namespace kivora::domain
