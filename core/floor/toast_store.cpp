/*
 * Keeps the live toasts in the order they were added and gives each one a timer that calls remove
 * when its duration ends. A toast therefore leaves by that timer or by an explicit remove,
 * whichever comes first. removalTimers_ pairs each live toast id with its pending timer, and
 * remove drops both together. The destructor clears every pending timer so none fires into a
 * destroyed store. Listeners hear Added after the toast is in the list and Removed after it has
 * left, so toasts() already shows the change during the callback.
 */
#include "core/floor/toast_store.h"

#include <algorithm>

namespace kivora {

// The switch covers every enumerator, so the final return only serves a value outside them, which
// reads as "info".
const char* toastKindName(ToastKind kind) {
  switch (kind) {
    case ToastKind::Success: return "success";
    case ToastKind::Error: return "error";
    case ToastKind::Info: return "info";
    case ToastKind::Warning: return "warning";
  }
  return "info";
}

Json toastToJson(const Toast& toast) {
  Json j{
      {"id", toast.id}, {"kind", toastKindName(toast.kind)}, {"text", toast.message}, {"durationMs", toast.durationMs}};
  // "details" is written only when non-empty, so a toast without detail has exactly the four other
  // keys.
  if (!toast.details.empty()) j["details"] = toast.details;
  return j;
}

ToastStore::ToastStore(Timers& timers, Random& random) : timers_(timers), random_(random) {}

ToastStore::~ToastStore() {
  for (auto& [id, timer] : removalTimers_) timers_.clear(timer);
}

// Draws nine random bytes and maps each to one of the 36 characters by its remainder, giving a
// nine-character id, and redraws until no live toast has that id.
std::string ToastStore::newId() {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (;;) {
    uint8_t bytes[9];
    random_.fill(bytes, sizeof bytes);
    std::string id;
    for (uint8_t b : bytes) id.push_back(digits[b % 36]);
    const bool taken = std::any_of(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return t.id == id; });
    if (!taken) return id;
  }
}

std::string ToastStore::add(ToastKind kind, std::string message, std::optional<int64_t> durationMs, int page,
                            std::string details) {
  // A missing duration becomes kDefaultDurationMs and a negative one is clamped to 0, e.g. -200
  // gives 0, so the timer is due on the next run.
  Toast toast{
      newId(),           kind, std::move(message), std::max<int64_t>(0, durationMs.value_or(kDefaultDurationMs)), page,
      std::move(details)};
  toasts_.push_back(toast);
  // The id is copied into the lambda by value because the local Toast is gone when add returns.
  const std::string id = toast.id;
  removalTimers_.emplace_back(id, timers_.setTimeout(toast.durationMs, [this, id] { remove(id); }));
  notify(Change::Added, toast);
  return id;
}

void ToastStore::remove(const std::string& id) {
  auto it = std::find_if(toasts_.begin(), toasts_.end(), [&](const Toast& t) { return t.id == id; });
  if (it == toasts_.end()) return;
  // Copied before erase so listeners still get the toast after it has left the list.
  Toast gone = *it;
  toasts_.erase(it);
  // The timer entry is dropped whether remove came from an explicit call or from the toast's own
  // timer, so removalTimers_ holds one entry per live toast.
  auto timer = std::find_if(removalTimers_.begin(), removalTimers_.end(), [&](auto& p) { return p.first == id; });
  if (timer != removalTimers_.end()) {
    timers_.clear(timer->second);
    removalTimers_.erase(timer);
  }
  notify(Change::Removed, gone);
}

Json ToastStore::toJson() const {
  Json list = Json::array();
  for (const Toast& t : toasts_) list.push_back(toastToJson(t));
  return list;
}

int ToastStore::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void ToastStore::unsubscribe(int handle) { listeners_.remove(handle); }

void ToastStore::notify(Change change, const Toast& toast) { listeners_.notify(change, toast); }

}  // namespace kivora
