// One HTTP exchange on a curl easy handle: how the HTTP client puts a
// Request to libcurl and reads the response back.
//
// An ExchangeSetup holds what every request of one client shares (time
// limits, the CA bundle, the connect-to mappings and their loopback rule) and
// turns a Request into an Exchange: an easy handle set up to send exactly
// that request (the caller's headers and nothing else, no redirect, no proxy,
// http and https only), with the callbacks that collect the response into the
// Exchange. The caller's thread builds it; from submission until its promise
// is kept only the I/O thread that runs it touches it (apart from the abort
// flag). The multi handles and threads that run exchanges belong to the
// client (http_client.cpp). Error texts are curl's descriptions, scrubbed of
// the request's query and credentials.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"
#include "support/result.hpp"

namespace ostrel::http {

using SteadyClock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// ASCII case-insensitive equality (header names).
bool ascii_iequal(std::string_view a, std::string_view b);

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view s);

// One request between send() and its result.
struct Exchange {
  EasyPtr easy;
  SlistPtr headers;
  const Request* request = nullptr;
  bool loopback_only = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::string refused_address;
  bool head_done = false;
  bool skip_body = false;
  int status = 0;
  std::string reason;
  std::vector<Header> response_headers;
  std::string body;
  std::optional<std::string> body_error;
  // Submission, then each byte that moved either way: each arrival, and each
  // advance of the bytes sent that curl reports (I/O thread).
  SteadyClock::time_point last_moved{};
  curl_off_t sent_seen = 0;
  // The bytes of the connection's send queue the peer had not acknowledged
  // when the stall limit was last looked at (I/O thread).
  std::optional<int> unacked_seen;
  // The connection's socket once found, and its local port then (I/O thread).
  curl_socket_t sock = CURL_SOCKET_BAD;
  long sock_local_port = 0;

  std::uint64_t body_at = 0;  // bytes of body_file handed to curl
  std::optional<std::string> body_read_error;

  std::atomic<bool> abort{false};
  std::promise<Outcome> done;
};

// The caller's result once curl has finished the exchange with `rc`.
Outcome outcome_of(CURLcode rc, Exchange& t);

// When the request's stall limit has run out at `now`, the result that ends
// the exchange; nullopt while it has not (or the request sets none).
std::optional<Outcome> stall_outcome(Exchange& t, SteadyClock::time_point now);

class ExchangeSetup {
 public:
  // Fails when curl cannot be set up, the CA file cannot be read or a mapping
  // is malformed.
  static Result<ExchangeSetup> create(const Options& options);

  // An exchange ready to be added to a multi handle. Fails for a malformed
  // request (ErrorKind::other) and, under mappings, for a host that no
  // mapping sends to loopback (ErrorKind::connect). The request's method is
  // the caller's to check (is_token) beforehand.
  std::expected<std::shared_ptr<Exchange>, TransferError> prepare(const Request& request) const;

 private:
  std::chrono::milliseconds connect_timeout_{};
  std::optional<std::chrono::milliseconds> request_time_limit_;
  std::string ca_bundle_;  // system bundle + extra anchors, empty when no extra ones
  SlistPtr connect_to_;
};

}  // namespace ostrel::http
