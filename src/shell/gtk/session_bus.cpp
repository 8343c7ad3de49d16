#include "shell/gtk/session_bus.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/shell.hpp"

namespace ostrel::shell {

namespace {

using Clock = std::chrono::steady_clock;

// A copy takes the lock a moment before it takes the application's name, so
// a launch at nearly the same moment (or during a restart) waits this long for
// the name rather than dropping its links; a copy without a bus never takes it.
constexpr auto NAME_WAIT = std::chrono::seconds(5);
constexpr auto POLL = std::chrono::milliseconds(50);
// The running copy answers a handed-on launch once its window has it.
constexpr int HAND_ON_WAIT_MS = 10'000;
// What GLib and libdbus refuse at once as a bus address.
constexpr const char* NO_BUS_ADDRESS = "disabled:";

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
}

// A call of the bus's own method; null when the bus does not answer it
// within `timeout_ms`.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const GVariantType* reply,
                   int timeout_ms) {
  return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
}

// Whether the application's name has an owner; nothing when the bus does not
// answer within `timeout_ms`.
std::optional<bool> name_has_owner(GDBusConnection* bus, int timeout_ms) {
  GVariant* r = call_bus(bus, "NameHasOwner", g_variant_new("(s)", APP_ID), G_VARIANT_TYPE("(b)"), timeout_ms);
  if (!r) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

bool app_name_owned(GDBusConnection* bus, int timeout_ms) { return name_has_owner(bus, timeout_ms).value_or(false); }

// GApplication's object path for the application id.
std::string object_path() {
  std::string path = "/";
  for (const char* c = APP_ID; *c; ++c) path += *c == '.' ? '/' : *c == '-' ? '_' : *c;
  return path;
}

// The arguments that GApplication would open: every one that is not an
// option, as the URI of the file or link it names.
std::vector<std::string> launch_uris(int argc, char** argv) {
  std::vector<std::string> uris;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (options && arg == "--") {
      options = false;
      continue;
    }
    if (options && arg.size() > 1 && arg.front() == '-') continue;
    GFile* file = g_file_new_for_commandline_arg(argv[i]);
    char* uri = g_file_get_uri(file);
    if (uri) uris.emplace_back(uri);
    g_free(uri);
    g_object_unref(file);
  }
  return uris;
}

// What a GApplication launcher sends with its request: its working folder
// and what the toolkit adds (the startup notification id).
GVariant* platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  char* cwd = g_get_current_dir();
  g_variant_builder_add(&builder, "{sv}", "cwd", g_variant_new_bytestring(cwd));
  g_free(cwd);
  GtkApplication* launcher = gtk_application_new(APP_ID, G_APPLICATION_IS_LAUNCHER);
  if (launcher) {
    G_APPLICATION_GET_CLASS(launcher)->add_platform_data(G_APPLICATION(launcher), &builder);
    g_object_unref(launcher);
  }
  return g_variant_builder_end(&builder);
}

struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  GDBusConnection* bus = nullptr;
  GCancellable* cancel = g_cancellable_new();
  ~Probe() {
    if (bus) g_object_unref(bus);
    g_object_unref(cancel);
  }
};

}  // namespace

GDBusConnection* connect_session_bus(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  auto probe = std::make_shared<Probe>();
  try {
    // Connecting, authenticating and the bus's Hello block; the last cannot
    // be cancelled, so the attempt runs on a thread of its own that may be
    // left behind.
    std::thread([probe] {
      GError* error = nullptr;
      GDBusConnection* bus = nullptr;
      if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, probe->cancel, &error)) {
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, probe->cancel, &error);
        g_free(address);
      }
      if (error) g_error_free(error);
      std::lock_guard lock(probe->mutex);
      probe->bus = bus;
      probe->done = true;
      probe->changed.notify_all();
    }).detach();
  } catch (...) {
    return nullptr;
  }
  GDBusConnection* bus = nullptr;
  {
    std::unique_lock lock(probe->mutex);
    if (probe->changed.wait_until(lock, deadline, [&] { return probe->done; }))
      bus = std::exchange(probe->bus, nullptr);
  }
  if (!bus) {
    g_cancellable_cancel(probe->cancel);
    return nullptr;
  }
  // A bus that lets us in but answers no call is no more use than none:
  // GApplication would wait on it for the name.
  if (!name_has_owner(bus, ms_left(deadline))) {
    g_object_unref(bus);
    return nullptr;
  }
  return bus;
}

