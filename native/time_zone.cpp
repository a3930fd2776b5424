/*
 * Finds a named IANA zone's UTC offset at an instant from the system's TZif files.
 * TimeZoneFile::parse reads the header, skips the 32-bit block of version 2 and later files, and
 * takes the change times, the type indices, the per-type offsets and DST flags, and the closing
 * POSIX rule. offsetSeconds looks up the change in force by binary search and leaves instants past
 * the last change to that rule. zoneOffsetMinutes checks the name, keeps each parsed file for the
 * process's lifetime under a mutex, and converts the result to minutes. localZoneName reads the
 * device's zone name from three places in turn.
 */
#include "native/time_zone.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "core/domain/hall_day.h"
#include "core/util/time.h"

namespace kivora::native {

namespace {

// Big-endian read of 4 bytes at `at`. The caller has already checked that they exist.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
// Joins two big-endian halves, then reinterprets the result as signed so that times before 1970
// come out negative.
int64_t be64(std::string_view b, size_t at) {
  return static_cast<int64_t>((uint64_t(be32(b, at)) << 32) | be32(b, at + 4));
}

// [+-]hh[:mm[:ss]] in seconds; advances `i`.
std::optional<int32_t> readTime(std::string_view s, size_t& i, bool signAllowed) {
  int sign = 1;
  if (signAllowed && i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++] == '-' ? -1 : 1;
  int32_t parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    if (p > 0) {
      if (i >= s.size() || s[i] != ':') break;
      ++i;
    }
    size_t digits = 0;
    int32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 3) v = v * 10 + (s[i++] - '0'), ++digits;
    if (digits == 0) return std::nullopt;
    parts[p] = v;
  }
  // Hours up to 167 are accepted, minutes and seconds up to 59.
  if (parts[0] > 167 || parts[1] > 59 || parts[2] > 59) return std::nullopt;
  return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// An angle-bracketed name is taken whole up to its '>'. Otherwise the name needs at least three
// letters, so "E5" fails.
bool readName(std::string_view s, size_t& i) {
  if (i < s.size() && s[i] == '<') {
    const size_t close = s.find('>', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
    return true;
  }
  const size_t from = i;
  while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
  return i - from >= 3;
}

// At most four digits, range-checked: a month of 13 fails against 1..12.
bool readInt(std::string_view s, size_t& i, int& out, int lo, int hi) {
  size_t digits = 0;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) out = out * 10 + (s[i++] - '0'), ++digits;
  return digits > 0 && out >= lo && out <= hi;
}

// Reads "Mm.w.d", "Jn" or a plain "n", then an optional "/time". Without one, time keeps its
// default from the struct.
bool readWhen(std::string_view s, size_t& i, TimeZoneFile::Rule::When& w) {
  if (i < s.size() && s[i] == 'M') {
    ++i;
    w.kind = 'M';
    if (!readInt(s, i, w.month, 1, 12) || i >= s.size() || s[i++] != '.') return false;
    if (!readInt(s, i, w.week, 1, 5) || i >= s.size() || s[i++] != '.') return false;
    if (!readInt(s, i, w.day, 0, 6)) return false;
  } else if (i < s.size() && s[i] == 'J') {
    ++i;
    w.kind = 'J';
    if (!readInt(s, i, w.day, 1, 365)) return false;
  } else {
    w.kind = 'D';
    if (!readInt(s, i, w.day, 0, 365)) return false;
  }
  if (i < s.size() && s[i] == '/') {
    ++i;
    auto t = readTime(s, i, true);
    if (!t) return false;
    w.time = *t;
  }
  return true;
}

// Local midnight (as days since the epoch) of the rule's day in `year`.
int64_t dayOf(const TimeZoneFile::Rule::When& w, int year) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int64_t jan1 = daysFromCivil(year, 1, 1);
  // 'J' days never count 29 February, so in a leap year, from day 60 on, one day is skipped: J60
  // in 2024 is jan1 + 60, which is 1 March.
  if (w.kind == 'J') return jan1 + w.day - 1 + (leap && w.day >= 60 ? 1 : 0);
  if (w.kind == 'D') return jan1 + w.day;
  const int64_t first = daysFromCivil(year, w.month, 1);
  // Weekdays run 0 for Sunday to 6 for Saturday. The extra +7 keeps the remainder positive for
  // days before 1970.
  const int weekdayOfFirst = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  // The first matching weekday of the month plus (week - 1) weeks. For Europe/Berlin's M3.5.0 in
  // 2055, 1 March is a Monday: 1 + 6 = 7 March, plus 28 is 4 April. That passes the month end, and
  // the loop backs up to 28 March.
  int64_t day = first + (w.day - weekdayOfFirst + 7) % 7 + (w.week - 1) * 7;
  const int nextMonth = w.month == 12 ? 1 : w.month + 1;
  const int64_t monthEnd = daysFromCivil(w.month == 12 ? year + 1 : year, nextMonth, 1);
  while (day >= monthEnd) day -= 7;  // week 5: the last such day
  return day;
}

}  // namespace

