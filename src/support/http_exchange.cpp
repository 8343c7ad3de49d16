#include "support/http_exchange.hpp"
#include "support/os_error.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace ostrel::http {
namespace {

constexpr long kUploadBufferSize = 2L * 1024 * 1024;
constexpr long kDownloadBufferSize = 256L * 1024;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.size() < 4) return;
  static constexpr std::string_view kRedacted = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
    text.replace(at, secret.size(), kRedacted);
}

// curl's messages name hosts and ports but not queries or header values;
// this keeps it that way whatever a future curl prints.
std::string scrub(std::string text, const Request& request) {
  if (auto q = request.url.find('?'); q != std::string::npos) {
    auto query = std::string_view(request.url).substr(q + 1);
    query = query.substr(0, query.find('#'));
    replace_all(text, query);
  }
  for (const auto& h : request.headers) {
    if (ascii_iequal(h.name, "Authorization") || ascii_iequal(h.name, "Proxy-Authorization") || ascii_iequal(h.name, "Cookie")) {
      replace_all(text, h.value);
      if (auto sp = h.value.find(' '); sp != std::string::npos) replace_all(text, trim_ows(std::string_view(h.value).substr(sp)));
    }
  }
  return text;
}

bool is_loopback(const curl_sockaddr* a) {
  if (a->family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &a->addr, std::min<std::size_t>(sizeof in, a->addrlen));
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (a->family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &a->addr, std::min<std::size_t>(sizeof in6, a->addrlen));
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string address_text(const curl_sockaddr* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a->family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &a->addr, std::min<std::size_t>(sizeof in, a->addrlen));
    inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
  } else if (a->family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &a->addr, std::min<std::size_t>(sizeof in6, a->addrlen));
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
  } else {
    return "an address of another family";
  }
  return buf;
}

// Host part of "[v6]" or "name" at the start of `s`, and the rest after it.
std::pair<std::string_view, std::string_view> split_host(std::string_view s) {
  std::size_t end = 0;
  if (s.starts_with('[')) {
    end = s.find(']');
    end = end == std::string_view::npos ? s.size() : end + 1;
  } else {
    end = std::min(s.find(':'), s.size());
  }
  auto rest = s.substr(end);
  if (rest.starts_with(':')) rest.remove_prefix(1);
  return {s.substr(0, end), rest};
}

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    h = h.substr(0, h.find('%'));
    return inet_pton(AF_INET6, h.c_str(), buf) == 1;
  }
  return inet_pton(AF_INET, h.c_str(), buf) == 1;
}

// With mappings, a name that no mapping sends to an address or to localhost
// is refused before curl would look it up, so a test never asks the network
// about a real host.
std::optional<std::string> unmapped_host(const std::string& url, const curl_slist* mappings) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> owner(u, &curl_url_cleanup);
  char* host_c = nullptr;
  char* port_c = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host_c, 0) != CURLUE_OK)
    return std::nullopt;  // curl refuses the URL itself
  std::string host(host_c);
  curl_free(host_c);
  std::string port;
  if (curl_url_get(u, CURLUPART_PORT, &port_c, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = port_c;
    curl_free(port_c);
  }
  std::string_view target = host;
  for (const curl_slist* m = mappings; m != nullptr; m = m->next) {
    auto [from_host, rest] = split_host(m->data);
    const auto colon = std::min(rest.find(':'), rest.size());
    const auto from_port = rest.substr(0, colon);
    auto [to_host, to_port] = split_host(rest.substr(std::min(colon + 1, rest.size())));
    if ((from_host.empty() || ascii_iequal(from_host, host)) && (from_port.empty() || from_port == port)) {
      if (!to_host.empty()) target = to_host;
      break;
    }
  }
  if (is_ip_literal(target) || ascii_iequal(target, "localhost")) return std::nullopt;
  return std::string(target);
}

ErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return ErrorKind::connect;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::aborted;
    default:
      return ErrorKind::other;
  }
}

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read CA file {}: {}", path.string(), os_error_text(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read CA file {}", path.string()));
  return std::move(out).str();
}

std::string stall_text(const Request& request, std::chrono::milliseconds limit) {
  const double seconds = static_cast<double>(limit.count()) / 1000.0;
  if (request.body || request.body_file) return fmt::format("nothing sent or received for {:g} s", seconds);
  return fmt::format("nothing received for {:g} s", seconds);
}

