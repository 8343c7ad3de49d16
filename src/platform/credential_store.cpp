/*
 * Keeps credentials in an in-process map behind one mutex and formats the two storage error texts.
 * Each get, set or remove first checks the injected failure for its (account, op) pair and, when
 * one exists, returns that text before touching any item. peek and put skip that check for test
 * set-up.
 */
#include "platform/credential_store.hpp"

#include <fmt/format.h>

#include "support/text.hpp"

namespace ostrel::platform {

std::string storage_failure_text(std::string_view cause) {
  return fmt::format("Platform secure storage failure: {}", cause);
}

std::string storage_unreachable_text(std::string_view cause) {
  return fmt::format("Couldn't access platform secure storage: {}", cause);
}

// Valid exactly when the lossy decoding has nothing to replace.

// ------------------------------------------------------------- in memory ---

std::optional<std::string> MemoryCredentialStore::failure(std::string_view account, Op op) const {
  // Callers already hold mutex_; failure() locks nothing itself.
  auto it = failures_.find({std::string(account), op});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  // The injected text wins even when no item exists.
  if (auto f = failure(account, Op::Get)) return fail(*f);
  auto it = items_.find(account);
  if (it == items_.end()) return std::optional<std::string>{};
  // A non-UTF-8 value stored through put() is refused here, while peek() still returns it.
  if (!text::is_utf8(it->second)) return fail(std::string(not_utf8_text));
  return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::set(std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account, Op::Set)) return fail(*f);
  items_.insert_or_assign(std::string(account), std::string(value));
  return {};
}

Status MemoryCredentialStore::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account, Op::Remove)) return fail(*f);
  // A missing account still succeeds, so removal counts as done.
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryCredentialStore::inject_failure(std::string_view account, Op op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({std::string(account), op}, std::move(text));
}

void MemoryCredentialStore::heal() {
  std::lock_guard lock(mutex_);
  // Clears injected failures for every account and op; stored items stay.
  failures_.clear();
}

std::optional<std::string> MemoryCredentialStore::peek(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::put(std::string_view account, std::string_view value) {
  std::lock_guard lock(mutex_);
  items_.insert_or_assign(std::string(account), std::string(value));
}

}  // namespace ostrel::platform
