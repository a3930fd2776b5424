// Instants are Unix milliseconds in memory and ISO 8601 UTC text with
// milliseconds and "Z" when stored. Pure arithmetic: no OS calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kivora {

struct CivilDate {
  int year;
  int month;  // 1..12
  int day;    // 1..31
};

int64_t daysFromCivil(int year, int month, int day);
CivilDate civilFromDays(int64_t days);

// "2026-12-13T08:07:03.000Z"
std::string isoFromMillis(int64_t unixMillis);
// Accepts "YYYY-MM-DDTHH:MM[:SS[.fff…]]" followed by "Z" or "±HH:MM"; nullopt otherwise.
std::optional<int64_t> millisFromIso(const std::string& text);
// Whether `text` is an instant in the one stored form, exactly as
// isoFromMillis writes it ("2026-12-13T08:07:03.000Z": UTC, milliseconds, a
// real date). Stored instants all have it, so comparing them as text is sound.
bool isCanonicalInstant(const std::string& text);
// "YYYY-MM-DD" of the UTC day of the instant shifted by offsetMinutes.
std::string dateFromMillis(int64_t unixMillis, int offsetMinutes = 0);

// a / b rounded towards negative infinity (b != 0).
int64_t floorDiv(int64_t a, int64_t b);

constexpr int64_t kMillisPerMinute = 60'000;
constexpr int64_t kMillisPerDay = 86'400'000;

}  // namespace kivora
