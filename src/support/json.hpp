// Strict JSON records: the one reader and writer of every record the product
// sends, receives or stores.
//
// Reading goes through json::Value, a parsed tree that keeps object members in
// their order (duplicates included) and remembers how each number was written,
// so that records can refuse a repeated key and a non-integer where an integer
// is due. A record type declares its keys once, in write order:
//
//   struct TokenRequest { std::string session_id; std::string refresh_token; };
//   template <> struct json::Record<TokenRequest> {
//     static constexpr const char* name = "TokenRequest";
//     static constexpr auto fields = std::make_tuple(
//         json::field("session_id", &TokenRequest::session_id),
//         json::field("refresh_token", &TokenRequest::refresh_token));
//   };
//
// Reading rules: unknown keys are skipped (and may repeat); a known key that
// occurs twice fails ("duplicate field `x`"); a missing key fails ("missing
// field `x`") unless the member is a std::optional (missing or null mean none)
// or the field is declared with field_default (missing means the member's
// default, null still fails). Integers are strict: u32/u64/i64 ranges, and a
// number written with a fraction or exponent is not an integer. A record whose
// Record<> sets `accepts_list = true` may also be given as a JSON array of its
// values in key order. Messages follow one pattern: "invalid type: string
// \"3\", expected i64", "invalid value: integer `-1`, expected u32",
// "invalid length 2, expected struct SendPlan with 3 elements".
//
// Writing: to_json() gives an ordered_json with every key in declared order,
// an absent optional as null, except fields declared with field_omit, which are
// left out when absent. dump_compact / dump_pretty render it (pretty: two-space
// indent, ": " after keys, no newline at the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace ostrel::json {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- values ---

struct Value {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: a non-negative integer token
  std::int64_t signed_value = 0;     // Kind::Signed: a negative integer token
  double float_value = 0;            // Kind::Float: a token with fraction/exponent, or out of integer range
  std::string text;                  // Kind::String
  std::vector<Value> items;          // Kind::Array
  std::vector<std::pair<std::string, Value>> members;  // Kind::Object, in document order

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
  double as_double() const;  // any number kind

  // The member's value when the key occurs (the last occurrence), else null.
  const Value* find(std::string_view key) const;
};

// Parses one JSON document (RFC 8259; surrounding white space allowed), at
// most 128 arrays or objects deep.
Result<Value> parse(std::string_view text);

// Converts the strict tree into nlohmann's (duplicate keys: last wins).
Json to_nlohmann(const Value& value);

std::string dump_compact(const Json& value);
std::string dump_pretty(const Json& value);

// What a value is, in the reader's messages: `null`, `boolean `true``,
// `integer `3``, `floating point `2.5``, `string "x"`, `sequence`, `map`.
std::string describe(const Value& value);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);

// ---------------------------------------------------------------- records ---

template <class T>
struct Record;  // specialised per record type, see above

// Text enumerations: Enum<T>::names is an array of {value, "text"} pairs.
template <class T>
struct Enum;

enum class Presence { Required, DefaultWhenMissing, OmitWhenAbsent };

template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
  Presence presence;
};

template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member) { return {key, member, Presence::Required}; }
template <class T, class M>
constexpr Field<T, M> field_default(const char* key, M T::*member) { return {key, member, Presence::DefaultWhenMissing}; }
template <class T, class M>
constexpr Field<T, M> field_omit(const char* key, M T::*member) { return {key, member, Presence::OmitWhenAbsent}; }

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};
template <class T, class = void>
struct is_enum_record : std::false_type {};
template <class T>
struct is_enum_record<T, std::void_t<decltype(Enum<T>::names)>> : std::true_type {};
template <class T, class = void>
struct accepts_list : std::false_type {};
template <class T>
struct accepts_list<T, std::void_t<decltype(Record<T>::accepts_list)>> : std::bool_constant<Record<T>::accepts_list> {};

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v);
std::string enum_unknown(std::string_view text, const std::vector<std::string_view>& names);

}  // namespace detail

template <class T>
Result<T> read(const Value& v);

