// The platform's secure credential storage: one secret text per account name,
// under the application's service name. This is the only place credentials are
// kept; there is no plaintext fallback anywhere in the product.
//
// Callers: the token store (src/core/service/token.hpp), from command bodies and from
// the engine's threads. Every call is synchronous and may be made from any
// thread. Implementations never log, print or put a stored value into an error
// text.
//
// Semantics shared by every implementation:
//   get     the stored value, nullopt when there is no such item (not an error);
//           a stored value that is not valid UTF-8 fails with not_utf8_text.
//   set     creates the item or replaces the value of the existing one.
//   remove  deletes the item; an item that does not exist counts as removed.
// An item that exists but cannot be reached (a locked keyring that could not
// be unlocked) is never "no item": get and remove fail with
// storage_unreachable_text.
// Failures carry one of the two storage texts below, followed by the system's
// own message.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace ostrel::platform {

inline constexpr std::string_view credential_service = "com.corvane.contractor";
inline constexpr std::string_view not_utf8_text = "Data is not UTF-8 encoded";

// "Platform secure storage failure: {}": the store answered with a failure.
std::string storage_failure_text(std::string_view cause);
// "Couldn't access platform secure storage: {}": the store could not be reached
// (no session bus, no Secret Service, a locked collection).
std::string storage_unreachable_text(std::string_view cause);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
  virtual Status set(std::string_view account, std::string_view value) = 0;
  virtual Status remove(std::string_view account) = 0;
};

// The Secret Service (gnome-keyring, KWallet, ...) through libsecret, items in
// the default collection with the attributes service and account.
std::shared_ptr<CredentialStore> secret_service_store(std::string service = std::string(credential_service));

// A store that lives in this process and starts empty: for tests and for the
// driver's `--credentials memory`. Thread-safe. Tests can make one account's
// reads, writes or removals fail with a text of their choice.
class MemoryCredentialStore final : public CredentialStore {
 public:
  enum class Op { Get, Set, Remove };

  Result<std::optional<std::string>> get(std::string_view account) override;
  Status set(std::string_view account, std::string_view value) override;
  Status remove(std::string_view account) override;

  // From now on, `op` on `account` fails with `text` (until heal()).
  void inject_failure(std::string_view account, Op op, std::string text);
  void heal();

  // Direct access that bypasses injected failures, for test set-up and checks.
  std::optional<std::string> peek(std::string_view account) const;
  void put(std::string_view account, std::string_view value);

 private:
  std::optional<std::string> failure(std::string_view account, Op op) const;

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::map<std::pair<std::string, Op>, std::string> failures_;
};

}  // namespace ostrel::platform
