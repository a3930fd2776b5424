/*
 * Tests the translation and formatting layer: the locale list and default, key lookup with its
 * fallback from the chosen language to English to a given default to the key itself, placeholder
 * filling, and the money, duration, page-language and date-time forms. Most tests are tables of
 * cases run through one free function, and each failure message carries the row's inputs so the
 * failing case can be found. I18n objects are used where the result depends on their current
 * locale. The free functions take the locale code as an argument on every call.
 */
#include "core/i18n/i18n.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/util/time.h"

namespace kivora {
namespace {

using i18n::Catalog;
using i18n::Param;

// U+00A0, the no-break space of the money form.
const std::string kNb = "\u00A0";

// Order and labels are checked by position, so inserting or reordering a locale moves indexes 3
// and 6 and fails this test even when every label is still right.
TEST(Locales, SelectorOrderLabelsAndDefault) {
  std::string codes;
  for (const auto& l : i18n::locales()) codes += std::string(l.code) + " ";
  EXPECT_EQ(codes, "ru en kk uz tr es pt_BR de fr ar zh ja ko ");
  EXPECT_EQ(i18n::locales()[3].label, "O'zbekcha");
  EXPECT_EQ(i18n::locales()[6].label, "Português (Brasil)");
  EXPECT_EQ(i18n::kDefaultLocale, "ru");
  EXPECT_EQ(I18n().locale(), "ru");
  // Codes are matched exactly: the underscore form is known, and the hyphenated form that
  // pageLanguage produces is not.
  EXPECT_TRUE(i18n::isKnownLocale("pt_BR"));
  EXPECT_FALSE(i18n::isKnownLocale("pt-BR"));
}

// Incomplete dictionaries show every step of the fallback chain.
TEST(Translate, FallbackChain) {
  // The English text lacks ruOnly and the Russian text lacks enOnly, so the lookups below each
  // stop at a different step of the fallback chain.
  Result<Catalog> catalog = Catalog::fromJson({
      {"en", R"({"both":"Both EN","enOnly":"Only EN"})"},
      {"ru", R"({"both":"Оба RU","ruOnly":"Только RU"})"},
  });
  // Streaming the error turns a malformed JSON literal into a readable message rather than a bare
  // assertion failure.
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  I18n ui("ru", *catalog);
  EXPECT_EQ(ui.t("both"), "Оба RU");
  EXPECT_EQ(ui.t("enOnly"), "Only EN");                // missing in ru: English
  EXPECT_EQ(ui.tOr("nowhere", "Default"), "Default");  // missing everywhere: the default
  EXPECT_EQ(ui.t("nowhere"), "nowhere");               // no default: the key
  EXPECT_EQ(ui.tOr("both", "Default"), "Оба RU");      // a found text beats the default

  // setLocale accepts a code outside the known list and returns true because the locale changed.
  // Lookups then skip straight to English, so a text that exists only in Russian falls back to its
  // key.
  EXPECT_TRUE(ui.setLocale("xx-old"));  // a stored code from an older version
  EXPECT_EQ(ui.locale(), "xx-old");
  EXPECT_EQ(ui.t("both"), "Both EN");
  EXPECT_EQ(ui.t("ruOnly"), "ruOnly");
  // Setting the same code again returns false: the result reports a change, not whether the code
  // is valid.
  EXPECT_FALSE(ui.setLocale("xx-old"));
}

// A text already returned keeps its language; each t call looks up the locale that is current at
// that moment.
TEST(Translate, BuiltInDictionariesFollowTheLocaleAtCallTime) {
  I18n ui;
  const std::string ru = ui.t("billiard.toast.sessionStarted");
  ui.setLocale("en");
  EXPECT_EQ(ui.t("billiard.toast.sessionStarted"), "Session started");
  EXPECT_NE(ru, "Session started");
  EXPECT_EQ(ui.t("billiard.toast.sessionExtended", {{"minutes", 15}}), "Time extended (+15 min)");
  // Integer params are written without group separators, so 1234 fills {count} as is.
  EXPECT_EQ(i18n::translate("en", "billiard.session.history.sessions", {{"count", 1234}}), "1234 sessions");
  // The free function also reads an unknown locale as English.
  EXPECT_EQ(i18n::translate("unknown", "action.save"), "Save");
  EXPECT_EQ(i18n::translateOr("en", "no.such.key", "Fallback"), "Fallback");
  // The literal braces of the URL template label stay as written.
  EXPECT_EQ(i18n::translate("en", "billiard.tableSettings.urlTemplate"),
            "URL template ({pin}, {state}, {on_off})");
}

TEST(Translate, PlaceholderFilling) {
  struct Case {
    const char* text;
    std::vector<Param> params;
    const char* expected;
  };
  // When a name repeats, the first matching param wins, as the {a} row shows; negative integers
  // keep their sign.
  const std::vector<Case> cases = {
      {"Could not switch light ({table}): {error}",
       {{"table", "Table 3"}, {"error", "timeout"}},
       "Could not switch light (Table 3): timeout"},
      // Order of the params does not matter.
      {"{h} h {m} m", {{"m", 5}, {"h", 2}}, "2 h 5 m"},
      // Only the first occurrence is replaced.
      {"{x} and {x}", {{"x", "1"}}, "1 and {x}"},
      // A value is inserted as it stands and never searched for placeholders.
      {"Could not switch light ({table}): {error}",
       {{"table", "{error}"}, {"error", "refused"}},
       "Could not switch light ({error}): refused"},
      // Unknown params are ignored; unfilled braces stay.
      {"URL ({pin}, {state})", {{"other", "x"}}, "URL ({pin}, {state})"},
      {"{a}", {{"a", "first"}, {"a", "second"}}, "first"},
      {"{n}", {{"n", -42}}, "-42"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::fillPlaceholders(c.text, c.params), c.expected) << c.text;
  }
}

TEST(MoneyText, TengeInRussianCasesTable) {
  // Tenge has two minor digits (ISO 4217): a whole amount is written without
  // them, one with a fraction carries both.
  struct Case {
    double amount;
    std::string expected;
  };
  // Edge rows pin the rounding and the non-finite cases. Both 0.001 and -0.004 round to zero minor
  // units and lose the sign. NaN reads as 0. 9007199254740993.0 is stored as 9007199254740992, and
  // scaled by 100 it lies past 2^53, so it prints in whole units. 1e21 prints every digit.
  const std::vector<Case> cases = {
      {0, "0" + kNb + "₸"},
      {5, "5" + kNb + "₸"},
      {999, "999" + kNb + "₸"},
      {1000, "1" + kNb + "000" + kNb + "₸"},
      {1500, "1" + kNb + "500" + kNb + "₸"},
      {1499.5, "1" + kNb + "499,50" + kNb + "₸"},
      {1499.4, "1" + kNb + "499,40" + kNb + "₸"},
      {0.5, "0,50" + kNb + "₸"},
      {1.005, "1,01" + kNb + "₸"},  // as written, not the double just below it
      {2.125, "2,13" + kNb + "₸"},  // halves away from zero, not to even
      {0.001, "0" + kNb + "₸"},
      {1234567.5, "1" + kNb + "234" + kNb + "567,50" + kNb + "₸"},
      {100000, "100" + kNb + "000" + kNb + "₸"},
      {-1500, "-1" + kNb + "500" + kNb + "₸"},
      {-1499.5, "-1" + kNb + "499,50" + kNb + "₸"},
      {-0.004, "0" + kNb + "₸"},
      {-0.0, "0" + kNb + "₸"},
      {9007199254740993.0, "9" + kNb + "007" + kNb + "199" + kNb + "254" + kNb + "740" + kNb + "992" + kNb + "₸"},
      {1e21, "1" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" +
                 kNb + "₸"},
      {std::numeric_limits<double>::quiet_NaN(), "0" + kNb + "₸"},
      {std::numeric_limits<double>::infinity(), "∞" + kNb + "₸"},
      {-std::numeric_limits<double>::infinity(), "-∞" + kNb + "₸"},
  };
  for (const Case& c : cases) EXPECT_EQ(i18n::moneyText("ru", "KZT", c.amount), c.expected) << c.amount;
}

TEST(MoneyText, CurrenciesAndLanguagesTable) {
  // Minor digits by ISO 4217, the symbol where the language puts it, the
  // language's group and decimal marks.
  const std::string nnb = "\u202F";  // French groups with a narrow no-break space
  struct Case {
    const char* locale;
    const char* currency;
    double amount;
    std::string expected;
  };
  // Rows cover where each language puts the symbol, and the space rule: KWD and CHF end in a Latin
  // letter and get a no-break space, while pt_BR always gets one. They also cover per-language
  // symbols, an unlisted locale read as English, an unlisted code shown by its code with two
  // digits, and a lowercase code matched in capitals. For KWD, 1.2345 becomes 1234.5 thousandths,
  // which rounds up to 1235, giving 1.235.
  const std::vector<Case> cases = {
      {"en", "KZT", 1500, "₸1,500"},
      {"en", "EUR", 12.5, "€12.50"},
      {"en", "USD", 1234.5, "$1,234.50"},
      {"en", "USD", -12.5, "-$12.50"},
      {"en", "GBP", 0.5, "£0.50"},
      {"en", "JPY", 1234.4, "¥1,234"},  // no minor unit
      {"en", "JPY", 1234.5, "¥1,235"},
      {"en", "KRW", 15000, "₩15,000"},
      {"en", "KWD", 1.2345, "KWD" + kNb + "1.235"},  // three minor digits; a lettered symbol keeps a space
      {"en", "CHF", 20, "CHF" + kNb + "20"},
      {"ru", "EUR", 1234.5, "1" + kNb + "234,50" + kNb + "€"},
      {"ru", "RUB", 990, "990" + kNb + "₽"},
      {"ru", "KWD", 1.2345, "1,235" + kNb + "KWD"},
      {"kk", "KZT", 2500.75, "2" + kNb + "500,75" + kNb + "₸"},
      {"uz", "UZS", 50000, "50" + kNb + "000" + kNb + "so\u02BBm"},
      {"tr", "TRY", 1234.5, "₺1.234,50"},
      {"es", "EUR", 1234.5, "1.234,50" + kNb + "€"},
      {"pt_BR", "BRL", 1234.5, "R$" + kNb + "1.234,50"},
      {"pt_BR", "KZT", 1500, "₸" + kNb + "1.500"},
      {"de", "EUR", 1234.5, "1.234,50" + kNb + "€"},
      {"de", "EUR", -0.004, "0" + kNb + "€"},
      {"fr", "EUR", 1234.5, "1" + nnb + "234,50" + kNb + "€"},
      {"ar", "SAR", 1234.5, "1,234.50" + kNb + "ر.س."},
      {"zh", "CNY", 88.8, "¥88.80"},
      {"zh", "JPY", 500, "JP¥500"},
      {"ja", "JPY", 500, "￥500"},
      {"ko", "KRW", 15000, "₩15,000"},
      {"xx", "EUR", 12.5, "€12.50"},               // a code without a dictionary reads as English
      {"en", "XYZ", 12.5, "XYZ" + kNb + "12.50"},  // a code outside the list: by its code, two digits
      {"ru", "kzt", 1500, "1" + kNb + "500" + kNb + "₸"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(i18n::moneyText(c.locale, c.currency, c.amount), c.expected)
        << c.locale << " " << c.currency << " " << c.amount;
}

TEST(Currencies, TengeFirstWithTheirIsoMinorUnits) {
  const auto list = i18n::currencies();
  ASSERT_FALSE(list.empty());
  // Tenge must stay first in the registration list.
  EXPECT_EQ(list.front().code, "KZT");
  for (const char* code : {"RUB", "UZS", "TRY", "EUR", "BRL", "SAR", "CNY", "JPY", "KRW", "USD", "GBP"}) {
    bool found = false;
    for (const auto& c : list) found = found || c.code == code;
    EXPECT_TRUE(found) << code;
  }
  // Every listed entry must be a well-formed code whose minorDigits lookup agrees with its own
  // table value.
  for (const auto& c : list) {
    EXPECT_TRUE(i18n::isCurrencyCode(c.code)) << c.code;
    EXPECT_EQ(i18n::minorDigits(c.code), c.minorDigits) << c.code;
  }
  // Codes outside the list use their own exponents (VND 0, BHD 3), a lowercase code is capitalised
  // before lookup, and an unknown code gets 2.
  const std::pair<const char*, int> digits[] = {{"KZT", 2}, {"JPY", 0}, {"KRW", 0}, {"KWD", 3}, {"BHD", 3},
                                                {"VND", 0}, {"EUR", 2}, {"jpy", 0}, {"XYZ", 2}};
  for (const auto& [code, n] : digits) EXPECT_EQ(i18n::minorDigits(code), n) << code;
  // Unlike minorDigits, isCurrencyCode does not capitalise, so it rejects a lowercase code along
  // with wrong lengths and digits.
  for (const char* bad : {"", "KZ", "KZTT", "kzt", "K1T"}) EXPECT_FALSE(i18n::isCurrencyCode(bad)) << bad;
}

TEST(DurationText, CasesTable) {
  struct Case {
    const char* locale;
    int64_t minutes;
    const char* expected;
  };
  // Under an hour only minutes are shown, and whole hours drop the minutes. Hours never roll into
  // days, so 1501 minutes is 25 h 1 m. Negatives read as 0 min, and an unknown locale reads as
  // English. English writes minutes as min when they stand alone and m after hours.
  const std::vector<Case> cases = {
      {"en", 0, "0 min"},       {"en", 45, "45 min"},         {"en", 59, "59 min"},
      {"en", 60, "1 h"},        {"en", 90, "1 h 30 m"},       {"en", 120, "2 h"},
      {"en", 150, "2 h 30 m"},  {"en", 1501, "25 h 1 m"},     {"en", -5, "0 min"},
      {"xx", 90, "1 h 30 m"},   {"ru", 30, "30 мин"},         {"ru", 60, "1 ч"},
      {"ru", 90, "1 ч 30 мин"}, {"de", 75, "1 Std. 15 Min."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::durationText(c.locale, c.minutes), c.expected) << c.locale << " " << c.minutes;
  }
  // The member form uses the object's own locale.
  I18n ui("en");
  EXPECT_EQ(ui.duration(150), "2 h 30 m");
}

TEST(PageLanguage, LanguageAttributeAndDirection) {
  I18n ui;
  EXPECT_EQ(ui.pageLanguage(), "ru");
  ui.setLocale("pt_BR");
  // The page language turns the underscore into a hyphen.
  EXPECT_EQ(ui.pageLanguage(), "pt-BR");
  ui.setLocale("ar");
  EXPECT_EQ(ui.direction(), i18n::TextDirection::RightToLeft);
  EXPECT_EQ(i18n::directionAttribute(ui.direction()), "rtl");
  ui.setLocale("en");
  EXPECT_EQ(ui.direction(), i18n::TextDirection::LeftToRight);
  EXPECT_EQ(i18n::directionAttribute(ui.direction()), "ltr");
  // Among the known locales only Arabic is right-to-left, so adding another right-to-left locale
  // means changing this check.
  for (const auto& l : i18n::locales()) {
    EXPECT_EQ(i18n::textDirection(l.code) == i18n::TextDirection::RightToLeft, l.code == "ar") << l.code;
  }
  EXPECT_EQ(i18n::pageLanguage("zh"), "zh");
}

TEST(DateTimeText, LocalShortFormPerLanguage) {
  // This is 03:07:03 UTC, and each row's offset is minutes east of UTC. So 300 gives 08:07:03, and
  // -240 gives 23:07:03 on the previous day.
  const int64_t morning = *millisFromIso("2026-12-13T03:07:03.000Z");
  struct Case {
    const char* locale;
    int64_t instant;
    int offset;
    const char* expected;
  };
  // The English 12-hour clock shows noon as 12 PM and half past midnight as 12:30 AM. The last row
  // uses an instant before 1970, whose millisecond count is negative.
  const std::vector<Case> cases = {
      {"ru", morning, 300, "13.12.2026, 08:07:03"},
      {"en", morning, 300, "12/13/2026, 8:07:03 AM"},
      {"en", morning, -240, "12/12/2026, 11:07:03 PM"},  // west of UTC: the previous local day
      {"en", *millisFromIso("2026-01-01T12:00:00.000Z"), 0, "1/1/2026, 12:00:00 PM"},
      {"en", *millisFromIso("2026-01-01T00:30:00.000Z"), 0, "1/1/2026, 12:30:00 AM"},
      {"de", morning, 60, "13.12.2026, 04:07:03"},
      {"fr", morning, 0, "13/12/2026 03:07:03"},
      {"zh", morning, 480, "2026/12/13 11:07:03"},
      {"ko", morning, 540, "2026. 12. 13. 오후 12:07:03"},
      {"ar", morning, 180, "13/12/2026، 6:07:03 ص"},
      {"xx", morning, 0, "12/13/2026, 3:07:03 AM"},
      {"ru", *millisFromIso("1969-12-31T23:59:59.000Z"), 0, "31.12.1969, 23:59:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::dateTimeText(c.locale, c.instant, c.offset), c.expected) << c.locale << " " << c.offset;
  }
}

TEST(DateTimeText, ScreenFormsPerLanguage) {
  // Lists show the day and month with the time; cards and dialogs the time.
  const int64_t evening = *millisFromIso("2026-12-13T19:45:00.000Z");
  struct Case {
    const char* locale;
    int offset;
    const char* shortForm;
    const char* clock;
  };
  // Each row checks both the day-and-month form used in lists and the clock alone. The 24-hour
  // rows pad the hour to two digits, while Japanese does not.
  const std::vector<Case> cases = {
      {"ru", 300, "14.12, 00:45", "00:45"},  // past midnight at the hall: the next day
      {"en", 300, "12/14, 12:45 AM", "12:45 AM"},
      {"en", 0, "12/13, 7:45 PM", "7:45 PM"},
      {"kk", 300, "14.12, 00:45", "00:45"},
      {"uz", 300, "14/12, 00:45", "00:45"},
      {"tr", 180, "13.12 22:45", "22:45"},
      {"es", 60, "13/12, 20:45", "20:45"},
      {"pt_BR", -180, "13/12, 16:45", "16:45"},
      {"de", 60, "13.12., 20:45", "20:45"},
      {"fr", 60, "13/12 20:45", "20:45"},
      {"ar", 180, "13/12، 10:45 م", "10:45 م"},
      {"zh", 480, "12/14 03:45", "03:45"},
      {"ja", 540, "12/14 4:45", "4:45"},
      {"ko", 540, "12. 14. 오전 4:45", "오전 4:45"},
      {"xx", 0, "12/13, 7:45 PM", "7:45 PM"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(i18n::shortDateTimeText(c.locale, evening, c.offset), c.shortForm) << c.locale;
    EXPECT_EQ(i18n::clockText(c.locale, evening, c.offset), c.clock) << c.locale;
  }
}

}  // namespace
}  // namespace kivora
