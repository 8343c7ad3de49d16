/*
 * Exercises the JSON layer's record mapping and its parser. Each Record specialization below lists
 * a type's members through field, field_default or field_omit, and read_text, write_compact and
 * write_pretty decode and encode through those lists. The tests check accepted inputs and the
 * exact error text of each rejected one. They also cover the positional array form that
 * accepts_list enables, member order and number formatting on output, and the parser's limits on
 * nesting depth and number kinds.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace ostrel::json {

enum class Colour { Red, Green };
template <>
struct Enum<Colour> {
  // Pairs each enumerator with its JSON string. The unknown-variant error lists the names in this
  // order, `red` then `green`.
  static constexpr std::array<std::pair<Colour, const char*>, 2> names{{{Colour::Red, "red"}, {Colour::Green, "green"}}};
};

struct Inner {
  std::uint32_t n = 0;
};
template <>
struct Record<Inner> {
  static constexpr const char* name = "Inner";
  static constexpr auto fields = std::make_tuple(field("n", &Inner::n));
};

struct Sample {
  std::string text;
  std::optional<std::string> note;
  std::uint32_t small = 0;
  std::uint64_t big = 0;
  std::int64_t signed_n = 0;
  bool flag = false;
  std::optional<std::uint64_t> maybe;
  std::vector<Inner> inners;
  Colour colour = Colour::Red;
  double ratio = 0;
};
template <>
struct Record<Sample> {
  static constexpr const char* name = "Sample";
  // field_default lets flag be absent, in which case it reads false. Plain fields such as text are
  // required and fail with `missing field`. The optional members accept either null or absence.
  static constexpr auto fields = std::make_tuple(
      field("text", &Sample::text), field("note", &Sample::note), field("small", &Sample::small),
      field("big", &Sample::big), field("signed_n", &Sample::signed_n), field_default("flag", &Sample::flag),
      field("maybe", &Sample::maybe), field("inners", &Sample::inners), field("colour", &Sample::colour),
      field("ratio", &Sample::ratio));
};

struct Listable {
  std::string a;
  std::uint64_t b = 0;
  bool c = false;
};
template <>
struct Record<Listable> {
  static constexpr const char* name = "Listable";
  // Also lets the record be read from an array whose elements fill the fields in declaration
  // order. ListForm shows that the trailing field_default member may be left out.
  static constexpr bool accepts_list = true;
  static constexpr auto fields =
      std::make_tuple(field("a", &Listable::a), field("b", &Listable::b), field_default("c", &Listable::c));
};

struct Omitting {
  std::optional<std::vector<Inner>> parts;
  std::optional<std::string> note;
};
template <>
struct Record<Omitting> {
  static constexpr const char* name = "Omitting";
  // When parts is an unset optional it is left out of the output, but an empty vector is still
  // written as []. note, a plain field, is written as null when unset.
  static constexpr auto fields = std::make_tuple(field_omit("parts", &Omitting::parts), field("note", &Omitting::note));
};

// Holds the required members of Sample without note, maybe or flag. Tests append to it or
// substitute inside it, so each `from` string in ReadFailures must occur in it verbatim.
const std::string kBase =
    R"("text":"t","small":1,"big":2,"signed_n":-3,"inners":[{"n":4}],"colour":"green","ratio":0.5)";

TEST(JsonRecord, ReadsAllFieldKinds) {
  // The object ends with an unknown `extra` key given twice. Unknown keys are skipped, and unlike
  // known fields their duplicates do not fail the read.
  auto r = read_text<Sample>("{" + kBase + R"(,"note":null,"maybe":7,"flag":true,"extra":{"deep":[1,2]},"extra":1})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "t");
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->small, 1u);
  EXPECT_EQ(r->signed_n, -3);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->maybe, 7u);
  ASSERT_EQ(r->inners.size(), 1u);
  EXPECT_EQ(r->inners[0].n, 4u);
  EXPECT_EQ(r->colour, Colour::Green);
  EXPECT_EQ(r->ratio, 0.5);
}

TEST(JsonRecord, MissingOptionalsAndDefaults) {
  auto r = read_text<Sample>("{" + kBase + "}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->maybe);
  EXPECT_FALSE(r->flag);
}

TEST(JsonRecord, ReadFailures) {
  struct Case {
    std::string extra;  // appended to the base members (a later key repeats/overrides nothing: duplicates fail)
    std::string error;
  };
  const Case cases[] = {
      {R"(,"text":"again")", "duplicate field `text`"},
      {R"(,"flag":null)", "invalid type: null, expected a boolean"},
      {R"(,"note":3)", "invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Sample>("{" + kBase + c.extra + "}");
    ASSERT_FALSE(r) << c.extra;
    EXPECT_EQ(r.error(), c.error) << c.extra;
  }

  struct Replace {
    std::string from, to, error;
  };
  // Each case swaps one substring of kBase. Integers outside the target range are an invalid
  // value: 4294967296 is 2^32 for u32, and 9223372036854775808 is 2^63 for i64. Floats are an
  // invalid type even when whole, such as 3.0, or 1e3, which is echoed as 1000.0. An empty `to`
  // removes the text member entirely.
  const Replace replaced[] = {
      {R"("small":1)", R"("small":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("small":1)", R"("small":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("small":1)", R"("small":3.0)", "invalid type: floating point `3.0`, expected u32"},
      {R"("big":2)", R"("big":1e3)", "invalid type: floating point `1000.0`, expected u64"},
      {R"("big":2)", R"("big":"2")", "invalid type: string \"2\", expected u64"},
      {R"("signed_n":-3)", R"("signed_n":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("signed_n":-3)", R"("signed_n":2.5)", "invalid type: floating point `2.5`, expected i64"},
      {R"("text":"t",)", "", "missing field `text`"},
      {R"("colour":"green")", R"("colour":"blue")", "unknown variant `blue`, expected one of `red`, `green`"},
      {R"([{"n":4}])", R"([{"n":true}])", "invalid type: boolean `true`, expected u32"},
      {R"([{"n":4}])", R"({"n":4})", "invalid type: map, expected a sequence"},
      {R"([{"n":4}])", R"([[4]])", "invalid type: sequence, expected struct Inner"},
  };
  for (const auto& c : replaced) {
    std::string body = kBase;
    body.replace(body.find(c.from), c.from.size(), c.to);
    auto r = read_text<Sample>("{" + body + "}");
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), c.error) << body;
  }
}

TEST(JsonRecord, ListForm) {
  auto ok = read_text<Listable>(R"(["x", 5, true])");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->a, "x");
  EXPECT_TRUE(ok->c);
  auto defaulted = read_text<Listable>(R"(["x", 5])");
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_FALSE(defaulted->c);
  // With too few elements the message counts all three fields, even though two are enough. With
  // too many it asks for fewer.
  EXPECT_EQ(read_text<Listable>(R"(["x"])").error(), "invalid length 1, expected struct Listable with 3 elements");
  EXPECT_EQ(read_text<Listable>(R"(["x",1,true,4])").error(), "invalid length 4, expected fewer elements in array");
  // Inner lacks accepts_list, so an array is a type mismatch for it.
  EXPECT_EQ(read_text<Inner>("[4]").error(), "invalid type: sequence, expected struct Inner");
}

TEST(JsonRecord, WritesInDeclaredOrder) {
  Omitting none;
  EXPECT_EQ(write_compact(none), R"({"note":null})");
  Omitting empty{std::vector<Inner>{}, "n"};
  EXPECT_EQ(write_compact(empty), R"({"parts":[],"note":"n"})");

  Listable l{"é\n", 3, true};
  // Non-ASCII text is written as raw UTF-8, while the newline is escaped as \n.
  EXPECT_EQ(write_compact(l), "{\"a\":\"é\\n\",\"b\":3,\"c\":true}");
  EXPECT_EQ(write_pretty(l), "{\n  \"a\": \"é\\n\",\n  \"b\": 3,\n  \"c\": true\n}");
  // Even pretty output writes empty containers inline as [] and {}.
  EXPECT_EQ(dump_pretty(Json::object({{"a", Json::array()}, {"b", Json::object()}})), "{\n  \"a\": [],\n  \"b\": {}\n}");
  // Doubles print with the shortest digits that round-trip, and a whole value keeps `.0` so it
  // stays distinct from an integer.
  EXPECT_EQ(dump_compact(Json(100.0 / 3)), "33.333333333333336");
  EXPECT_EQ(dump_compact(Json(100.0)), "100.0");
}

TEST(JsonParse, RejectsMalformedAndKeepsDuplicates) {
  // The inputs fail for different reasons: empty text, an unclosed object, a trailing comma, data
  // after the value, an invalid UTF-8 byte in a string, a truncated literal, and single quotes.
  for (const char* bad : {"", "{", "{\"a\":1,}", "[1] 2", "\"\xff\"", "nul", "{'a':1}"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // Nesting is bounded, so a hostile document cannot exhaust the stack.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly 128 nested arrays parse and 129 is the first rejected depth. A far deeper input gets
  // the same message.
  EXPECT_TRUE(parse(nested(128)));
  for (std::size_t depth : {129, 1000000}) {
    auto deep = parse(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error(), "nesting deeper than 128 levels");
  }
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  // The parsed Value keeps both members of a repeated key, and find returns the later one.
  ASSERT_EQ(v->members.size(), 2u);
  EXPECT_EQ(v->find("a")->unsigned_value, 2u);
  // -0 is classed as Unsigned. 2^64, one past the u64 range, falls back to Float rather than
  // failing.
  EXPECT_EQ(parse("-0")->kind, Value::Kind::Unsigned);
  EXPECT_EQ(parse("18446744073709551616")->kind, Value::Kind::Float);
  // Converting to the nlohmann type and dumping it keeps every kind of array element unchanged.
  EXPECT_EQ(dump_compact(to_nlohmann(*parse(R"({"b":[1,-2,2.5,"x",null,true]})"))), R"({"b":[1,-2,2.5,"x",null,true]})");
}

}  // namespace ostrel::json
