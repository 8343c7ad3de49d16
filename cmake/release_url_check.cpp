// release_url_check URL...: how the application's own URL parser
// (src/support/url.*) reads each URL's host, for the release build's
// configure check. One line per URL on standard output:
//
//   remote HOST      a host on another machine (as far as the text tells)
//   loopback HOST    this machine: 127.0.0.0/8, 0.0.0.0/8, ::1, ::, their
//                    IPv4-mapped forms, localhost and *.localhost
//   nohost REASON    no URL, or none with a host the application can reach
//
// HOST is the parser's serialised host, so "https://2130706433" and
// "https://0x7f.1" both say 127.0.0.1. The HTTP client hands these URLs to
// libcurl, whose parser reads some of them otherwise ("https://a.example\@
// 127.0.0.1" connects to 127.0.0.1): a URL is loopback when either reading
// says so, and names no host when libcurl cannot read one. Built and run by
// CMakeLists.txt at configure time; never shipped.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/url.hpp"

namespace {

// 127.0.0.0/8 reaches the loopback interface; 0.0.0.0/8 ("this network")
// connects to this machine as well.
bool ipv4_is_local(std::uint32_t a) { return (a >> 24) == 127 || (a >> 24) == 0; }

bool is_local(ostrel::url::HostKind kind, const std::string& host) {
  using ostrel::url::HostKind;
  if (kind == HostKind::ipv4) {
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && ipv4_is_local(ntohl(a.s_addr));
  }
  if (kind == HostKind::ipv6) {
    in6_addr a{};
    const std::string inner = host.size() > 2 ? host.substr(1, host.size() - 2) : host;
    if (inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    const std::uint32_t v4 = (std::uint32_t{a.s6_addr[12]} << 24) | (std::uint32_t{a.s6_addr[13]} << 16) |
                             (std::uint32_t{a.s6_addr[14]} << 8) | std::uint32_t{a.s6_addr[15]};
    return ipv4_is_local(v4);
  }
  // A domain: the parser has lower-cased it and mapped every other spelling
  // (percent escapes, full-width letters, ideographic dots) to ASCII.
  std::string_view name = host;
  while (name.ends_with('.')) name.remove_suffix(1);
  return name == "localhost" || name.ends_with(".localhost");
}

// The host libcurl connects to for `text`; none when it refuses the URL.
std::optional<std::string> curl_host(const char* text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return std::nullopt;
  std::string out(host);
  curl_free(host);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using ostrel::url::HostKind;
  for (int i = 1; i < argc; ++i) {
    auto parsed = ostrel::url::parse(argv[i]);
    if (!parsed) {
      std::printf("nohost %s\n", parsed.error().c_str());
    } else if (!parsed->host ||
               (parsed->host_kind != HostKind::domain && parsed->host_kind != HostKind::ipv4 &&
                parsed->host_kind != HostKind::ipv6)) {
      std::printf("nohost no network host\n");
    } else if (is_local(parsed->host_kind, *parsed->host)) {
      std::printf("loopback %s\n", parsed->host->c_str());
    } else if (auto host = curl_host(argv[i]); !host) {
      std::printf("nohost libcurl reads no host in it\n");
    } else if (auto again = ostrel::url::parse("https://" + *host); !again || !again->host) {
      std::printf("nohost libcurl reads the host as %s\n", host->c_str());
    } else if (is_local(again->host_kind, *again->host)) {
      // libcurl's host, judged as above (it does not lower-case names).
      std::printf("loopback %s\n", again->host->c_str());
    } else {
      std::printf("remote %s\n", parsed->host->c_str());
    }
  }
  return 0;
}
