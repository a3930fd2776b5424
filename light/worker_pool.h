// The light bridge's pool of worker threads for blocking device exchanges.
// A job goes straight to the worker that became idle last (its caches are
// warm, and it may not even have gone to sleep yet); a thread starts only
// when no worker is idle, up to a maximum; later jobs wait their turn in
// order. Each hand-over wakes exactly the one worker that takes the job.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivora::light {

class WorkerPool {
 public:
  // Runs on the worker once it is ready for the next job again.
  using FollowUp = std::function<void()>;
  // A job may answer a follow-up, for example the hand-back of its result:
  // a job submitted in response then finds this same worker idle.
  using Job = std::function<FollowUp()>;

  explicit WorkerPool(size_t maxThreads);
  // Runs the jobs already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when no thread could be started to run the job (it is dropped).
  bool submit(Job job);

  // Threads started so far.
  size_t threadCount() const;

 private:
  struct Worker {
    std::condition_variable wake;
    Job job;
    bool hasJob = false;
    bool listed = false;  // in idle_, waiting to be handed a job
    std::thread thread;
  };
  void work(Worker& self);

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  std::deque<Job> queued_;  // jobs waiting for a busy worker
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the one idle last at the back
  bool stopping_ = false;
};

}  // namespace kivora::light
