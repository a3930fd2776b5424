// Native implementations of the core's platform interfaces (Linux now).
#pragma once

#include <memory>
#include <string>

#include "core/platform/clock.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/util/result.h"

namespace kivora::native {

inline constexpr const char* kAppIdentifier = "app.kivora.billiard";
inline constexpr const char* kProductName = "kivora-billiard";
inline constexpr const char* kVersion = "0.1.0";

// $XDG_CONFIG_HOME (or ~/.config) / app.kivora.billiard; not created here.
Result<std::string> configDir();
// $XDG_DATA_HOME (or ~/.local/share) / app.kivora.billiard; not created here.
Result<std::string> dataDir();

class SystemClock : public Clock {
 public:
  int64_t nowMillis() const override;
  int localOffsetMinutes(int64_t unixMillis) const override;
  std::optional<int> zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const override;
  std::string localZoneName() const override;
};

class SystemRandom : public Random {
 public:
  void fill(uint8_t* out, size_t count) override;
};

class StderrLog : public Log {
 public:
  void write(LogLevel level, const std::string& line) override;
};

// One file per key in a directory, written atomically (temporary file, flush,
// rename) and readable by the user only.
class FileKeyValueStore : public KeyValueStore {
 public:
  explicit FileKeyValueStore(std::string dir) : dir_(std::move(dir)) {}
  std::optional<std::string> get(const std::string& key) override;
  Status set(const std::string& key, const std::string& value) override;
  Status remove(const std::string& key) override;

 private:
  Result<std::string> pathOf(const std::string& key) const;
  std::string dir_;
};

// Timers on an Asio io_context; callbacks run on the thread running it.
class AsioTimers : public Timers {
 public:
  // `ioContext` must be a boost::asio::io_context*, kept opaque here so that
  // this header stays light.
  explicit AsioTimers(void* ioContext);
  ~AsioTimers() override;
  TimerId setTimeout(int64_t delayMillis, std::function<void()> callback) override;
  TimerId setInterval(int64_t periodMillis, std::function<void()> callback) override;
  void clear(TimerId id) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivora::native
