// Sizes, counts and time limits shared by the parts of the upload engine.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace ostrel::engine {

inline constexpr std::uint64_t DEFAULT_PART_SIZE = 16ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_PARTS = 10'000;
inline constexpr std::uint32_t PARTS_PER_BATCH = 3;
inline constexpr std::uint32_t MAX_PUT_ATTEMPTS = 5;
inline constexpr std::uint32_t MAX_STALLED_ROUNDS = 3;
inline constexpr std::uint32_t SINGLE_PUT_ATTEMPTS = 2;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{30};
inline constexpr std::chrono::seconds SERVICE_CALL_TIMEOUT{60};
inline constexpr std::chrono::seconds VERIFICATION_TIMEOUT{30};
// While the service has no verdict for a session sent whole, the worker asks
// again after each of these waits (MAX_VERIFICATION_REQUESTS requests), then
// after the last one for as long as the application runs.
inline constexpr std::array<std::chrono::seconds, 3> VERIFICATION_REASK_DELAYS{
    std::chrono::seconds{10}, std::chrono::seconds{30}, std::chrono::seconds{60}};
inline constexpr std::uint32_t MAX_VERIFICATION_REQUESTS = VERIFICATION_REASK_DELAYS.size() + 1;

// The buffer a staged file is read through when it is hashed whole.
inline constexpr std::size_t HASH_BLOCK_SIZE = 8u * 1024 * 1024;

}  // namespace ostrel::engine
