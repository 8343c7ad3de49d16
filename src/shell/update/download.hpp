// The update package download: streams the body of an https URL into a file
// as it arrives, telling the caller about the announced length and each
// received chunk, and gives up when the server sends nothing for a while
// (the HTTP client's stall limit), so no download waits forever. No overall
// time limit: a slow but moving download may take as long as it needs. Nor
// may a package outgrow what the unpacker accepts, so no server can fill the
// disk with an endless body. Blocks the calling thread; the callbacks run on
// the HTTP client's I/O thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/update/tarball.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::shell::updater {

inline constexpr std::chrono::milliseconds STALL_LIMIT{60'000};

// A gzip stream is never much smaller than what it holds when that does not
// compress (stored blocks cost 5 bytes in 64 KiB), so a package above this
// would unpack to more than the unpacker takes.
inline constexpr std::uint64_t MAX_PACKAGE_BYTES = MAX_UNPACKED_BYTES + MAX_UNPACKED_BYTES / 1024;

struct DownloadEvents {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
};

// `destination` must not exist; it is created (mode 0600) and synced. On
// failure it may hold part of the body: the caller removes it.
Status download(const http::Client& client, const std::string& url, const std::filesystem::path& destination,
                const DownloadEvents& events, std::chrono::milliseconds stall_limit = STALL_LIMIT,
                std::uint64_t max_bytes = MAX_PACKAGE_BYTES);

}  // namespace ostrel::shell::updater
