// Small text helpers shared by several modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::text {

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes %XX escapes; other bytes (and malformed escapes) are kept. With
// plus_as_space, "+" becomes a blank (form encoding).
std::string percent_decode(std::string_view in, bool plus_as_space = false);

// A decimal floating-point number that takes the whole text, with an optional
// leading "+". A number too large for a double is infinite, one too small 0.
std::optional<double> parse_decimal(std::string_view s);

}  // namespace ostrel::text
