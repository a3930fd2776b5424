/*
 * Holds the locale list and the per-language date patterns as fixed tables, and turns dictionary
 * texts, minute counts and instants into display strings. Translation asks a Catalog for the text
 * and then calls fillPlaceholders. That function finds each param's first token in the unchanged
 * text and splices the values in order of position, so inserted values are never searched again.
 * The date functions pick a DateTimeStyle by code, falling back to the English row, and expand its
 * pattern letter by letter. I18n holds only a locale string and a catalog pointer, and forwards
 * each call with the locale it holds at that moment.
 */
#include "core/i18n/i18n.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/util/time.h"

namespace kivora {
namespace i18n {

namespace {

// Array order is the language-selector order, and the dictionaries test requires the catalog to
// follow it.
constexpr std::array<Locale, 13> kLocales{{
    {"ru", "Русский"},
    {"en", "English"},
    {"kk", "Қазақша"},
    {"uz", "O'zbekcha"},
    {"tr", "Türkçe"},
    {"es", "Español"},
    {"pt_BR", "Português (Brasil)"},
    {"de", "Deutsch"},
    {"fr", "Français"},
    {"ar", "العربية"},
    {"zh", "中文"},
    {"ja", "日本語"},
    {"ko", "한국어"},
}};

// Short date-and-time patterns, one per language. Letters: d/dd day, M/MM
// month, yyyy year, H/HH 0-23 hour, h 1-12 hour, mm minute, ss second, a the
// day half; anything else is copied as it stands.
struct DateTimeStyle {
  std::string_view code;
  std::string_view full;    // exports and receipts: date with year, time with seconds
  std::string_view short_;  // screens: day and month, hours and minutes
  std::string_view clock;   // screens: hours and minutes
  // Inserted for the 'a' letter. They are empty for every language whose patterns contain no 'a'.
  std::string_view am;
  std::string_view pm;
};

// Same codes as kLocales. Row 1 must stay "en", because dateTimeStyle returns kDateTimeStyles[1]
// for unknown codes.
constexpr std::array<DateTimeStyle, 13> kDateTimeStyles{{
    {"ru", "dd.MM.yyyy, HH:mm:ss", "dd.MM, HH:mm", "HH:mm", "", ""},
    {"en", "M/d/yyyy, h:mm:ss a", "M/d, h:mm a", "h:mm a", "AM", "PM"},
    {"kk", "dd.MM.yyyy, HH:mm:ss", "dd.MM, HH:mm", "HH:mm", "", ""},
    {"uz", "dd/MM/yyyy, HH:mm:ss", "dd/MM, HH:mm", "HH:mm", "", ""},
    {"tr", "dd.MM.yyyy HH:mm:ss", "dd.MM HH:mm", "HH:mm", "", ""},
    {"es", "d/M/yyyy, H:mm:ss", "d/M, H:mm", "H:mm", "", ""},
    {"pt_BR", "dd/MM/yyyy, HH:mm:ss", "dd/MM, HH:mm", "HH:mm", "", ""},
    {"de", "dd.MM.yyyy, HH:mm:ss", "dd.MM., HH:mm", "HH:mm", "", ""},
    {"fr", "dd/MM/yyyy HH:mm:ss", "dd/MM HH:mm", "HH:mm", "", ""},
    {"ar", "d/M/yyyy\u060C h:mm:ss a", "d/M\u060C h:mm a", "h:mm a", "\u0635", "\u0645"},
    {"zh", "yyyy/M/d HH:mm:ss", "M/d HH:mm", "HH:mm", "", ""},
    {"ja", "yyyy/M/d H:mm:ss", "M/d H:mm", "H:mm", "", ""},
    {"ko", "yyyy. M. d. a h:mm:ss", "M. d. a h:mm", "a h:mm", "\uC624\uC804", "\uC624\uD6C4"},
}};

// width is a minimum, padded with zeros, and never truncates. Width 2 with value 7 gives "07", and
// width 4 with 2026 gives "2026". The 32-byte buffer holds any long long.
void appendNumber(std::string& out, int64_t value, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(value));
  out += buf;
}

}  // namespace

std::span<const Locale> locales() {
  return kLocales;
}

// Exact, case-sensitive match, so "pt-BR" or "EN" is not known.
bool isKnownLocale(std::string_view code) {
  return std::any_of(kLocales.begin(), kLocales.end(), [&](const Locale& l) { return l.code == code; });
}

std::string fillPlaceholders(std::string_view text, std::span<const Param> params) {
  struct Hit {
    std::size_t pos;
    std::size_t length;
    const std::string* value;
  };
  std::vector<Hit> hits;
  for (const Param& param : params) {
    const std::string token = "{" + param.name + "}";
    // Only the first occurrence is replaced. A second "{name}" later in the text stays as written.
    const std::size_t pos = text.find(token);
    if (pos == std::string_view::npos) continue;
    // The same name twice: the first value wins, as the first occurrence is taken.
    if (std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.pos == pos; })) continue;
    hits.push_back({pos, token.size(), &param.value});
  }
  // No param matched, so the text is returned unchanged, braces included.
  if (hits.empty()) return std::string(text);
  // Params may come in any order. Sorting by position lets one left-to-right pass copy the gaps
  // and values. For "{h} h {m} m" with m=30 and h=2, the hits at 6 and 0 sort to give "2 h 30 m".
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
  std::string out;
  std::size_t at = 0;
  for (const Hit& hit : hits) {
    out.append(text.substr(at, hit.pos - at));
    out += *hit.value;
    // Skips past the token in the original text, so a value that itself contains "{x}" is never
    // replaced.
    at = hit.pos + hit.length;
  }
  out.append(text.substr(at));
  return out;
}

