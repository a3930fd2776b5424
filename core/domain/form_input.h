// How the hall's forms read what was typed: trimmed text, a leading integer,
// a leading decimal number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivora::domain {

// Without surrounding white space.
std::string trim(const std::string& text);
// Trimmed, or none when that is empty.
std::optional<std::string> trimmedOrNone(const std::string& text);

// Leading white space, an optional sign and the leading decimal digits
// ("3.7" -> 3, "-4x" -> -4); none when no digit follows.
std::optional<int64_t> readLeadingInteger(const std::string& text);

// Leading white space, then the longest decimal number at the start ("12.5kg"
// -> 12.5, "1e3" -> 1000); none when there is none.
std::optional<double> readDecimal(const std::string& text);

// The end dialog's amount field: the decimal read, 0 when empty or not a number.
double readAmountField(const std::string& text);

}  // namespace kivora::domain
