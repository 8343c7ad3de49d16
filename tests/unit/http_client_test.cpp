// The HTTP client against a loopback HTTPS server of its own
// (tests/tools/https_test_server.py) with a throw-away CA.
#include "support/http_client.hpp"
#include "support/http_status.hpp"

#include <gmock/gmock.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "support/digest.hpp"
#include "unit/https_test_server.hpp"

// A system resolver that hangs for one name, so the tests can stall a lookup
// without asking any network, and answers loopback for the ASCII form of a
// name in German letters: the test program's own getaddrinfo comes first for
// every library, other names go on to the real one.
constexpr const char* kSlowName = "slow-lookup.ostrel-test";
constexpr const char* kGermanName = "b\xC3\xBC" "cher.ostrel-test";  // "bücher", UTF-8
constexpr const char* kGermanNameAscii = "xn--bcher-kva.ostrel-test";
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kSlowName) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return EAI_NONAME;
  }
  if (node != nullptr && std::strcmp(node, kGermanNameAscii) == 0) return real("127.0.0.1", service, hints, res);
  return real(node, service, hints, res);
}

namespace ostrel::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::Not;
using ostrel::testing::HttpsTestServer;

// ------------------------------------------------------------ fixture ---

HttpsTestServer* g_server = nullptr;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_server = new HttpsTestServer;
    ASSERT_TRUE(g_server->start()) << "the test server did not start";
  }
  static void TearDownTestSuite() {
    g_server->stop();
    delete g_server;
    g_server = nullptr;
  }

  static Client make_client(Options options = {}) {
    if (!options.extra_ca_file && options.extra_ca_pem.empty()) options.extra_ca_file = g_server->ca_file();
    auto client = Client::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error();
    return std::move(*client);
  }

  static std::string url(std::string_view path) { return g_server->url(path); }
};

