// Keep-awake: a counted source of holds. While at least one PowerGuard lives,
// one idle-sleep inhibition is held, as far as the system grants it. A refused
// request is tried again only with the first guard after the count has
// returned to zero. Guards are taken on worker threads (the session worker,
// the transcode queue); the backend's calls run under the manager's mutex.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/keep_awake.hpp"

namespace ostrel {

class PowerGuard;

class PowerManager {
 public:
  // The production backend (logind) unless another is given.
  explicit PowerManager(std::shared_ptr<platform::KeepAwake> backend = nullptr);
  PowerGuard guard() const;

 private:
  friend class PowerGuard;
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

class PowerGuard {
 public:
  PowerGuard(PowerGuard&& other) noexcept;
  PowerGuard& operator=(PowerGuard&& other) noexcept;
  PowerGuard(const PowerGuard&) = delete;
  PowerGuard& operator=(const PowerGuard&) = delete;
  ~PowerGuard();

 private:
  friend class PowerManager;
  explicit PowerGuard(std::shared_ptr<PowerManager::Inner> inner);
  void release();
  std::shared_ptr<PowerManager::Inner> inner_;  // null once moved from
};

}  // namespace ostrel
