// The hall's currency and the money form.
//
// Currency. A hall counts in one currency, chosen when it is registered and
// kept by the service with the business (ISO 4217 code, "KZT" for halls made
// before the choice existed). currencies() is the registration list: tenge
// first, then the currencies of the countries the thirteen languages serve,
// then the common ones. Any other three-letter code still works everywhere:
// it is shown by its code with two minor digits.
//
// Minor units. minorDigits() is the ISO 4217 exponent: 0 for JPY and KRW,
// 3 for KWD, 2 for tenge and most others. The ledger keeps amounts in these
// units (domain::subunitFactor), and the money form shows them.
//
// Money form. moneyText(locale, currency, amount) writes the amount the way
// that language writes money, in the hall's currency:
//
//   moneyText("ru", "KZT", 1500)     == "1 500 ₸"       (no-break spaces)
//   moneyText("ru", "KZT", 1499.5)   == "1 499,50 ₸"
//   moneyText("en", "EUR", 12.5)     == "€12.50"
//   moneyText("de", "EUR", 1234.5)   == "1.234,50 €"
//   moneyText("en", "JPY", 1234.4)   == "¥1,234"
//   moneyText("ru", "KWD", 1.2345)   == "1,235 KWD"
//
// The amount is rounded to the currency's minor unit, halves away from zero
// (1.005 counts as written, not as the double just below it). A whole amount
// is written without decimals, as prices usually are; one with a fraction
// carries every minor digit. The sign leads ("-€12.50", "-1 500 ₸"); an
// amount that rounds to zero is never negative. Digits are Latin in every
// language, grouped in threes by the language's separator; the symbol stands
// where that language puts it. Not a number reads as 0; infinity as "∞".
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kivora::i18n {

struct Currency {
  std::string_view code;  // ISO 4217
  int minorDigits;        // ISO 4217 exponent
  std::string_view symbol;
};

// The registration list, tenge first.
std::span<const Currency> currencies();
inline constexpr std::string_view kDefaultCurrency = "KZT";

// Three capital Latin letters: the form the service keeps.
bool isCurrencyCode(std::string_view code);
// The ISO 4217 exponent of the code (compared in capitals); 2 when unknown.
int minorDigits(std::string_view code);
// The symbol a page in that language shows for the code; the code itself
// when it has none.
std::string currencySymbol(std::string_view locale, std::string_view code);

std::string moneyText(std::string_view locale, std::string_view currency, double amount);

}  // namespace kivora::i18n
