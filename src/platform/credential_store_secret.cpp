// Credentials in the Secret Service over D-Bus (libsecret).
//
// The SecretService object is used directly rather than libsecret's
// secret_password_* helpers, which pick a backend from the environment and can
// be steered to a local file: credentials go to the Secret Service or nowhere.
// Values are stored as "text/plain" secrets of the exact bytes given and read
// back the same way, so a value that is not UTF-8 can be told apart from a
// missing item.
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"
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
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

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

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  Result<std::optional<std::string>> get(std::string_view account) override {
    auto svc = connect();
    if (!svc) return fail(svc.error());
    auto attrs = attributes(account);
    GError* raw = nullptr;
    ValuePtr value(secret_service_lookup_sync(svc->get(), &schema, attrs.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return fail(error_text(error.get()));
    if (!value) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    if (!text::is_utf8(text)) return fail(std::string(not_utf8_text));
    return std::optional<std::string>{std::move(text)};
  }

  Status set(std::string_view account, std::string_view value) override {
    auto svc = connect();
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
    auto svc = connect();
    if (!svc) return fail(svc.error());
    auto attrs = attributes(account);
    GError* raw = nullptr;
    // FALSE without an error: there was nothing to delete.
    secret_service_clear_sync(svc->get(), &schema, attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return fail(error_text(error.get()));
    return {};
  }

 private:
  // libsecret keeps one shared connection per process and hands out
  // references to it; a failed connection is tried again on the next call.
  // Whatever stops the connection (no bus address, a dead bus, a failed
  // autolaunch) means the store could not be reached.
  static Result<ServicePtr> connect() {
    GError* raw = nullptr;
    ServicePtr svc(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return fail(storage_unreachable_text(error->message ? error->message : "unknown error"));
    if (!svc) return fail(storage_unreachable_text("no Secret Service"));
    return svc;
  }

  TablePtr attributes(std::string_view account) const {
    std::string acc(account);
    return TablePtr(secret_attributes_build(&schema, "service", service_.c_str(), "account", acc.c_str(), nullptr));
  }

  std::string service_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_store(std::string service) {
  return std::make_shared<SecretServiceStore>(std::move(service));
}

}  // namespace ostrel::platform
