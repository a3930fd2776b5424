// The sync calls' lane: one thread that takes every sync request waiting
// when it comes to work, in the order they came, and hands them over together
// (Api::handleGroup), so the pushes among them are stored with one commit
// while each hall's pushes are stored and announced exactly in arrival order.
// A group is bounded in requests and in body bytes (the first request always
// goes).
//
// A large push (a page of a device's backlog) comes read and checked already
// (Api::ready) and is stored in a group of its own: the small requests
// waiting beside it go first, in their own group, and a large one waiting
// goes next, so small and large take turns and neither waits for more than
// one group of the other. Requests waiting together came on different
// connections, so none was sent after another's answer: storing them in
// either order is an order they could have arrived in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/api.h"

namespace kivora::cloud {

class SyncLane {
 public:
  using Done = std::function<void(Reply)>;
  static constexpr size_t kMaxGroup = 512;
  static constexpr size_t kMaxGroupBytes = 8 * 1024 * 1024;

  explicit SyncLane(Api& api);
  ~SyncLane();
  SyncLane(const SyncLane&) = delete;
  SyncLane& operator=(const SyncLane&) = delete;

  void post(Api::Ready request, Done done);
  // Finishes what waits, then ends the thread.
  void stop();

  // A waiting request as the grouping sees it.
  struct Waiting {
    bool large = false;
    size_t bytes = 0;         // its body, when not read yet
    bool passedOver = false;  // a large one a group of small ones went before
  };
  // The positions in `waiting` (oldest first) of the next group, in order:
  // the first large push alone once a group of small ones went before it (or
  // when nothing else waits), else the small ones.
  static std::vector<size_t> nextGroup(const std::vector<Waiting>& waiting);

 private:
  struct Job {
    Api::Ready request;
    Done done;
    bool passedOver = false;
  };
  void run();

  Api& api_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace kivora::cloud
