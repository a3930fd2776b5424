// Localization: the locale list, translate with its fallback chain and
// placeholders, the money form, duration text, the page language and
// direction, and the date-and-time form of exported files.
//
// Locales. locales() lists the thirteen codes with their own-language labels
// in language-selector order; kDefaultLocale ("ru") is what a new
// installation shows. A code outside the list is still accepted everywhere
// and reads as English, so an old stored preference never breaks a screen.
//
// Translate. Every operator-visible text is a dictionary key:
//
//   I18n i18n;                                     // current locale: "ru"
//   i18n.setLocale("en");
//   i18n.t("billiard.toast.sessionExtended", {{"minutes", 15}});
//       // "Time extended (+15 min)"
//   i18n.tOr("some.key", "Fallback text");         // default when no dictionary has it
//   i18n::translate("kk", "action.save");          // free form, explicit locale
//
// Lookup order: the locale's dictionary; the English one; the default text;
// the key itself. Each {name} placeholder given is replaced at its first
// occurrence in the dictionary text; values are inserted as they are and are
// never searched for placeholders themselves, so a table called "{error}"
// cannot pull the error text into the wrong place. Braces nobody fills stay
// as written. I18n::t reads the locale at the moment of the call, so a toast
// made now stays in the language it was made in.
//
// Money form. moneyText(locale, currency, amount) in the hall's currency,
// the way that language writes money: see money.h.
//
// Duration text. durationText("en", 150) == "2 h 30 m" through the keys
// billiard.utils.min / hour / hourMin; a negative count (a clock set back)
// reads as 0 minutes.
//
// Page language and direction. pageLanguage("pt_BR") == "pt-BR", any other
// code unchanged; textDirection("ar") is right to left, every other code left
// to right.
//
// Dates and clock times. Every instant a page shows is written by the core in
// the page's language and at the hall's offset from UTC (domain::HallDay), so
// two pages in two browsers, wherever their machines think they are, read the
// hall's own clock. Three forms, always with Latin digits:
//   dateTimeText       receipts and exports  "13.12.2026, 08:07:03" / "12/13/2026, 8:07:03 AM"
//   shortDateTimeText  lists on screen       "13.12, 08:07"         / "12/13, 8:07 AM"
//   clockText          times of the day      "08:07"                / "8:07 AM"
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/i18n/dictionaries.h"
#include "core/i18n/money.h"

namespace kivora {

namespace i18n {

struct Locale {
  std::string_view code;
  std::string_view label;  // the language's own name, never translated
};

// The thirteen locales in language-selector order.
std::span<const Locale> locales();
inline constexpr std::string_view kDefaultLocale = "ru";
inline constexpr std::string_view kFallbackLocale = "en";
bool isKnownLocale(std::string_view code);

// One placeholder value: {name} → value. Whole numbers are written as plain
// decimal digits without grouping, as counts are shown.
struct Param {
  Param(std::string_view n, std::string_view v) : name(n), value(v) {}
  Param(std::string_view n, const char* v) : name(n), value(v) {}
  Param(std::string_view n, const std::string& v) : name(n), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Param(std::string_view n, T v) : name(n), value(std::to_string(v)) {}

  std::string name;
  std::string value;
};

// Replaces the first "{name}" of each param in text, in a single pass over text.
std::string fillPlaceholders(std::string_view text, std::span<const Param> params);

// Lookup with fallback in the built-in dictionaries, then placeholder filling.
std::string translate(std::string_view locale, std::string_view key,
                      std::initializer_list<Param> params = {});
std::string translate(std::string_view locale, std::string_view key, std::span<const Param> params);
std::string translateOr(std::string_view locale, std::string_view key, std::string_view defaultText,
                        std::initializer_list<Param> params = {});

std::string durationText(std::string_view locale, int64_t minutes);
std::string durationText(const Catalog& catalog, std::string_view locale, int64_t minutes);

enum class TextDirection { LeftToRight, RightToLeft };
std::string pageLanguage(std::string_view locale);
TextDirection textDirection(std::string_view locale);
// "ltr" or "rtl", the page's dir attribute.
std::string_view directionAttribute(TextDirection direction);

// Field separator of a CSV file for that language: ";" where the decimal mark
// is a comma (a spreadsheet in such a language splits on ";"), else ",".
char csvSeparator(std::string_view locale);

// instant: Unix milliseconds; offsetMinutes: the device's offset from UTC at
// that instant (Clock::localOffsetMinutes), east positive.
std::string dateTimeText(std::string_view locale, int64_t unixMillis, int offsetMinutes);
std::string shortDateTimeText(std::string_view locale, int64_t unixMillis, int offsetMinutes);
std::string clockText(std::string_view locale, int64_t unixMillis, int offsetMinutes);

}  // namespace i18n

// The current locale and the translator bound to it. One lives in the core's
// state; setLocale is what the UI calls when the operator picks a language.
class I18n {
 public:
  explicit I18n(std::string_view locale = i18n::kDefaultLocale,
                const i18n::Catalog& catalog = i18n::Catalog::builtIn())
      : locale_(locale), catalog_(&catalog) {}

  // Returns whether the locale changed. Any code is kept as given (see above).
  bool setLocale(std::string_view code);
  const std::string& locale() const { return locale_; }

  std::string t(std::string_view key, std::initializer_list<i18n::Param> params = {}) const;
  std::string t(std::string_view key, std::span<const i18n::Param> params) const;
  std::string tOr(std::string_view key, std::string_view defaultText,
                  std::initializer_list<i18n::Param> params = {}) const;

  std::string duration(int64_t minutes) const { return i18n::durationText(*catalog_, locale_, minutes); }
  std::string pageLanguage() const { return i18n::pageLanguage(locale_); }
  i18n::TextDirection direction() const { return i18n::textDirection(locale_); }
  std::string dateTime(int64_t unixMillis, int offsetMinutes) const {
    return i18n::dateTimeText(locale_, unixMillis, offsetMinutes);
  }
  std::string shortDateTime(int64_t unixMillis, int offsetMinutes) const {
    return i18n::shortDateTimeText(locale_, unixMillis, offsetMinutes);
  }
  std::string clock(int64_t unixMillis, int offsetMinutes) const {
    return i18n::clockText(locale_, unixMillis, offsetMinutes);
  }
  std::string money(std::string_view currency, double amount) const {
    return i18n::moneyText(locale_, currency, amount);
  }

 private:
  std::string locale_;
  const i18n::Catalog* catalog_;
};

}  // namespace kivora