nlohmann::json echo_of(const Outcome& out) {
  EXPECT_TRUE(out.has_value()) << out.error().text;
  if (!out) return {};
  EXPECT_EQ(out->status, 200);
  EXPECT_FALSE(out->body_error) << *out->body_error;
  return nlohmann::json::parse(out->body);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::map<std::string, std::string> lower_headers(const nlohmann::json& echo) {
  std::map<std::string, std::string> m;
  for (const auto& h : echo["headers"]) m[lower(h[0])] = h[1];
  return m;
}

std::string to_hex(std::string_view bytes) {
  return digest::hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ------------------------------------------------------- status texts ---

TEST(HttpStatusText, CodeSpaceReasonPhrase) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {500, "500 Internal Server Error"}, {401, "401 Unauthorized"},      {503, "503 Service Unavailable"},
      {404, "404 Not Found"},             {429, "429 Too Many Requests"}, {200, "200 OK"},
      {103, "103 Early Hints"},           {421, "421 Misdirected Request"}, {422, "422 Unprocessable Content"},
      {425, "425 Too Early"},             {451, "451 Unavailable For Legal Reasons"},
      {511, "511 Network Authentication Required"}, {308, "308 Permanent Redirect"},
      {599, "599 <unknown status code>"}, {306, "306 <unknown status code>"}, {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"}, {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

// ----------------------------------------------------- request shape ---

TEST_F(HttpClientTest, SendsOnlyTheCallersHeaders) {
  const Client client = make_client();
  const std::string big(2 << 20, 'b');  // large enough for curl to want "Expect: 100-continue"
  const struct Case {
    const char* name;
    std::string method;
    std::optional<std::string_view> body;
    std::vector<Header> headers;
    std::set<std::string> expected;  // lower-case header names the server must see, and no others
  } cases[] = {
      {"get", "GET", std::nullopt, {}, {"host"}},
      {"get with bearer", "GET", std::nullopt, {{"Authorization", "Bearer tok"}}, {"host", "authorization"}},
      {"json post", "POST", R"({"code":"ABCD"})", {{"Content-Type", "application/json"}},
       {"host", "content-type", "content-length"}},
      {"big put without type", "PUT", big, {}, {"host", "content-length"}},
      {"empty put", "PUT", "", {}, {"host", "content-length"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r{.method = c.method, .url = url("/echo"), .headers = c.headers, .body = c.body};
    const auto echo = echo_of(client.send(r));
    if (echo.is_null()) continue;
    EXPECT_EQ(echo["method"], c.method);
    const auto seen = lower_headers(echo);
    std::set<std::string> names;
    for (const auto& [k, v] : seen) names.insert(k);
    EXPECT_EQ(names, c.expected);
    if (c.body) {
      EXPECT_EQ(seen.at("content-length"), std::to_string(c.body->size()));
      EXPECT_EQ(echo["body_len"], c.body->size());
    }
    for (const auto& h : c.headers) EXPECT_EQ(seen.at(lower(h.name)), h.value);
  }
}

TEST_F(HttpClientTest, PartSizedBodyArrivesIntactAndEtagIsRead) {
  const Client client = make_client();
  std::string part(16u << 20, '\0');
  for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 2654435761u) >> 13);
  Request r{.method = "PUT", .url = url("/echo?X-Amz-Signature=abc"), .body = part, .read_body_if = is_success};
  const auto out = client.send(r);
  const auto echo = echo_of(out);
  EXPECT_EQ(echo["body_len"], part.size());
  EXPECT_EQ(echo["body_sha256"], digest::hex(digest::sha256(part)));
  EXPECT_EQ(echo["path"], "/echo?X-Amz-Signature=abc");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->header("etag"), "\"echo-1\"");
  EXPECT_EQ(out->header("ETAG"), "\"echo-1\"");
  EXPECT_EQ(out->header("x-missing"), std::nullopt);
}

TEST_F(HttpClientTest, FileBodyIsReadAsItIsSentAgainOnEverySendAndAFileThatEndsEarlyFails) {
  const Client client = make_client();
  char tmpl[] = "/tmp/ostrel-http-body-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string bytes((5u << 20) + 3, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::uint64_t offset = (1u << 20) + 1, length = 3u << 20;
  const std::string_view range = std::string_view(bytes).substr(offset, length);

  Request r{.method = "PUT", .url = url("/echo"), .read_body_if = is_success};
  r.body_file = Request::FileRange{fd, offset, length};
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto echo = echo_of(client.send(r));
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["body_len"], length);
    EXPECT_EQ(echo["body_sha256"], digest::hex(digest::sha256(range)));
    auto headers = lower_headers(echo);
    EXPECT_EQ(headers["content-length"], std::to_string(length));
    EXPECT_FALSE(headers.contains("content-type") || headers.contains("expect") || headers.contains("transfer-encoding"));
  }

  r.body_file = Request::FileRange{fd, bytes.size() - 10, 11};
  auto short_file = client.send(r);
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().kind, ErrorKind::body);
  EXPECT_EQ(short_file.error().text, "unexpected end of file");

  const int dir = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  r.body_file = Request::FileRange{dir, 0, 1};
  auto unreadable = client.send(r);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::body);
  EXPECT_EQ(unreadable.error().text, "Is a directory");
  close(dir);
  close(fd);
  unlink(tmpl);
}

// A kept-alive connection that dies under a request is retried on a fresh
// one, which rewinds the file body: every byte of the range goes again, from
// its start, and nothing past its end (here the end of the file).
TEST_F(HttpClientTest, AFileBodyGoesWholeAgainWhenItsKeptConnectionDied) {
  const Client client = make_client({.io_threads = 1});
  char tmpl[] = "/tmp/ostrel-http-body-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string bytes((7u << 20) + 3, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  const std::uint64_t offset = 4u << 20;  // a last part, longer than the upload buffer
  const std::string_view range = std::string_view(bytes).substr(offset);

  Request r{.method = "PUT", .url = url("/echo-fresh"), .read_body_if = is_success};
  r.body_file = Request::FileRange{fd, offset, range.size()};
  const auto first = echo_of(client.send(r));
  EXPECT_EQ(first["body_sha256"], digest::hex(digest::sha256(range)));
  // The same connection again: the server takes the body and hangs up.
  const auto again = echo_of(client.send(r));
  EXPECT_EQ(again["body_len"], range.size());
  EXPECT_EQ(again["body_sha256"], digest::hex(digest::sha256(range)));
  EXPECT_NE(again["client_port"], first["client_port"]) << "sent on a fresh connection";
  // An empty range at the end of the file, the same way.
  r.body_file = Request::FileRange{fd, bytes.size(), 0};
  const auto empty = echo_of(client.send(r));
  EXPECT_EQ(empty["body_len"], 0);
  EXPECT_NE(empty["client_port"], again["client_port"]);
  close(fd);
  unlink(tmpl);
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  const Client client = make_client();
  Request r{.url = url("/echo"), .headers = {{"X-A", "one\r\nX-B: two"}}};
  const auto out = client.send(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::other);
}

