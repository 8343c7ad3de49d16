#include "support/command_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace ostrel {

// Shared with the workers, which run detached: a worker may still be on its
// way out when the pool's destructor returns.
struct CommandPool::State {
  std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable work;  // a task was queued, or the pool is closing
  std::condition_variable gone;  // a worker ended
  std::deque<Task> queue;
  std::size_t live = 0;
  // Workers not running a task (waiting, or started and not yet waiting).
  // Kept at least queue.size(), so that a queued task always has a worker.
  std::size_t idle = 0;
  bool closing = false;
};

namespace {

void run_task(CommandPool::Task& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    fmt::print(stderr, "command task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "command task failed: unknown exception\n");
  }
}

}  // namespace

void CommandPool::work(std::shared_ptr<State> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (!s->work.wait_for(lock, s->idle_timeout, [&] { return !s->queue.empty() || s->closing; })) break;
    if (s->queue.empty()) break;  // closing, and nothing left to run
    CommandPool::Task task = std::move(s->queue.front());
    s->queue.pop_front();
    --s->idle;
    lock.unlock();
    run_task(task);
    task = nullptr;  // whatever the task holds goes before the worker counts as idle
    lock.lock();
    ++s->idle;
  }
  --s->idle;
  --s->live;
  s->gone.notify_all();
}

CommandPool::CommandPool(std::chrono::milliseconds idle_timeout) : state_(std::make_shared<State>()) {
  state_->idle_timeout = idle_timeout;
}

CommandPool::~CommandPool() {
  std::unique_lock lock(state_->mutex);
  state_->closing = true;
  state_->work.notify_all();
  state_->gone.wait(lock, [&] { return state_->live == 0; });
}

bool CommandPool::submit(Task task) {
  if (!task) return false;
  std::unique_lock lock(state_->mutex);
  if (state_->closing) return false;
  state_->queue.push_back(std::move(task));
  if (state_->queue.size() <= state_->idle) {
    state_->work.notify_one();
    return true;
  }
  try {
    std::thread(work, state_).detach();
  } catch (const std::system_error&) {
    Task dropped = std::move(state_->queue.back());
    state_->queue.pop_back();
    lock.unlock();
    return false;  // `dropped` goes outside the lock
  }
  ++state_->idle;
  ++state_->live;
  return true;
}

std::size_t CommandPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

std::size_t CommandPool::idle_workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

}  // namespace ostrel
