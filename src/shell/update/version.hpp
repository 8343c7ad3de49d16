// Semantic versions ("0.3.1", "1.2.0-beta.2"): parsing and ordering, as the
// start-up and the updater compare them. Build metadata is ignored.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::shell {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::string text;              // as given
};

std::optional<Version> parse_version(std::string_view text);

// Semantic-version precedence: a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace ostrel::shell