// ----------------------------------------------------- trust, routing ---

TEST_F(HttpClientTest, ServerOfAnUnknownCaIsRefusedAndTheExtraCaTextWorksToo) {
  {
    auto bare = Client::create({});
    ASSERT_TRUE(bare);
    const auto out = bare->send({.url = url("/echo")});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::connect);
  }
  std::ifstream in(g_server->ca_file());
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Client client = make_client({.extra_ca_pem = pem});
  echo_of(client.send({.url = url("/echo")}));
}

TEST_F(HttpClientTest, BadConstructionInputsAreErrors) {
  EXPECT_FALSE(Client::create({.extra_ca_file = "/nonexistent/ca.pem"}));
  EXPECT_FALSE(Client::create({.extra_ca_pem = "not a certificate"}));
  EXPECT_FALSE(Client::create({.connect_to = {"missing-colons"}}));
}

TEST_F(HttpClientTest, ConnectToReachesLoopbackUnderAStorageHostName) {
  const std::string port = std::to_string(g_server->port());
  const Client client = make_client({.connect_to = {"bucket.s3.amazonaws.com:443:127.0.0.1:" + port}});
  const auto echo = echo_of(client.send({.url = "https://bucket.s3.amazonaws.com/echo"}));
  EXPECT_EQ(lower_headers(echo)["host"], "bucket.s3.amazonaws.com");
}

TEST_F(HttpClientTest, WithMappingsNonLoopbackAddressesAreRefusedBeforeConnecting) {
  const std::string port = std::to_string(g_server->port());
  // A long connect timeout: a refusal that came from a real attempt would
  // take far longer than the bound below.
  const Client client = make_client({.connect_timeout = 20s,
                                     .connect_to = {"bucket.s3.amazonaws.com:443:127.0.0.1:" + port,
                                                    "other.s3.amazonaws.com:443:192.0.2.1:443"}});
  // Addresses, a name mapped to one, and a name no mapping covers (refused
  // before it is looked up).
  for (const char* target : {"https://192.0.2.1/echo", "https://other.s3.amazonaws.com/echo", "https://[2001:db8::1]/echo",
                             "https://unmapped.s3.amazonaws.com/echo", "https://bucket.s3.amazonaws.com:8443/echo"}) {
    SCOPED_TRACE(target);
    const auto start = Clock::now();
    const auto out = client.send({.url = target});
    EXPECT_LT(seconds_since(start), 2.0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::connect);
    EXPECT_THAT(out.error().text, HasSubstr("not a loopback address"));
  }
  // Loopback stays reachable: through a mapping, by address and as localhost.
  echo_of(client.send({.url = "https://bucket.s3.amazonaws.com/echo"}));
  echo_of(client.send({.url = url("/echo")}));
  echo_of(client.send({.url = "https://localhost:" + port + "/echo"}));
}

TEST_F(HttpClientTest, RedirectIsNotFollowed) {
  const Client client = make_client();
  const auto out = client.send({.url = url("/redirect")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  EXPECT_EQ(out->header("location"), "/echo");
}

TEST_F(HttpClientTest, InterimResponsesAreSkipped) {
  const Client client = make_client();
  const auto out = client.send({.url = url("/early-hints")});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 200);
  EXPECT_EQ(out->body, "final");
  EXPECT_EQ(out->header("link"), std::nullopt);
  EXPECT_EQ(out->header("etag"), "\"final-1\"");
}

// --------------------------------------------- failures before a status ---

TEST_F(HttpClientTest, StallBeforeTheStatusIsATimeoutError) {
  const Client client = make_client();
  auto start = Clock::now();
  auto out = client.send({.url = url("/stall-headers?ms=30000"), .time_limit = 300ms});
  EXPECT_LT(seconds_since(start), 15.0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::timeout);
  EXPECT_FALSE(out.error().text.empty());

  // The client's own whole-request limit applies when the request sets none.
  const Client limited = make_client({.request_time_limit = 300ms});
  start = Clock::now();
  out = limited.send({.url = url("/stall-headers?ms=30000")});
  EXPECT_LT(seconds_since(start), 15.0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::timeout);
}

TEST_F(HttpClientTest, ConnectionRefusedIsAConnectErrorWithoutSecrets) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(s);  // nothing listens there now

  const Client client = make_client();
  const auto out = client.send({.method = "PUT",
                                .url = "https://127.0.0.1:" + std::to_string(port) + "/p?X-Amz-Signature=sekrit-signature",
                                .headers = {{"Authorization", "Bearer sekrit-token"}},
                                .body = "x"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::connect);
  EXPECT_THAT(out.error().text, Not(HasSubstr("sekrit")));
}

// --------------------------------------------- failures after a status ---

TEST_F(HttpClientTest, BodyThatCannotBeReadIsABodyError) {
  const Client client = make_client();
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"stall mid-body", "/stall-body?ms=30000"},
      {"dropped mid-body", "/drop-body"},
  };
  // A connection made beforehand, so that the limit is not spent on a
  // handshake that a busy machine makes slowly.
  echo_of(client.send({.url = url("/echo")}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const auto out = client.send({.url = url(c.path), .time_limit = 2s});
    EXPECT_LT(seconds_since(start), 15.0) << "the limit ends a body the server holds for 30 s";
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 200);
    ASSERT_TRUE(out->body_error);
    EXPECT_FALSE(out->body_error->empty());
    EXPECT_TRUE(out->body.empty());
    // The connection that failed is not reused: the next answer is whole.
    echo_of(client.send({.url = url("/echo")}));
  }
}

