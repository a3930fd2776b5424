// The light workers: jobs run concurrently up to the maximum and then in
// order, a job submitted from a follow-up goes to the worker that ran it,
// and the pool drains what is queued before it stops.
#include "light/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kivora::light {
namespace {

using namespace std::chrono_literals;

// A latch the test opens; jobs wait on it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool waitForWaiting(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, RunsUpToTheMaximumAtOnceThenInOrder) {
  for (size_t threads : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    Gate gate;
    std::mutex mutex;
    std::vector<int> order;
    {
      WorkerPool pool(threads);
      for (size_t i = 0; i < threads; ++i)
        ASSERT_TRUE(pool.submit([&]() -> WorkerPool::FollowUp {
          gate.wait();
          return nullptr;
        }));
      ASSERT_TRUE(gate.waitForWaiting(static_cast<int>(threads)));  // all of them run at once
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.submit([&, i]() -> WorkerPool::FollowUp {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i);
          return nullptr;
        }));
      EXPECT_EQ(pool.threadCount(), threads);
      gate.release();
    }  // the queued jobs still run before the pool is gone
    if (threads == 1) {
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));  // one worker: in the order given
    } else {
      std::sort(order.begin(), order.end());
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    }
  }
}

// Commands sent one after the other, each in answer to the last one's
// completion, all run on one thread: no new thread, no other worker woken.
TEST(WorkerPool, JobSubmittedFromAFollowUpStaysOnItsWorker) {
  WorkerPool pool(8);
  std::mutex mutex;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int left = 50;
  std::function<void()> next = [&] {
    pool.submit([&]() -> WorkerPool::FollowUp {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      return [&] {
        std::lock_guard<std::mutex> lock(mutex);
        if (--left > 0) {
          next();
        } else {
          cv.notify_all();
        }
      };
    });
  };
  next();
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return left == 0; }));
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.threadCount(), 1u);
}

// With one worker held by a long exchange, the next job goes to the worker
// that is idle instead of a new thread.
TEST(WorkerPool, IdleWorkerIsReusedWhileAnotherIsBusy) {
  WorkerPool pool(4);
  Gate gate;
  std::promise<std::thread::id> secondIdle;
  pool.submit([&]() -> WorkerPool::FollowUp {
    gate.wait();
    return nullptr;
  });
  ASSERT_TRUE(gate.waitForWaiting(1));
  pool.submit([&]() -> WorkerPool::FollowUp {
    // The follow-up runs once this worker is idle again.
    return [&, id = std::this_thread::get_id()] { secondIdle.set_value(id); };
  });
  const std::thread::id second = secondIdle.get_future().get();
  std::promise<std::thread::id> ran;
  pool.submit([&]() -> WorkerPool::FollowUp {
    ran.set_value(std::this_thread::get_id());
    return nullptr;
  });
  EXPECT_EQ(ran.get_future().get(), second);
  EXPECT_EQ(pool.threadCount(), 2u);
  gate.release();
}

}  // namespace
}  // namespace kivora::light
