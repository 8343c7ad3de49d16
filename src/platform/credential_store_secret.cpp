// Credentials in the Secret Service over D-Bus (libsecret).
//
// The SecretService object is used directly rather than libsecret's
// secret_password_* helpers, which pick a backend from the environment and can
// be steered to a local file: credentials go to the Secret Service or nowhere.
// Values are stored as "text/plain" secrets of the exact bytes given and read
// back the same way, so a value that is not UTF-8 can be told apart from a
// missing item.
//
// No read or removal waits without limit on a Secret Service that does not
// answer (a stopped or hung daemon, an activation that never completes): the
// bus calls of each are given a few seconds in all, after which the store
// counts as unreachable. Only a prompt that asks the user to unlock a
// collection waits for the user, however long that takes.
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/credential_store.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace ostrel::platform {
namespace {

const SecretSchema schema = {
    "com.corvane.contractor.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct ErrorFree { void operator()(GError* e) const { g_error_free(e); } };
struct ValueUnref { void operator()(SecretValue* v) const { secret_value_unref(v); } };
struct ObjectUnref { void operator()(gpointer o) const { g_object_unref(o); } };
struct TableUnref { void operator()(GHashTable* t) const { g_hash_table_unref(t); } };
struct ListFree { void operator()(GList* l) const { g_list_free_full(l, g_object_unref); } };
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ItemList = std::unique_ptr<GList, ListFree>;

// Items that are still locked after the service was asked to unlock them (no
// prompt could be shown, or the user dismissed it) hold values that can
// neither be read nor removed: the store cannot be reached, and such an item
// is never reported as missing.
constexpr std::string_view locked_text = "the keyring is locked";

// How long the bus calls of one read or removal may take in all.
constexpr std::chrono::seconds answer_limit{5};

// A cancellable that is cancelled once `answer_limit` has passed, unless the
// deadline ended before; `expired` tells a cancelled call from a failed one.
class Deadline {
 public:
  Deadline()
      : cancellable_(g_cancellable_new()),
        timer_([this](std::stop_token stop) {
          std::mutex m;
          std::unique_lock lock(m);
          std::condition_variable_any never;
          if (never.wait_for(lock, stop, answer_limit, [] { return false; }) || stop.stop_requested()) return;
          expired_ = true;
          g_cancellable_cancel(cancellable_);
        }) {}
  ~Deadline() {
    timer_.request_stop();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() const { return expired_; }

 private:
  GCancellable* cancellable_;
  std::atomic<bool> expired_{false};
  std::jthread timer_;
};

// Transport errors (no bus, connection refused or closed, no Secret Service on
// the bus, no reply) and a locked collection mean the store could not be
// reached; anything the service itself answered is a failure of the store.
bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR || e->domain == G_SPAWN_ERROR) return true;
  if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::string error_text(const GError* e) {
  const char* message = e->message ? e->message : "unknown error";
  return is_unreachable(e) ? storage_unreachable_text(message) : storage_failure_text(message);
}

std::string no_answer_text() {
  return storage_unreachable_text("no answer from the Secret Service within " + std::to_string(answer_limit.count()) + " s");
}

std::string error_text(const GError* e, const Deadline& deadline) {
  return deadline.expired() ? no_answer_text() : error_text(e);
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Result<std::optional<std::string>> get(std::string_view account) override {
    UntranslatedScope untranslated;  // GLib's error texts, not the desktop's language
    Deadline deadline;
    auto svc = connect(deadline);
    if (!svc) return fail(svc.error());
    auto found = search(svc->get(), account, SECRET_SEARCH_LOAD_SECRETS, deadline);
    if (!found) return fail(found.error());
    bool locked = false;
    for (GList* l = found->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      ValuePtr value(secret_item_get_secret(item));
      if (!value) return fail(storage_failure_text("the secret could not be loaded"));
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      std::string text(bytes ? bytes : "", bytes ? length : 0);
      if (!text::is_utf8(text)) return fail(std::string(not_utf8_text));
      return std::optional<std::string>{std::move(text)};
    }
    if (locked) return fail(storage_unreachable_text(locked_text));
    return std::optional<std::string>{};
  }

  // Storing may ask the user to unlock the collection: only reaching the
  // service is bounded.
  Status set(std::string_view account, std::string_view value) override {
    UntranslatedScope untranslated;  // GLib's error texts, not the desktop's language
    auto svc = [] {
      Deadline deadline;
      return connect(deadline);
    }();
    if (!svc) return fail(svc.error());
    auto attrs = attributes(account);
    std::string label = "Corvane Ostrel: " + std::string(account);
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    gboolean ok = secret_service_store_sync(svc->get(), &schema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                            label.c_str(), secret.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return fail(error_text(error.get()));
    if (!ok) return fail(storage_failure_text("the item was not stored"));
    return {};
  }

  Status remove(std::string_view account) override {
    UntranslatedScope untranslated;  // GLib's error texts, not the desktop's language
    Deadline deadline;
    auto svc = connect(deadline);
    if (!svc) return fail(svc.error());
    auto found = search(svc->get(), account, SECRET_SEARCH_NONE, deadline);
    if (!found) return fail(found.error());
    bool locked = false;
    Deadline removal;  // the search may have waited for the user
    for (GList* l = found->get(); l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      GError* raw = nullptr;
      secret_item_delete_sync(item, removal.cancellable(), &raw);
      ErrorPtr error(raw);
      if (error) return fail(error_text(error.get(), removal));
    }
    if (locked) return fail(storage_unreachable_text(locked_text));
    return {};
  }

 private:
  // libsecret keeps one shared connection per process and hands out
  // references to it; a failed connection is tried again on the next call.
  // Whatever stops the connection (no bus address, a dead bus, a failed
  // autolaunch) means the store could not be reached.
  static Result<ServicePtr> connect(const Deadline& deadline) {
    GError* raw = nullptr;
    ServicePtr svc(secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error && deadline.expired()) return fail(no_answer_text());
    if (error) return fail(storage_unreachable_text(error->message ? error->message : "unknown error"));
    if (!svc) return fail(storage_unreachable_text("no Secret Service"));
    return svc;
  }

  // Every item of this account in any collection, the locked ones unlocked
  // where the service lets us (which may ask the user: that prompt is not
  // bounded, the bus calls around it are).
  Result<ItemList> search(SecretService* svc, std::string_view account, int extra_flags, const Deadline& deadline) const {
    auto attrs = attributes(account);
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | extra_flags);
    GError* raw = nullptr;
    ItemList found(secret_service_search_sync(svc, &schema, attrs.get(), flags, deadline.cancellable(), &raw));
    ErrorPtr error(raw);
    if (error) return fail(error_text(error.get(), deadline));
    GList* locked = nullptr;
    for (GList* l = found.get(); l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
    if (!locked) return found;
    // Items that stay locked are reported by the caller; an error of the
    // unlock itself says no more than that.
    secret_service_unlock_sync(svc, locked, nullptr, nullptr, nullptr);
    g_list_free(locked);
    Deadline again;
    raw = nullptr;
    found.reset(secret_service_search_sync(svc, &schema, attrs.get(), flags, again.cancellable(), &raw));
    error.reset(raw);
    if (error) return fail(error_text(error.get(), again));
    return found;
  }

  TablePtr attributes(std::string_view account) const {
    std::string acc(account);
    return TablePtr(secret_attributes_build(&schema, "service", service_.c_str(), "account", acc.c_str(), nullptr));
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::string service) {
  // GLib keeps the first text it made for each errno for the rest of the
  // process, in the language of the moment. The store is built at start-up,
  // before the window sets the desktop's locale: have GLib make them now,
  // untranslated, so the system part of the store's error texts stays so.
  static std::once_flag pinned;
  std::call_once(pinned, [] {
    UntranslatedScope untranslated;
    // g_strerror is declared const: the volatile keeps the calls.
    for (int err = 0; err < 256; ++err) {
      const gchar* volatile text = g_strerror(err);
      (void)text;
    }
  });
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace ostrel::platform
