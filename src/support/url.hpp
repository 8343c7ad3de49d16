// URL parsing as the WHATWG URL Standard does it, focused on what the backend
// needs: the special schemes (http, https, ws, wss, ftp) fully, host included;
// other schemes only far enough to tell what they are and refuse them.
//
// The allow-list for upload URLs decides on the host this parser produces, so
// the host must be exactly what a browser-grade parser would make of the same
// text: tab and newline removal, backslashes as slashes, user info split at
// the last "@", percent-decoding, IDNA (UTS #46 non-transitional, through
// libidn2), the IPv4 number forms and IPv6 literals. Where libidn2 is stricter
// than UTS #46 (IDNA2008's disallowed symbols, hyphen and bidi rules on
// non-ASCII labels, label and name lengths), the host fails: never a
// different host, only none.
//
// Pure functions, any thread. Error texts never quote the input (a presigned
// URL's query is a credential).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace ostrel::url {

enum class HostKind { none, domain, ipv4, ipv6, opaque, empty };

struct Url {
  std::string scheme;  // lower case, without ":"
  bool special = false;
  std::string username;  // percent-encoded, as serialised
  std::string password;
  HostKind host_kind = HostKind::none;
  // Serialised host: an ASCII domain (lower case, trailing dots kept), dotted
  // decimal IPv4, or "[...]" compressed IPv6. Absent when the URL has no host.
  std::optional<std::string> host;
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  std::string path;  // serialised, dot segments resolved
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  // Everything between the authority and the fragment exactly as it stood in
  // the input (after the outer C0/space trim only): no tab or newline removed,
  // nothing re-encoded. A signed query must be sent with these bytes.
  std::string raw_path_query;

  bool has_credentials() const { return !username.empty() || !password.empty(); }
  std::uint16_t effective_port() const;  // port, else the scheme's default (0 if none)
};

// Parses an absolute URL. Fails with a short reason ("invalid host", ...).
Result<Url> parse(std::string_view input);

// The host parser on its own (what stands between "//" or "@" and the port),
// for a special scheme unless `special` is false.
Result<std::string> parse_host(std::string_view input, bool special = true);

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace ostrel::url
