/*
 * Checks that pair_code takes the code query parameter from one app deep link, and that read_urls
 * followed by pair_codes collects the codes from every matching link in a JSON array notification
 * payload.
 */
#include "core/deep_link.hpp"

#include <gtest/gtest.h>

namespace ostrel::deep_link {
namespace {

TEST(DeepLink, PairCodeOfOneLink) {
  struct Case {
    const char* url;
    std::optional<std::string> code;
  };
  // The scheme is matched case-insensitively but must match exactly, and host and path are
  // ignored. The form without // is accepted, and the first code wins. The value is decoded (%20
  // and + become spaces), and a code without a value gives "". Everything after # is fragment, and
  // the parameter name is case-sensitive.
  const Case cases[] = {
      {"corvane-ostrel://pair?code=AB12CD34", "AB12CD34"},
      {"corvane-ostrel://anything/else/here?code=X", "X"},
      {"CORVANE-OSTREL://pair?code=X", "X"},
      {"corvane-ostrel:pair?code=X", "X"},
      {"corvane-ostrel://pair?code=first&code=second", "first"},
      {"corvane-ostrel://pair?x=1&code=AB%2012+CD", "AB 12 CD"},
      {"corvane-ostrel://pair?code=", ""},
      {"corvane-ostrel://pair?code", ""},
      {"corvane-ostrel://pair?code=A#code=B", "A"},
      {"corvane-ostrel://pair#?code=A", std::nullopt},
      {"corvane-ostrel://pair?Code=X&CODE=Y", std::nullopt},
      {"corvane-ostrel://pair", std::nullopt},
      {"corvane-ostrel://pair?other=1", std::nullopt},
      {"https://pair?code=X", std::nullopt},
      {"corvane-ostrelx://pair?code=X", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pair_code(c.url), c.code) << c.url;
}

TEST(DeepLink, NotificationPayloads) {
  auto urls = read_urls(R"(["corvane-ostrel://pair?code=A","https://x.example/","corvane-ostrel://p?code=B"])");
  ASSERT_TRUE(urls);
  // Links with another scheme are skipped rather than being an error, so two codes come from three
  // URLs.
  EXPECT_EQ(pair_codes(*urls), (std::vector<std::string>{"A", "B"}));
  // The whole payload is refused unless it is an array whose every element is a string that reads
  // as a URL. One bad element fails all of it.
  for (const char* bad : {R"("corvane-ostrel://pair?code=A")", R"({"url":"x"})", R"(["corvane-ostrel://p?code=A", 3])",
                          R"(["corvane-ostrel://p?code=A", "not a url"])", "not json"}) {
    EXPECT_FALSE(read_urls(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel::deep_link
