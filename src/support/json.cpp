/*
 * Builds the strict Value tree out of nlohmann's SAX parser and supplies the shared pieces the
 * record templates rely on: error texts, describing a value, range-checked integer reads and
 * conversion back to nlohmann's ordered tree. TreeBuilder keeps a stack of the open containers.
 * Each finished scalar or closed container goes into the innermost open one, or becomes the result
 * when none is open. parse() runs the builder and turns a refusal into a message with line and
 * column, or a depth error.
 */
#include "support/json.hpp"

#include <cmath>

namespace ostrel::json {

namespace {

// Deeper documents are refused: the tree is copied and destroyed recursively,
// so an unbounded depth from outside (a response body, a page call) could
// exhaust a thread's stack. No record of ours comes near this.
constexpr std::size_t kMaxDepth = 128;

// Builds a Value tree from nlohmann's SAX events, which already validate the
// grammar and UTF-8 and tell integer tokens from the others.
class TreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Each event returns true to continue; returning false stops sax_parse, which then reports
  // failure.
  bool null() { return put(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::Bool;
    v.boolean = b;
    return put(std::move(v));
  }
  // Sorts by sign so Unsigned means non-negative and Signed means negative, whichever event
  // nlohmann used: 5 becomes Unsigned 5 and -5 becomes Signed -5.
  bool number_integer(number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Value::Kind::Signed;
      v.signed_value = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v;
    v.kind = Value::Kind::Unsigned;
    v.unsigned_value = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) {
    Value v;
    v.kind = Value::Kind::Float;
    v.float_value = f;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    Value v;
    v.kind = Value::Kind::String;
    v.text = std::move(s);
    return put(std::move(v));
  }
  // Returning false stops the parse.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    // The stack holds the open containers, so with 128 open the next object or array is refused
    // and parse() reports the depth.
    if (stack_.size() >= kMaxDepth) return too_deep();
    Value v;
    v.kind = Value::Kind::Object;
    stack_.push_back(std::move(v));
    return true;
  }
  bool key(string_t& k) {
    // Appends the key with a null placeholder, which the next put() fills. A repeated key becomes
    // a second entry, so duplicates stay visible to the readers.
    stack_.back().members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return too_deep();
    Value v;
    v.kind = Value::Kind::Array;
    stack_.push_back(std::move(v));
    return true;
  }
  bool end_array() { return close(); }
  // The byte position is kept for the line and column in parse()'s message.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    error_position_ = position;
    return false;
  }

  std::optional<Value> result;
  std::size_t error_position_ = 0;
  bool too_deep_ = false;

 private:
  bool too_deep() {
    too_deep_ = true;
    return false;
  }
  // For an object, the value belongs to the member whose key was appended last.
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (stack_.back().kind == Value::Kind::Object) {
      stack_.back().members.back().second = std::move(v);
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Value> stack_;
};

// Adds ".0" when fmt prints a whole number, so 3.0 reads "3.0" in messages and is not taken for an
// integer. "1e+20" already has an exponent and is left as it is.
std::string float_text(double f) {
  if (!std::isfinite(f)) return fmt::format("{}", f);
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

double Value::as_double() const {
  switch (kind) {
    case Kind::Unsigned: return static_cast<double>(unsigned_value);
    case Kind::Signed: return static_cast<double>(signed_value);
    case Kind::Float: return float_value;
    // Non-numbers give 0; callers check is_number() first.
    default: return 0;
  }
}

// Scans every member and keeps the last match, the same rule to_nlohmann applies to duplicates.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == key) found = &v;
  return found;
}

Result<Value> parse(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  try {
    // The final true makes the parse strict, so text left over after the document fails.
    // Exceptions thrown from inside are treated as a failed parse.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // Checked first, since the depth refusal also leaves ok false.
  if (builder.too_deep_) return fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
  if (!ok || !builder.result) {
    // Position of the offending byte as line and column, counted from 1.
    std::size_t line = 1, column = 0;
    std::size_t end = std::min(builder.error_position_, text.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    // An error at position 0 is reported as column 1, not column 0.
    if (column == 0 && end == 0) column = 1;
    // Empty or whitespace-only input gets the EOF wording.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return fail(fmt::format("EOF while parsing a value at line {} column {}", line, column));
    return fail(fmt::format("invalid JSON at line {} column {}", line, column));
  }
  return std::move(*builder.result);
}

Json to_nlohmann(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Bool: return Json(v.boolean);
    case Value::Kind::Unsigned: return Json(v.unsigned_value);
    case Value::Kind::Signed: return Json(v.signed_value);
    case Value::Kind::Float: return Json(v.float_value);
    case Value::Kind::String: return Json(v.text);
    case Value::Kind::Array: {
      Json out = Json::array();
      for (const auto& item : v.items) out.push_back(to_nlohmann(item));
      return out;
    }
    case Value::Kind::Object: {
      Json out = Json::object();
      // Assigning by key means a later duplicate overwrites the earlier one while the first
      // occurrence keeps its position.
      for (const auto& [k, item] : v.members) out[k] = to_nlohmann(item);
      return out;
    }
  }
  return Json(nullptr);
}

// The replace handler writes invalid UTF-8 as U+FFFD instead of throwing, and ensure_ascii false
// leaves other non-ASCII text unescaped.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_value);
    case Value::Kind::Signed: return fmt::format("integer `{}`", v.signed_value);
    case Value::Kind::Float: return fmt::format("floating point `{}`", float_text(v.float_value));
    // Going through the dumper gives the string quoted and escaped as JSON.
    case Value::Kind::String: return fmt::format("string {}", dump_compact(Json(v.text)));
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

namespace detail {

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  // A negative integer is a value error ("invalid value: integer `-1`, expected u32"), while a
  // float or a non-number is a type error.
  if (v.kind == Value::Kind::Signed) return fail(invalid_value(v, expected));
  if (v.kind != Value::Kind::Unsigned) return fail(invalid_type(v, expected));
  if (v.unsigned_value > max) return fail(invalid_value(v, expected));
  return v.unsigned_value;
}

Result<std::int64_t> read_signed(const Value& v) {
  if (v.kind == Value::Kind::Signed) return v.signed_value;
  if (v.kind != Value::Kind::Unsigned) return fail(invalid_type(v, "i64"));
  // Values above INT64_MAX cannot be cast, so they are reported as out of range.
  if (v.unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_value(v, "i64"));
  return static_cast<std::int64_t>(v.unsigned_value);
}

// Gives, for example, "unknown variant `x`, expected one of `a`, `b`".
std::string enum_unknown(std::string_view text, const std::vector<std::string_view>& names) {
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", text, list);
}

}  // namespace detail

}  // namespace ostrel::json