// Reads name, standard offset, optional daylight name and offset (one hour ahead by default), then
// the two transitions. Anything left over rejects the rule. Example: "EST5EDT,M3.2.0,M11.1.0"
// gives stdOffset -18000 and dstOffset -14400.
std::optional<TimeZoneFile::Rule> TimeZoneFile::Rule::parse(std::string_view s) {
  Rule r;
  size_t i = 0;
  if (!readName(s, i)) return std::nullopt;
  auto standard = readTime(s, i, true);
  if (!standard) return std::nullopt;
  r.stdOffset = -*standard;  // POSIX counts west of UTC
  // A name and an offset alone make a fixed zone: "<+0545>-5:45" gives 20700 seconds all year.
  if (i == s.size()) return r;
  if (!readName(s, i)) return std::nullopt;
  r.hasDst = true;
  r.dstOffset = r.stdOffset + 3600;
  if (i < s.size() && s[i] != ',') {
    auto dst = readTime(s, i, true);
    if (!dst) return std::nullopt;
    r.dstOffset = -*dst;
  }
  // Once a daylight name is given, both transitions are required: "EST5EDT,M3.2.0" fails.
  if (i >= s.size() || s[i++] != ',' || !readWhen(s, i, r.start)) return std::nullopt;
  if (i >= s.size() || s[i++] != ',' || !readWhen(s, i, r.end)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return r;
}

int32_t TimeZoneFile::Rule::offsetAt(int64_t t) const {
  if (!hasDst) return stdOffset;
  // The year is taken from standard local time.
  const int year = civilFromDays(floorDiv(t + stdOffset, 86400)).year;
  // The start time is written in standard local time, the end time in daylight local time.
  // Subtracting the matching offset turns each into UTC.
  const int64_t start = dayOf(this->start, year) * 86400 + this->start.time - stdOffset;
  const int64_t end = dayOf(this->end, year) * 86400 + this->end.time - dstOffset;
  // When the end falls before the start within the year, as in the southern hemisphere or Dublin's
  // rule, daylight time is everything outside [end, start).
  const bool dst = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return dst ? dstOffset : stdOffset;
}

std::optional<TimeZoneFile> TimeZoneFile::parse(std::string_view b) {
  auto header = [&](size_t at, uint32_t (&n)[6]) {
    // A header is 44 bytes starting with "TZif", and its six counts begin at byte 20.
    if (b.size() < at + 44 || b.substr(at, 4) != "TZif") return false;
    for (int k = 0; k < 6; ++k) n[k] = be32(b, at + 20 + 4 * k);
    return true;
  };
  uint32_t n[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  if (!header(0, n)) return std::nullopt;
  const char version = b[4];
  // Sizes a data block: change times, their type indices, 6-byte type records, abbreviation
  // characters, leap records and the two indicator arrays.
  auto blockSize = [&](const uint32_t (&c)[6], size_t timeSize) {
    return uint64_t(c[3]) * timeSize + c[3] + uint64_t(c[4]) * 6 + c[5] + uint64_t(c[2]) * (timeSize + 4) + c[1] +
           c[0];
  };
  size_t at = 44;
  size_t timeSize = 4;
  // Version 2 and later repeat the data with 64-bit times after the first block. Only that second
  // copy is read.
  if (version >= '2') {
    at += blockSize(n, 4);
    if (!header(at, n)) return std::nullopt;
    at += 44;
    timeSize = 8;
  }
  // At least one and at most 256 types, at most 100000 changes, and the whole block present. These
  // bound every read below.
  if (n[4] == 0 || n[4] > 256 || n[3] > 100000 || b.size() < at + blockSize(n, timeSize)) return std::nullopt;
  TimeZoneFile z;
  for (uint32_t k = 0; k < n[3]; ++k)
    z.times_.push_back(timeSize == 8 ? be64(b, at + 8 * k) : static_cast<int32_t>(be32(b, at + 4 * k)));
  at += size_t(n[3]) * timeSize;
  for (uint32_t k = 0; k < n[3]; ++k) {
    const uint8_t idx = uint8_t(b[at + k]);
    // An index naming a type that does not exist rejects the file.
    if (idx >= n[4]) return std::nullopt;
    z.indices_.push_back(idx);
  }
  at += n[3];
  for (uint32_t k = 0; k < n[4]; ++k) {
    z.offsets_.push_back(static_cast<int32_t>(be32(b, at + 6 * k)));
    z.isDst_.push_back(b[at + 6 * k + 4] != 0);
  }
  // Skips abbreviations, leap records and the indicators to reach the footer.
  at += size_t(n[4]) * 6 + n[5] + size_t(n[2]) * (timeSize + 4) + n[1] + n[0];
  // The footer rule sits between two newlines. A rule that does not parse leaves rule_ empty
  // without failing the file.
  if (version >= '2' && at < b.size() && b[at] == '\n') {
    const size_t close = b.find('\n', at + 1);
    if (close != std::string_view::npos) z.rule_ = Rule::parse(b.substr(at + 1, close - at - 1));
  }
  return z;
}

int32_t TimeZoneFile::offsetSeconds(int64_t t) const {
  // Before the first change, or when there are none, the rule answers if the file has only that.
  // Otherwise the first non-daylight type answers, else type 0.
  if (times_.empty() || t < times_.front()) {
    if (times_.empty() && rule_) return rule_->offsetAt(t);
    for (size_t k = 0; k < offsets_.size(); ++k)
      if (!isDst_[k]) return offsets_[k];
    return offsets_.front();
  }
  if (t >= times_.back() && rule_) return rule_->offsetAt(t);
  // hi starts one past the end, so the loop keeps times_[lo] <= t < times_[hi] and ends on the
  // last change at or before t.
  size_t lo = 0, hi = times_.size();  // last change at or before t
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (times_[mid] <= t ? lo : hi) = mid;
  }
  return offsets_[indices_[lo]];
}

std::optional<int> zoneOffsetMinutes(const std::string& zoneDir, const std::string& zone, int64_t unixMillis) {
  // An empty or invalid name is refused before any path is built from it.
  if (zone.empty() || !domain::validZoneName(zone)) return std::nullopt;
  static std::mutex lock;
  // Keyed by full path and never emptied. A file that is missing or fails to parse is kept as
  // none, so it is not read again.
  static std::map<std::string, std::optional<TimeZoneFile>> files;
  std::lock_guard<std::mutex> guard(lock);
  const std::string path = zoneDir + "/" + zone;
  auto it = files.find(path);
  if (it == files.end()) {
    std::optional<TimeZoneFile> file;
    std::error_code ec;
    // Only regular files under 1 MiB are read.
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) < (1u << 20)) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      file = TimeZoneFile::parse(bytes.str());
    }
    it = files.emplace(path, std::move(file)).first;
  }
  if (!it->second) return std::nullopt;
  // Both divisions floor, so instants before 1970 round down. For Asia/Kathmandu, 20700 seconds
  // gives 345 minutes.
  return static_cast<int>(floorDiv(it->second->offsetSeconds(floorDiv(unixMillis, 1000)), 60));
}

std::string localZoneName() {
  // Drops trailing newlines and spaces and a leading ':'. Absolute paths and invalid names become
  // empty.
  auto usable = [](std::string name) {
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    return !name.empty() && name.front() != '/' && domain::validZoneName(name) ? name : std::string();
  };
  // A set TZ decides alone: when it is not usable, the answer is empty and no other source is
  // tried.
  if (const char* tz = std::getenv("TZ"); tz && *tz) return usable(tz);
  std::ifstream etc("/etc/timezone");
  std::string line;
  if (etc && std::getline(etc, line) && !usable(line).empty()) return usable(line);
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  const auto at = target.find("zoneinfo/");
  // The name is the part after "zoneinfo/": "/usr/share/zoneinfo/Asia/Tashkent" gives
  // "Asia/Tashkent".
  if (!ec && at != std::string::npos) return usable(target.substr(at + 9));
  return {};
}

}  // namespace kivora::native
