// What every domain operation works with. Built once by its owner (the floor
// controller) over long-lived platform objects; cheap to copy, and copied into
// the completions of light commands.
#pragma once

#include <functional>
#include <string>

#include "core/account/auth_store.h"
#include "core/domain/hall_day.h"
#include "core/domain/pricing.h"
#include "core/platform/clock.h"
#include "core/platform/database.h"
#include "core/platform/light_bridge.h"
#include "core/platform/log.h"
#include "core/platform/random.h"

namespace kivora::domain {

class Outbox;

struct DomainContext {
  Database& db;
  const Clock& clock;
  Random& random;
  Log& log;
  // Where the operations record their changes for the other devices
  // (outbox.h); none = changes stay local.
  Outbox* outbox = nullptr;
  // Relay control; none = no command is ever sent (as in the browser build).
  LightBridge* light = nullptr;
  // The business currency for minor units; none = the empty code (factor 100).
  const AuthStore* auth = nullptr;
  // A light switch made on behalf of play failed: the owner shows it (toast).
  // The failure keeps the driver's text and its kind (light_fault codes).
  std::function<void(const std::string& tableName, const Error& error)> onLightError;
  // The hall's time zone and the hour its day starts (dates of income,
  // today's revenue, history and analytics days).
  HallDaySettings hallDay{};
  // How the hall bills (the base rate a start without a tariff takes).
  HallPricing pricing{};

  HallDay day() const { return HallDay(clock, hallDay); }
};

}  // namespace kivora::domain
