// Moves queued changes to the cloud service and the service's changes back:
// the push of the whole queue with its back-off, the pull of one page since
// the cursor, and the live channel that announces other devices' changes.
// Applying what arrives is the SyncEngine's (with the SyncApplicator).
//
// Push: one at a time (`pushInFlight`). The queue goes oldest first in pages
// of at most kMaxPushOperations (the most the service takes in one request);
// on success exactly the sent operations leave the queue and the rest, with
// those queued meanwhile, go out at once in the next page, so a backlog
// interrupted by a failure or a restart resumes at its oldest unsent change.
// Refused ones
// ("failed", "orphan") are kept in syncErrors (last 50) and, whole, among the
// store's refused changes until the operator decides. On failure the queue
// stays and one back-off timer retries after 1, 2, 4 ... 60 s; a success
// resets the wait to 1 s.
//
// Pull: GET /sync/pull?since_version=<cursor> (the cursor as stored, not
// encoded). The cursor is not moved here: the caller applies the page, then
// commitPull(version), so a crash between the two asks for the page again.
//
// Live channel: Socket.IO namespace "/sync" on the service host (the base URL
// with its first "/api/v1" removed, + "/sync"). On every connect it sends
// "join_business" with the current access token. A "sync:update" from this
// device is ignored; one from another device goes to the update handler and
// then moves the cursor to its `currentVersion`.
//
// Everything runs on the core's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/account/auth_store.h"
#include "core/cloud/api_client.h"
#include "core/cloud/live_channel.h"
#include "core/cloud/sync_store.h"
#include "core/platform/key_value_store.h"
#include "core/platform/log.h"
#include "core/platform/random.h"
#include "core/platform/timers.h"
#include "core/platform/web_socket.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kivora {

// The most operations one push may carry; the service refuses a larger one
// whole (413) before it looks at any of them.
inline constexpr size_t kMaxPushOperations = 1'000;
inline constexpr int64_t kPushBackoffBaseMillis = 1'000;
inline constexpr int64_t kPushBackoffCeilingMillis = 60'000;
inline constexpr const char* kPushInFlightText = "a push is already in flight";
inline constexpr const char* kRefusedWithoutText = "apply failed";

// Whether version `a` comes before `b`. Our service's versions are decimal
// counters and compare as numbers; versions that are not are opaque, and any
// two that differ count as "before" (the caller then pulls, which is safe).
bool versionBefore(const std::string& a, const std::string& b);

// The live channel's address for a service base URL: the first "/api/v1"
// removed, then "/sync" ("https://h/api/v1" -> "https://h/sync").
std::string liveChannelAddress(const std::string& baseUrl);

// One page of a pull.
struct PullPage {
  std::vector<SyncOperation> operations;  // oldest first, as the service gave them
  std::string currentVersion;             // the cursor to store once the page is applied
  bool more = false;                      // the service says more follow (a page cut short by its size)
};

class SyncTransport {
 public:
  // `ws` may be null (no live channel in this host; the engine polls).
  SyncTransport(SyncStore& sync, ApiClient& api, AuthStore& auth, KeyValueStore& kv, WebSocket* ws, Timers& timers,
                Random& random, Log& log);
  ~SyncTransport();
  SyncTransport(const SyncTransport&) = delete;
  SyncTransport& operator=(const SyncTransport&) = delete;

  // Sends the queue. `done` (optional) gets ok when the queue was empty or the
  // push succeeded; kPushInFlightText when another push runs (the queue goes
  // out with its follow-up); the failure otherwise. Nothing is sent while
  // signed out.
  void runPush(std::function<void(Status)> done = nullptr);

  // One page since the cursor; the failure's text on any failure (status
  // "error"; nothing is retried here).
  void runPull(std::function<void(Result<PullPage>)> done);
  // The page was applied: the cursor moves (lastSyncAt when it changed).
  void commitPull(const std::string& version) { sync_.setPullCursor(version); }

  // Opens the live channel when an access token is held and the channel is
  // idle; while it is joined, joins again with the current token (after a
  // renewal); while a connection attempt is under way, leaves it be.
  void connectWebSocket();
  void disconnectWebSocket();
  bool isWebSocketConnected() const;
  // A "sync:update" from another device, with its whole data. The handler
  // answers whether the cursor may take the update's version: false when
  // this device's own changes lie between the cursor and that version (the
  // update came by them, so the cursor stays for the pull that brings them).
  void onSyncUpdate(std::function<bool(const Json& data)> handler) { onUpdate_ = std::move(handler); }
  // Runs after every successful push, with the highest version the service
  // gave the pushed operations (results[].version; none when it gave none).
  void onPushed(std::function<void(const std::optional<std::string>& ownVersion)> handler) {
    onPushed_ = std::move(handler);
  }
  // Runs after every join of the live channel (first connect and reconnections).
  void onJoined(std::function<void()> handler) { onJoined_ = std::move(handler); }

  bool pushInFlight() const { return pushInFlight_; }
  int retryAttempts() const { return retryAttempts_; }

 private:
  void scheduleRetry();
  void liveEvent(const std::string& event, const Json& data);

  SyncStore& sync_;
  ApiClient& api_;
  AuthStore& auth_;
  KeyValueStore& kv_;
  Timers& timers_;
  Log& log_;
  std::unique_ptr<LiveChannel> channel_;  // null without a WebSocket
  std::function<bool(const Json&)> onUpdate_;
  std::function<void(const std::optional<std::string>&)> onPushed_;
  std::function<void()> onJoined_;
  bool pushInFlight_ = false;
  int retryAttempts_ = 0;
  TimerId retryTimer_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivora
