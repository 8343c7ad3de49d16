// Child processes: the one way the product runs another program (ffmpeg,
// ffprobe, hostnamectl).
//
// A child is started from an argument vector, never through a shell, with
// standard input on /dev/null and both outputs on close-on-exec pipes that are
// read at the same time, so that a child writing much to both never blocks.
// The child gets a parent-death signal (SIGKILL), which the kernel sends when
// the *thread* that forked it ends. Forking therefore happens on one internal
// thread that lives as long as the process, so a child started from a short
// task (a pool worker that later retires) lives on until it is waited for,
// killed, or the application ends. A program that cannot be executed is a
// start failure (an error of spawn/run), never an exit status.
//
// argv[0] without a "/" is looked up in PATH as execvp does (without its
// fallback to /bin/sh); an argument holding a NUL byte is refused. No file
// descriptor of this process but the three standard ones reaches the child,
// also when other threads open descriptors without close-on-exec.
//
// A child is only ever signalled before it is reaped (through a pidfd where
// the kernel has them), so a kill can never reach a recycled pid. Output still
// held open by a grandchild after the child ended is read for a bounded time
// only, then dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/result.hpp"

namespace ostrel::process {

struct Exit {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code && *code == 0; }
};

struct Output {
  Exit exit;
  std::string out;  // standard output (at most max_output bytes kept)
  std::string err;  // standard error (at most max_output bytes kept)
  bool timed_out = false;  // the time limit ran out and the child was killed
};

struct RunOptions {
  // 0 means no limit. When it runs out the child is killed (SIGKILL), reaped,
  // and the Output says timed_out.
  std::chrono::milliseconds timeout{0};
  // Output beyond this many bytes per stream is read and dropped.
  std::size_t max_output = 64u << 20;
  // A stop request kills the child as the time limit does.
  std::stop_token stop;
  // After the child ended, how long output is still read while a grandchild
  // holds the pipes open.
  std::chrono::milliseconds drain_limit{2000};
};

// Runs the program to its end. Errors: the start failure text (for example
// "No such file or directory" or "Permission denied": strerror of the exec).
Result<Output> run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A running child whose outputs are delivered as they arrive. Destroying a
// Child that has not been waited for kills and reaps it.
class Child {
 public:
  using Sink = std::function<void(std::string_view chunk)>;

  // Starts the program. on_out/on_err receive output chunks on a reader
  // thread of the Child; they may be empty functions (output then dropped).
  // A sink must not destroy its own Child; an exception from a sink is
  // swallowed and reading goes on.
  static Result<Child> spawn(const std::vector<std::string>& argv, Sink on_out, Sink on_err);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;
  // Sends SIGKILL to the child (and only to it; a reaped child is left alone).
  void kill();
  // Waits for the child to end and both outputs to be drained. With a limit,
  // returns nullopt when the child is still running after it.
  std::optional<Exit> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::process