TEST_F(HttpClientTest, StallLimitEndsAnExchangeThatReceivesNothing) {
  const Client client = make_client();
  // The exchanges below go on a connection made beforehand: a handshake that
  // a busy machine makes slowly would count as silence.
  echo_of(client.send({.url = url("/echo")}));
  {
    SCOPED_TRACE("nothing after the request");
    const auto start = Clock::now();
    const auto out = client.send({.url = url("/stall-headers?ms=20000"), .stall_limit = 1s});
    EXPECT_LT(seconds_since(start), 10.0);  // well before the server would answer, on a loaded machine too
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::timeout);
    EXPECT_EQ(out.error().text, "nothing received for 1 s");
  }
  echo_of(client.send({.url = url("/echo")}));
  {
    SCOPED_TRACE("the head, then nothing");
    const auto start = Clock::now();
    const auto out = client.send({.url = url("/stall-body?ms=20000"), .stall_limit = 1s});
    EXPECT_LT(seconds_since(start), 10.0);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body_error, "error reading response body: nothing received for 1 s");
  }
  {
    SCOPED_TRACE("slow but never silent for that long");
    // Longer than the limit in all, with gaps far below it.
    const auto out = client.send({.url = url("/trickle?ms=250&bytes=12"), .stall_limit = 2s});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_FALSE(out->body_error) << *out->body_error;
    EXPECT_EQ(out->body, std::string(12, 't'));
  }
  echo_of(client.send({.url = url("/echo"), .stall_limit = 1s}));
}

// An upload counts as movement: a body the peer keeps taking slowly is not a
// stall, one it stopped reading is, whatever the size of the buffers between.
TEST_F(HttpClientTest, StallLimitCountsTheBytesOfTheBodySent) {
  const Client client = make_client();
  char tmpl[] = "/tmp/ostrel-http-stall-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  const std::uint64_t big = 256u << 20;  // far more than the socket buffers on both sides hold
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(big)), 0);
  echo_of(client.send({.url = url("/echo")}));
  {
    SCOPED_TRACE("the server stops reading");
    Request r{.method = "PUT", .url = url("/stall-upload?ms=20000"), .stall_limit = 1s, .read_body_if = never};
    r.body_file = Request::FileRange{fd, 0, big};
    const auto start = Clock::now();
    const auto out = client.send(r);
    EXPECT_LT(seconds_since(start), 10.0);  // well before the server would read on
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::timeout);
    EXPECT_EQ(out.error().text, "nothing sent or received for 1 s");
  }
  {
    SCOPED_TRACE("the server reads slowly, never silent for that long");
    // Reads 150 ms apart, 32 in all: several times the limit, while the
    // response is held until the last byte is in.
    const std::uint64_t length = 24u << 20;
    Request r{.method = "PUT", .url = url("/slow-read?ms=150&block=786432"), .stall_limit = 1s};
    r.body_file = Request::FileRange{fd, 0, length};
    const auto out = client.send(r);
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 200);
    EXPECT_EQ(out->body, std::to_string(length));
  }
  close(fd);
}

