/*
 * Tests the URL parser in ostrel::url against a shared JSON table of inputs and expected parts,
 * then checks specific behaviour: host kinds, the raw path and query bytes, credentials and
 * default ports, error text that never repeats the input, and the standalone host parser. Table
 * rows may carry a "here" object whose keys override the shared expectation for this parser.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrel::url {
namespace {

nlohmann::json load_table() {
  // OSTREL_SOURCE_DIR must be defined at build time so the data file is found from any working
  // directory.
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/unit/data/url_hosts.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// The shared table: every row is what a WHATWG parser makes of the text.
TEST(UrlTable, HostsMatchTheTable) {
  auto table = load_table();
  // Guards against a table that loads but is nearly empty, which would let the loop pass without
  // checking anything.
  ASSERT_GT(table["cases"].size(), 100u);
  for (const auto& row : table["cases"]) {
    const std::string input = row["input"];
    // dump() prints the input quoted and escaped, so tabs, spaces and odd bytes are visible in a
    // failure message.
    SCOPED_TRACE(testing::Message() << "input " << nlohmann::json(input).dump());
    nlohmann::json expect = row;
    // update() replaces top-level keys of the copy with those under "here", so only the fields
    // this parser does differently are overridden.
    if (row.contains("here")) expect.update(row["here"]);

    auto parsed = parse(input);
    if (expect.value("fails", false)) {
      // The streamed message is only evaluated when the expectation fails, that is when parsed
      // holds a value, so the dereference is valid there.
      EXPECT_FALSE(parsed.has_value()) << "host " << parsed->host.value_or("(none)");
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    auto text = [&](const char* key) { return expect[key].get<std::string>(); };
    if (expect.contains("scheme")) {
      EXPECT_EQ(parsed->scheme, text("scheme"));
    }
    // expect is non-const, so operator[] inserts null for a missing key: a row with no "host"
    // expects no host at all.
    if (expect["host"].is_null()) {
      EXPECT_FALSE(parsed->host.has_value());
    } else {
      EXPECT_EQ(parsed->host.value_or("(none)"), text("host"));
    }
    if (expect.contains("port")) {
      if (expect["port"].is_null()) {
        // As above, *port is only read when the check fails and port is set.
        EXPECT_FALSE(parsed->port.has_value()) << *parsed->port;
      } else {
        // A missing port reads as 0 here, so it only matches an expected port of 0.
        EXPECT_EQ(parsed->port.value_or(0), expect["port"].get<int>());
      }
    }
    if (expect.contains("username")) {
      EXPECT_EQ(parsed->username, text("username"));
    }
    if (expect.contains("password")) {
      EXPECT_EQ(parsed->password, text("password"));
    }
    if (expect.contains("path")) {
      EXPECT_EQ(parsed->path, text("path"));
    }
    if (expect.contains("query")) {
      // An absent query compares as "", so the table cannot tell an absent query from an empty
      // one.
      EXPECT_EQ(parsed->query.value_or(""), text("query"));
    }
  }
}

TEST(Url, HostKinds) {
  struct Case {
    const char* input;
    HostKind kind;
  };
  for (auto [input, kind] : {Case{"https://s3.amazonaws.com/", HostKind::domain},
                             Case{"https://0x7f.1/", HostKind::ipv4},
                             Case{"https://[::1]/", HostKind::ipv6},
                             Case{"file:///x", HostKind::empty},
                             Case{"s3://bucket/x", HostKind::opaque},
                             Case{"mailto:a@b", HostKind::none}}) {
    auto parsed = parse(input);
    ASSERT_TRUE(parsed.has_value()) << input;
    EXPECT_EQ(parsed->host_kind, kind) << input;
  }
}

TEST(Url, RawPathAndQueryAreTheBytesAsReceived) {
  struct Case {
    const char* input;
    const char* raw;
  };
  for (auto [input, raw] : {
           // Percent escapes and the "." segment stay as received, and only the fragment is
           // dropped.
           Case{"https://s3.amazonaws.com/k%2Fey/./x?X-Amz-Signature=a%2Bb&X-Amz-Date=1#frag",
                "/k%2Fey/./x?X-Amz-Signature=a%2Bb&X-Amz-Date=1"},
           Case{"https://user:pw@h:8443/p?q", "/p?q"},
           Case{"https://h?x=1", "?x=1"},
           Case{"https://h", ""},
           Case{"https://h#f", ""},
           Case{"  https://h/p?a=b c\t ", "/p?a=b c"},
           // Tab and newline are taken out before parsing, but not from the raw bytes.
           Case{"https://h/a\tb?c\nd", "/a\tb?c\nd"},
           Case{"https://h\t/p", "/p"},
           Case{"https:\\\\h\\p\\q", "\\p\\q"},
       }) {
    auto parsed = parse(input);
    ASSERT_TRUE(parsed.has_value()) << input;
    EXPECT_EQ(parsed->raw_path_query, raw) << input;
  }
  // Unlike raw_path_query, the parsed path has the tab removed.
  auto parsed = parse("https://h/a\tb");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->path, "/ab");
}

TEST(Url, CredentialsAndPorts) {
  auto plain = parse("https://s3.amazonaws.com/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_credentials());
  EXPECT_EQ(plain->effective_port(), 443);

  // An empty username with a password still counts as credentials.
  auto with = parse("https://:secret@s3.amazonaws.com:8443/");
  ASSERT_TRUE(with.has_value());
  EXPECT_TRUE(with->has_credentials());
  EXPECT_EQ(with->effective_port(), 8443);

  auto http = parse("http://h/");
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->effective_port(), 80);
}

TEST(Url, ErrorsNeverQuoteTheInput) {
  // Out-of-range port, a space in the host, no scheme and a bad byte each make parse fail, and
  // each input carries a secret.
  for (const char* input : {"https://h:99999/?X-Amz-Signature=secret", "https://a b/?X-Amz-Signature=secret",
                            "nope?X-Amz-Signature=secret", "https://\xff/?X-Amz-Signature=secret"}) {
    auto parsed = parse(input);
    ASSERT_FALSE(parsed.has_value()) << input;
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parsed.error().empty());
  }
}

TEST(Url, HostParserOnItsOwn) {
  EXPECT_EQ(parse_host("S3.AmazonAWS.com").value_or("?"), "s3.amazonaws.com");
  EXPECT_EQ(parse_host("0x7f.1").value_or("?"), "127.0.0.1");
  EXPECT_EQ(parse_host("[0::1]").value_or("?"), "[::1]");
  // With false the host keeps its case.
  EXPECT_EQ(parse_host("Bucket", false).value_or("?"), "Bucket");
  EXPECT_FALSE(parse_host("a/b").has_value());
  EXPECT_FALSE(parse_host("").has_value());
}

}  // namespace
}  // namespace ostrel::url
