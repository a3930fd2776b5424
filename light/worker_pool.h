// The light bridge's pool of worker threads for blocking device exchanges.
// Threads start when jobs arrive and no worker is idle, up to a maximum;
// later jobs wait their turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kivora::light {

class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  // Runs the jobs already queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when no thread could be started to run the job (it is dropped).
  bool submit(std::function<void()> job);

 private:
  void work();

  const size_t maxThreads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kivora::light
