#include "support/command_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using ostrel::CommandPool;

namespace {

// A counter that a test can wait on with a limit, so a fault shows as a
// failed expectation rather than a hung test.
class Counter {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool wait_for(int n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Opens once; everything waiting on it goes on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CommandPool, BlockingBodiesDoNotStarveEachOther) {
  constexpr int kBodies = 64;
  CommandPool pool;
  Counter started, finished;
  Gate release;
  for (int i = 0; i < kBodies; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      started.add();
      release.wait();
      finished.add();
    }));
  }
  // Every body is running at once although none has returned.
  EXPECT_TRUE(started.wait_for(kBodies)) << started.count() << " of " << kBodies << " started";
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kBodies));
  release.open();
  EXPECT_TRUE(finished.wait_for(kBodies));
}

TEST(CommandPool, TasksMayWaitForTasksTheyStart) {
  CommandPool pool;
  Counter done;
  std::function<void(int)> nest = [&](int depth) {
    if (depth == 0) return done.add();
    Gate child_done;
    ASSERT_TRUE(pool.submit([&, depth] {
      nest(depth - 1);
      child_done.open();
    }));
    child_done.wait();
  };
  ASSERT_TRUE(pool.submit([&] { nest(20); }));
  EXPECT_TRUE(done.wait_for(1));
}

TEST(CommandPool, AnEscapingExceptionEndsNeitherTheProcessNorTheWorker) {
  CommandPool pool;
  Counter ran;
  std::mutex ids_mutex;
  std::vector<std::thread::id> ids;
  auto note_thread = [&] {
    std::lock_guard lock(ids_mutex);
    ids.push_back(std::this_thread::get_id());
  };
  std::vector<CommandPool::Task> tasks;
  tasks.emplace_back([&] {
    note_thread();
    ran.add();
    throw std::runtime_error("body failed");
  });
  tasks.emplace_back([&] {
    note_thread();
    ran.add();
    throw 42;
  });
  tasks.emplace_back([&] {
    note_thread();
    ran.add();
  });
  int n = 0;
  for (auto& task : tasks) {
    ASSERT_TRUE(pool.submit(std::move(task)));
    ASSERT_TRUE(ran.wait_for(++n));
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }));
  }
  EXPECT_EQ(pool.workers(), 1u);
  std::lock_guard lock(ids_mutex);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[1], ids[0]) << "the worker survived the exception and ran the next task";
  EXPECT_EQ(ids[2], ids[0]);
}

TEST(CommandPool, IdleWorkersAreReusedAndRetire) {
  CommandPool pool(50ms);
  Counter ran;
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(pool.submit([&] { ran.add(); }));
    ASSERT_TRUE(ran.wait_for(i));
    ASSERT_TRUE(eventually([&] { return pool.idle_workers() == 1; }));
    EXPECT_EQ(pool.workers(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return pool.workers() == 0; }));
  EXPECT_EQ(pool.idle_workers(), 0u);
  // A pool whose workers have all retired starts a new one.
  ASSERT_TRUE(pool.submit([&] { ran.add(); }));
  EXPECT_TRUE(ran.wait_for(6));
}

TEST(CommandPool, TakesMoveOnlyTasks) {
  CommandPool pool;
  Counter ran;
  auto value = std::make_unique<int>(7);
  ASSERT_TRUE(pool.submit([&ran, value = std::move(value)] {
    if (*value == 7) ran.add();
  }));
  EXPECT_TRUE(ran.wait_for(1));
  EXPECT_FALSE(pool.submit(CommandPool::Task{}));
}

TEST(CommandPool, DestructionFinishesQueuedAndRunningTasksThenRefuses) {
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
  Gate release;
  std::jthread opener;
  {
    CommandPool pool;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        release.wait();
        std::this_thread::sleep_for(2ms);
        ++finished;
      }));
    }
    // This task keeps submitting until the closing pool refuses.
    ASSERT_TRUE(pool.submit([&] {
      release.wait();
      while (pool.submit([&] { ++finished; })) std::this_thread::sleep_for(1ms);
      ++refused;
    }));
    opener = std::jthread([&] {
      std::this_thread::sleep_for(20ms);
      release.open();
    });
    // The pool is destroyed here, while its tasks still wait or run.
  }
  EXPECT_GE(finished.load(), 8);
  EXPECT_EQ(refused.load(), 1);
}

}  // namespace
