// The settings of the process-wide objects the start-up builds for this
// build kind: the shared HTTP client (30-second connect timeout, no total
// limit; local and test builds also trust the bundled fake service's CA), and
// what pairing builds its own client from (the same trust). Pure functions.
#pragma once

#include "core/auth.hpp"
#include "support/http_client.hpp"

namespace ostrel::shell {

http::Options shared_http_options();

auth::PairOptions pairing_options();

}  // namespace ostrel::shell
