/*
 * Runs jobs on a bounded set of threads. submit() hands a job to the worker that went idle last,
 * else starts a thread while below the maximum, else queues it. Each worker in work() takes queued
 * jobs first, then lists itself as idle and sleeps on its own condition variable. A job's
 * follow-up runs only after the worker has listed itself idle again, so a job submitted from that
 * follow-up lands on the same worker.
 */
#include "light/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kivora::light {

// A maximum of zero becomes one, so a pool can always start at least one thread.
WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Workers leave only once they hold no job and the queue is empty, so queued jobs still run
    // before the joins return.
    for (auto& worker : workers_) worker->wake.notify_one();
  }
  for (auto& worker : workers_) worker->thread.join();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return workers_.size();
}

bool WorkerPool::submit(Job job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // idle_ is used as a stack: the worker listed last is taken first.
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->listed = false;
    worker->job = std::move(job);
    worker->hasJob = true;
    // Unlocked before notifying, so the woken worker does not block at once on the mutex still
    // held here.
    lock.unlock();
    worker->wake.notify_one();  // no system call when it has not gone to sleep yet
    return true;
  }
  if (workers_.size() < maxThreads_) {
    auto worker = std::make_unique<Worker>();
    worker->job = std::move(job);
    worker->hasJob = true;
    try {
      // Pushed into workers_ only after the thread starts; if std::thread throws, the new Worker
      // is destroyed at the end of the block.
      worker->thread = std::thread([this, w = worker.get()] { work(*w); });
      workers_.push_back(std::move(worker));
      return true;
    } catch (const std::system_error&) {
      // With threads running, the job waits for one of them.
      if (workers_.empty()) return false;
      // The job is taken back from the discarded Worker and queued for a running thread.
      job = std::move(worker->job);
    }
  }
  queued_.push_back(std::move(job));
  return true;
}

void WorkerPool::work(Worker& self) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    // A worker woken by stopping_ may still be listed in idle_ when it finds queued work, so it is
    // removed there first.
    if (!self.hasJob && !queued_.empty()) {
      if (self.listed) std::erase(idle_, &self);
      self.listed = false;
      self.job = std::move(queued_.front());
      queued_.pop_front();
      self.hasJob = true;
    }
    if (!self.hasJob) {
      if (stopping_) break;
      if (!self.listed) {
        idle_.push_back(&self);
        self.listed = true;
      }
      self.wake.wait(lock, [&] { return self.hasJob || stopping_; });
      continue;
    }
    Job job = std::move(self.job);
    self.job = nullptr;
    self.hasJob = false;
    lock.unlock();
    FollowUp followUp = job();
    job = nullptr;
    if (followUp) {
      // Ready for the next job before the follow-up runs.
      lock.lock();
      // Listing only when the queue is empty keeps queued jobs in order; otherwise the loop picks
      // the next queued job once the follow-up ends.
      if (!self.hasJob && !self.listed && queued_.empty() && !stopping_) {
        idle_.push_back(&self);
        self.listed = true;
      }
      lock.unlock();
      followUp();
      followUp = nullptr;
    }
    lock.lock();
  }
  if (self.listed) std::erase(idle_, &self);
  self.listed = false;
}

}  // namespace kivora::light
