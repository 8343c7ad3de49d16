// The session bus as the start-up uses it: reaching it, handing a launch's
// arguments to the running copy that owns the application's name, and
// registering the application on it, each within a fixed time. A bus that
// does not answer in time counts as no bus: the instance lock alone then
// keeps one copy. Called from `run` on the main thread, before the event loop
// runs; the waits never hold anything but the instance lock.
#pragma once

#include <gio/gio.h>

#include <chrono>

namespace ostrel::shell {

// How long the start-up waits for the bus to accept and answer a connection.
inline constexpr std::chrono::milliseconds BUS_CONNECT_WAIT{3000};
// How long registering the application (asking for its name) may take.
inline constexpr std::chrono::milliseconds BUS_REGISTER_WAIT{3000};

// A private connection to the session bus, or null when there is none or it
// has not answered within `wait`. An attempt that is still waiting is
// abandoned (it ends by itself and touches nothing shared).
GDBusConnection* connect_session_bus(std::chrono::milliseconds wait);

// From here on this process treats the session bus as absent: GLib and the
// libraries and helper processes that would reach for it fail at once
// instead of waiting on a bus that does not answer. It changes this
// process's environment: call it before other threads run, or right before
// the process image is replaced.
void disable_session_bus();

enum class HandOn {
  handed,        // the running copy took the arguments
  unanswered,    // they were sent, but the running copy did not answer in time
  no_copy,       // nobody took the application's name while we waited
  lost,          // the copy went away before it took them
};

// Hands this launch's arguments (links as URIs, else a plain activation) to
// the copy that owns the application's name, waiting a little for the name
// to appear: a copy takes the lock a moment before it takes its name.
HandOn hand_on(GDBusConnection* bus, int argc, char** argv);

// g_application_register bounded by `wait`: false (and the reason in
// `error`) when it failed or the bus did not answer in time. Some of its
// waits cannot be cancelled (the bus's Hello on the connection GApplication
// makes, the toolkit's calls in its start-up): when, a moment after the
// cancel, it has neither ended nor begun our start-up handler, and has not
// taken the application's place on the bus or the bus no longer answers,
// `stuck` is called on another thread; it must not return (it replaces the
// process).
bool register_within(GApplication* app, std::chrono::milliseconds wait, GError** error, void (*stuck)());

// Called first by the application's start-up handler, which registering
// runs: false when the registration was already given up as stuck, and the
// process is about to be replaced (the handler must then do nothing).
bool registration_reached_startup();

}  // namespace ostrel::shell
