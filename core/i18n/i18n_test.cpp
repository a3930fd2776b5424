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

TEST(Locales, SelectorOrderLabelsAndDefault) {
  std::string codes;
  for (const auto& l : i18n::locales()) codes += std::string(l.code) + " ";
  EXPECT_EQ(codes, "ru en kk uz tr es pt_BR de fr ar zh ja ko ");
  EXPECT_EQ(i18n::locales()[3].label, "O'zbekcha");
  EXPECT_EQ(i18n::locales()[6].label, "Português (Brasil)");
  EXPECT_EQ(i18n::kDefaultLocale, "ru");
  EXPECT_EQ(I18n().locale(), "ru");
  EXPECT_TRUE(i18n::isKnownLocale("pt_BR"));
  EXPECT_FALSE(i18n::isKnownLocale("pt-BR"));
}

// Incomplete dictionaries show every step of the fallback chain.
TEST(Translate, FallbackChain) {
  Result<Catalog> catalog = Catalog::fromJson({
      {"en", R"({"both":"Both EN","enOnly":"Only EN"})"},
      {"ru", R"({"both":"Оба RU","ruOnly":"Только RU"})"},
  });
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  I18n ui("ru", *catalog);
  EXPECT_EQ(ui.t("both"), "Оба RU");
  EXPECT_EQ(ui.t("enOnly"), "Only EN");                // missing in ru: English
  EXPECT_EQ(ui.tOr("nowhere", "Default"), "Default");  // missing everywhere: the default
  EXPECT_EQ(ui.t("nowhere"), "nowhere");               // no default: the key
  EXPECT_EQ(ui.tOr("both", "Default"), "Оба RU");      // a found text beats the default

  EXPECT_TRUE(ui.setLocale("xx-old"));  // a stored code from an older version
  EXPECT_EQ(ui.locale(), "xx-old");
  EXPECT_EQ(ui.t("both"), "Both EN");
  EXPECT_EQ(ui.t("ruOnly"), "ruOnly");
  EXPECT_FALSE(ui.setLocale("xx-old"));
}

TEST(Translate, BuiltInDictionariesFollowTheLocaleAtCallTime) {
  I18n ui;
  const std::string ru = ui.t("billiard.toast.sessionStarted");
  ui.setLocale("en");
  EXPECT_EQ(ui.t("billiard.toast.sessionStarted"), "Session started");
  EXPECT_NE(ru, "Session started");
  EXPECT_EQ(ui.t("billiard.toast.sessionExtended", {{"minutes", 15}}), "Time extended (+15 min)");
  EXPECT_EQ(i18n::translate("en", "billiard.session.history.sessions", {{"count", 1234}}), "1234 sessions");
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

TEST(MoneyText, CasesTable) {
  struct Case {
    double amount;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, "0" + kNb + "₸"},
      {5, "5" + kNb + "₸"},
      {999, "999" + kNb + "₸"},
      {1000, "1" + kNb + "000" + kNb + "₸"},
      {1500, "1" + kNb + "500" + kNb + "₸"},
      {1499.5, "1" + kNb + "500" + kNb + "₸"},
      {1499.4, "1" + kNb + "499" + kNb + "₸"},
      {0.5, "1" + kNb + "₸"},
      {2.5, "3" + kNb + "₸"},  // halves away from zero, not to even
      {1234567.5, "1" + kNb + "234" + kNb + "568" + kNb + "₸"},
      {100000, "100" + kNb + "000" + kNb + "₸"},
      {-1500, "-1" + kNb + "500" + kNb + "₸"},
      {-1499.5, "-1" + kNb + "500" + kNb + "₸"},
      {-0.4, "0" + kNb + "₸"},
      {-0.0, "0" + kNb + "₸"},
      {9007199254740993.0,
       "9" + kNb + "007" + kNb + "199" + kNb + "254" + kNb + "740" + kNb + "992" + kNb + "₸"},
      {1e21, "1" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb + "000" + kNb +
                 "000" + kNb + "₸"},
      {std::numeric_limits<double>::quiet_NaN(), "0" + kNb + "₸"},
      {std::numeric_limits<double>::infinity(), "∞" + kNb + "₸"},
      {-std::numeric_limits<double>::infinity(), "-∞" + kNb + "₸"},
  };
  for (const Case& c : cases) EXPECT_EQ(i18n::moneyText(c.amount), c.expected) << c.amount;
}

TEST(DurationText, CasesTable) {
  struct Case {
    const char* locale;
    int64_t minutes;
    const char* expected;
  };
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
  I18n ui("en");
  EXPECT_EQ(ui.duration(150), "2 h 30 m");
}

TEST(PageLanguage, LanguageAttributeAndDirection) {
  I18n ui;
  EXPECT_EQ(ui.pageLanguage(), "ru");
  ui.setLocale("pt_BR");
  EXPECT_EQ(ui.pageLanguage(), "pt-BR");
  ui.setLocale("ar");
  EXPECT_EQ(ui.direction(), i18n::TextDirection::RightToLeft);
  EXPECT_EQ(i18n::directionAttribute(ui.direction()), "rtl");
  ui.setLocale("en");
  EXPECT_EQ(ui.direction(), i18n::TextDirection::LeftToRight);
  EXPECT_EQ(i18n::directionAttribute(ui.direction()), "ltr");
  for (const auto& l : i18n::locales()) {
    EXPECT_EQ(i18n::textDirection(l.code) == i18n::TextDirection::RightToLeft, l.code == "ar") << l.code;
  }
  EXPECT_EQ(i18n::pageLanguage("zh"), "zh");
}

TEST(DateTimeText, LocalShortFormPerLanguage) {
  const int64_t morning = *millisFromIso("2026-12-13T03:07:03.000Z");
  struct Case {
    const char* locale;
    int64_t instant;
    int offset;
    const char* expected;
  };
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

}  // namespace
}  // namespace kivora
