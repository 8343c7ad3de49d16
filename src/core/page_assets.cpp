/*
 * Maps a request path of the page origin to an embedded asset and its decompressed body. resolve()
 * strips one trailing slash, percent-decodes the path and tries candidate keys through
 * AssetTable::find. It returns the first candidate whose Brotli stream decodes, with a content
 * type taken from the key's extension.
 */
#include "core/page_assets.hpp"

#include <brotli/decode.h>

#include <vector>

#include "support/text.hpp"

namespace ostrel::page {

namespace {

std::optional<std::string> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = asset.size;
  const std::uint8_t* next_in = asset.data;
  // Starting at NEEDS_MORE_OUTPUT makes the loop run at least once; it repeats only while a full
  // buffer leaves output pending.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::vector<std::uint8_t> buffer(64 * 1024);
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Input that runs out before the stream ends stops the loop with NEEDS_MORE_INPUT, so truncated
  // data fails here and the partial output is dropped.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_type_for(std::string_view key) {
  // Extensions are matched case-sensitively, so ".HTML" falls through to application/octet-stream.
  auto ends = [&](std::string_view ext) { return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".css")) return "text/css";
  if (ends(".js")) return "text/javascript";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

// A linear scan, so with duplicate keys the first entry wins.
const Asset* AssetTable::find(std::string_view key) const {
  for (const auto& a : entries)
    if (a.key == key) return &a;
  return nullptr;
}

std::optional<Served> resolve(const AssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  // "/docs/" becomes "/docs" and, after the leading slash goes, "docs". The keys tried are then
  // "/docs", "/docs.html", "/docs/index.html" and "/index.html". Both "" and "/" end up as
  // "/index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = text::utf8_lossy(text::percent_decode(path));
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  // The last candidate is the page shell, which answers any client-side route.
  const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html",
                                    "/index.html"};
  for (const auto& key : candidates) {
    const Asset* asset = table.find(key);
    if (!asset) continue;
    auto body = decompress(*asset);
    if (!body) continue;  // a stream that does not decompress counts as absent
    Served s{key, content_type_for(key), std::move(*body), false};
    s.html = key.size() >= 5 && key.substr(key.size() - 5) == ".html";
    return s;
  }
  return std::nullopt;
}

std::string content_security_policy() {
  // The page's origin is app://localhost; local files come through
  // asset://localhost. The bridge to native code is a script message handler,
  // not a network endpoint, so connect-src needs nothing beyond the origin.
  return "default-src 'self'; connect-src 'self'; img-src 'self' asset://localhost data:; "
         "style-src 'self' 'unsafe-inline'; script-src 'self'";
}

}  // namespace ostrel::page
