// Links of the corvane-ostrel scheme: which pairing codes a notification of
// opened URLs carries. Pure functions; the shell emits `deep-link-pair` for
// each code, in order, on its main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::deep_link {

inline constexpr const char* SCHEME = "corvane-ostrel";

// The payload's URLs when it is a JSON array of valid URL texts; nullopt (the
// whole notification is ignored) otherwise.
std::optional<std::vector<std::string>> read_urls(std::string_view payload);

// The pairing code of one link: the decoded value of the first query pair
// named exactly "code", for links whose scheme is corvane-ostrel (in any
// letter case). nullopt for other links.
std::optional<std::string> pair_code(std::string_view url);

// The codes of a list of links, in order, one per link that carries one.
std::vector<std::string> pair_codes(const std::vector<std::string>& urls);

// application/x-www-form-urlencoded pairs: "&"-separated, name and value split
// at the first "=", "+" as a blank, percent escapes decoded (invalid UTF-8
// replaced by U+FFFD).
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace ostrel::deep_link
