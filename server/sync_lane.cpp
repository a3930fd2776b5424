/*
 * Runs queued sync requests on one worker thread. post() appends a job under the mutex and wakes
 * the worker. run() asks nextGroup which waiting jobs go next, takes them out of the queue, then
 * outside the lock hands them to Api::handleGroup and calls each job's callback in order. stop()
 * sets the flag and joins, and the worker empties the queue before it returns.
 */
#include "server/sync_lane.h"

#include <algorithm>

namespace kivora::cloud {

SyncLane::SyncLane(Api& api) : api_(api), thread_([this] { run(); }) {}

SyncLane::~SyncLane() { stop(); }

void SyncLane::post(Api::Ready request, Done done) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{std::move(request), std::move(done)});
  }
  wake_.notify_one();
}

void SyncLane::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::vector<size_t> SyncLane::nextGroup(const std::vector<Waiting>& waiting) {
  // Whether any small request waits decides if a large one may go at once: with none waiting, the
  // first large one goes even though it was never passed over.
  const bool smallWaits = std::any_of(waiting.begin(), waiting.end(), [](const Waiting& w) { return !w.large; });
  for (size_t i = 0; i < waiting.size(); ++i)
    if (waiting[i].large && (waiting[i].passedOver || !smallWaits)) return {i};
  std::vector<size_t> group;
  size_t bytes = 0;
  for (size_t i = 0; i < waiting.size() && group.size() < kMaxGroup; ++i) {
    if (waiting[i].large) continue;
    // The first small request always joins, so one body larger than kMaxGroupBytes still goes
    // alone; the break keeps the later ones waiting in arrival order.
    if (!group.empty() && bytes + waiting[i].bytes > kMaxGroupBytes) break;
    bytes += waiting[i].bytes;
    group.push_back(i);
  }
  return group;
}

void SyncLane::run() {
  for (;;) {
    std::vector<Job> jobs;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping_ is set, so every job posted before stop() is
      // handled before the thread ends.
      if (queue_.empty()) return;
      std::vector<Waiting> waiting;
      waiting.reserve(queue_.size());
      for (const auto& job : queue_)
        waiting.push_back({job.request.large, job.request.request.body.size(), job.passedOver});
      const auto group = nextGroup(waiting);
      std::vector<bool> taken(queue_.size());
      for (size_t i : group) {
        jobs.push_back(std::move(queue_[i]));
        taken[i] = true;
      }
      const bool smallGroup = !jobs.front().request.large;
      std::deque<Job> rest;
      for (size_t i = 0; i < queue_.size(); ++i) {
        if (taken[i]) continue;
        rest.push_back(std::move(queue_[i]));
        // Large jobs left behind a group of small ones are marked, so the next nextGroup call
        // takes the first of them alone.
        if (smallGroup && rest.back().request.large) rest.back().passedOver = true;
      }
      queue_.swap(rest);
    }
    std::vector<Api::Ready> requests;
    requests.reserve(jobs.size());
    for (auto& job : jobs) requests.push_back(std::move(job.request));
    auto replies = api_.handleGroup(std::move(requests));
    // Replies are read by position, so handleGroup must give one reply per request, in the order
    // the requests were passed.
    for (size_t k = 0; k < jobs.size(); ++k) jobs[k].done(std::move(replies[k]));
  }
}

}  // namespace kivora::cloud
