#include "shell/wiring.hpp"

#include "shell/trust.hpp"

namespace ostrel::shell {

http::Options shared_http_options() {
  http::Options options;
  options.connect_timeout = std::chrono::milliseconds(30'000);
  options.extra_ca_pem = EXTRA_CA_PEM;
  return options;
}

auth::PairOptions pairing_options() {
  auth::PairOptions options;
  options.http.extra_ca_pem = EXTRA_CA_PEM;
  return options;
}

}  // namespace ostrel::shell
