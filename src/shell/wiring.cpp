#include "shell/wiring.hpp"

#include "shell/trust.hpp"
#include "support/http_status.hpp"

namespace ostrel::shell {

http::Options shared_http_options() {
  http::Options options;
  options.connect_timeout = std::chrono::milliseconds(30'000);
  options.extra_ca_pem = EXTRA_CA_PEM;
  return options;
}

token::TokenEndpoint token_endpoint(std::shared_ptr<http::Client> client, std::string api_base) {
  std::string url = api_base + std::string(contract::TOKEN_PATH);
  return [client = std::move(client), url = std::move(url)](const contract::TokenRequest& request)
             -> Result<token::TokenReply> {
    std::string body = json::write_compact(request);
    http::Request r;
    r.method = "PUT";
    r.url = url;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::string_view(body);
    r.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(token::REFRESH_TIMEOUT);
    auto out = client->send(r);
    if (!out) return fail(out.error().text);
    token::TokenReply reply{out->status, http::status_text(out->status), out->body};
    if (out->body_error) reply.body = fail(*out->body_error);
    return reply;
  };
}

}  // namespace ostrel::shell
