// The thirteen compiled-in dictionaries: complete, consistent with English and
// really translated.
#include "core/i18n/dictionaries.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/i18n/i18n.h"

namespace kivora::i18n {
namespace {

std::multiset<std::string> placeholders(const std::string& text) {
  static const std::regex kPlaceholder(R"(\{[A-Za-z_]+\})");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator();
       ++it) {
    out.insert(it->str());
  }
  return out;
}

const Catalog& catalog() {
  static const Catalog parsed = [] {
    Result<Catalog> c = Catalog::fromEmbedded(embeddedDictionaries());
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? std::move(c).value() : Catalog();
  }();
  return parsed;
}

TEST(Dictionaries, OnePerLocaleInSelectorOrder) {
  const auto& all = catalog().dictionaries();
  ASSERT_EQ(all.size(), locales().size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].code(), locales()[i].code);
}

TEST(Dictionaries, EnglishIsTheReference) {
  const Dictionary* en = catalog().find("en");
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->size(), 244u);
  const std::map<std::string, std::string> samples = {
      {"action.save", "Save"},
      {"app.name", "Kivora Billiard"},
      {"auth.noAccount", "Don't have an account? Create one"},
      {"billiard.tableCard.extendMinutes", "+{minutes}m"},
      {"billiard.timer.unlimited", "\u221E unlimited"},
      {"billiard.utils.hourMin", "{h} h {m} m"},
      {"billiard.sessionStart.startBtn", "\u25B6 Start"},
      {"billiard.sessionEnd.amountLabel", "Amount (\u20B8)"},
      {"billiard.sessionEnd.tariffHint", "Tariff {duration} = {price} \u2192 proportional calculation"},
      {"billiard.tableSettings.urlTemplate", "URL template ({pin}, {state}, {on_off})"},
      {"billiard.toast.lightError", "Could not switch light ({table}): {error}"},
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
  const std::vector<std::string> marks = {"\u25B6", "\u2713", "\u221E", "\u20B8", "\u2192", "\u2014"};
  auto count = [](const std::string& s, const std::string& m) {
    std::size_t n = 0;
    for (std::size_t p = s.find(m); p != std::string::npos; p = s.find(m, p + m.size())) ++n;
    return n;
  };
  for (const Dictionary& d : catalog().dictionaries()) {
    SCOPED_TRACE(d.code());
    ASSERT_EQ(d.size(), en->size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      const auto& [key, text] = d.entries()[i];
      const auto& [enKey, enText] = en->entries()[i];
      ASSERT_EQ(key, enKey) << "key order differs at entry " << i;
      EXPECT_FALSE(text.empty()) << key;
      EXPECT_EQ(placeholders(text), placeholders(enText)) << key << ": " << text;
      for (const std::string& m : marks) EXPECT_EQ(count(text, m), count(enText, m)) << key << ": " << text;
      EXPECT_EQ(text.starts_with("+"), enText.starts_with("+")) << key << ": " << text;
    }
  }
}

// A text may equal English only where the language uses the very same word:
// proper names, protocol labels, and the few words listed per language.
TEST(Dictionaries, EveryOtherLocaleIsATranslation) {
  const std::set<std::string> everywhere = {
      "app.name",
      "billiard.tableType.vip",
      "billiard.tableSettings.presetGeneric",
      "billiard.tableSettings.presetShelly",
      "billiard.tableSettings.presetTasmota",
      "billiard.lightDriver.mqtt",
  };
  const std::map<std::string, std::set<std::string>> alsoIn = {
      {"tr", {"billiard.utils.type.snooker", "billiard.tableType.snooker"}},
      {"es",
       {"billiard.utils.min", "billiard.utils.hour", "billiard.utils.type.pool",
        "billiard.utils.type.snooker", "billiard.tableType.pool", "billiard.tableType.snooker",
        "billiard.tableSettings.testError", "billiard.session.history.total"}},
      {"pt_BR", {"billiard.utils.min", "billiard.utils.hour", "billiard.session.history.total"}},
      {"de",
       {"billiard.utils.type.standard", "billiard.utils.type.snooker", "billiard.res.statusLabel",
        "billiard.tableType.standard", "billiard.tableType.snooker", "billiard.tableSettings.region",
        "billiard.tableSettings.mqttPort", "billiard.tableSettings.mqttTopic"}},
      {"fr",
       {"billiard.page.addTable", "billiard.tabs.tables", "billiard.utils.min", "billiard.utils.hour",
        "billiard.utils.type.standard", "billiard.utils.type.pool", "billiard.utils.type.snooker",
        "billiard.res.tableLabel", "billiard.tableType.standard", "billiard.tableType.pool",
        "billiard.tableType.snooker", "billiard.tableSettings.mqttPort", "billiard.session.history.col.date",
        "billiard.session.history.col.table"}},
  };
  const Dictionary* en = catalog().find("en");
  ASSERT_NE(en, nullptr);
  for (const Dictionary& d : catalog().dictionaries()) {
    if (d.code() == "en") continue;
    SCOPED_TRACE(d.code());
    std::set<std::string> allowed = everywhere;
    if (auto it = alsoIn.find(d.code()); it != alsoIn.end())
      allowed.insert(it->second.begin(), it->second.end());
    for (const auto& [key, text] : d.entries()) {
      const std::string* enText = en->find(key);
      ASSERT_NE(enText, nullptr);
      if (text == *enText) {
        EXPECT_TRUE(allowed.count(key)) << key << " is still English: " << text;
      }
    }
  }
}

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
    Result<Catalog> r = Catalog::fromJson(c.sources);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kivora::i18n
