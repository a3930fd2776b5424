// The words of one page: its language, the hall's currency and the hall's
// zone. Every text the floor makes for a page (snapshot texts, toasts, field
// errors, exports) is made through the Wording of that page, so two pages in
// two languages each read their own, and money and times follow the hall,
// not the machine the page runs on.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/hall_day.h"
#include "core/i18n/i18n.h"

namespace kivora {

class Wording {
 public:
  Wording(I18n i18n, std::string currency, domain::HallDay day)
      : i18n_(std::move(i18n)), currency_(std::move(currency)), day_(std::move(day)) {}

  const std::string& locale() const { return i18n_.locale(); }
  const std::string& currency() const { return currency_; }
  const I18n& i18n() const { return i18n_; }

  std::string t(std::string_view key, std::initializer_list<i18n::Param> params = {}) const {
    return i18n_.t(key, params);
  }
  std::string t(std::string_view key, std::span<const i18n::Param> params) const { return i18n_.t(key, params); }
  std::string money(double amount) const { return i18n_.money(currency_, amount); }
  std::string duration(int64_t minutes) const { return i18n_.duration(minutes); }
  // Instants at the hall's offset: with year and seconds (receipts), day and
  // month with the time (lists), the time of day (cards, dialogs).
  std::string dateTime(int64_t unixMillis) const { return i18n_.dateTime(unixMillis, day_.offsetMinutes(unixMillis)); }
  std::string shortDateTime(int64_t unixMillis) const {
    return i18n_.shortDateTime(unixMillis, day_.offsetMinutes(unixMillis));
  }
  std::string clock(int64_t unixMillis) const { return i18n_.clock(unixMillis, day_.offsetMinutes(unixMillis)); }

 private:
  I18n i18n_;
  std::string currency_;
  domain::HallDay day_;
};

}  // namespace kivora
