#include "platform/credential_store.hpp"

#include <fmt/format.h>

namespace ostrel::platform {

std::string storage_failure_text(std::string_view cause) {
  return fmt::format("Platform secure storage failure: {}", cause);
}

std::string storage_unreachable_text(std::string_view cause) {
  return fmt::format("Couldn't access platform secure storage: {}", cause);
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) { ++p; continue; }
    int extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c == 0xE0) { extra = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) extra = 2;
    else if (c == 0xED) { extra = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) extra = 2;
    else if (c == 0xF0) { extra = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) extra = 3;
    else if (c == 0xF4) { extra = 3; hi = 0x8F; }
    else return false;
    if (end - p <= extra) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= extra; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += extra + 1;
  }
  return true;
}

// ------------------------------------------------------------- in memory ---

std::optional<std::string> MemoryCredentialStore::failure(std::string_view account, Op op) const {
  auto it = failures_.find({std::string(account), op});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

Result<std::optional<std::string>> MemoryCredentialStore::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto f = failure(account, Op::Get)) return fail(*f);
  auto it = items_.find(account);
  if (it == items_.end()) return std::optional<std::string>{};
  if (!is_valid_utf8(it->second)) return fail(std::string(not_utf8_text));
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
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

void MemoryCredentialStore::inject_failure(std::string_view account, Op op, std::string text) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign({std::string(account), op}, std::move(text));
}

void MemoryCredentialStore::heal() {
  std::lock_guard lock(mutex_);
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
