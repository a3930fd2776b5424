#include "core/i18n/money.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kivora::i18n {

namespace {

constexpr std::string_view kNoBreakSpace = "\u00A0";

constexpr std::array<Currency, 19> kCurrencies{{
    {"KZT", 2, "\u20B8"},   {"RUB", 2, "\u20BD"}, {"UZS", 2, "UZS"},    {"TRY", 2, "\u20BA"}, {"EUR", 2, "\u20AC"},
    {"BRL", 2, "R$"},       {"MXN", 2, "MX$"},    {"SAR", 2, "SAR"},    {"AED", 2, "AED"},    {"EGP", 2, "EGP"},
    {"CNY", 2, "CN\u00A5"}, {"JPY", 0, "\u00A5"}, {"KRW", 0, "\u20A9"}, {"USD", 2, "$"},      {"GBP", 2, "\u00A3"},
    {"CHF", 2, "CHF"},      {"KGS", 2, "KGS"},    {"AZN", 2, "\u20BC"}, {"KWD", 3, "KWD"},
}};

// ISO 4217 exponents other than 2 of currencies outside the list, so a hall
// counting in one of them keeps its ledger and its texts in step.
struct Exponent {
  std::string_view code;
  int digits;
};
constexpr Exponent kOtherExponents[] = {
    {"VND", 0}, {"CLP", 0}, {"UGX", 0}, {"PYG", 0}, {"ISK", 0}, {"XOF", 0}, {"XAF", 0},
    {"BHD", 3}, {"OMR", 3}, {"JOD", 3}, {"TND", 3}, {"IQD", 3}, {"LYD", 3},
};

// How a language writes its own symbol for a currency where it differs.
struct LocalSymbol {
  std::string_view locale;
  std::string_view code;
  std::string_view symbol;
};
constexpr LocalSymbol kLocalSymbols[] = {
    {"uz", "UZS", "so\u02BBm"}, {"ru", "UZS", "сўм"},    {"ar", "SAR", "ر.س."},   {"ar", "AED", "د.إ."},
    {"ar", "EGP", "ج.م."},      {"ar", "KWD", "د.ك."},   {"zh", "CNY", "\u00A5"}, {"zh", "JPY", "JP\u00A5"},
    {"ja", "CNY", "\u5143"},    {"ja", "JPY", "\uFFE5"}, {"ko", "KRW", "\u20A9"}, {"ru", "KGS", "сом"},
    {"kk", "KGS", "сом"},
};

// How a language writes an amount of money.
struct MoneyStyle {
  std::string_view locale;
  std::string_view group;    // between groups of three digits
  std::string_view decimal;  // before the minor digits
  bool symbolFirst;
  bool spaceAfterSymbol;  // a symbol in front keeps a space after it ("R$ 12,50")
};
constexpr std::array<MoneyStyle, 13> kStyles{{
    {"ru", "\u00A0", ",", false, false},
    {"en", ",", ".", true, false},
    {"kk", "\u00A0", ",", false, false},
    {"uz", "\u00A0", ",", false, false},
    {"tr", ".", ",", true, false},
    {"es", ".", ",", false, false},
    {"pt_BR", ".", ",", true, true},
    {"de", ".", ",", false, false},
    {"fr", "\u202F", ",", false, false},
    {"ar", ",", ".", false, false},
    {"zh", ",", ".", true, false},
    {"ja", ",", ".", true, false},
    {"ko", ",", ".", true, false},
}};

std::string upper(std::string_view code) {
  std::string out(code);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

const MoneyStyle& styleOf(std::string_view locale) {
  for (const MoneyStyle& s : kStyles)
    if (s.locale == locale) return s;
  return kStyles[1];  // English for codes outside the list
}

void appendGrouped(std::string& out, std::string_view digits, std::string_view group) {
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out += group;
    out += digits[i];
  }
}

}  // namespace

std::span<const Currency> currencies() { return kCurrencies; }

bool isCurrencyCode(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

int minorDigits(std::string_view code) {
  const std::string c = upper(code);
  for (const Currency& k : kCurrencies)
    if (k.code == c) return k.minorDigits;
  for (const Exponent& e : kOtherExponents)
    if (e.code == c) return e.digits;
  return 2;
}

std::string currencySymbol(std::string_view locale, std::string_view code) {
  const std::string c = upper(code);
  for (const LocalSymbol& s : kLocalSymbols)
    if (s.locale == locale && s.code == c) return std::string(s.symbol);
  for (const Currency& k : kCurrencies)
    if (k.code == c) return std::string(k.symbol);
  return c;
}

std::string moneyText(std::string_view locale, std::string_view currency, double amount) {
  const MoneyStyle& style = styleOf(locale);
  const int digits = minorDigits(currency);
  int64_t factor = 1;
  for (int i = 0; i < digits; ++i) factor *= 10;
  if (std::isnan(amount)) amount = 0;

  bool negative = false;
  std::string number;
  if (std::isinf(amount)) {
    negative = amount < 0;
    number = "\u221E";
  } else {
    // In minor units, nudged so that 1.005 rounds as written; halves go away
    // from zero. Past 2^53 a double holds no minor digits: whole units then.
    const double scaled = std::fabs(amount) * static_cast<double>(factor);
    char whole[400];
    std::string fraction;
    if (scaled < 9007199254740992.0) {
      const auto units = static_cast<int64_t>(std::floor(scaled + 1e-7 + 0.5));
      negative = amount < 0 && units != 0;
      std::snprintf(whole, sizeof whole, "%lld", static_cast<long long>(units / factor));
      if (const int64_t minor = units % factor; minor != 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%0*lld", digits, static_cast<long long>(minor));
        fraction = buf;
      }
    } else {
      negative = amount < 0;
      // Whole doubles print exactly with %.0f (up to 309 digits).
      std::snprintf(whole, sizeof whole, "%.0f", std::round(std::fabs(amount)));
    }
    appendGrouped(number, whole, style.group);
    if (!fraction.empty()) number += std::string(style.decimal) + fraction;
  }

  const std::string symbol = currencySymbol(locale, currency);
  std::string out = negative ? "-" : "";
  if (style.symbolFirst) {
    const char last = symbol.empty() ? ' ' : symbol.back();
    const bool lettered = (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
    // "CHF 12.50" keeps a space, "$12.50" and "€12.50" none; Portuguese always has one ("R$ 12,50").
    out += symbol;
    if (lettered || style.spaceAfterSymbol) out += kNoBreakSpace;
    out += number;
  } else {
    out += number;
    out += kNoBreakSpace;
    out += symbol;
  }
  return out;
}

}  // namespace kivora::i18n
