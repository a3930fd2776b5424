// The toasts: short notices of how an action ended, one store for the whole
// interface, in memory only. Each toast leaves on its own timer; the close
// button removes it at once. Messages arrive already translated and filled.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/util/json.h"
#include "core/util/listeners.h"

namespace kivora {

enum class ToastKind { Success, Error, Info, Warning };

// "success", "error", "info", "warning"
const char* toastKindName(ToastKind kind);

struct Toast {
  std::string id;  // random base-36 text
  ToastKind kind = ToastKind::Info;
  std::string message;
  int64_t durationMs = 0;
  // The page (floor view) whose action raised it, which alone shows it;
  // 0: every page.
  int page = 0;
  // The technical detail behind the message (a driver's own words), shown
  // on request; empty for none.
  std::string details;
};

// {id, kind, text, durationMs, details?}: the `toast` event of the bridge.
Json toastToJson(const Toast& toast);

class ToastStore {
 public:
  static constexpr int64_t kDefaultDurationMs = 3500;

  enum class Change { Added, Removed };
  using Listener = std::function<void(Change, const Toast&)>;

  ToastStore(Timers& timers, Random& random);
  ~ToastStore();
  ToastStore(const ToastStore&) = delete;
  ToastStore& operator=(const ToastStore&) = delete;

  // Appends a toast and schedules its removal `durationMs` later (3500 when
  // not given; a negative duration counts as 0). `page` names the one page
  // that shows it (0: every page); `details` the detail behind the message.
  // Answers the toast's id.
  std::string add(ToastKind kind, std::string message, std::optional<int64_t> durationMs = std::nullopt, int page = 0,
                  std::string details = {});
  std::string success(std::string message, std::optional<int64_t> durationMs = std::nullopt) {
    return add(ToastKind::Success, std::move(message), durationMs);
  }
  std::string error(std::string message, std::optional<int64_t> durationMs = std::nullopt) {
    return add(ToastKind::Error, std::move(message), durationMs);
  }
  std::string info(std::string message, std::optional<int64_t> durationMs = std::nullopt) {
    return add(ToastKind::Info, std::move(message), durationMs);
  }
  std::string warning(std::string message, std::optional<int64_t> durationMs = std::nullopt) {
    return add(ToastKind::Warning, std::move(message), durationMs);
  }

  // Takes the toast away now; an unknown id does nothing.
  void remove(const std::string& id);

  // In the order they were added.
  const std::vector<Toast>& toasts() const { return toasts_; }
  Json toJson() const;

  int subscribe(Listener listener);
  void unsubscribe(int handle);

 private:
  std::string newId();
  void notify(Change change, const Toast& toast);

  Timers& timers_;
  Random& random_;
  std::vector<Toast> toasts_;
  std::vector<std::pair<std::string, TimerId>> removalTimers_;
  Listeners<Change, const Toast&> listeners_;
};

}  // namespace kivora
