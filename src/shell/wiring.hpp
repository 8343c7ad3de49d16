// The settings of the process-wide objects the start-up builds for this
// build kind: the shared HTTP client (30-second connect timeout, no total
// limit; local and test builds also trust the bundled fake service's CA), and
// what pairing builds its own client from (the same trust). Pure functions.
#pragma once

#include <functional>
#include <string_view>

#include "core/service/auth.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::shell {

http::Options shared_http_options();

auth::PairOptions pairing_options();

// Runs one start-up step; an exception it throws (a thread that cannot be
// made, memory) becomes the error "starting {what} failed: {cause}", so
// start-up can end with its fatal message instead of an abort.
Status start_step(std::string_view what, const std::function<void()>& step);

}  // namespace ostrel::shell
