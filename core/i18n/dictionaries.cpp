/*
 * Builds a Catalog by parsing each locale's JSON text into a Dictionary, which keeps its entries
 * in file order plus a map from key to entry position. A key resolves through a fixed chain: the
 * requested locale, then English, then a caller default, then the key itself. fromEmbedded only
 * repackages the compiled-in code and text pairs for fromJson. builtIn parses them once into a
 * function-local static that every caller shares. Any malformed source fails the whole catalog,
 * not just its own locale.
 */
#include "core/i18n/dictionaries.h"

#include "core/util/json.h"

namespace kivora::i18n {

const std::string* Dictionary::find(std::string_view key) const {
  auto it = index_.find(key);
  // index_ compares with std::less<>, so the string_view key is looked up without building a
  // std::string.
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Result<Catalog> Catalog::fromJson(std::span<const Source> sources) {
  Catalog catalog;
  catalog.dictionaries_.reserve(sources.size());
  for (const Source& source : sources) {
    const std::string code(source.code);
    // Checked against the dictionaries already built in this call, so a repeated code fails and at
    // most one "en" can exist.
    if (catalog.find(code) != nullptr) return fail("dictionary " + code + " is given twice");
    // With exceptions off, bad JSON yields a discarded value instead of throwing, which the next
    // line turns into a failure.
    Json parsed = Json::parse(source.json.begin(), source.json.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return fail("dictionary " + code + " is not valid JSON");
    if (!parsed.is_object()) return fail("dictionary " + code + " is not a JSON object");
    Dictionary dictionary;
    dictionary.code_ = code;
    dictionary.entries_.reserve(parsed.size());
    for (auto& [key, value] : parsed.items()) {
      // A non-string value, such as a number or a nested object, rejects the whole catalog rather
      // than skipping that key.
      if (!value.is_string()) return fail("dictionary " + code + ": the value of " + key + " is not a text");
      // The index stores the entry's position rather than a pointer, so it stays correct as
      // entries_ grows.
      dictionary.index_.emplace(key, dictionary.entries_.size());
      dictionary.entries_.emplace_back(key, value.get<std::string>());
    }
    catalog.dictionaries_.push_back(std::move(dictionary));
  }
  bool haveEnglish = false;
  for (std::size_t i = 0; i < catalog.dictionaries_.size(); ++i) {
    if (catalog.dictionaries_[i].code_ == "en") {
      catalog.english_ = i;
      haveEnglish = true;
    }
  }
  if (!haveEnglish) return fail("the en dictionary is missing");
  return catalog;
}

Result<Catalog> Catalog::fromEmbedded(std::span<const EmbeddedDictionary> embedded) {
  std::vector<Source> sources;
  sources.reserve(embedded.size());
  for (const EmbeddedDictionary& e : embedded) sources.push_back({e.code, e.json});
  return fromJson(sources);
}

const Catalog& Catalog::builtIn() {
  static const Catalog catalog = [] {
    Result<Catalog> parsed = fromEmbedded(embeddedDictionaries());
    // Unreachable in a working build (the build checks every file), but an
    // empty catalog still answers every lookup with the default or the key.
    return parsed.ok() ? std::move(parsed).value() : Catalog();
  }();
  return catalog;
}

const Dictionary* Catalog::find(std::string_view code) const {
  for (const Dictionary& d : dictionaries_) {
    if (d.code_ == code) return &d;
  }
  return nullptr;
}

std::string_view Catalog::lookup(std::string_view locale, std::string_view key,
                                 std::optional<std::string_view> defaultText) const {
  // english_ only has meaning when dictionaries exist; the empty catalog that builtIn falls back
  // to has none, so every lookup there ends at the default or the key.
  const Dictionary* english = dictionaries_.empty() ? nullptr : &dictionaries_[english_];
  const Dictionary* chosen = find(locale);
  if (chosen == nullptr) chosen = english;
  if (chosen != nullptr) {
    if (const std::string* text = chosen->find(key)) return *text;
  }
  // Skips a second search when the chosen dictionary already is English, e.g. for an unknown
  // locale "xx".
  if (english != nullptr && english != chosen) {
    if (const std::string* text = english->find(key)) return *text;
  }
  if (defaultText) return *defaultText;
  return key;
}

}  // namespace kivora::i18n