TEST_F(HttpClientTest, ReasonPhraseAndHeaderBytesArriveAsSent) {
  const Client client = make_client();
  const struct {
    std::string line;
    std::string reason;
  } cases[] = {
      {"HTTP/1.1 502 Bad Gateway", "Bad Gateway"},
      {"HTTP/1.1 404 Not  Found ", "Not  Found "},
      {"HTTP/1.1 200 ", ""},
      {"HTTP/1.1 200", ""},
      {"HTTP/1.1 418 Caf\xe9", "Caf\xe9"},
  };
  const std::string header = "caf\xc3\xa9 \xe9t\xe9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto out = client.send({.url = url("/raw-head?line=" + to_hex(c.line) + "&header=" + to_hex(header))});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->reason, c.reason);
    EXPECT_EQ(out->header("x-raw"), header);
    EXPECT_EQ(out->body, "ok");
  }
}

TEST_F(HttpClientTest, UnwantedBodyIsNotWaitedFor) {
  const Client client = make_client();
  const auto start = Clock::now();
  const auto out =
      client.send({.url = url("/stall-body?status=429&ms=60000"), .time_limit = 60s, .read_body_if = is_success});
  EXPECT_LT(seconds_since(start), 20.0) << "the server holds the rest of the body for 60 s";
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status, 429);
  EXPECT_FALSE(out->body_error);
  EXPECT_TRUE(out->body.empty());
  echo_of(client.send({.url = url("/echo")}));  // the unread rest never reaches another request

  // An empty unwanted body completes normally, with its headers.
  const auto put = client.send({.method = "PUT", .url = url("/empty/200"), .body = "abc", .read_body_if = never});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(put->header("ETag"), "\"empty-1\"");
  EXPECT_FALSE(put->body_error);

  // A wanted body of a refusal is read.
  const auto refused = client.send({.url = url("/status/422"), .read_body_if = [](int s) { return s == 422 || is_success(s); }});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422);
  EXPECT_EQ(refused->body, "status 422");
}

TEST_F(HttpClientTest, BodiesAboveTheCapAreBodyErrors) {
  const Client client = make_client();
  const std::string over = std::to_string(kMaxResponseBody + 1);
  for (const std::string& path : {"/large?bytes=" + over, "/large?chunked=1&bytes=" + over}) {
    SCOPED_TRACE(path);
    const auto out = client.send({.url = url(path), .time_limit = 60s});
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, 200);
    ASSERT_TRUE(out->body_error);
    EXPECT_THAT(*out->body_error, HasSubstr("64 MiB"));
    EXPECT_TRUE(out->body.empty());
    echo_of(client.send({.url = url("/echo")}));
  }
  const auto fits = client.send({.url = url("/large?chunked=1&bytes=3000000")});
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), 3000000u);
}

TEST_F(HttpClientTest, OversizedResponseHeadsAreRefused) {
  const Client client = make_client();
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"one line of 1 MiB", "/big-head?lines=1&bytes=1048576"},
      {"many lines of 60 KB", "/big-head?lines=300&bytes=60000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const auto out = client.send({.url = url(c.path), .time_limit = 30s});
    EXPECT_LT(seconds_since(start), 10.0);
    ASSERT_FALSE(out) << out->headers.size() << " headers";
    EXPECT_FALSE(out.error().text.empty());
    echo_of(client.send({.url = url("/echo")}));
  }
  const auto fits = client.send({.url = url("/big-head?lines=40&bytes=1000")});
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->body, "ok");
  EXPECT_EQ(fits->header("X-Big-39"), std::string(1000, 'h'));
}

// ------------------------------------------------------------- abort ---

TEST_F(HttpClientTest, StopTokenEndsTheTransferPromptly) {
  const Client client = make_client();
  for (const char* path : {"/stall-headers?ms=60000", "/stall-body?ms=60000"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(150ms);
      stop.request_stop();
    });
    const auto start = Clock::now();
    const auto out = client.send({.url = url(path), .time_limit = 120s}, stop.get_token());
    EXPECT_LT(seconds_since(start), 20.0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::aborted);
  }
  std::stop_source already;
  already.request_stop();
  const auto out = client.send({.url = url("/echo")}, already.get_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::aborted);
  echo_of(client.send({.url = url("/echo")}));  // the client still serves
}

