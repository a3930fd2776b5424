// The one cache in front of every list the screens show. An entry is keyed by a
// JSON array whose first element is the SQL table (or derived view) read, then
// the business id and any parameters: ["billiard_tables", "<business>"].
// An entry stays fresh for 30 s; a failed read keeps the last value and is
// tried once more a second later; marking a key prefix stale forces a new read
// of every entry in use that begins with it (sync uses the table's name).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/log.h"
#include "core/platform/timers.h"
#include "core/util/json.h"
#include "core/util/listeners.h"
#include "core/util/result.h"

namespace kivora {

class ReadCache {
 public:
  using Key = Json;  // a JSON array
  // Values are typed by their reader (a list of records, a summary...).
  using Fetch = std::function<Result<std::any>()>;
  using Listener = std::function<void()>;

  static constexpr int64_t kFreshMillis = 30'000;
  static constexpr int64_t kRetryDelayMillis = 1'000;

  ReadCache(Clock& clock, Timers& timers, Log& log);
  ~ReadCache();
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  // The entry's value: the cached one while fresh, else read now through
  // `fetch`. nullptr while nothing has loaded yet (the caller shows its empty
  // value). A failure keeps the previous value and schedules one retry.
  const std::any* read(const Key& key, Fetch fetch);
  // Reads now whatever the entry's age (the periodic re-reads).
  const std::any* reload(const Key& key, Fetch fetch);
  // Reads only when the entry was marked stale or was never read (what a
  // screen does when told of an invalidation).
  const std::any* readIfMarked(const Key& key, Fetch fetch);
  // The cached value without reading; nullptr when none.
  const std::any* peek(const Key& key) const;

  // Typed forms: nullptr also when the entry holds another type.
  template <class T>
  const T* read(const Key& key, std::function<Result<T>()> fetch) {
    return std::any_cast<T>(read(key, wrap(std::move(fetch))));
  }
  template <class T>
  const T* reload(const Key& key, std::function<Result<T>()> fetch) {
    return std::any_cast<T>(reload(key, wrap(std::move(fetch))));
  }
  template <class T>
  const T* readIfMarked(const Key& key, std::function<Result<T>()> fetch) {
    return std::any_cast<T>(readIfMarked(key, wrap(std::move(fetch))));
  }
  template <class T>
  const T* peek(const Key& key) const {
    return std::any_cast<T>(peek(key));
  }
  // The last read's error text, when the last attempt failed.
  std::optional<std::string> error(const Key& key) const;
  bool isFresh(const Key& key) const;

  // Marks every entry whose key begins with `prefix` stale and tells the
  // listeners, who read again what they show. invalidateTable(name) is invalidate(["<name>"]).
  void invalidate(const Key& prefix);
  void invalidateTable(const std::string& tableName) { invalidate(Key::array({tableName})); }
  void invalidateAll();
  // Drops the entry (a read no page will show again, such as an old
  // filter's history), with its pending retry.
  void forget(const Key& key);

  // Listeners run after entries were marked stale and after a retry settled,
  // i.e. whenever what is shown may need reading or redrawing.
  int subscribe(Listener listener);
  void unsubscribe(int handle);

  size_t size() const { return entries_.size(); }

 private:
  template <class T>
  static Fetch wrap(std::function<Result<T>()> fetch) {
    return [fetch = std::move(fetch)]() -> Result<std::any> {
      Result<T> got = fetch();
      if (!got) return got.takeError();
      return std::any(std::move(got).value());
    };
  }

  struct Entry {
    Key key;
    std::optional<std::any> value;
    int64_t fetchedAt = 0;
    bool stale = false;
    std::optional<std::string> error;
    TimerId retryTimer = 0;
    Fetch fetch;
  };

  Entry& entry(const Key& key);
  void run(Entry& e, bool isRetry);
  void notify();
  static bool startsWith(const Key& key, const Key& prefix);

  Clock& clock_;
  Timers& timers_;
  Log& log_;
  std::map<std::string, Entry> entries_;
  Listeners<> listeners_;
};

}  // namespace kivora