void disable_session_bus() { g_setenv("DBUS_SESSION_BUS_ADDRESS", NO_BUS_ADDRESS, TRUE); }

HandOn hand_on(GDBusConnection* bus, int argc, char** argv) {
  const auto deadline = Clock::now() + NAME_WAIT;
  while (!app_name_owned(bus, ms_left(deadline))) {
    if (Clock::now() + POLL >= deadline) return HandOn::no_copy;
    std::this_thread::sleep_for(POLL);
  }
  const auto uris = launch_uris(argc, argv);
  GVariant* parameters;
  const char* method;
  if (uris.empty()) {
    method = "Activate";
    parameters = g_variant_new("(@a{sv})", platform_data());
  } else {
    method = "Open";
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
    parameters = g_variant_new("(ass@a{sv})", &list, "", platform_data());
  }
  // The copy answers after its window has taken the arguments; an error means
  // it went away first (the name has no owner any more, or its owner left
  // without answering).
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, APP_ID, object_path().c_str(), "org.gtk.Application", method,
                                            parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, HAND_ON_WAIT_MS,
                                            nullptr, &error);
  if (r) {
    g_variant_unref(r);
    return HandOn::handed;
  }
  const bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_error_free(error);
  return timed_out ? HandOn::unanswered : HandOn::lost;
}

namespace {

// Where a registration stands, seen from its watchdog and from the start-up.
enum class Registration { waiting, registered, started, abandoned };
std::atomic<Registration> registration{Registration::waiting};
// The application's connection, once it holds its place on the bus.
std::atomic<GDBusConnection*> registered_on{nullptr};

bool advance(Registration from, Registration to) { return registration.compare_exchange_strong(from, to); }

// Whether the bus itself still answers (its own method, on the application's
// connection) within `timeout_ms`.
bool bus_answers(GDBusConnection* bus, int timeout_ms) {
  GVariant* r = call_bus(bus, "GetId", nullptr, G_VARIANT_TYPE("(s)"), timeout_ms);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace

bool registration_reached_startup() {
  return advance(Registration::waiting, Registration::started) ||
         advance(Registration::registered, Registration::started) || registration.load() == Registration::started;
}

bool register_within(GApplication* app, std::chrono::milliseconds wait, GError** error, void (*stuck)()) {
  // Registering asks the bus for the name (and, when another copy owns it,
  // for that copy's actions) and would wait for the answers without end; a
  // watchdog cancels it when the bus has not answered in time. Registering
  // also runs the toolkit's start-up and then ours, which the cancel cannot
  // reach: the toolkit asks the bus too, without a cancel. While neither
  // has ended, the watchdog looks again each second: a registration that has
  // not yet taken the application's place on the bus, or a bus that no
  // longer answers a call of its own, is stuck. A slow answer of another
  // service on a bus that still answers is waited for.
  constexpr auto LOOK_AGAIN = std::chrono::seconds(1);
  constexpr int BUS_ANSWER_MS = 1000;
  GCancellable* cancel = g_cancellable_new();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, wait, [&] { return done; })) return;
    g_cancellable_cancel(cancel);
    while (!changed.wait_for(lock, LOOK_AGAIN, [&] { return done; })) {
      if (registration.load() == Registration::registered) {
        // Registered without the bus: nothing of it to wait on.
        GDBusConnection* bus = registered_on.load();
        if (!bus) continue;
        lock.unlock();
        const bool answers = bus_answers(bus, BUS_ANSWER_MS);
        lock.lock();
        if (answers || done) continue;
      }
      if (advance(Registration::waiting, Registration::abandoned) ||
          advance(Registration::registered, Registration::abandoned))
        stuck();
      return;  // our start-up has begun
    }
  });
  const gulong registered = g_signal_connect(app, "notify::is-registered", G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer) {
                                               if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(object)))
                                                 registered_on.store(G_DBUS_CONNECTION(g_object_ref(bus)));
                                               advance(Registration::waiting, Registration::registered);
                                             }),
                                             nullptr);
  const bool ok = g_application_register(app, cancel, error);
  g_signal_handler_disconnect(app, registered);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  watchdog.join();
  g_object_unref(cancel);
  return ok;
}

}  // namespace ostrel::shell
