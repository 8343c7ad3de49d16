// logind's idle inhibitor: Manager.Inhibit("idle", who, why, "block") hands
// back a file descriptor, and the inhibition lasts while that descriptor is
// open. Each acquire opens a private bus connection (nothing is shared with
// the shell's own use of GLib), makes the one call with a short bound — it
// runs under the power manager's mutex — and closes the connection again; the
// descriptor alone keeps the hold.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/keep_awake.hpp"

namespace ostrel::platform {

namespace {

constexpr const char* kWho = "Corvane Ostrel";

template <class T>
struct GObjectRef {
  T* p = nullptr;
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
};

struct GErrorRef {
  GError* p = nullptr;
  ~GErrorRef() {
    if (p) g_error_free(p);
  }
};

class LogindKeepAwake final : public KeepAwake {
 public:
  LogindKeepAwake(std::string address, std::chrono::milliseconds timeout)
      : address_(std::move(address)), timeout_ms_(static_cast<int>(timeout.count())) {}

  ~LogindKeepAwake() override {
    for (const auto& [id, fd] : held_) ::close(fd);
  }

  std::optional<std::uint32_t> acquire(std::string_view reason) override {
    const int fd = inhibit(std::string(reason));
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
  // The inhibitor's descriptor, or -1 when there is no bus, no logind, or a
  // refusal.
  int inhibit(const std::string& reason) const {
    GErrorRef error;
    gchar* address = address_.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error.p)
                                      : g_strdup(address_.c_str());
    if (address == nullptr) return -1;
    GObjectRef<GDBusConnection> bus;
    bus.p = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.p);
    g_free(address);
    if (bus.p == nullptr) return -1;

    GObjectRef<GUnixFDList> fds;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.p, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", kWho, reason.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &fds.p, nullptr, &error.p);
    int fd = -1;
    if (reply != nullptr) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      g_variant_unref(reply);
      if (fds.p != nullptr && index >= 0 && index < g_unix_fd_list_get_length(fds.p)) {
        GErrorRef dup_error;
        fd = g_unix_fd_list_get(fds.p, index, &dup_error.p);  // a close-on-exec duplicate
      }
    }
    g_dbus_connection_close_sync(bus.p, nullptr, nullptr);
    return fd;
  }

  const std::string address_;
  const int timeout_ms_;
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
