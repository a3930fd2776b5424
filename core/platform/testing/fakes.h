// Deterministic stand-ins for the platform, for tests: a clock that moves only
// when told, timers that fire only on advance(), an in-memory key-value store,
// a log that keeps its lines, and a seeded random source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"

namespace kivora::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t nowMillis = 1'767'225'600'000 /* 2026-01-01T00:00:00Z */,
                     int offsetMinutes = 0)
      : now_(nowMillis), offset_(offsetMinutes) {}
  int64_t nowMillis() const override { return now_; }
  int localOffsetMinutes(int64_t) const override { return offset_; }
  // Zones the test declared; `change` (optional) switches to a second offset
  // from that instant on, as a daylight-saving change does.
  std::optional<int> zoneOffsetMinutes(const std::string& zone, int64_t unixMillis) const override {
    auto it = zones_.find(zone);
    if (it == zones_.end()) return std::nullopt;
    const Zone& z = it->second;
    return z.changeAt && unixMillis >= *z.changeAt ? z.after : z.offset;
  }
  std::string localZoneName() const override { return localZone_; }
  void addZone(const std::string& name, int offsetMinutes, std::optional<int64_t> changeAt = std::nullopt,
               int after = 0) {
    zones_[name] = Zone{offsetMinutes, changeAt, after};
  }
  void setLocalZoneName(std::string name) { localZone_ = std::move(name); }
  void set(int64_t nowMillis) { now_ = nowMillis; }
  void setIso(const std::string& iso);
  void advance(int64_t millis) { now_ += millis; }
  void setOffsetMinutes(int minutes) { offset_ = minutes; }

 private:
  struct Zone {
    int offset;
    std::optional<int64_t> changeAt;
    int after;
  };
  int64_t now_;
  int offset_;
  std::map<std::string, Zone> zones_;
  std::string localZone_;
};

// Timers driven by a FakeClock: advance() moves the clock and fires every due
// timer in time order, each with the clock set to its due instant.
class FakeTimers : public Timers {
 public:
  explicit FakeTimers(FakeClock& clock) : clock_(clock) {}
  TimerId setTimeout(int64_t delayMillis, std::function<void()> callback) override;
  TimerId setInterval(int64_t periodMillis, std::function<void()> callback) override;
  void clear(TimerId id) override;
  void advance(int64_t millis);
  // Fires timers already due (delay 0) without moving the clock.
  void runDue() { advance(0); }
  size_t pending() const { return timers_.size(); }

 private:
  struct Entry {
    int64_t due;
    int64_t period;  // 0 for one-shot
    std::function<void()> callback;
  };
  FakeClock& clock_;
  TimerId next_ = 1;
  std::map<TimerId, Entry> timers_;
};

class MemoryKeyValueStore : public KeyValueStore {
 public:
  std::optional<std::string> get(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Status set(const std::string& key, const std::string& value) override {
    values[key] = value;
    ++writes;
    return okStatus();
  }
  Status remove(const std::string& key) override {
    values.erase(key);
    return okStatus();
  }
  std::map<std::string, std::string> values;
  int writes = 0;
};

class CaptureLog : public Log {
 public:
  void write(LogLevel level, const std::string& line) override { lines.emplace_back(level, line); }
  bool contains(const std::string& part) const {
    for (auto& l : lines)
      if (l.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::pair<LogLevel, std::string>> lines;
};

// xorshift64*: reproducible ids in tests.
class SeededRandom : public Random {
 public:
  explicit SeededRandom(uint64_t seed = 0x9e3779b97f4a7c15ULL) : s_(seed ? seed : 1) {}
  void fill(uint8_t* out, size_t count) override {
    for (size_t i = 0; i < count; ++i) {
      s_ ^= s_ >> 12;
      s_ ^= s_ << 25;
      s_ ^= s_ >> 27;
      out[i] = static_cast<uint8_t>((s_ * 0x2545F4914F6CDD1DULL) >> 56);
    }
  }

 private:
  uint64_t s_;
};

}  // namespace kivora::testing
