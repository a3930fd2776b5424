// One-shot and repeating timers on the core's thread. Callbacks always run on
// that thread, never inside setTimeout/setInterval themselves.
#pragma once

#include <cstdint>
#include <functional>

namespace kivora {

using TimerId = uint64_t;

class Timers {
 public:
  virtual ~Timers() = default;
  virtual TimerId setTimeout(int64_t delayMillis, std::function<void()> callback) = 0;
  virtual TimerId setInterval(int64_t periodMillis, std::function<void()> callback) = 0;
  // Clearing an unknown or finished timer does nothing.
  virtual void clear(TimerId id) = 0;
};

}  // namespace kivora
