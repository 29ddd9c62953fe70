// JSON values of the sealed-file headers (TENV envelopes, TWM1 watermark
// records): a strict decoder and the canonical encoder whose output a reader
// compares byte for byte with the header it read.
//
// Numbers are kept as their literal text and never pass through binary
// floating point. Objects hold unique keys and have no order of their own;
// the canonical encoder sorts them by UTF-16 code units (the member order of
// RFC 8785). Decoding is iterative and refuses nesting deeper than
// kMaxJsonDepth, encoding refuses it too (so it recurses at most that deep),
// and destroying a value never recurses: a crafted header cannot exhaust the
// stack.

#ifndef TOLVENAR_ENVELOPE_CANONICAL_JSON_H_
#define TOLVENAR_ENVELOPE_CANONICAL_JSON_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tv::envelope {

// Deepest nesting of lists and objects that decoding and encoding accept (a
// scalar at the top level has depth 0, "[]" depth 1).
inline constexpr int kMaxJsonDepth = 256;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kList, kObject };
  using List = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;

  // null.
  JsonValue() = default;
  explicit JsonValue(bool b) : v_(b) {}
  explicit JsonValue(std::string s) : v_(std::move(s)) {}
  explicit JsonValue(const char* s) : v_(std::string(s)) {}
  explicit JsonValue(List list) : v_(std::move(list)) {}
  explicit JsonValue(Object object) : v_(std::move(object)) {}

  // A number given by its literal text, which is kept as it is ("1.0",
  // "-0", "1e3"); the text is not judged here.
  static JsonValue Number(std::string text);
  // A number written in shortest decimal form.
  static JsonValue Integer(int64_t n);

  JsonValue(const JsonValue&) = default;
  JsonValue& operator=(const JsonValue&) = default;
  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept = default;
  // Takes nested values apart with a work list instead of recursing.
  ~JsonValue();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_object() const { return kind() == Kind::kObject; }

  // The held value; only for the matching kind (checked by std::get).
  bool as_bool() const { return std::get<bool>(v_); }
  // The literal text of a number.
  const std::string& number_text() const { return std::get<NumberText>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member `key` of an object, or nullptr when this is not an object or
  // has no such member.
  const JsonValue* Find(std::string_view key) const;

  // Structural equality; numbers compare by their text.
  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  struct NumberText {
    std::string text;
    friend bool operator==(const NumberText&, const NumberText&) = default;
  };
  // The alternatives' order matches Kind.
  std::variant<std::monostate, bool, NumberText, std::string, List, Object> v_;
};

// Strict decoding of one whole document (RFC 8259): refused are syntax
// errors, nesting deeper than kMaxJsonDepth, a key that is not a string
// ("JSON object key is not a string"), a repeated key within one object
// ("duplicate JSON key %q"), a value that begins with a closing bracket
// ("unexpected JSON delimiter %q"), input that ends inside a list or object
// ("unterminated JSON array", "unterminated JSON object") and a second value
// after the first ("trailing JSON value"). White space around tokens is
// skipped. Numbers are kept as their text; fractions, exponents and large
// numbers are left for the encoder and the validators to judge. Inside
// strings, a byte that is not valid UTF-8 and an escape that names no
// character (a surrogate not in a pair, "\ud800") are read as U+FFFD, so
// such a document decodes but never equals its canonical form. Other syntax
// errors read "invalid JSON: <what> at offset N".
Result<JsonValue> DecodeJSON(std::string_view text);

// The canonical encoding of `value`: no white space; numbers must be
// integers ("floating point values are not supported in TENV headers") within
// ±(2^53 − 1) ("TENV JSON integer exceeds the safe range") and are written in
// shortest form ("-0" as "0"); strings and keys must be valid UTF-8 ("TENV
// JSON string is not valid Unicode", "TENV JSON object key is not valid
// Unicode"); object members come in CompareUTF16 order. The messages say
// "TENV" whichever format the value belongs to. Fails without output at the
// first failure.
Result<std::string> CanonicalJSON(const JsonValue& value);

// Appends the canonical form of one string (quotes included) to `out`: \b \t
// \n \f \r \" \\ escaped, other characters below U+0020 as \u00xx (lower-case
// hex), everything else as its own UTF-8 bytes. Fails, appending nothing,
// when `s` is not valid UTF-8.
Status AppendJSONString(std::string& out, std::string_view s);

// Orders two valid UTF-8 texts by their UTF-16 code units, compared as
// unsigned numbers; a prefix sorts first. Returns <0, 0 or >0.
int CompareUTF16(std::string_view a, std::string_view b);

// True when `s` is valid UTF-8 (no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace tv::envelope

#endif  // TOLVENAR_ENVELOPE_CANONICAL_JSON_H_
