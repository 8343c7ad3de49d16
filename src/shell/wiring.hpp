// The process-wide objects the start-up builds and hands to the backend: the
// shared HTTP client (30-second connect timeout, no total limit; local and
// test builds also trust the bundled fake service's CA), and the token
// store's endpoint on that client. Called once, on the main thread, before
// the event loop runs.
#pragma once

#include <memory>
#include <string>

#include "core/token.hpp"
#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::shell {

// The shared client's settings for this build.
http::Options shared_http_options();

// PUT of the compact TokenRequest to the token path under `api_base`, on the
// shared client, limited to token::REFRESH_TIMEOUT.
token::TokenEndpoint token_endpoint(std::shared_ptr<http::Client> client, std::string api_base);

}  // namespace ostrel::shell
