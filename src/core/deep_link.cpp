/*
 * Reads pairing codes out of opened links. read_urls accepts a JSON array of strings only when
 * every entry passes parse_url. pair_code keeps a link whose lower-cased scheme equals SCHEME and
 * returns the first query pair named "code", decoded by form_pairs; pair_codes does this for each
 * link of a list, in order. parse_url splits out only the scheme and the query, not a host or
 * path.
 */
#include "core/deep_link.hpp"

#include <algorithm>
#include <cctype>

#include "support/json.hpp"
#include "support/text.hpp"

namespace ostrel::deep_link {

namespace {

struct Parsed {
  std::string scheme;               // lower case
  std::optional<std::string> query; // without "?", without the fragment
};

// The few steps of URL parsing that links need: surrounding C0 controls and
// spaces stripped, tabs and newlines removed, a valid scheme, then the query.
std::optional<Parsed> parse_url(std::string_view text) {
  // Bytes up to 0x20 are trimmed from both ends, then every tab, LF or CR left inside is removed,
  // so "co\nde=1" in a query still reads as the name "code".
  auto is_c0_or_space = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  auto colon = s.find(':');
  // A text with no colon, or one that starts with a colon, has no scheme and is refused.
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  Parsed p;
  p.scheme = s.substr(0, colon);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = s.substr(colon + 1);
  // The fragment is cut first, so a "?" after "#" starts no query; with no "?" at all there is no
  // query and so no code.
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  if (auto q = rest.find('?'); q != std::string::npos) p.query = rest.substr(q + 1);
  return p;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The loop ends only by its break; "<=" visits the empty piece after a trailing "&", which is
  // then skipped, so "a=1&&b" gives ("a", "1") and ("b", "").
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(text::utf8_lossy(text::percent_decode(name, true)), text::utf8_lossy(text::percent_decode(value, true)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

std::optional<std::vector<std::string>> read_urls(std::string_view payload) {
  auto value = json::read_text<std::vector<std::string>>(payload);
  if (!value) return std::nullopt;
  for (const auto& url : *value)
    if (!parse_url(url)) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> pair_code(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->scheme != SCHEME || !parsed->query) return std::nullopt;
  for (auto& [name, value] : form_pairs(*parsed->query))
    if (name == "code") return value;
  return std::nullopt;
}

std::vector<std::string> pair_codes(const std::vector<std::string>& urls) {
  std::vector<std::string> codes;
  for (const auto& url : urls)
    if (auto code = pair_code(url)) codes.push_back(std::move(*code));
  return codes;
}

}  // namespace ostrel::deep_link