TEST_F(HttpClientTest, StopAtTheMomentOfCompletionGivesOneCleanOutcome) {
  const Client client = make_client();
  // An aborted transfer takes its connection with it, so the next request
  // connects afresh: the delays spread over a whole exchange with a handshake.
  // Either outcome is sound; a mixed one (a status without its body, an
  // error of another kind) or a hang is not.
  for (int i = 0; i < 100; ++i) {
    std::stop_source stop;
    const auto delay = std::chrono::microseconds((i * 7919) % 60000);
    std::jthread stopper([&stop, delay] {
      std::this_thread::sleep_for(delay);
      stop.request_stop();
    });
    const auto out = client.send({.method = "POST", .url = url("/echo"), .body = "x", .time_limit = 10s},
                                 stop.get_token());
    if (!out) {
      ASSERT_EQ(out.error().kind, ErrorKind::aborted) << out.error().text;
    } else {
      ASSERT_EQ(out->status, 200);
      ASSERT_FALSE(out->body_error) << *out->body_error;
      ASSERT_EQ(nlohmann::json::parse(out->body)["body_len"], 1);
    }
  }
  echo_of(client.send({.url = url("/echo")}));
}

TEST_F(HttpClientTest, StalledRequestsDoNotHoldUpOthers) {
  const Client client = make_client();
  constexpr int kStalled = 12;
  std::stop_source stop;
  std::atomic<int> ended{0}, aborted{0};
  {
    std::vector<std::jthread> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.emplace_back([&, i] {
        const auto out = client.send({.url = url(i % 2 ? "/stall-body?ms=20000" : "/stall-headers?ms=20000"),
                                      .time_limit = 60s},
                                     stop.get_token());
        if (!out && out.error().kind == ErrorKind::aborted) ++aborted;
        ++ended;
      });
    }
    std::this_thread::sleep_for(200ms);
    // Served while every stalled request is still waiting on the server.
    for (int i = 0; i < 20; ++i) echo_of(client.send({.url = url("/echo")}));
    EXPECT_EQ(ended.load(), 0) << "requests waited behind stalled ones";
    const auto stopped_at = Clock::now();
    stop.request_stop();
    while (ended.load() < kStalled && seconds_since(stopped_at) < 10.0) std::this_thread::sleep_for(10ms);
    EXPECT_LT(seconds_since(stopped_at), 5.0);
  }
  EXPECT_EQ(aborted.load(), kStalled);
  echo_of(client.send({.url = url("/echo")}));
}

TEST_F(HttpClientTest, AHungLookupThatEndsDoesNotHoldUpOthers) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  if (reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "getaddrinfo")) != &getaddrinfo)
    GTEST_SKIP() << "the test's resolver is not the one libraries use";
  // One I/O thread, so the requests below share it whatever lane they would get.
  const Client client = make_client({.io_threads = 1});
  const std::string slow = std::string("https://") + kSlowName + "/echo";
  // One request ends by its time limit and one by its stop token while their
  // lookups still hang; the lookups are left to finish on their own.
  std::stop_source stop;
  std::jthread by_limit([&] {
    const auto out = client.send({.url = slow, .time_limit = 200ms});
    EXPECT_TRUE(!out && out.error().kind == ErrorKind::timeout);
  });
  std::jthread by_stop([&] {
    const auto out = client.send({.url = slow, .time_limit = 60s}, stop.get_token());
    EXPECT_TRUE(!out && out.error().kind == ErrorKind::aborted);
  });
  std::this_thread::sleep_for(100ms);
  stop.request_stop();
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  echo_of(client.send({.url = url("/echo")}));
  EXPECT_LT(seconds_since(start), 10.0) << "the I/O thread waited for a hung lookup";
}

TEST_F(HttpClientTest, LastCopyMayGoWhileOthersAreInFlight) {
  std::optional<Client> client = make_client();
  std::atomic<int> done{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([copy = *client, &done, i]() mutable {
      const bool stall = i % 2 == 1;
      const auto out = copy.send({.url = url(stall ? "/stall-headers?ms=20000" : "/echo"),
                                  .time_limit = stall ? std::chrono::milliseconds(800) : 30000ms});
      if (stall) EXPECT_TRUE(!out && out.error().kind == ErrorKind::timeout);
      else EXPECT_TRUE(out && out->status == 200) << (out ? "" : out.error().text);
      { Client gone = std::move(copy); }  // one of these ends the client's I/O thread
      ++done;
    });
  }
  client.reset();
  threads.clear();
  EXPECT_EQ(done.load(), 6);
}

