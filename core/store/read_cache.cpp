/*
 * Keeps one entry per key, found by the key's JSON text, holding the last good value, its fetch
 * time, a stale mark, the last error and any pending retry timer. read, reload and readIfMarked
 * differ only in when they call run. run stores the fetch's value or its error, and after a first
 * failure it arms one timed retry that ends by notifying listeners. invalidate and invalidateAll
 * mark entries stale and notify listeners only when something was marked. forget and the
 * destructor cancel pending timers.
 */
#include "core/store/read_cache.h"

#include <algorithm>

namespace kivora {

ReadCache::ReadCache(Clock& clock, Timers& timers, Log& log) : clock_(clock), timers_(timers), log_(log) {}

ReadCache::~ReadCache() {
  // Pending retry callbacks capture this, so each one is cleared before the cache goes away.
  for (auto& [k, e] : entries_)
    if (e.retryTimer) timers_.clear(e.retryTimer);
}

ReadCache::Entry& ReadCache::entry(const Key& key) {
  const std::string id = key.dump();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    it = entries_.emplace(id, Entry{}).first;
    it->second.key = key;
  }
  return it->second;
}

bool ReadCache::isFresh(const Key& key) const {
  auto it = entries_.find(key.dump());
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  // An entry fetched at 0 is fresh at 29 999 ms and stale from 30 000 ms, since its age must stay
  // below kFreshMillis.
  return e.value.has_value() && !e.stale && !e.error && clock_.nowMillis() - e.fetchedAt < kFreshMillis;
}

const std::any* ReadCache::read(const Key& key, Fetch fetch) {
  Entry& e = entry(key);
  e.fetch = std::move(fetch);
  if (isFresh(key)) return &*e.value;
  // A retry already waits for this entry: let it answer rather than hammer a
  // failing read on every redraw.
  if (e.retryTimer && !e.stale) return e.value ? &*e.value : nullptr;
  run(e, false);
  return e.value ? &*e.value : nullptr;
}

const std::any* ReadCache::reload(const Key& key, Fetch fetch) {
  Entry& e = entry(key);
  e.fetch = std::move(fetch);
  run(e, false);
  return e.value ? &*e.value : nullptr;
}

const std::any* ReadCache::readIfMarked(const Key& key, Fetch fetch) {
  // This is checked before entry() inserts the key, because after that call the key would always
  // be known.
  const bool known = entries_.count(key.dump()) > 0;
  Entry& e = entry(key);
  e.fetch = std::move(fetch);
  if (!known || e.stale) run(e, false);
  return e.value ? &*e.value : nullptr;
}

const std::any* ReadCache::peek(const Key& key) const {
  auto it = entries_.find(key.dump());
  if (it == entries_.end() || !it->second.value) return nullptr;
  return &*it->second.value;
}

std::optional<std::string> ReadCache::error(const Key& key) const {
  auto it = entries_.find(key.dump());
  if (it == entries_.end()) return std::nullopt;
  return it->second.error;
}

void ReadCache::run(Entry& e, bool isRetry) {
  if (e.retryTimer) {
    timers_.clear(e.retryTimer);
    e.retryTimer = 0;
  }
  if (!e.fetch) return;
  // The mark is cleared before fetching, so a failed read also drops it and readIfMarked will not
  // repeat the read.
  e.stale = false;
  // The fetch may be replaced while it runs (a listener reading again); keep
  // this one alive.
  Fetch fetch = e.fetch;
  Result<std::any> got = fetch();
  if (got) {
    e.value = std::move(got).value();
    e.fetchedAt = clock_.nowMillis();
    e.error.reset();
    return;
  }
  e.error = got.error();
  log_.warn("[floor] read " + e.key.dump() + " failed: " + got.error());
  // A failed retry schedules nothing more, so each failure gets at most one automatic attempt.
  if (isRetry) return;
  // The timer holds the key text, not the entry, and looks the entry up again, so a forgotten
  // entry makes the callback return.
  const std::string id = e.key.dump();
  e.retryTimer = timers_.setTimeout(kRetryDelayMillis, [this, id] {
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.retryTimer = 0;
    run(it->second, true);
    notify();
  });
}

bool ReadCache::startsWith(const Key& key, const Key& prefix) {
  // Compares whole elements: ["billiard_tables"] matches ["billiard_tables", "a"] but not
  // ["billiard_table_revenue", "a"].
  if (!key.is_array() || !prefix.is_array() || prefix.size() > key.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (key[i] != prefix[i]) return false;
  return true;
}

void ReadCache::invalidate(const Key& prefix) {
  bool any = false;
  for (auto& [id, e] : entries_)
    if (startsWith(e.key, prefix)) {
      e.stale = true;
      any = true;
    }
  if (any) notify();
}

void ReadCache::invalidateAll() {
  for (auto& [id, e] : entries_) e.stale = true;
  if (!entries_.empty()) notify();
}

void ReadCache::forget(const Key& key) {
  auto it = entries_.find(key.dump());
  if (it == entries_.end()) return;
  if (it->second.retryTimer) timers_.clear(it->second.retryTimer);
  entries_.erase(it);
}

int ReadCache::subscribe(Listener listener) { return listeners_.add(std::move(listener)); }

void ReadCache::unsubscribe(int handle) { listeners_.remove(handle); }

void ReadCache::notify() { listeners_.notify(); }

}  // namespace kivora