std::string translate(std::string_view locale, std::string_view key, std::initializer_list<Param> params) {
  return translate(locale, key, std::span<const Param>(params.begin(), params.size()));
}

// Always uses the built-in catalog. Only I18n can be bound to a different one.
std::string translate(std::string_view locale, std::string_view key, std::span<const Param> params) {
  return fillPlaceholders(Catalog::builtIn().lookup(locale, key), params);
}

std::string translateOr(std::string_view locale, std::string_view key, std::string_view defaultText,
                        std::initializer_list<Param> params) {
  // The default text goes into the lookup, so when it is used its placeholders are filled too.
  return fillPlaceholders(Catalog::builtIn().lookup(locale, key, defaultText),
                          std::span<const Param>(params.begin(), params.size()));
}

// 45 minutes gives h=0 and uses the min key with count 45. 120 gives m=0 and uses the hour key
// with count 2. 150 uses hourMin with h=2 and m=30.
std::string durationText(const Catalog& catalog, std::string_view locale, int64_t minutes) {
  // A negative count becomes 0 and takes the min key, giving "0 min" in English.
  if (minutes < 0) minutes = 0;
  const int64_t h = minutes / 60;
  const int64_t m = minutes % 60;
  if (h == 0) {
    const Param p[] = {{"count", m}};
    return fillPlaceholders(catalog.lookup(locale, "billiard.utils.min"), p);
  }
  if (m == 0) {
    const Param p[] = {{"count", h}};
    return fillPlaceholders(catalog.lookup(locale, "billiard.utils.hour"), p);
  }
  const Param p[] = {{"h", h}, {"m", m}};
  return fillPlaceholders(catalog.lookup(locale, "billiard.utils.hourMin"), p);
}

std::string durationText(std::string_view locale, int64_t minutes) {
  return durationText(Catalog::builtIn(), locale, minutes);
}

std::string pageLanguage(std::string_view locale) {
  // The only code that differs from its page-language form. Every other code, known or not, is
  // returned unchanged.
  if (locale == "pt_BR") return "pt-BR";
  return std::string(locale);
}

TextDirection textDirection(std::string_view locale) {
  return locale == "ar" ? TextDirection::RightToLeft : TextDirection::LeftToRight;
}

std::string_view directionAttribute(TextDirection direction) {
  return direction == TextDirection::RightToLeft ? "rtl" : "ltr";
}

char csvSeparator(std::string_view locale) {
  // Languages written with a decimal comma; the others (en, ja, ko, zh, ar
  // as spreadsheets use it) write a decimal point.
  static constexpr std::string_view kDecimalComma[] = {"ru", "kk", "uz", "de", "fr", "es", "pt_BR", "tr"};
  // Linear scan over eight codes. Unknown codes fall through to ','.
  for (std::string_view code : kDecimalComma)
    if (code == locale) return ';';
  return ',';
}

