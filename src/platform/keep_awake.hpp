// The platform's idle-sleep inhibition. acquire() asks for one and returns a
// handle while it is held (nullopt when the system refuses or cannot be
// reached); release() gives it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual std::optional<std::uint32_t> acquire(std::string_view reason) = 0;
  virtual void release(std::uint32_t id) = 0;
};

// logind's idle inhibitor over the system bus; refusals and a missing logind
// count as not granted.
std::shared_ptr<KeepAwake> logind_keep_awake();

// The same over the message bus at a D-Bus address (empty: the system bus),
// with a bound on each inhibit call; the production one uses two seconds.
std::shared_ptr<KeepAwake> logind_keep_awake(std::string bus_address, std::chrono::milliseconds call_timeout);

}  // namespace ostrel::platform
