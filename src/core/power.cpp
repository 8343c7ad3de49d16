#include "core/power.hpp"

#include <utility>

namespace ostrel {

namespace {
constexpr const char* kReason = "Corvane Ostrel is uploading footage";
}

struct PowerManager::Inner {
  std::mutex mutex;
  std::shared_ptr<platform::KeepAwake> backend;
  std::size_t count = 0;
  std::optional<std::uint32_t> assertion;
};

PowerManager::PowerManager(std::shared_ptr<platform::KeepAwake> backend) : inner_(std::make_shared<Inner>()) {
  inner_->backend = backend ? std::move(backend) : platform::logind_keep_awake();
}

PowerGuard PowerManager::guard() const {
  {
    std::lock_guard lock(inner_->mutex);
    const std::size_t old = inner_->count++;
    // Only the first guard after idle asks; a refusal stands until the count
    // has come back to zero.
    if (old == 0 && !inner_->assertion && inner_->backend) {
      try {
        inner_->assertion = inner_->backend->acquire(kReason);
      } catch (...) {
        inner_->assertion.reset();  // a failing backend counts as a refusal
      }
    }
  }
  return PowerGuard(inner_);
}

PowerGuard::PowerGuard(std::shared_ptr<PowerManager::Inner> inner) : inner_(std::move(inner)) {}

PowerGuard::PowerGuard(PowerGuard&& other) noexcept : inner_(std::move(other.inner_)) {}

PowerGuard& PowerGuard::operator=(PowerGuard&& other) noexcept {
  if (this != &other) {
    release();
    inner_ = std::move(other.inner_);
  }
  return *this;
}

PowerGuard::~PowerGuard() { release(); }

void PowerGuard::release() {
  if (!inner_) return;
  auto inner = std::move(inner_);
  std::lock_guard lock(inner->mutex);
  if (inner->count == 0) return;
  if (--inner->count > 0) return;
  if (auto id = std::exchange(inner->assertion, std::nullopt)) {
    try {
      inner->backend->release(*id);
    } catch (...) {
      // nothing more can be done about an assertion the system would not take back
    }
  }
}

}  // namespace ostrel
