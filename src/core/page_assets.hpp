// The page's files, compiled into the executable Brotli-compressed, and the
// resolution of a request path of the page origin to one of them. Client-side
// routes are answered with the page shell. Decompressed anew for every
// request; nothing is read from disk. No GTK or WebKit here: the shell's
// scheme handler calls resolve().
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::page {

struct Asset {
  std::string_view key;  // "/index.html", "/assets/index-<hash>.js", ...
  const unsigned char* data;
  std::size_t size;
};

struct AssetTable {
  std::span<const Asset> entries;
  const Asset* find(std::string_view key) const;
};

// The table generated from the UI build (linked into the application only).
const AssetTable& embedded_assets();

struct Served {
  std::string key;           // the resolved asset key
  std::string content_type;  // from the key's extension
  std::string body;          // decompressed bytes
  bool html = false;         // true for pages, which carry the security policy
};

// nullopt when nothing, not even the page shell, can be served.
std::optional<Served> resolve(const AssetTable& table, std::string_view request_path);

// The page's content security policy, sent with every HTML response.
std::string content_security_policy();

}  // namespace ostrel::page