// "HTTP/1.1 502 Bad Gateway" → "Bad Gateway"; nothing after the code → "".
std::string reason_of(std::string_view status_line) {
  auto sp = status_line.find(' ');
  if (sp == std::string_view::npos) return {};
  auto rest = status_line.substr(sp + 1);
  sp = rest.find(' ');
  if (sp == std::string_view::npos) return {};
  return std::string(rest.substr(sp + 1));
}

std::string too_large_text() { return fmt::format("response body larger than {} MiB", kMaxResponseBody >> 20); }

// The next block of a body_file, read straight into curl's upload buffer.
size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Exchange*>(user);
  const auto& file = *t->request->body_file;
  const std::uint64_t left = file.length - t->body_at;
  const size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(size) * count));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd, buffer, want, static_cast<off_t>(file.offset + t->body_at));
    if (n > 0) {
      t->body_at += static_cast<std::uint64_t>(n);
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    t->body_read_error = n == 0 ? std::string("unexpected end of file") : os_error_text(errno);
    return CURL_READFUNC_ABORT;
  }
}

// curl rewinds the body when it sends the request again on a new connection.
int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request->body_file->length)
    return CURL_SEEKFUNC_CANTSEEK;
  t->body_at = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Exchange*>(user);
  const size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->last_moved = SteadyClock::now();

  if (line.starts_with("HTTP/")) {  // a new response head (after 1xx ones)
    t->response_headers.clear();
    t->reason = reason_of(line);
    return len;
  }
  if (line.empty()) {  // end of a response head
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code <= 199) return len;
    t->status = static_cast<int>(code);
    t->head_done = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    const auto& wanted = t->request->read_body_if;
    if (wanted && !wanted(t->status)) {
      // An empty body completes normally and keeps the connection; any other
      // is not waited for (the connection is closed instead).
      if (length == 0 || code == 204 || code == 304) return len;
      t->skip_body = true;
      return 0;
    }
    if (const auto& sink = t->request->sink) {
      if (sink->start) sink->start(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt);
      return len;
    }
    if (length > static_cast<curl_off_t>(kMaxResponseBody)) {
      t->body_error = too_large_text();
      return 0;
    }
    if (length > 0) t->body.reserve(static_cast<size_t>(length));
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->response_headers.empty()) {  // folded line
    auto& last = t->response_headers.back().value;
    last += ' ';
    last += trim_ows(line);
    return len;
  }
  if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0)
    t->response_headers.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Exchange*>(user);
  const size_t len = size * count;
  t->last_moved = SteadyClock::now();
  if (t->skip_body) return 0;
  if (const auto& sink = t->request->sink) {
    if (!sink->write || sink->write(std::string_view(data, len))) return len;
    t->body_error = "the response body could not be stored";
    return len == 0 ? 1 : 0;
  }
  if (t->body.size() + len > kMaxResponseBody) {
    t->body_error = too_large_text();
    return len == 0 ? 1 : 0;
  }
  t->body.append(data, len);
  return len;
}

// Bytes sent count as movement for the stall limit: an upload the peer keeps
// taking is not silent, one it stopped reading is.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Exchange*>(user);
  if (sent != t->sent_seen) {
    t->sent_seen = sent;
    t->last_moved = SteadyClock::now();
  }
  return 0;
}

// The sockets the client's connections use, from their opening to their
// closing (curl keeps connections beyond the exchange that opened them).
std::mutex open_sockets_mutex;
std::set<curl_socket_t> open_sockets;

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Exchange*>(user);
  if (t->loopback_only && !is_loopback(address)) {
    t->refused_address = address_text(address);
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t sock = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (sock != CURL_SOCKET_BAD) {
    std::lock_guard lock(open_sockets_mutex);
    open_sockets.insert(sock);
  }
  return sock;
}

// Called for the connection, whichever exchange opened it: `user` is not used.
int on_close_socket(void*, curl_socket_t sock) {
  {
    std::lock_guard lock(open_sockets_mutex);
    open_sockets.erase(sock);
  }
  return ::close(sock);
}

std::optional<std::uint16_t> port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return std::nullopt;
}

