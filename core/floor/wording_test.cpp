#include "core/floor/wording.h"

#include <gtest/gtest.h>

#include "core/platform/testing/fakes.h"
#include "core/util/time.h"

namespace kivora {
namespace {

// The hall's zone moves its clocks forward at 01:00 UTC on 29 March (CET to
// CEST): the same page writes times either side of the change in the hall's
// offset of that moment, whatever the machine's own zone is.
TEST(Wording, HallZoneAcrossDaylightSavingChange) {
  const int64_t change = *millisFromIso("2026-03-29T01:00:00.000Z");
  testing::FakeClock clock(change - 3600'000, /*device offset*/ 300);
  clock.addZone("Europe/Berlin", 60, change, 120);
  domain::HallDaySettings day;
  day.timeZone = "Europe/Berlin";
  struct Case {
    const char* locale;
    const char* instant;
    const char* shortForm;
    const char* clock;
    const char* full;
  };
  const Case cases[] = {
      {"de", "2026-03-29T00:30:00.000Z", "29.03., 01:30", "01:30", "29.03.2026, 01:30:00"},
      {"de", "2026-03-29T00:59:59.000Z", "29.03., 01:59", "01:59", "29.03.2026, 01:59:59"},
      {"de", "2026-03-29T01:00:00.000Z", "29.03., 03:00", "03:00", "29.03.2026, 03:00:00"},
      {"en", "2026-03-29T01:30:00.000Z", "3/29, 3:30 AM", "3:30 AM", "3/29/2026, 3:30:00 AM"},
      {"ru", "2026-03-28T23:30:00.000Z", "29.03, 00:30", "00:30", "29.03.2026, 00:30:00"},
  };
  for (const Case& c : cases) {
    I18n language;
    language.setLocale(c.locale);
    const Wording w(language, "EUR", domain::HallDay(clock, day));
    const int64_t at = *millisFromIso(c.instant);
    EXPECT_EQ(w.shortDateTime(at), c.shortForm) << c.locale << " " << c.instant;
    EXPECT_EQ(w.clock(at), c.clock) << c.locale << " " << c.instant;
    EXPECT_EQ(w.dateTime(at), c.full) << c.locale << " " << c.instant;
  }
}

// Money and durations follow the page's language and the hall's currency.
TEST(Wording, LanguageAndCurrencyOfThePage) {
  testing::FakeClock clock;
  const std::string nb = "\u00A0";
  struct Case {
    const char* locale;
    const char* currency;
    const char* duration;
    std::string money;
  };
  const Case cases[] = {
      {"ru", "KZT", "1 ч 30 мин", "1" + nb + "500" + nb + "₸"},
      {"en", "KZT", "1 h 30 m", "₸1,500"},
      {"en", "EUR", "1 h 30 m", "€1,500"},
      {"de", "EUR", "1 Std. 30 Min.", "1.500" + nb + "€"},
  };
  for (const Case& c : cases) {
    I18n language;
    language.setLocale(c.locale);
    const Wording w(language, c.currency, domain::HallDay(clock, {}));
    EXPECT_EQ(w.money(1500), c.money) << c.locale;
    EXPECT_EQ(w.duration(90), c.duration) << c.locale;
    EXPECT_EQ(w.currency(), c.currency);
    EXPECT_EQ(w.locale(), c.locale);
  }
}

}  // namespace
}  // namespace kivora
