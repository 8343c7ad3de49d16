/*
 * Tests the text helpers behind the platform credential store and MemoryCredentialStore, a
 * keychain-like store held in memory. One table runs text::is_utf8 over valid and invalid byte
 * sequences, and another pins the exact error texts. The store test is one sequence of get, set,
 * remove, injected failures and heal, where each step relies on the state the previous step left.
 */
#include "platform/credential_store.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(CredentialTexts, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xa5 \xf4\x8f\xbf\xbf", true},  // ü € 🎥 U+10FFFF
      {"\xff", false},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xe2\x82", false},              // cut short
      {"\xe2\x28\xa1", false},          // bad continuation
  };
  // PrintToString shows the exact bytes of a failing case, since many of them are unprintable.
  for (const auto& c : cases) EXPECT_EQ(text::is_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(CredentialTexts, ErrorTexts) {
  EXPECT_EQ(storage_failure_text("x"), "Platform secure storage failure: x");
  EXPECT_EQ(storage_unreachable_text("y"), "Couldn't access platform secure storage: y");
  EXPECT_EQ(not_utf8_text, "Data is not UTF-8 encoded");
}

TEST(MemoryCredentialStore, KeychainSemantics) {
  MemoryCredentialStore store;
  // A missing item is a success holding nullopt, not an error.
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  EXPECT_TRUE(store.remove("a")) << "removing a missing item succeeds";
  ASSERT_TRUE(store.set("a", "1"));
  ASSERT_TRUE(store.set("a", "2"));
  EXPECT_EQ(store.get("a").value(), "2");
  // set stores bytes without checking them. The UTF-8 check happens on get, which answers
  // not_utf8_text.
  ASSERT_TRUE(store.set("b", "\xff"));
  EXPECT_EQ(store.get("b").error(), "Data is not UTF-8 encoded");

  // The failure is tied to one item and one operation. heal removes it, so the following get reads
  // the value that set stored.
  store.inject_failure("a", MemoryCredentialStore::Op::Get, "read failed");
  EXPECT_EQ(store.get("a").error(), "read failed");
  EXPECT_TRUE(store.set("a", "3")) << "only the named operation fails";
  store.heal();
  EXPECT_EQ(store.get("a").value(), "3");
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(store.get("a").value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::platform
