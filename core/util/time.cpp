/*
 * Converts between milliseconds since 1970-01-01 UTC and ISO-8601 text using whole-day calendar
 * arithmetic. isoFromMillis and dateFromMillis split an instant into days and the time within the
 * day. millisFromIso parses text with optional seconds, fraction and zone. isCanonicalInstant
 * accepts only text that survives a round trip unchanged.
 */
#include "core/util/time.h"

#include <cctype>
#include <cstdio>

namespace kivora {

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t daysFromCivil(int y, int m, int d) {
  // Years start in March, so January and February count with the previous year and a leap day
  // falls last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from March 1, e.g. March 1 gives (153*0+2)/5+0 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  return era * 146097 + doe - 719468;
}

CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int>(y + (m <= 2)), m, d};
}

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity: floorDiv(-1, 86400000) is -1, so an instant before 1970 falls
  // on the previous day.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string isoFromMillis(int64_t ms) {
  const int64_t days = floorDiv(ms, kMillisPerDay);
  // Stays non-negative for a positive day length, so the clock fields never print a minus sign.
  const int64_t rest = ms - days * kMillisPerDay;
  const CivilDate c = civilFromDays(days);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.year, c.month, c.day,
                static_cast<int>(rest / 3'600'000), static_cast<int>(rest / 60'000 % 60),
                static_cast<int>(rest / 1000 % 60), static_cast<int>(rest % 1000));
  return buf;
}

std::string dateFromMillis(int64_t ms, int offsetMinutes) {
  // The offset moves the instant to local time before the day is picked: 23:30Z with +60 gives the
  // next date.
  const CivilDate c = civilFromDays(floorDiv(ms + offsetMinutes * kMillisPerMinute, kMillisPerDay));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

namespace {
bool digits(const std::string& s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::optional<int64_t> millisFromIso(const std::string& s) {
  // Seconds and fraction are optional and default to 0.
  int y, mo, d, h, mi, sec = 0, msec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 16 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi))
    return std::nullopt;
  size_t p = 16;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, sec)) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == '.') {
      ++p;
      // Fraction digits weigh 100, 10, 1, then 0, so ".5" gives 500 and ".1234" gives 123.
      int scale = 100;
      size_t start = p;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        msec += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
      if (p == start) return std::nullopt;
    }
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  int64_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om))
      return std::nullopt;
    // "+02:00" gives 120 minutes, subtracted so the result is UTC.
    offset = (oh * 60 + om) * kMillisPerMinute * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  return daysFromCivil(y, mo, d) * kMillisPerDay + h * 3'600'000LL + mi * 60'000LL + sec * 1000LL + msec - offset;
}

bool isCanonicalInstant(const std::string& text) {
  // 24 characters is exactly YYYY-MM-DDTHH:MM:SS.mmmZ.
  if (text.size() != 24) return false;
  auto ms = millisFromIso(text);
  return ms && isoFromMillis(*ms) == text;
}

}  // namespace kivora