// -------------------------------------------------------- concurrency ---

TEST_F(HttpClientTest, ManyThreadsShareOneClientAndItsConnections) {
  const Client client = make_client();
  constexpr int kThreads = 4, kEach = 25;
  std::mutex mutex;
  std::set<int> ports;
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const Client copy = client;  // copies share the pool
        for (int i = 0; i < kEach; ++i) {
          const std::string body(1000 + t * 100 + i, static_cast<char>('a' + t));
          const auto out = copy.send({.method = "POST", .url = url("/echo"), .body = body});
          if (!out || out->status != 200) continue;
          const auto echo = nlohmann::json::parse(out->body);
          if (echo["body_sha256"] != digest::hex(digest::sha256(body))) continue;
          ++good;
          std::lock_guard lock(mutex);
          ports.insert(echo["client_port"].get<int>());
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_LE(ports.size(), 2u * kThreads) << "connections are not reused";
}

TEST_F(HttpClientTest, IndependentClientsWorkSideBySide) {
  std::optional<Client> first = make_client({.connect_timeout = 30s, .request_time_limit = 30s});
  const Client second = make_client();
  echo_of(first->send({.url = url("/echo")}));
  echo_of(second.send({.url = url("/echo")}));
  first.reset();  // its I/O thread ends; the other client is untouched
  echo_of(second.send({.url = url("/echo")}));
}


// ------------------------------------------------- untranslated texts ---

// The window takes the desktop's locale from the environment at start-up,
// as gtk_init does (setlocale(LC_ALL, "")): here a German one, compiled into
// a private folder. It must load; a machine without the locale sources
// (Debian's `locales`, which scripts/bootstrap installs) fails the test
// rather than skipping it.
class GermanDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ostrel-locale-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    // 1 is "warnings, output written" (-c writes it despite them).
    const std::string cmd = "localedef -c -i de_DE -f UTF-8 '" + (dir_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1)
        << "localedef cannot build de_DE.UTF-8 here (Debian: apt-get install locales)";
    for (const char* name : {"LOCPATH", "LC_ALL", "LANG", "LANGUAGE"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    ::setenv("LOCPATH", dir_.c_str(), 1);
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    ::setenv("LANGUAGE", "de", 1);  // as desktops often set it
    ASSERT_NE(std::setlocale(LC_ALL, ""), nullptr) << "de_DE.UTF-8 does not load";
    ASSERT_STRNE(std::strerror(ECONNRESET), "Connection reset by peer")
        << "the C library has no German messages here (Debian: libc-l10n, which locales brings)";
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    for (const char* name : {"LOCPATH", "LC_ALL", "LANG", "LANGUAGE"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A plain-HTTP listener on loopback that takes one connection, reads the
// request head and resets the connection (SO_LINGER 0), whether or not a body
// is still coming. (A reset before the head could end the client's connect.)
class ResettingListener {
 public:
  ResettingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const linger reset{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c);
    });
  }
  ~ResettingListener() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);  // ends an accept that never got a connection
      thread_.join();
    }
    ::close(fd_);
  }
  std::string url(std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port_) + "/upload";
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(GermanDesktop, NetworkErrorTextsStayUntranslated) {
  const Client client = [] {
    auto c = Client::create();
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }();
  const std::string big(16u << 20, 'x');  // more than the socket buffers take before the reset
  const struct {
    const char* name;
    std::optional<std::string_view> body;
    const char* host;
  } cases[] = {
      {"reset while the answer is awaited", std::nullopt, "127.0.0.1"},
      {"reset while the body is sent", big, "127.0.0.1"},
      // The name is still converted from UTF-8 (to xn--bcher-kva), so the
      // request gets as far as the reset.
      {"a host name in German letters", std::nullopt, kGermanName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResettingListener listener;
    const auto out = client.send({.method = c.body ? "PUT" : "GET", .url = listener.url(c.host), .body = c.body});
    ASSERT_FALSE(out);
    EXPECT_THAT(out.error().text, ::testing::AnyOf("Recv failure: Connection reset by peer",
                                                   "Send failure: Connection reset by peer"));
  }
  EXPECT_STRNE(std::strerror(ECONNRESET), "Connection reset by peer") << "the process keeps the desktop's locale";
}

}  // namespace
}  // namespace ostrel::http
