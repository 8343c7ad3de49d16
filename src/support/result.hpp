// Errors are values: every fallible operation returns its result or the exact
// text the product shows. Nothing throws across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ostrel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace ostrel
