// The thirteen compiled-in dictionaries: complete, consistent with English and
// really translated.
#include "core/i18n/dictionaries.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/i18n/i18n.h"

namespace kivora::i18n {
namespace {

// Collects every {name} token whose name has only letters and underscores. It returns a multiset,
// so counts matter: "{h} {h}" gives two entries, and a translation that drops one of them no
// longer compares equal to English.
std::multiset<std::string> placeholders(const std::string& text) {
  // Static, so the pattern is compiled once and reused for all of the thousands of texts compared
  // below.
  static const std::regex kPlaceholder(R"(\{[A-Za-z_]+\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// Parses the embedded dictionaries once per test run and shares them with every test. A parse
// failure is recorded as a non-fatal failure and yields an empty Catalog. The tests then stop at
// their own null or size checks instead of crashing.
const Catalog& catalog() {
  static const Catalog parsed = [] {
    Result<Catalog> c = Catalog::fromEmbedded(embeddedDictionaries());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(c).value() : Catalog();
  }();
  return parsed;
}

// The catalog's dictionary order must equal locales() position by position. The comparison tests
// below rely on that index order.
TEST(Dictionaries, OnePerLocaleInSelectorOrder) {
  const auto& all = catalog().dictionaries();
  ASSERT_EQ(all.size(), locales().size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].code(), locales()[i].code);
}

TEST(Dictionaries, EnglishIsTheReference) {
  const Dictionary* en = catalog().find("en");
  ASSERT_NE(en, nullptr);
  // Pinned entry count. Adding or removing a key means changing this number and every other
  // dictionary, because the next test requires each dictionary to have exactly as many entries as
  // English.
  EXPECT_EQ(en->size(), 511u);
  // Exact English texts, including the placeholders and marks that every other language is later
  // compared against.
  const std::map<std::string, std::string> samples = {
      {"action.save", "Save"},
      {"app.name", "Kivora Billiard"},
      {"auth.noAccount", "Don't have an account? Create one"},
      {"billiard.tableCard.extendMinutes", "+{minutes}m"},
      {"billiard.timer.unlimited", "\u221E unlimited"},
      {"billiard.utils.hourMin", "{h} h {m} m"},
      {"billiard.sessionStart.startBtn", "\u25B6 Start"},
      {"billiard.sessionEnd.amountLabel", "Amount ({currency})"},
      {"billiard.sessionEnd.tariffHint", "Tariff {duration} = {price} \u2192 proportional calculation"},
      {"billiard.tableSettings.urlTemplate", "URL template ({pin}, {state}, {on_off})"},
      {"billiard.light.fault.other", "{table}: the light could not be switched"},
  };
  for (const auto& [key, text] : samples) {
    const std::string* found = en->find(key);
    ASSERT_NE(found, nullptr) << key;
    EXPECT_EQ(*found, text) << key;
  }
}

// Same keys in the same order as English, the same placeholders in every text,
// and the same marks (▶ ✓ ∞ ₸ → —) so buttons and hints read alike.
TEST(Dictionaries, EveryLocaleMatchesEnglishKeysPlaceholdersAndMarks) {
  const Dictionary* en = catalog().find("en");
  ASSERT_NE(en, nullptr);
  // Each mark is a multi-byte UTF-8 sequence, so it is searched as a substring rather than as a
  // char.
  const std::vector<std::string> marks = {"\u25B6", "\u2713", "\u221E", "\u20B8", "\u2192", "\u2014"};
  auto count = [](const std::string& s, const std::string& m) {
    std::size_t n = 0;
    // Counts non-overlapping occurrences by resuming after the end of each match. For example,
    // "a→b→c" counts 2 for "→".
    for (std::size_t p = s.find(m); p != std::string::npos; p = s.find(m, p + m.size())) ++n;
    return n;
  };
  for (const Dictionary& d : catalog().dictionaries()) {
    SCOPED_TRACE(d.code());
    // ASSERT leaves the whole test, so the first locale with a wrong size ends the run.
    // SCOPED_TRACE names that locale in the message.
    ASSERT_EQ(d.size(), en->size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      const auto& [key, text] = d.entries()[i];
      const auto& [enKey, enText] = en->entries()[i];
      // Entries are compared by index, so a single misplaced key aborts the test at that index
      // instead of reporting every later entry as a mismatch.
      ASSERT_EQ(key, enKey) << "key order differs at entry " << i;
      EXPECT_FALSE(text.empty()) << key;
      // Compared as multisets, so a language may reorder placeholders but not rename, drop or
      // repeat them. A translation of "{h} h {m} m" that writes {m} before {h} still passes.
      EXPECT_EQ(placeholders(text), placeholders(enText)) << key << ": " << text;
      for (const std::string& m : marks) EXPECT_EQ(count(text, m), count(enText, m)) << key << ": " << text;
      // Texts such as "+{minutes}m" must keep their leading plus sign in every language, and no
      // other text may gain one.
      EXPECT_EQ(text.starts_with("+"), enText.starts_with("+")) << key << ": " << text;
    }
  }
}

// A text may equal English only where the language uses the very same word:
// proper names, protocol labels, and the few words listed per language.
TEST(Dictionaries, EveryOtherLocaleIsATranslation) {
  // Keys whose text may equal English in every locale.
  const std::set<std::string> everywhere = {
      "app.name",
      "billiard.tableType.vip",
      "billiard.tableSettings.presetGeneric",
      "billiard.tableSettings.presetShelly",
      "billiard.tableSettings.presetTasmota",
      "billiard.lightDriver.mqtt",
      "billiard.analytics.percent",
      "billiard.analytics.heatCell",
  };
  // Extra keys, per locale code, that may equal English only in that language. They are merged
  // into the allowed set for that locale alone.
  const std::map<std::string, std::set<std::string>> alsoIn = {
      {"uz", {"billiard.utils.type.pool", "billiard.tableType.pool"}},
      {"tr", {"billiard.utils.type.snooker", "billiard.tableType.snooker", "billiard.tableSettings.mqttPort"}},
      {"es",
       {"billiard.utils.min", "billiard.utils.hour", "billiard.utils.type.pool", "billiard.utils.type.snooker",
        "billiard.tableType.pool", "billiard.tableType.snooker", "billiard.tableSettings.testError",
        "billiard.session.history.total", "billiard.rateRule.perHour", "billiard.bill.total"}},
      {"pt_BR",
       {"billiard.utils.min", "billiard.utils.hour", "billiard.utils.type.snooker", "billiard.tableType.snooker",
        "billiard.session.history.total", "billiard.rateRule.perHour", "billiard.bill.total",
        "settings.tablets.title"}},
      {"de",
       {"billiard.utils.type.standard", "billiard.utils.type.snooker", "billiard.res.statusLabel",
        "billiard.tableType.standard", "billiard.tableType.snooker", "billiard.tableSettings.region",
        "billiard.tableSettings.mqttPort", "billiard.tableSettings.mqttTopic", "sync.state.offline",
        "billiard.bill.pause", "settings.tablets.title"}},
      {"fr",
       {"billiard.page.addTable", "billiard.tabs.tables", "billiard.utils.min", "billiard.utils.hour",
        "billiard.utils.type.standard", "billiard.utils.type.pool", "billiard.utils.type.snooker",
        "billiard.res.tableLabel", "billiard.tableType.standard", "billiard.tableType.pool",
        "billiard.tableType.snooker", "billiard.tableSettings.mqttPort", "billiard.session.history.col.date",
        "billiard.session.history.col.table", "settings.refused.entity.billiard_tables",
        "billiard.settings.archive.table", "billiard.rateRule.tables", "billiard.rateRule.perHour",
        "billiard.bill.pause", "billiard.bill.total"}},
  };
  const Dictionary* en = catalog().find("en");
  ASSERT_NE(en, nullptr);
  for (const Dictionary& d : catalog().dictionaries()) {
    // English is the reference and would match itself on every key.
    if (d.code() == "en") continue;
    SCOPED_TRACE(d.code());
    std::set<std::string> allowed = everywhere;
    // Copies the shared set first, so one locale's extras never leak into another locale's check.
    if (auto it = alsoIn.find(d.code()); it != alsoIn.end()) allowed.insert(it->second.begin(), it->second.end());
    for (const auto& [key, text] : d.entries()) {
      const std::string* enText = en->find(key);
      // The earlier test guarantees that keys match English, so a missing English text here means
      // the catalog itself changed.
      ASSERT_NE(enText, nullptr);
      // Only exact byte equality is flagged, so a text that differs from English by a single
      // character already counts as translated.
      if (text == *enText) {
        EXPECT_TRUE(allowed.count(key)) << key << " is still English: " << text;
      }
    }
  }
}

// Buttons that stand side by side in one dialog must not read the same: the
// end dialog and the doubled-play dialog offer Void beside Cancel.
TEST(Dictionaries, VoidNeverReadsLikeCancel) {
  // Each dictionary is compared only with itself. The two Void keys must differ from that same
  // language's Cancel text.
  for (const auto& dictionary : catalog().dictionaries()) {
    const auto* cancel = dictionary.find("action.cancel");
    // Without a Cancel text there is nothing to compare against, so the test stops at the first
    // dictionary that lacks one.
    ASSERT_NE(cancel, nullptr) << dictionary.code();
    for (const char* key : {"billiard.sessionEnd.void", "billiard.conflict.void"}) {
      const auto* text = dictionary.find(key);
      ASSERT_NE(text, nullptr) << dictionary.code() << " " << key;
      EXPECT_NE(*text, *cancel) << dictionary.code() << " " << key;
    }
  }
}

// Uzbek Latin writes oʻ and gʻ with U+02BB and the tutuq belgisi with U+02BC;
// the ASCII apostrophe is a typewriter stand-in that reads as a quote mark.
TEST(Dictionaries, UzbekUsesItsOwnApostrophes) {
  const Dictionary* uz = catalog().find("uz");
  ASSERT_NE(uz, nullptr);
  // Neither the typewriter apostrophe nor the quotation marks that look like
  // the letters' marks: oʻ and gʻ take U+02BB, the glottal stop U+02BC.
  for (const auto& [key, text] : uz->entries()) {
    // Any of the four characters anywhere in any Uzbek text fails, including inside words such as
    // the oʻ and gʻ letters.
    for (const char* lookalike : {"'", "`", "\u2018", "\u2019"})
      EXPECT_EQ(text.find(lookalike), std::string::npos) << key << ": " << text;
  }
  // Pins texts that contain the right modifier letters. This guards against texts passing the ban
  // above by simply omitting the mark.
  EXPECT_EQ(*uz->find("action.add"), "Qo\u02BBshish");
  EXPECT_EQ(*uz->find("auth.error.generic"),
            "Nimadir xato ketdi. Ma\u02BClumotlaringiz va internet aloqasini tekshiring.");
}

// Every text that carries a count, rendered for 1, 7, 30 and 90 as the screens
// render it. A count next to a noun that would have to agree with it ("1
// sessions", "7 يوم") is written as "Label: {count}" or with an abbreviation
// that reads right for any number. English is kept exactly as the product
// wording gives it.
TEST(Dictionaries, CountTextsReadRightForOneSevenThirtyNinety) {
  // Maps each count key to the name of its placeholder. Every row in the cases table must use one
  // of these keys, and every locale must have a row for each of them.
  const std::map<std::string, std::string> placeholderOf = {
      {"billiard.session.history.sessions", "count"},
      {"billiard.analytics.days", "days"},
      {"billiard.utils.min", "count"},
      {"billiard.utils.hour", "count"},
      {"billiard.toast.sessionExtended", "minutes"},
  };
  // One row gives the four expected texts of one key in one locale.
  struct Case {
    const char* locale;
    const char* key;
    std::array<const char*, 4> expected;  // for 1, 7, 30, 90
  };
  // Thirteen locales times five keys gives 65 rows. The coverage loop at the end fails if a pair
  // is missing.
  const std::vector<Case> cases = {
      {"ru", "billiard.session.history.sessions", {"Сеансов: 1", "Сеансов: 7", "Сеансов: 30", "Сеансов: 90"}},
      {"ru", "billiard.analytics.days", {"1 дн.", "7 дн.", "30 дн.", "90 дн."}},
      {"ru", "billiard.utils.min", {"1 мин", "7 мин", "30 мин", "90 мин"}},
      {"ru", "billiard.utils.hour", {"1 ч", "7 ч", "30 ч", "90 ч"}},
      {"ru",
       "billiard.toast.sessionExtended",
       {"Время продлено (+1 мин)", "Время продлено (+7 мин)", "Время продлено (+30 мин)", "Время продлено (+90 мин)"}},
      {"en", "billiard.session.history.sessions", {"1 sessions", "7 sessions", "30 sessions", "90 sessions"}},
      {"en", "billiard.analytics.days", {"1d", "7d", "30d", "90d"}},
      {"en", "billiard.utils.min", {"1 min", "7 min", "30 min", "90 min"}},
      {"en", "billiard.utils.hour", {"1 h", "7 h", "30 h", "90 h"}},
      {"en",
       "billiard.toast.sessionExtended",
       {"Time extended (+1 min)", "Time extended (+7 min)", "Time extended (+30 min)", "Time extended (+90 min)"}},
      {"kk", "billiard.session.history.sessions", {"Сеанстар: 1", "Сеанстар: 7", "Сеанстар: 30", "Сеанстар: 90"}},
      {"kk", "billiard.analytics.days", {"1 күн", "7 күн", "30 күн", "90 күн"}},
      {"kk", "billiard.utils.min", {"1 мин", "7 мин", "30 мин", "90 мин"}},
      {"kk", "billiard.utils.hour", {"1 сағ", "7 сағ", "30 сағ", "90 сағ"}},
      {"kk",
       "billiard.toast.sessionExtended",
       {"Уақыт ұзартылды (+1 мин)", "Уақыт ұзартылды (+7 мин)", "Уақыт ұзартылды (+30 мин)",
        "Уақыт ұзартылды (+90 мин)"}},
      {"uz", "billiard.session.history.sessions", {"Seanslar: 1", "Seanslar: 7", "Seanslar: 30", "Seanslar: 90"}},
      {"uz", "billiard.analytics.days", {"1 kun", "7 kun", "30 kun", "90 kun"}},
      {"uz", "billiard.utils.min", {"1 daq", "7 daq", "30 daq", "90 daq"}},
      {"uz", "billiard.utils.hour", {"1 soat", "7 soat", "30 soat", "90 soat"}},
      {"uz",
       "billiard.toast.sessionExtended",
       {"Vaqt uzaytirildi (+1 daq)", "Vaqt uzaytirildi (+7 daq)", "Vaqt uzaytirildi (+30 daq)",
        "Vaqt uzaytirildi (+90 daq)"}},
      {"tr", "billiard.session.history.sessions", {"1 oyun", "7 oyun", "30 oyun", "90 oyun"}},
      {"tr", "billiard.analytics.days", {"1 gün", "7 gün", "30 gün", "90 gün"}},
      {"tr", "billiard.utils.min", {"1 dk", "7 dk", "30 dk", "90 dk"}},
      {"tr", "billiard.utils.hour", {"1 sa", "7 sa", "30 sa", "90 sa"}},
      {"tr",
       "billiard.toast.sessionExtended",
       {"Süre uzatıldı (+1 dk)", "Süre uzatıldı (+7 dk)", "Süre uzatıldı (+30 dk)", "Süre uzatıldı (+90 dk)"}},
      {"es", "billiard.session.history.sessions", {"Partidas: 1", "Partidas: 7", "Partidas: 30", "Partidas: 90"}},
      {"es", "billiard.analytics.days", {"1 d", "7 d", "30 d", "90 d"}},
      {"es", "billiard.utils.min", {"1 min", "7 min", "30 min", "90 min"}},
      {"es", "billiard.utils.hour", {"1 h", "7 h", "30 h", "90 h"}},
      {"es",
       "billiard.toast.sessionExtended",
       {"Tiempo ampliado (+1 min)", "Tiempo ampliado (+7 min)", "Tiempo ampliado (+30 min)",
        "Tiempo ampliado (+90 min)"}},
      {"pt_BR", "billiard.session.history.sessions", {"Partidas: 1", "Partidas: 7", "Partidas: 30", "Partidas: 90"}},
      {"pt_BR", "billiard.analytics.days", {"1 d", "7 d", "30 d", "90 d"}},
      {"pt_BR", "billiard.utils.min", {"1 min", "7 min", "30 min", "90 min"}},
      {"pt_BR", "billiard.utils.hour", {"1 h", "7 h", "30 h", "90 h"}},
      {"pt_BR",
       "billiard.toast.sessionExtended",
       {"Tempo estendido (+1 min)", "Tempo estendido (+7 min)", "Tempo estendido (+30 min)",
        "Tempo estendido (+90 min)"}},
      {"de", "billiard.session.history.sessions", {"Spiele: 1", "Spiele: 7", "Spiele: 30", "Spiele: 90"}},
      {"de", "billiard.analytics.days", {"1 T", "7 T", "30 T", "90 T"}},
      {"de", "billiard.utils.min", {"1 Min.", "7 Min.", "30 Min.", "90 Min."}},
      {"de", "billiard.utils.hour", {"1 Std.", "7 Std.", "30 Std.", "90 Std."}},
      {"de",
       "billiard.toast.sessionExtended",
       {"Zeit verlängert (+1 Min.)", "Zeit verlängert (+7 Min.)", "Zeit verlängert (+30 Min.)",
        "Zeit verlängert (+90 Min.)"}},
      {"fr", "billiard.session.history.sessions", {"Parties : 1", "Parties : 7", "Parties : 30", "Parties : 90"}},
      {"fr", "billiard.analytics.days", {"1 j", "7 j", "30 j", "90 j"}},
      {"fr", "billiard.utils.min", {"1 min", "7 min", "30 min", "90 min"}},
      {"fr", "billiard.utils.hour", {"1 h", "7 h", "30 h", "90 h"}},
      {"fr",
       "billiard.toast.sessionExtended",
       {"Temps prolongé (+1 min)", "Temps prolongé (+7 min)", "Temps prolongé (+30 min)", "Temps prolongé (+90 min)"}},
      {"ar",
       "billiard.session.history.sessions",
       {"عدد الجلسات: 1", "عدد الجلسات: 7", "عدد الجلسات: 30", "عدد الجلسات: 90"}},
      {"ar", "billiard.analytics.days", {"عدد الأيام: 1", "عدد الأيام: 7", "عدد الأيام: 30", "عدد الأيام: 90"}},
      {"ar", "billiard.utils.min", {"1 د", "7 د", "30 د", "90 د"}},
      {"ar", "billiard.utils.hour", {"1 س", "7 س", "30 س", "90 س"}},
      {"ar",
       "billiard.toast.sessionExtended",
       {"تم تمديد الوقت (+1 د)", "تم تمديد الوقت (+7 د)", "تم تمديد الوقت (+30 د)", "تم تمديد الوقت (+90 د)"}},
      {"zh", "billiard.session.history.sessions", {"共 1 场", "共 7 场", "共 30 场", "共 90 场"}},
      {"zh", "billiard.analytics.days", {"1天", "7天", "30天", "90天"}},
      {"zh", "billiard.utils.min", {"1分钟", "7分钟", "30分钟", "90分钟"}},
      {"zh", "billiard.utils.hour", {"1小时", "7小时", "30小时", "90小时"}},
      {"zh",
       "billiard.toast.sessionExtended",
       {"已延长时间（+1分钟）", "已延长时间（+7分钟）", "已延长时间（+30分钟）", "已延长时间（+90分钟）"}},
      {"ja", "billiard.session.history.sessions", {"1件", "7件", "30件", "90件"}},
      {"ja", "billiard.analytics.days", {"1日間", "7日間", "30日間", "90日間"}},
      {"ja", "billiard.utils.min", {"1分", "7分", "30分", "90分"}},
      {"ja", "billiard.utils.hour", {"1時間", "7時間", "30時間", "90時間"}},
      {"ja",
       "billiard.toast.sessionExtended",
       {"時間を延長しました（+1分）", "時間を延長しました（+7分）", "時間を延長しました（+30分）",
        "時間を延長しました（+90分）"}},
      {"ko", "billiard.session.history.sessions", {"1건", "7건", "30건", "90건"}},
      {"ko", "billiard.analytics.days", {"1일", "7일", "30일", "90일"}},
      {"ko", "billiard.utils.min", {"1분", "7분", "30분", "90분"}},
      {"ko", "billiard.utils.hour", {"1시간", "7시간", "30시간", "90시간"}},
      {"ko",
       "billiard.toast.sessionExtended",
       {"시간이 연장되었습니다 (+1분)", "시간이 연장되었습니다 (+7분)", "시간이 연장되었습니다 (+30분)",
        "시간이 연장되었습니다 (+90분)"}},
  };
  // expected[i] is the text for kCounts[i].
  constexpr std::array<int, 4> kCounts = {1, 7, 30, 90};
  // Collects the (locale, key) pairs that have a row, for the coverage check below.
  std::set<std::pair<std::string, std::string>> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.key);
    // A row whose key has no entry in placeholderOf would have no placeholder to fill, so it fails
    // here.
    ASSERT_TRUE(placeholderOf.count(c.key));
    covered.emplace(c.locale, c.key);
    for (std::size_t i = 0; i < kCounts.size(); ++i) {
      // translate reads Catalog::builtIn(), not the catalog() parsed above. An int value goes
      // through Param's integral constructor, so 30 becomes "30" with no grouping.
      EXPECT_EQ(translate(c.locale, c.key, {{placeholderOf.at(c.key), kCounts[i]}}), c.expected[i]);
    }
  }
  // Adding a locale to locales(), or a key to placeholderOf, fails this check until the matching
  // rows are written.
  for (const Locale& l : locales()) {
    for (const auto& [key, name] : placeholderOf) {
      EXPECT_TRUE(covered.count({std::string(l.code), key})) << l.code << " " << key << " has no row";
    }
  }
}

// Each malformed source set must fail with exactly this error text, so rewording an error in
// Catalog means updating this table.
TEST(Catalog, RejectsBrokenDictionaries) {
  struct Case {
    const char* what;
    std::vector<Catalog::Source> sources;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no English", {{"ru", R"({"a":"А"})"}}, "the en dictionary is missing"},
      {"not JSON", {{"en", R"({"a":)"}}, "dictionary en is not valid JSON"},
      {"not an object", {{"en", R"(["a"])"}}, "dictionary en is not a JSON object"},
      {"nested value", {{"en", R"({"a":{"b":"c"}})"}}, "dictionary en: the value of a is not a text"},
      {"twice", {{"en", "{}"}, {"en", "{}"}}, "dictionary en is given twice"},
  };
  for (const Case& c : cases) {
    // Uses fromJson with the sources given in each row, not the embedded dictionaries.
    Result<Catalog> r = Catalog::fromJson(c.sources);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kivora::i18n
