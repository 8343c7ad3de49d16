// logind's idle inhibitor: Manager.Inhibit("idle", who, why, "block") hands
// back a file descriptor, and the inhibition lasts while that descriptor is
// open. Each acquire opens a private bus connection (nothing is shared with
// the shell's own use of GLib), makes the one call and closes the connection
// again; the descriptor alone keeps the hold. Connecting, the bus handshake
// and the call together are bounded by one deadline, because acquire runs
// under the power manager's mutex.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/keep_awake.hpp"

namespace ostrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWho = "Corvane Ostrel";
// How long past the deadline a cancelled step may take to come back before
// it is abandoned.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

// One asynchronous step whose completion is awaited on a private context.
// A step that does not come back even after its cancel is abandoned: it and
// its pending callback are leaked, as nothing will run that context again.
struct Step {
  bool done = false;
  GAsyncResult* result = nullptr;

  static void complete(GObject*, GAsyncResult* result, gpointer data) {
    auto* step = static_cast<Step*>(data);
    step->result = G_ASYNC_RESULT(g_object_ref(result));
    step->done = true;
  }
  ~Step() {
    if (result) g_object_unref(result);
  }
};

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

// Runs the context until the step is done; cancels at the deadline. False
// when the step had to be abandoned.
bool await(GMainContext* context, GCancellable* cancel, Step* step, Clock::time_point deadline) {
  bool cancelled = false;
  Clock::time_point give_up{};
  while (!step->done) {
    const auto now = Clock::now();
    if (!cancelled && now >= deadline) {
      g_cancellable_cancel(cancel);
      cancelled = true;
      give_up = now + kCancelGrace;
    }
    if (cancelled && now >= give_up) return false;
    GSource* timer = g_timeout_source_new(20);
    g_source_set_callback(timer, wake, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

// The inhibitor's descriptor, or -1 when there is no bus, no logind, a
// refusal, or no answer in time.
int inhibit(const std::string& address_or_system, const std::string& reason, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  GError* error = nullptr;
  gchar* address = address_or_system.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                             : g_strdup(address_or_system.c_str());
  if (address == nullptr) {
    g_clear_error(&error);
    return -1;
  }

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  int fd = -1;

  auto* connecting = new Step;
  g_dbus_connection_new_for_address(address,
                                    static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, cancel, Step::complete, connecting);
  if (await(context, cancel, connecting, deadline)) {
    bus = g_dbus_connection_new_for_address_finish(connecting->result, &error);
    g_clear_error(&error);
    delete connecting;
  }

  if (bus != nullptr) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto* calling = new Step;
    g_dbus_connection_call_with_unix_fd_list(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", kWho, reason.c_str(), "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::max<long long>(left.count(), 1)), nullptr, cancel, Step::complete, calling);
    if (await(context, cancel, calling, deadline + std::chrono::milliseconds(100))) {
      GUnixFDList* fds = nullptr;
      GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, calling->result, &error);
      g_clear_error(&error);
      delete calling;
      if (reply != nullptr) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        if (fds != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds)) {
          fd = g_unix_fd_list_get(fds, index, &error);  // a close-on-exec duplicate
          g_clear_error(&error);
        }
      }
      if (fds != nullptr) g_object_unref(fds);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  while (g_main_context_iteration(context, FALSE)) {
  }
  g_object_unref(cancel);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  g_free(address);
  return fd;
}

class LogindKeepAwake final : public KeepAwake {
 public:
  LogindKeepAwake(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_(timeout) {}

  ~LogindKeepAwake() override {
    for (const auto& [id, fd] : held_) ::close(fd);
  }

  std::optional<std::uint32_t> acquire(std::string_view reason) override {
    const int fd = inhibit(address_, std::string(reason), timeout_);
    if (fd < 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::uint32_t id = next_id_++;
    held_[id] = fd;
    return id;
  }

  void release(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(id); it != held_.end()) {
      ::close(it->second);
      held_.erase(it);
    }
  }

 private:
  const std::string address_;
  const std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::map<std::uint32_t, int> held_;
  std::uint32_t next_id_ = 1;
};

}  // namespace

std::shared_ptr<KeepAwake> logind_keep_awake(std::string bus_address, std::chrono::milliseconds call_timeout) {
  return std::make_shared<LogindKeepAwake>(std::move(bus_address), call_timeout);
}

std::shared_ptr<KeepAwake> logind_keep_awake() { return logind_keep_awake("", std::chrono::seconds(2)); }

}  // namespace ostrel::platform