namespace {

const DateTimeStyle& dateTimeStyle(std::string_view locale) {
  for (const DateTimeStyle& s : kDateTimeStyles)
    if (s.code == locale) return s;
  return kDateTimeStyles[1];  // English for codes outside the list
}

// Shifts the instant by the offset, then splits it into whole days and the seconds into that day.
// civilFromDays turns the day count into year, month and day.
std::string writeDateTime(const DateTimeStyle* style, std::string_view pattern, int64_t unixMillis, int offsetMinutes) {
  const int64_t local = unixMillis + int64_t{offsetMinutes} * kMillisPerMinute;
  const int64_t days = floorDiv(local, kMillisPerDay);
  const int64_t secondOfDay = (local - days * kMillisPerDay) / 1000;
  const CivilDate date = civilFromDays(days);
  const int64_t hour = secondOfDay / 3600;
  const int64_t minute = secondOfDay / 60 % 60;
  const int64_t second = secondOfDay % 60;

  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    // Non-letters are copied one byte at a time. The bytes of a multi-byte UTF-8 separator are
    // never ASCII letters, so they pass through intact.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      out += c;
      ++i;
      continue;
    }
    // The length of the run of one letter becomes the number width. "dd" pads 7 to "07", while "d"
    // writes "7".
    std::size_t run = 1;
    while (i + run < pattern.size() && pattern[i + run] == c) ++run;
    switch (c) {
      case 'd':
        appendNumber(out, date.day, static_cast<int>(run));
        break;
      case 'M':
        appendNumber(out, date.month, static_cast<int>(run));
        break;
      case 'y':
        appendNumber(out, date.year, static_cast<int>(run));
        break;
      case 'H':
        appendNumber(out, hour, static_cast<int>(run));
        break;
      case 'h':
        // 12-hour form: hour 0 reads 12, hour 13 reads 1, and hour 12 stays 12.
        appendNumber(out, hour % 12 == 0 ? 12 : hour % 12, static_cast<int>(run));
        break;
      case 'm':
        appendNumber(out, minute, static_cast<int>(run));
        break;
      case 's':
        appendNumber(out, second, static_cast<int>(run));
        break;
      case 'a':
        // Writes the whole am or pm text once, however many 'a' letters the run has.
        out += hour < 12 ? style->am : style->pm;
        break;
      default:
        // Letters with no meaning here are copied as the whole run.
        out.append(pattern.substr(i, run));
        break;
    }
    i += run;
  }
  return out;
}

}  // namespace

// The three public forms differ only in which pattern of the chosen style they pass.
std::string dateTimeText(std::string_view locale, int64_t unixMillis, int offsetMinutes) {
  const DateTimeStyle& style = dateTimeStyle(locale);
  return writeDateTime(&style, style.full, unixMillis, offsetMinutes);
}

std::string shortDateTimeText(std::string_view locale, int64_t unixMillis, int offsetMinutes) {
  const DateTimeStyle& style = dateTimeStyle(locale);
  return writeDateTime(&style, style.short_, unixMillis, offsetMinutes);
}

std::string clockText(std::string_view locale, int64_t unixMillis, int offsetMinutes) {
  const DateTimeStyle& style = dateTimeStyle(locale);
  return writeDateTime(&style, style.clock, unixMillis, offsetMinutes);
}

}  // namespace i18n

bool I18n::setLocale(std::string_view code) {
  // Returns false only when the code equals the current one. Otherwise any code is stored without
  // checking it against the list.
  if (locale_ == code) return false;
  locale_ = std::string(code);
  return true;
}

std::string I18n::t(std::string_view key, std::initializer_list<i18n::Param> params) const {
  return t(key, std::span<const i18n::Param>(params.begin(), params.size()));
}

std::string I18n::t(std::string_view key, std::span<const i18n::Param> params) const {
  // Uses locale_ as it is at the moment of the call, together with the catalog given at
  // construction.
  return i18n::fillPlaceholders(catalog_->lookup(locale_, key), params);
}

std::string I18n::tOr(std::string_view key, std::string_view defaultText,
                      std::initializer_list<i18n::Param> params) const {
  return i18n::fillPlaceholders(catalog_->lookup(locale_, key, defaultText),
                                std::span<const i18n::Param>(params.begin(), params.size()));
}

}  // namespace kivora