template <class T>
Result<T> read_into(const Value& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    return v.text;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind != Value::Kind::Bool) return fail(invalid_type(v, "a boolean"));
    return v.boolean;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    auto r = detail::read_unsigned(v, 0xFFFFFFFFull, "u32");
    if (!r) return fail(r.error());
    return static_cast<std::uint32_t>(*r);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::read_unsigned(v, ~0ull, "u64");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::read_signed(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    return v.as_double();
  } else if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) return T{};
    auto inner = read_into<typename T::value_type>(v);
    if (!inner) return fail(inner.error());
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      auto e = read_into<typename T::value_type>(item);
      if (!e) return fail(e.error());
      out.push_back(std::move(*e));
    }
    return out;
  } else if constexpr (detail::is_enum_record<T>::value) {
    if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
    std::vector<std::string_view> names;
    for (const auto& [value, text] : Enum<T>::names) {
      if (v.text == text) return value;
      names.push_back(text);
    }
    return fail(detail::enum_unknown(v.text, names));
  } else {
    static_assert(detail::is_record<T>::value, "no JSON reader for this type");
    return read<T>(v);
  }
}

template <class T>
Result<T> read(const Value& v) {
  static_assert(detail::is_record<T>::value);
  constexpr auto& fields = Record<T>::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  std::string error;

  if (v.is_array() && detail::accepts_list<T>::value) {
    std::size_t index = 0;
    auto one = [&](const auto& f) {
      if (!error.empty()) return;
      using M = std::remove_cvref_t<decltype(out.*(f.member))>;
      if (index >= v.items.size()) {
        if (f.presence != Presence::DefaultWhenMissing)
          error = fmt::format("invalid length {}, expected struct {} with {} elements", index, Record<T>::name, count);
        ++index;
        return;
      }
      auto r = read_into<M>(v.items[index++]);
      if (!r) error = r.error(); else out.*(f.member) = std::move(*r);
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (error.empty() && v.items.size() > count)
      error = fmt::format("invalid length {}, expected fewer elements in array", v.items.size());
    if (!error.empty()) return fail(error);
    return out;
  }
  if (!v.is_object()) return fail(invalid_type(v, fmt::format("struct {}", Record<T>::name)));

  bool seen[count == 0 ? 1 : count] = {};
  // Members in document order; the first problem met is the one reported.
  for (const auto& [key, value] : v.members) {
    std::size_t i = 0;
    bool known = false;
    auto one = [&](const auto& f) {
      if (known || !error.empty()) { ++i; return; }
      if (key == f.key) {
        known = true;
        if (seen[i]) { error = fmt::format("duplicate field `{}`", f.key); return; }
        seen[i] = true;
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto r = read_into<M>(value);
        if (!r) error = r.error(); else out.*(f.member) = std::move(*r);
      }
      ++i;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (!error.empty()) return fail(error);
  }
  std::size_t i = 0;
  auto missing = [&](const auto& f) {
    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
    if (error.empty() && !seen[i] && f.presence == Presence::Required && !detail::is_optional<M>::value)
      error = fmt::format("missing field `{}`", f.key);
    ++i;
  };
  std::apply([&](const auto&... f) { (missing(f), ...); }, fields);
  if (!error.empty()) return fail(error);
  return out;
}

// Parses the text and reads it as T.
template <class T>
Result<T> read_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  return read_into<T>(*v);
}

template <class T>
Json to_json(const T& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, Value>) {
    return to_nlohmann(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(value);
  } else if constexpr (detail::is_optional<T>::value) {
    return value ? to_json(*value) : Json(nullptr);
  } else if constexpr (detail::is_vector<T>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(to_json(item));
    return out;
  } else if constexpr (detail::is_enum_record<T>::value) {
    for (const auto& [v, text] : Enum<T>::names)
      if (v == value) return Json(text);
    return Json(nullptr);
  } else {
    static_assert(detail::is_record<T>::value, "no JSON writer for this type");
    Json out = Json::object();
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fl) {
            const auto& m = value.*(fl.member);
            using M = std::remove_cvref_t<decltype(m)>;
            if constexpr (detail::is_optional<M>::value) {
              if (fl.presence == Presence::OmitWhenAbsent && !m) return;
            }
            out[fl.key] = to_json(m);
          };
          (one(f), ...);
        },
        Record<T>::fields);
    return out;
  }
}

template <class T>
std::string write_compact(const T& value) { return dump_compact(to_json(value)); }
template <class T>
std::string write_pretty(const T& value) { return dump_pretty(to_json(value)); }

}  // namespace ostrel::json