// The socket of the exchange's connection (new or reused), found by its
// local and remote ports among the open ones; CURL_SOCKET_BAD while curl
// has not connected.
curl_socket_t connection_socket(Exchange& t) {
  long local_port = 0, remote_port = 0;
  if (curl_easy_getinfo(t.easy.get(), CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK || local_port <= 0 ||
      curl_easy_getinfo(t.easy.get(), CURLINFO_PRIMARY_PORT, &remote_port) != CURLE_OK || remote_port <= 0)
    return CURL_SOCKET_BAD;
  if (t.sock != CURL_SOCKET_BAD && t.sock_local_port == local_port) return t.sock;
  std::lock_guard lock(open_sockets_mutex);
  for (const curl_socket_t sock : open_sockets) {
    sockaddr_storage local{}, remote{};
    socklen_t local_len = sizeof local, remote_len = sizeof remote;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(sock, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0)
      continue;
    if (port_of(local) == local_port && port_of(remote) == remote_port) {
      t.sock = sock;
      t.sock_local_port = local_port;
      return sock;
    }
  }
  return CURL_SOCKET_BAD;
}

std::string describe(CURLcode rc, const Exchange& t) {
  std::string text = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return scrub(std::move(text), *t.request);
}

void set_easy_options(CURL* e, Exchange& t) {
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A transfer that ends (time limit, stop) while its name lookup still hangs
  // leaves the lookup thread to finish by itself instead of joining it, which
  // would hold the one I/O thread, and so every other request, until the
  // system resolver gives up.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferSize);
}

// libcurl takes settings from the environment when it initialises:
// SSLKEYLOGFILE would have it write the TLS keys of every connection (bearer
// tokens, refresh bodies, presigned queries) to that file, OPENSSL_CONF and
// its neighbours would have OpenSSL load a configuration and modules of the
// environment's choosing. Nothing but HOME is taken from the environment, so
// curl is initialised before main, while only this thread runs, with those
// hidden for the moment of the call; children still get them unchanged.
// Settings curl reads per transfer (proxies) are switched off per handle.
const CURLcode g_curl_init = [] {
  std::vector<std::pair<const char*, std::string>> hidden;
  for (const char* name : {"SSLKEYLOGFILE", "OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES", "CURL_SSL_BACKEND"}) {
    if (const char* value = std::getenv(name)) {
      hidden.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const auto& [name, value] : hidden) ::setenv(name, value.c_str(), 1);
  return rc;
}();

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 'a' && c <= 'z') continue;
    if (c >= 'A' && c <= 'Z') continue;
    if (c >= '0' && c <= '9') continue;
    if (std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

Outcome outcome_of(CURLcode rc, Exchange& t) {
  if (t.body_read_error) return std::unexpected(TransferError{ErrorKind::body, *t.body_read_error});
  if (!t.head_done) {
    if (!t.refused_address.empty())
      return std::unexpected(TransferError{ErrorKind::connect,
                                           fmt::format("refused to connect to {}: not a loopback address", t.refused_address)});
    if (rc == CURLE_OK) return std::unexpected(TransferError{ErrorKind::other, "no response received"});
    return std::unexpected(TransferError{kind_of(rc), describe(rc, t)});
  }
  Response r;
  r.status = t.status;
  r.reason = std::move(t.reason);
  r.headers = std::move(t.response_headers);
  if (t.skip_body) return r;
  if (t.body_error) {
    r.body_error = std::move(t.body_error);
  } else if (rc != CURLE_OK) {
    r.body_error = fmt::format("error reading response body: {}", describe(rc, t));
  } else {
    r.body = std::move(t.body);
  }
  return r;
}

namespace {

// curl hands a body to the kernel faster than a slow link carries it: the
// send queue then drains, acknowledged by the peer, with no byte handed over.
// That counts as movement too.
void note_acknowledged(Exchange& t, SteadyClock::time_point now) {
  if (!t.request->body && !t.request->body_file) return;
  const curl_socket_t sock = connection_socket(t);
  if (sock == CURL_SOCKET_BAD) return;
  int unacked = 0;
  if (ioctl(sock, SIOCOUTQ, &unacked) != 0) return;
  if (t.unacked_seen && *t.unacked_seen != unacked) t.last_moved = now;
  t.unacked_seen = unacked;
}

}  // namespace

std::optional<Outcome> stall_outcome(Exchange& t, SteadyClock::time_point now) {
  const auto& stall = t.request->stall_limit;
  if (!stall) return std::nullopt;
  note_acknowledged(t, now);
  if (now - t.last_moved <= *stall) return std::nullopt;
  if (t.head_done) {
    if (!t.body_error) t.body_error = fmt::format("error reading response body: {}", stall_text(*t.request, *stall));
    return outcome_of(CURLE_OK, t);
  }
  return std::unexpected(TransferError{ErrorKind::timeout, stall_text(*t.request, *stall)});
}

Result<ExchangeSetup> ExchangeSetup::create(const Options& options) {
  if (g_curl_init != CURLE_OK) return fail(fmt::format("cannot initialise curl: {}", curl_easy_strerror(g_curl_init)));

  ExchangeSetup setup;
  setup.connect_timeout_ = options.connect_timeout;
  setup.request_time_limit_ = options.request_time_limit;

  std::string anchors;
  if (options.extra_ca_file) {
    auto pem = read_file(*options.extra_ca_file);
    if (!pem) return fail(pem.error());
    anchors = std::move(*pem);
    anchors += '\n';
  }
  anchors += options.extra_ca_pem;
  if (!anchors.empty()) {
    if (anchors.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return fail("the extra CA holds no PEM certificate");
    // A CA blob replaces curl's default bundle file, so the system bundle goes
    // in front of the extra anchors; the default CA folder stays in use too.
    EasyPtr probe(curl_easy_init());
    char* system_bundle = nullptr;
    if (probe) curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &system_bundle);
    if (system_bundle != nullptr) {
      if (auto system = read_file(system_bundle)) setup.ca_bundle_ = std::move(*system) + "\n";
    }
    setup.ca_bundle_ += anchors;
  }

  for (const auto& mapping : options.connect_to) {
    const bool ok = std::count(mapping.begin(), mapping.end(), ':') >= 3 &&
                    std::none_of(mapping.begin(), mapping.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
    if (!ok) return fail(fmt::format("invalid connect-to mapping \"{}\"", mapping));
    curl_slist* grown = curl_slist_append(setup.connect_to_.get(), mapping.c_str());
    if (grown == nullptr) return fail("out of memory");
    setup.connect_to_.release();
    setup.connect_to_.reset(grown);
  }
  return setup;
}

std::expected<std::shared_ptr<Exchange>, TransferError> ExchangeSetup::prepare(const Request& request) const {
  auto reject = [](std::string text) { return std::unexpected(TransferError{ErrorKind::other, std::move(text)}); };
  auto t = std::make_shared<Exchange>();
  t->request = &request;
  t->loopback_only = connect_to_ != nullptr;
  if (t->loopback_only) {
    if (auto host = unmapped_host(request.url, connect_to_.get()))
      return std::unexpected(TransferError{ErrorKind::connect, fmt::format("refused to connect to {}: not a loopback address", *host)});
  }
  t->easy.reset(curl_easy_init());
  if (!t->easy) return reject("cannot create a request handle");
  CURL* e = t->easy.get();
  set_easy_options(e, *t);

  if (curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()) != CURLE_OK) return reject("invalid URL");
  if (request.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  if (auto limit = request.time_limit ? request.time_limit : request_time_limit_)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(limit->count())));
  if (!ca_bundle_.empty()) {
    curl_blob blob{const_cast<char*>(ca_bundle_.data()), ca_bundle_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (connect_to_) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to_.get());
  if (request.stall_limit && (request.body || request.body_file)) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }

  // Headers: exactly the caller's, with curl's own defaults switched off.
  bool has_accept = false, has_expect = false, has_type = false;
  auto append = [&t](const std::string& line) {
    curl_slist* grown = curl_slist_append(t->headers.get(), line.c_str());
    if (grown == nullptr) return false;
    t->headers.release();
    t->headers.reset(grown);
    return true;
  };
  for (const auto& h : request.headers) {
    if (!is_token(h.name) || !is_header_value(h.value)) return reject("invalid request header");
    if (ascii_iequal(h.name, "Content-Length")) continue;  // always the body's own size
    has_accept |= ascii_iequal(h.name, "Accept");
    has_expect |= ascii_iequal(h.name, "Expect");
    has_type |= ascii_iequal(h.name, "Content-Type");
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!append(line)) return reject("out of memory");
  }
  if ((!has_accept && !append("Accept:")) || (!has_expect && !append("Expect:")) ||
      ((request.body || request.body_file) && !has_type && !append("Content-Type:")))
    return reject("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers.get());

  if (request.body_file) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_file->length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read_body);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek_body);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (request.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.body) {
    // Sent from the caller's bytes, not copied.
    static const char kEmpty[] = "";
    const char* data = request.body->empty() ? kEmpty : request.body->data();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return t;
}

}  // namespace ostrel::http
