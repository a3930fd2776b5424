/*
 * Runs fake timers off the fake clock: advance keeps picking the earliest timer due by the target,
 * moves the clock to its due instant, fires it, and finally leaves the clock at the target.
 */
#include "core/platform/testing/fakes.h"

#include <algorithm>
#include <stdexcept>

#include "core/util/time.h"

namespace kivora::testing {

void FakeClock::setIso(const std::string& iso) {
  auto ms = millisFromIso(iso);
  if (!ms) throw std::invalid_argument("bad ISO instant: " + iso);
  now_ = *ms;
}

TimerId FakeTimers::setTimeout(int64_t delayMillis, std::function<void()> callback) {
  TimerId id = next_++;
  // A negative delay is clamped to zero, making the timer due at the current instant.
  timers_[id] = Entry{clock_.nowMillis() + std::max<int64_t>(0, delayMillis), 0, std::move(callback)};
  return id;
}

TimerId FakeTimers::setInterval(int64_t periodMillis, std::function<void()> callback) {
  TimerId id = next_++;
  // A period of at least one millisecond stops an interval from firing endlessly within one
  // advance.
  const int64_t period = std::max<int64_t>(1, periodMillis);
  timers_[id] = Entry{clock_.nowMillis() + period, period, std::move(callback)};
  return id;
}

void FakeTimers::clear(TimerId id) { timers_.erase(id); }

void FakeTimers::advance(int64_t millis) {
  const int64_t target = clock_.nowMillis() + millis;
  for (;;) {
    // Earliest due timer; ties fire in creation order.
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->second.due <= target && (best == timers_.end() || it->second.due < best->second.due))
        best = it;
    if (best == timers_.end()) break;
    const TimerId id = best->first;
    if (best->second.due > clock_.nowMillis()) clock_.set(best->second.due);
    // The callback is copied and the timer rescheduled or erased before it runs, so it may clear
    // or add timers; the next pass rescans, and new timers due by the target fire too.
    std::function<void()> cb = best->second.callback;
    if (best->second.period > 0)
      best->second.due += best->second.period;
    else
      timers_.erase(best);
    cb();
    (void)id;
  }
  if (target > clock_.nowMillis()) clock_.set(target);
}

}  // namespace kivora::testing
