// A list of listeners with handles: add answers a handle, remove takes it,
// notify calls every listener in the order they were added. A listener may add
// or remove listeners (itself included) while it is called: those added wait
// for the next notify, and one removed before its turn is not called, so an
// owner that unsubscribes on its way out is never called after.
#pragma once

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

namespace kivora {

template <typename... Args>
class Listeners {
 public:
  using Listener = std::function<void(Args...)>;

  int add(Listener listener) {
    const int handle = next_++;
    list_.emplace_back(handle, std::move(listener));
    return handle;
  }

  void remove(int handle) {
    std::erase_if(list_, [handle](const auto& l) { return l.first == handle; });
  }

  void notify(const Args&... args) const {
    const auto copy = list_;
    for (const auto& [handle, listener] : copy)
      if (contains(handle)) listener(args...);
  }

  bool empty() const { return list_.empty(); }

 private:
  bool contains(int handle) const {
    return std::any_of(list_.begin(), list_.end(), [handle](const auto& l) { return l.first == handle; });
  }

  int next_ = 1;
  std::vector<std::pair<int, Listener>> list_;
};

}  // namespace kivora
