// The product's HTTP client (libcurl).
//
// A Client is a cheap, copyable handle; copies share its connection pools: a
// few curl multi handles, each driven by one I/O thread that belongs to the
// client (curl connections cannot be shared between threads that run
// transfers at the same time). Any thread may call send(): it hands the request to an I/O thread
// and blocks until the result is there or the caller's stop_token ends the
// transfer. Callers: the token store and the engine through the shared client
// built at start-up, pairing through a client of its own per call.
//
// The client sends only the headers a caller gives (plus Host and the
// Content-Length of the body): no Accept, no Expect, no User-Agent, no default
// Content-Type. It never follows a redirect, never reads a proxy from the
// environment and never logs. Error texts come from curl's own descriptions
// and never carry a header value, a token or a URL's query.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace ostrel::http {

inline constexpr std::size_t kMaxResponseBody = 64u << 20;  // 64 MiB

// The generic description of a body that arrived but is not what the caller
// can decode; callers wrap it in their own decode texts.
inline constexpr std::string_view kUndecodableBody = "error decoding response body";

struct Header {
  std::string name;
  std::string value;
};

// Where a streamed response body goes (downloads larger than the cap).
// Both run on the I/O thread: keep them short (a file write is fine).
struct BodySink {
  // Once, when the head of a response whose body is read has arrived: the
  // announced length, nullopt when none was given.
  std::function<void(std::optional<std::uint64_t> length)> start;
  // Each piece of the body as it arrives; false ends the transfer with a
  // body error (the sink keeps its own reason).
  std::function<bool(std::string_view chunk)> write;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given; Content-Length is always the body's size
  // Not copied: the bytes must stay alive until send() returns. Absent means
  // no body (GET); present but empty sends "Content-Length: 0".
  std::optional<std::string_view> body;
  // In place of `body`: `length` bytes of an open file from `offset`, read in
  // blocks of the client's upload buffer as they are sent (positioned reads,
  // so the descriptor's offset is not used), from the start on every send. A
  // read that fails or ends early fails the exchange with ErrorKind::body.
  // The descriptor must stay open until send() returns.
  struct FileRange {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  std::optional<FileRange> body_file;
  // Covers the whole exchange, from connecting until the body has been read.
  // Absent: the client's request_time_limit (if any).
  std::optional<std::chrono::milliseconds> time_limit;
  // Ends the exchange when no byte moves for this long: none of a response
  // head or body arrives and, for a request with a body, none of it is
  // sent; counted from the submission and from each byte that moved. A
  // stall before the head is ErrorKind::timeout, one in the body a
  // body_error; both say "nothing received for {} s" ("nothing sent or
  // received for {} s" for a request with a body). Checked about once a
  // second. Absent: no such limit.
  std::optional<std::chrono::milliseconds> stall_limit;
  // Whether the body of a response with this status is read. Empty: always.
  // A body that is not wanted is not waited for: send() returns as soon as
  // the headers are in. Runs on the I/O thread: keep it a plain test.
  std::function<bool(int status)> read_body_if;
  // Send the URL's path exactly as given, without removing "." and ".."
  // segments (presigned URLs are signed over the bytes they were issued with).
  bool path_as_is = false;
  // When set, the body is handed to the sink as it arrives instead of being
  // collected: Response::body stays empty and kMaxResponseBody does not apply.
  std::optional<BodySink> sink;
};

inline bool is_success(int status) { return status >= 200 && status <= 299; }
inline bool never(int) { return false; }

struct Response {
  int status = 0;
  // The reason phrase of the final status line, as it arrived (raw bytes,
  // without the line end); empty when the line had none.
  std::string reason;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;             // empty when not read
  // The status and headers arrived, but the body could not be read in full
  // (time limit, dropped connection, larger than kMaxResponseBody).
  std::optional<std::string> body_error;

  // First header of that name, compared ASCII case-insensitively; the value
  // without surrounding white space.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind {
  timeout,  // the connect timeout or the request's time limit ran out
  connect,  // no connection: refused, unresolvable, TLS failure, non-loopback refusal
  aborted,  // the caller's stop_token
  body,     // the request's body_file could not be read (text: the reason)
  other,    // anything else (including a malformed request or URL)
};

// The exchange failed before a complete response head arrived.
struct TransferError {
  ErrorKind kind = ErrorKind::other;
  std::string text;
};

using Outcome = std::expected<Response, TransferError>;

struct Options {
  std::chrono::milliseconds connect_timeout{30'000};
  // Default whole-exchange limit for requests that set none (pairing: 30 s).
  std::optional<std::chrono::milliseconds> request_time_limit;
  // Extra trust anchors (PEM) beside the system's store, which stays trusted:
  // a file (tests, the driver) and/or PEM text (compiled-in for local builds).
  std::optional<std::filesystem::path> extra_ca_file;
  std::string extra_ca_pem;
  // curl connect-to mappings "HOST:PORT:ADDR:PORT". When any is given, the
  // client refuses to open a connection to an address outside 127.0.0.0/8
  // and ::1, and refuses a host name that no mapping sends to an address or
  // to localhost before looking it up (ErrorKind::connect).
  std::vector<std::string> connect_to;
  // I/O threads, each with its own connections. A request goes to the one
  // with the fewest transfers running (the first of equals), so calls made
  // one after the other share connections and transfers running at the same
  // time are spread over cores.
  std::size_t io_threads = 4;
};

class Client {
 public:
  // Fails when curl cannot be set up, the CA file cannot be read or a mapping
  // is malformed. Starts the I/O threads; no connection is made yet.
  static Result<Client> create(Options options = {});

  // Blocks until the exchange ends. When `stop` is requested the transfer is
  // ended at once and the result is ErrorKind::aborted. Returns only after
  // the I/O thread has let go of the request (its body may then be freed).
  Outcome send(const Request& request, std::stop_token stop = {}) const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::http
