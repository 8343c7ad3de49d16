// What the window does when the page's web process ends (a crash, a kill,
// the memory limit): pure decisions, no GTK. The shell's page code reports
// each end and each load the user asks for, and either loads the page again
// (it then finds its state as at a launch: the drafts, the send's status) or
// shows a message with a "Reload" button. An end within AGAIN_WITHIN of the
// last load after an end gets the message, so a page that cannot stay up is
// loaded twice in a row, not a third time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::shell {

// Why the web process ended, as WebKit tells it.
enum class PageEnd { crashed, memory_limit, ended };

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto AGAIN_WITHIN = std::chrono::seconds(10);

  // The page's process ended at `now`: true when the page is to be loaded
  // again, false when the message is to be shown instead.
  bool ended(Clock::time_point now);
  // The user asked for the page again (the message's "Reload") at `now`.
  void reloaded(Clock::time_point now) { last_load_ = now; }

 private:
  std::optional<Clock::time_point> last_load_;
};

// The line written to standard error for an end, and what follows it.
std::string page_end_log(PageEnd why, bool reloading);
// The message's texts.
inline constexpr const char* PAGE_STOPPED_TITLE = "The window's page stopped";
std::string page_stopped_text(PageEnd why);
inline constexpr const char* PAGE_RELOAD_TEXT = "Reload";

}  // namespace ostrel::shell
