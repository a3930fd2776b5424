// The dictionaries behind every operator-visible text.
//
// i18n/locales/<code>.json holds one flat JSON object per locale (key → text);
// the build compiles all thirteen into the core (cmake/embed_locales.cmake),
// and the UI imports the same files. A Catalog is the parsed set: one
// Dictionary per locale code, entries kept in file order.
//
//   const Catalog& c = Catalog::builtIn();          // parsed once, on first use
//   c.lookup("kk", "billiard.tableCard.start");     // fallback chain, see lookup()
//
// Tests build their own Catalog from JSON text with Catalog::fromJson to show
// the fallback with incomplete dictionaries.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/result.h"

namespace kivora::i18n {

// A dictionary's JSON text as compiled into the program.
struct EmbeddedDictionary {
  const char* code;
  const char* json;
};

// All compiled-in dictionaries, in language-selector order.
std::span<const EmbeddedDictionary> embeddedDictionaries();

class Dictionary {
 public:
  using Entry = std::pair<std::string, std::string>;

  const std::string& code() const { return code_; }
  // The text of a key, or nullptr when the dictionary lacks it.
  const std::string* find(std::string_view key) const;
  // Key → text in the order of the file.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  friend class Catalog;
  std::string code_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

class Catalog {
 public:
  struct Source {
    std::string_view code;
    std::string_view json;
  };

  // Parses one flat JSON object of strings per code. Fails on text that is not
  // such an object, on a repeated code, and when there is no "en" dictionary
  // (the fallback of every other locale).
  static Result<Catalog> fromJson(std::span<const Source> sources);
  static Result<Catalog> fromJson(std::initializer_list<Source> sources) {
    return fromJson(std::span<const Source>(sources.begin(), sources.size()));
  }
  static Result<Catalog> fromEmbedded(std::span<const EmbeddedDictionary> embedded);

  // The compiled-in dictionaries, parsed on first use. They are checked when
  // the build embeds them, so this never comes out empty in a working build.
  static const Catalog& builtIn();

  // The dictionary of a code, or nullptr.
  const Dictionary* find(std::string_view code) const;
  const std::vector<Dictionary>& dictionaries() const { return dictionaries_; }

  // The text for key in locale: the locale's own text; else the English text
  // (also for a locale code the catalog does not know); else defaultText when
  // given; else the key itself. The view points into the catalog, into
  // defaultText or into key, so it lives as long as the one it came from.
  std::string_view lookup(std::string_view locale, std::string_view key,
                          std::optional<std::string_view> defaultText = std::nullopt) const;

 private:
  std::vector<Dictionary> dictionaries_;
  std::size_t english_ = 0;  // index of the "en" dictionary
};

}  // namespace kivora::i18n
