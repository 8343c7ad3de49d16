// The pool that runs command bodies (and other blocking jobs: hashing, file
// reads, waits for child processes).
//
// A body may block for as long as it likes without holding up the others: a
// task goes to an idle worker when there is one and to a newly started worker
// otherwise, so every submitted task starts at once. A worker that has been
// idle for `idle_timeout` ends. The number of threads thus follows the number
// of bodies running at the same time.
//
// Any thread may submit, also a task of the pool itself. An exception that
// escapes a task is caught, written to standard error and forgotten; it never
// ends the process or the worker.
//
// Destruction: the application keeps its pool for the life of the process
// and never destroys it. Tests may: the destructor refuses further tasks, lets
// the queued and running ones finish, and returns when every worker has ended.
// It must not be called from a task of the same pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace ostrel {

class CommandPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit CommandPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  CommandPool(const CommandPool&) = delete;
  CommandPool& operator=(const CommandPool&) = delete;
  ~CommandPool();

  // Starts the task on a worker. False (the task is dropped unrun) when the
  // pool is being destroyed or no thread could be started.
  bool submit(Task task);

  // Workers alive now, busy or idle; and of those, the ones without a task.
  std::size_t workers() const;
  std::size_t idle_workers() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ostrel
