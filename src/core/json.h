// JSON records: one declaration per record, a tolerant reader and a strict writer.
//
// A record is a plain struct whose fields are declared once, right after it, at namespace
// scope and in the struct's own namespace (the helpers are found by argument-dependent lookup):
//
//   struct FileEntry {
//     std::string path;
//     int64_t size = 0;
//     std::optional<std::string> name;
//     bool has_more = false;
//   };
//   TV_JSON_RECORD(FileEntry, TV_FIELD(path), TV_FIELD(size), TV_FIELD_OMITEMPTY(name),
//                  TV_FIELD_AS(has_more, "hasMore", tv::json::kOmitEmpty));
//
// Field forms: TV_FIELD(member), TV_FIELD_OMITEMPTY(member), TV_FIELD_NULLABLE(member), and
// TV_FIELD_AS(member, "key" [, emit]) for a key that differs from the member's name.
//
// Reading (Decode, DecodeInto, DecodeValue, DecodeValueInto):
//   - unknown keys are ignored; an absent key leaves the field as it was (its default value
//     when decoding into a fresh record); null counts as an absent key, also as a list element
//     (the element keeps its default value) and at the top level (the record stays unchanged);
//   - a key matches its field exactly or, when no key matches exactly, without regard to the
//     letter case of ASCII letters;
//   - a value of the wrong type fails with a text that names the field by its path and never
//     holds any byte of the input:
//       json: cannot unmarshal string into field "Listing.entries[2].size" of type int64
//       json: cannot unmarshal number into field "Listing.port" of type uint16: out of range
//       json: cannot unmarshal array into value of type Listing
//     (a path starts with the top-level record's name; "[*]" stands for a map value, whose key
//     is not repeated); syntax errors name only the byte offset;
//   - integers must be in range for the field's type; a number written with a fraction or an
//     exponent ("1.0", "1e3") is taken when its value is integral and below 2^53 in magnitude,
//     where a double holds it exactly, and is refused otherwise ("not an integer",
//     "out of range"); a double field takes any finite number;
//   - vectors and maps are replaced, not merged; std::optional<std::vector<T>> tells an absent
//     list from an empty one; Tri<T> tells absent from null from a value;
//   - the input must be valid UTF-8 and at most kMaxDepth arrays/objects deep;
//   - a Raw member read from text (Decode, DecodeInto) is the member's exact text with the
//     whitespace outside strings removed: key order, number text and string escapes as
//     written. Read from an already-parsed value (DecodeValue, DecodeValueInto) it is written
//     anew from that value: object keys sorted, numbers kept by value.
//   On failure DecodeInto leaves `out` partly assigned.
//
// Writing (Encode, Dump): keys in declared order; kOmitEmpty leaves a field out when it is
// empty, kNullable writes null for an empty field, kAlways writes the value (null for an empty
// std::optional or Raw); a Tri field is left out while absent. Map keys come out sorted.
// Empty means: "", 0, false, an empty vector, map or Raw, std::nullopt, a null nlohmann::json,
// an absent Tri; a record is never empty (use std::optional<Record> to omit one).
// Invalid UTF-8 in any string or key and non-finite doubles make the whole encoding fail with
// an error naming the field; the writer never throws.
//
// Types: std::string, bool, every integer type, double, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, records, Raw, Tri<T> and nlohmann::json (any value).
//
// Extension point: another type T joins by declaring, in T's namespace,
//   tv::Status FromJson(const nlohmann::json& value, T& out, const tv::json::Path& path);
//   void ToJson(nlohmann::json& out, const T& value);
// FromJson never sees null (the reader handles it) and reports a bad value with
// DecodeError(value, path, "<type name>", "<detail>"), never with the value's text. Such a
// type is never "empty" for kOmitEmpty (wrap it in std::optional to make it omissible).

#ifndef TOLVENAR_CORE_JSON_H_
#define TOLVENAR_CORE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/timefmt.h"

namespace tv::json {

// How a field is written.
enum Emit {
  kAlways,     // always written; an empty std::optional is written as null
  kOmitEmpty,  // left out when empty
  kNullable,   // written as null when empty
};

// Deepest nesting of arrays and objects that Parse (and so every reader of text) accepts.
// Copying, writing and comparing a parsed value recurse once per level, at up to about 2 KiB
// of stack a level in the sanitizer build (about 250 bytes optimised), so 128 levels take at
// most a quarter of a 1 MiB thread stack, the smallest that desktop sessions set, while no
// message this program reads nests more than a few dozen levels. The answers of a server, which
// hold what any of its clients stored, are read with DecodeAnyDepth: the bound then applies to
// each field's value, and a deeper one is left out rather than failing the answer.
inline constexpr int kMaxDepth = 128;

namespace internal {
class Source;
struct PathAccess;
}  // namespace internal

// Where a value sits inside the document being read or written; lives on the stack of the
// reader or writer, each level pointing to its parent. String() renders it for error texts.
class Path {
 public:
  struct MapValue {};

  // The top level; `root` is the top-level record's name, or empty.
  explicit Path(std::string_view root = {}) : key_(root) {}
  Path(const Path& parent, std::string_view key) : parent_(&parent), key_(key), kind_(kKey), member_(key) {}
  Path(const Path& parent, size_t index) : parent_(&parent), index_(index), kind_(kIndex) {}
  Path(const Path& parent, MapValue) : parent_(&parent), kind_(kMap) {}
  Path(const Path&) = delete;
  Path& operator=(const Path&) = delete;

  bool is_root() const { return parent_ == nullptr; }
  // "Listing.entries[2].size"; the root alone renders as its name.
  std::string String() const;

 private:
  friend class internal::Source;
  friend struct internal::PathAccess;
  enum Kind : uint8_t { kRoot, kKey, kIndex, kMap };
  Path(std::string_view root, const internal::Source* source, std::vector<std::string>* left_out)
      : key_(root), source_(source), left_out_(left_out) {}
  Path(const Path& parent, Kind kind, std::string_view key, std::string_view member)
      : parent_(&parent), key_(key), kind_(kind), member_(member) {}

  const Path* parent_ = nullptr;
  std::string_view key_;  // the declared key (kKey) or the root's name
  size_t index_ = 0;
  Kind kind_ = kRoot;
  // Reading from text: the key as it stands in the document (kKey, kMap; no data: unknown),
  // the document (root only) and, once looked up, the exact text of the value here.
  std::string_view member_;
  const internal::Source* source_ = nullptr;
  mutable std::optional<std::string_view> span_;
  // Root only: a read of any nesting (DecodeAnyDepth) notes here the fields it left out.
  std::vector<std::string>* left_out_ = nullptr;
};

// The reader's error for `value` that does not fit `type` at `path`:
// `json: cannot unmarshal <kind> into field "<path>" of type <type>[: <detail>]`, or
// `... into value of type <type>...` at the top level. Only the kind of `value` (string,
// number, ...) enters the text.
Error DecodeError(const nlohmann::json& value, const Path& path, std::string_view type, std::string_view detail = {});

namespace internal {
struct RawAccess;
}

// A raw JSON sub-document, kept as its compact text (empty: no value): the source text with
// the whitespace outside strings removed, everything else (key order, number text such as
// "1.0" or a 30-digit integer, string escapes) as written. Read from any member (null gives
// "null"); written back verbatim (re-indented only when the output is indented).
class Raw {
 public:
  Raw() = default;
  // Validates and compacts `text`; errors as for json::Parse.
  static Result<Raw> Parse(std::string_view text);
  // As Parse, for a text of any nesting (an answer passed on as it came); errors as for
  // json::ParseAnyDepth.
  static Result<Raw> ParseAnyDepth(std::string_view text);
  // Writes `value` compact: keys sorted, numbers by value. Fails on invalid UTF-8.
  static Result<Raw> FromValue(const nlohmann::json& value);

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;

 private:
  friend struct internal::RawAccess;
  explicit Raw(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A field that tells an absent key from null from a value (for patches where absent and null
// mean "unchanged" and any value, even "", [] or {}, means "set"). Written: left out while
// absent, null, or the value.
template <class T>
class Tri {
 public:
  using value_type = T;

  Tri() = default;                                            // absent
  Tri(T value) : state_(kValue), value_(std::move(value)) {}  // NOLINT: implicit by design
  static Tri Null() {
    Tri t;
    t.state_ = kNull;
    return t;
  }

  bool absent() const { return state_ == kAbsent; }
  bool is_null() const { return state_ == kNull; }
  bool has_value() const { return state_ == kValue; }
  // The value; T{} unless has_value().
  const T& value() const { return value_; }
  T& value() { return value_; }
  const T& operator*() const { return value_; }
  T& operator*() { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }
  friend bool operator==(const Tri&, const Tri&) = default;

 private:
  enum State : uint8_t { kAbsent, kNull, kValue };
  State state_ = kAbsent;
  T value_{};
};

// Parses a whole document. Errors never echo the input: "json: unexpected end of JSON input",
// "json: syntax error at byte N" (N counted from 1), "json: exceeded max depth".
Result<nlohmann::json> Parse(std::string_view text);

// Parses a whole document of any nesting (errors as Parse's, never "exceeded max depth"). Parsing
// and destroying the value cost no stack, but copying, writing or comparing it whole recurse once
// per level: read it only with DecodeValueAnyDepth.
Result<nlohmann::json> ParseAnyDepth(std::string_view text);

// Checks that `text` is one whole document of any nesting, without building it (errors as
// ParseAnyDepth's). For answers passed on as text.
Status CheckAnyDepth(std::string_view text);

// Writes `value` compact (indent < 0) or indented by `indent` spaces; object keys sorted.
Result<std::string> Dump(const nlohmann::json& value, int indent = -1);

// ---------------------------------------------------------------------------------------------
// Implementation details used by the templates below.
namespace internal {

template <class T>
struct Tag {};

template <class T>
concept Record = requires {
  { TvJsonRecordName(Tag<T>{}) } -> std::convertible_to<std::string_view>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsTri : std::false_type {};
template <class T>
struct IsTri<Tri<T>> : std::true_type {};

// Whether T holds values of any shape (nlohmann::json, Raw, a type with its own FromJson, or
// lists, maps, optionals of them), which are copied or written whole and so are held to the
// depth bound by a read of any nesting. Records are judged field by field, and every other
// type refuses a nested value at its first level.
template <class T>
struct HoldsFreeForm : std::bool_constant<std::is_same_v<T, nlohmann::json> || std::is_same_v<T, Raw> ||
                                          (!Record<T> && !std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>)> {
};
template <class T>
struct HoldsFreeForm<std::optional<T>> : HoldsFreeForm<T> {};
template <class T, class A>
struct HoldsFreeForm<std::vector<T, A>> : HoldsFreeForm<T> {};
template <class T, class C, class A>
struct HoldsFreeForm<std::map<std::string, T, C, A>> : HoldsFreeForm<T> {};
template <class T>
struct HoldsFreeForm<Tri<T>> : HoldsFreeForm<T> {};

template <class T>
concept HasFromJson = requires(const nlohmann::json& j, T& out, const Path& p) {
  { FromJson(j, out, p) } -> std::same_as<Status>;
};
template <class T>
concept HasToJson = requires(nlohmann::json& j, const T& v) {
  ToJson(j, v);
};

struct RawAccess {
  static Raw Make(std::string text) { return Raw(std::move(text)); }
};

// The text a document was parsed from, for the exact text of Raw members; lives on the stack
// of DecodeInto, beside the root Path that points to it.
class Source {
 public:
  explicit Source(std::string_view text);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // The exact text of the value at `p` (a path under a root made with this source), or empty
  // when the path does not lead to a value of the document.
  std::string_view Span(const Path& p) const;

 private:
  struct Index;
  struct Cache;
  const Index& IndexOf(std::string_view container) const;

  std::string_view text_;
  mutable std::unique_ptr<Cache> cache_;  // indexes of the containers looked into
};

struct PathAccess {
  static Path Root(std::string_view name, const Source* source, std::vector<std::string>* left_out = nullptr) {
    return Path(name, source, left_out);
  }
  // The list of a read of any nesting that `p` belongs to, else null (a read of a bounded document).
  static std::vector<std::string>* LeftOut(const Path& p);
  // The levels from the root to `p`, the root counted, at most `limit` + 1.
  static int Depth(const Path& p, int limit);
  // A record field declared as `key`, found in the document under `member`.
  static Path Field(const Path& parent, std::string_view key, std::string_view member) {
    return Path(parent, Path::kKey, key, member);
  }
  // A map value found in the document under `member`.
  static Path MapEntry(const Path& parent, std::string_view member) { return Path(parent, Path::kMap, {}, member); }
  // The exact text of the value at `p` when its document was read from text, else empty.
  static std::string_view Span(const Path& p);
};

// Leaf readers (json.cc); none of them sees null.
Status ReadString(const nlohmann::json& j, std::string& out, const Path& p);
Status ReadBool(const nlohmann::json& j, bool& out, const Path& p);
Status ReadDouble(const nlohmann::json& j, double& out, const Path& p);
Status ReadSigned(const nlohmann::json& j, int64_t& out, int64_t min, int64_t max, int bits, const Path& p);
Status ReadUnsigned(const nlohmann::json& j, uint64_t& out, uint64_t max, int bits, const Path& p);
Status ReadRaw(const nlohmann::json& j, Raw& out, const Path& p);
// The member for `key`: exact match, else the first ASCII case-insensitive one; null if none.
// `found`, when given, receives the member's own key.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key, std::string_view* found = nullptr);

// Parse of `text` that lies `base` bytes into a larger document: syntax errors tell the byte in
// that document. `bounded`: refused when nested deeper than kMaxDepth.
Result<nlohmann::json> ParseAt(std::string_view text, size_t base, bool bounded = true);

// True when `value` nests at most kMaxDepth arrays/objects deep; walks it without recursion.
bool ValueWithinDepth(const nlohmann::json& value);
// For a read of any nesting: whether the member `j` of the field at `p` is read (it nests at most
// kMaxDepth deep) or left out, its path then noted in `left_out`.
bool KeepMember(const nlohmann::json& j, const Path& p, std::vector<std::string>& left_out);
// For a read of any nesting: "json: exceeded max depth" for a record at `p` deeper than kMaxDepth
// (records that hold records of their own type).
Status RecordWithinDepth(const Path& p);
// For a read of any nesting: "json: exceeded max depth" for a value outside a record field that
// nests deeper than kMaxDepth, and so cannot be copied or written without deep recursion.
Status FreeValueWithinDepth(const nlohmann::json& j, const Path& p);

// One member of an object read by SplitObject: its decoded key and its value's text as written.
struct LooseMember {
  std::string key;
  std::string_view value;
};
// True when the first byte of `text` after whitespace opens an object.
bool IsObjectText(std::string_view text);
// The members of the object `text` (IsObjectText), in document order. The object's own structure
// is checked (keys that are JSON strings, colons, commas, nothing after the closing brace); each
// value is only delimited: a string to its closing quote, an array or object to its matching
// bracket, at any depth, anything else to the end of its run of letters, digits, '+', '-' and
// '.'. Errors as Parse's.
Status SplitObject(std::string_view text, std::vector<LooseMember>& out);
// The member for `key`, chosen as FindMember chooses among the members of a parsed object (an
// exact key, else the first ASCII case-insensitive one in key order; the last of equal keys).
const LooseMember* FindLooseMember(const std::vector<LooseMember>& members, std::string_view key);
// `text` without the whitespace outside strings, as a Raw member, unchecked.
Raw UncheckedRaw(std::string_view text);

// Text builder with sticky error; never throws.
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key, const Path& p);
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v, const Path& p);
  void String(std::string_view v, const Path& p);
  void RawValue(const Raw& v);
  void Value(const nlohmann::json& v, const Path& p);
  Result<std::string> Finish() &&;

 private:
  void Prefix();
  void Newline();
  void BeginKey();
  void EndKey();
  void Fail(const Path& p, std::string_view what);

  std::string out_;
  int indent_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  std::optional<Error> err_;
};

template <class T>
Status Read(const nlohmann::json& j, T& out, const Path& p);
template <class T>
void Write(Writer& w, const T& v, const Path& p);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsTri<T>::value) {
    return v.absent();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Raw> || IsVector<T>::value ||
                       IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else {
    return false;  // records and extension types
  }
}

class ReadVisitor {
 public:
  template <class T>
  using Ref = T&;
  ReadVisitor(const nlohmann::json& object, const Path& path)
      : object_(object), path_(path), left_out_(PathAccess::LeftOut(path)) {
    if (left_out_ != nullptr) status = RecordWithinDepth(path);
  }

  template <class T>
  void operator()(std::string_view key, T& field, Emit = kAlways) {
    if (!status) return;
    std::string_view found;
    const nlohmann::json* member = FindMember(object_, key, &found);
    if (member == nullptr) return;
    Path p = PathAccess::Field(path_, key, found);
    // Only a value of any shape is left out, so that one deep value costs only its own field.
    if constexpr (HoldsFreeForm<T>::value) {
      // A Raw member read from text keeps that text, which costs no recursion at any depth.
      const bool text_kept = std::is_same_v<T, Raw> && !PathAccess::Span(p).empty();
      if (left_out_ != nullptr && !text_kept && !KeepMember(*member, p, *left_out_)) return;
    }
    status = Read(*member, field, p);
  }

  Status status;

 private:
  const nlohmann::json& object_;
  const Path& path_;
  std::vector<std::string>* left_out_;  // a read of any nesting
};

// Reads the fields of a record from the members of an object split by SplitObject: a Raw field
// takes its member's text unchecked, any other field its member parsed and read as Read does.
class ShallowReadVisitor {
 public:
  template <class T>
  using Ref = T&;
  // `text`: the document that `members` lie in.
  ShallowReadVisitor(std::string_view text, const std::vector<LooseMember>& members, const Path& path)
      : text_(text), members_(members), path_(path) {}

  template <class T>
  void operator()(std::string_view key, T& field, Emit = kAlways) {
    if (!status) return;
    const LooseMember* member = FindLooseMember(members_, key);
    if (member == nullptr) return;
    if constexpr (std::is_same_v<T, Raw>) {
      field = UncheckedRaw(member->value);
    } else {
      auto value = ParseAt(member->value, static_cast<size_t>(member->value.data() - text_.data()));
      if (!value) {
        status = Fail(value.error());
        return;
      }
      Path p = PathAccess::Field(path_, key, member->key);
      status = Read(*value, field, p);
    }
  }

  Status status;

 private:
  const std::string_view text_;
  const std::vector<LooseMember>& members_;
  const Path& path_;
};

class WriteVisitor {
 public:
  template <class T>
  using Ref = const T&;
  WriteVisitor(Writer& w, const Path& path) : w_(w), path_(path) {}

  template <class T>
  void operator()(std::string_view key, const T& field, Emit emit = kAlways) {
    if constexpr (IsTri<T>::value) {
      if (field.absent()) return;
    }
    bool empty = IsEmpty(field);
    if (empty && emit == kOmitEmpty) return;
    Path p(path_, key);
    w_.Key(key, p);
    if (empty && emit == kNullable) {
      w_.Null();
    } else {
      Write(w_, field, p);
    }
  }

 private:
  Writer& w_;
  const Path& path_;
};

template <class T>
constexpr std::string_view RootName() {
  if constexpr (Record<T>) {
    return TvJsonRecordName(Tag<T>{});
  } else {
    return {};
  }
}

template <class T>
Status Read(const nlohmann::json& j, T& out, const Path& p) {
  if constexpr (IsTri<T>::value) {
    if (j.is_null()) {
      out = T::Null();
      return Ok();
    }
    typename T::value_type v{};
    TV_RETURN_IF_ERROR(Read(j, v, p));
    out = T(std::move(v));
    return Ok();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return ReadRaw(j, out, p);
  } else {
    if (j.is_null()) return Ok();
    if constexpr (std::is_same_v<T, std::string>) {
      return ReadString(j, out, p);
    } else if constexpr (std::is_same_v<T, bool>) {
      return ReadBool(j, out, p);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      int64_t v = 0;
      TV_RETURN_IF_ERROR(
          ReadSigned(j, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int(sizeof(T) * 8), p));
      out = static_cast<T>(v);
      return Ok();
    } else if constexpr (std::is_integral_v<T>) {
      uint64_t v = 0;
      TV_RETURN_IF_ERROR(ReadUnsigned(j, v, std::numeric_limits<T>::max(), int(sizeof(T) * 8), p));
      out = static_cast<T>(v);
      return Ok();
    } else if constexpr (std::is_same_v<T, double>) {
      return ReadDouble(j, out, p);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
      TV_RETURN_IF_ERROR(FreeValueWithinDepth(j, p));
      out = j;
      return Ok();
    } else if constexpr (IsOptional<T>::value) {
      out.emplace();
      return Read(j, *out, p);
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return Fail(DecodeError(j, p, "array"));
      out.clear();
      out.reserve(j.size());
      size_t i = 0;
      for (const nlohmann::json& elem : j) {
        Path ip(p, i++);
        typename T::value_type v{};
        TV_RETURN_IF_ERROR(Read(elem, v, ip));
        out.push_back(std::move(v));
      }
      return Ok();
    } else if constexpr (IsMap<T>::value) {
      if (!j.is_object()) return Fail(DecodeError(j, p, "object"));
      out.clear();
      for (const auto& [key, elem] : j.template get_ref<const nlohmann::json::object_t&>()) {
        Path mp = PathAccess::MapEntry(p, key);
        typename T::mapped_type v{};
        TV_RETURN_IF_ERROR(Read(elem, v, mp));
        out.emplace(key, std::move(v));
      }
      return Ok();
    } else if constexpr (Record<T>) {
      if (!j.is_object()) return Fail(DecodeError(j, p, TvJsonRecordName(Tag<T>{})));
      ReadVisitor v(j, p);
      TvJsonFields(v, out);
      return v.status;
    } else {
      static_assert(HasFromJson<T>,
                    "no JSON reader for this type: declare it with TV_JSON_RECORD "
                    "or give it FromJson/ToJson (see core/json.h)");
      TV_RETURN_IF_ERROR(FreeValueWithinDepth(j, p));
      return FromJson(j, out, p);
    }
  }
}

template <class T>
void Write(Writer& w, const T& v, const Path& p) {
  if constexpr (IsTri<T>::value) {
    if (v.has_value()) {
      Write(w, *v, p);
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v, p);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Double(v, p);
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.RawValue(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.Value(v, p);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      Write(w, *v, p);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    size_t i = 0;
    for (const auto& elem : v) {
      Path ip(p, i++);
      Write(w, static_cast<const typename T::value_type&>(elem), ip);
    }
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    Path mp(p, Path::MapValue{});
    for (const auto& [key, elem] : v) {
      w.Key(key, mp);
      Write(w, elem, mp);
    }
    w.EndObject();
  } else if constexpr (Record<T>) {
    w.BeginObject();
    WriteVisitor visitor(w, p);
    TvJsonFields(visitor, v);
    w.EndObject();
  } else {
    static_assert(HasToJson<T>,
                  "no JSON writer for this type: declare it with TV_JSON_RECORD "
                  "or give it FromJson/ToJson (see core/json.h)");
    nlohmann::json j;
    ToJson(j, v);
    w.Value(j, p);
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------

// Reads `value` (already parsed) into `out`; fields without a key keep their values.
template <class T>
Status DecodeValueInto(const nlohmann::json& value, T& out) {
  Path root(internal::RootName<T>());
  return internal::Read(value, out, root);
}

template <class T>
Result<T> DecodeValue(const nlohmann::json& value) {
  T out{};
  TV_RETURN_IF_ERROR(DecodeValueInto(value, out));
  return out;
}

// Parses `text` and reads it into `out`; Raw members get their exact text.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  TV_ASSIGN_OR_RETURN(nlohmann::json value, Parse(text));
  internal::Source source(text);
  Path root = internal::PathAccess::Root(internal::RootName<T>(), &source);
  return internal::Read(value, out, root);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  TV_RETURN_IF_ERROR(DecodeInto(text, out));
  return out;
}

// Reads `value`, as ParseAnyDepth gives it, into `out` as DecodeValueInto does, except that a
// record field whose value nests deeper than kMaxDepth is left out (the field keeps its value),
// its path (as Path::String renders it) added to `left_out`; a value that deep outside a record
// field fails ("json: exceeded max depth"). For the answers of a server, which hold what other
// writers stored as deep as they liked: one such value costs that value, not the document, and
// reading it costs no stack beyond kMaxDepth levels.
template <class T>
Status DecodeValueAnyDepthInto(const nlohmann::json& value, T& out, std::vector<std::string>& left_out) {
  Path root = internal::PathAccess::Root(internal::RootName<T>(), nullptr, &left_out);
  return internal::Read(value, out, root);
}

// As DecodeInto, for a document of any nesting read as DecodeValueAnyDepthInto reads it, except
// that Raw members get their exact text, however deep it nests.
template <class T>
Status DecodeAnyDepthInto(std::string_view text, T& out, std::vector<std::string>& left_out) {
  TV_ASSIGN_OR_RETURN(nlohmann::json value, ParseAnyDepth(text));
  internal::Source source(text);
  Path root = internal::PathAccess::Root(internal::RootName<T>(), &source, &left_out);
  return internal::Read(value, out, root);
}

template <class T>
Result<T> DecodeAnyDepth(std::string_view text, std::vector<std::string>& left_out) {
  T out{};
  TV_RETURN_IF_ERROR(DecodeAnyDepthInto(text, out, left_out));
  return out;
}

// As DecodeInto, except that the record's Raw fields are not checked: of an object, only its own
// structure and the values of the record's other fields are read, and a Raw field keeps its
// member's text (compacted) whatever that holds (a number out of range, a lone surrogate escape,
// bytes that are not UTF-8, nesting at any depth), for whoever reads it later to judge. A text
// that is not an object is read as DecodeInto reads it. For records such as a message envelope,
// whose own fields must be read even when the body they carry is broken.
template <internal::Record T>
Status DecodeShallowInto(std::string_view text, T& out) {
  if (!internal::IsObjectText(text)) return DecodeInto(text, out);
  std::vector<internal::LooseMember> members;
  TV_RETURN_IF_ERROR(internal::SplitObject(text, members));
  internal::Source source(text);
  Path root = internal::PathAccess::Root(internal::RootName<T>(), &source);
  internal::ShallowReadVisitor v(text, members, root);
  TvJsonFields(v, out);
  return v.status;
}

template <internal::Record T>
Result<T> DecodeShallow(std::string_view text) {
  T out{};
  TV_RETURN_IF_ERROR(DecodeShallowInto(text, out));
  return out;
}

// Writes `value` compact (indent < 0) or indented by `indent` spaces.
template <class T>
Result<std::string> Encode(const T& value, int indent = -1) {
  internal::Writer w(indent);
  Path root(internal::RootName<T>());
  internal::Write(w, value, root);
  return std::move(w).Finish();
}

// Encodes `value` as a Raw member (no second parse).
template <class T>
Result<Raw> EncodeRaw(const T& value) {
  TV_ASSIGN_OR_RETURN(std::string text, Encode(value));
  return internal::RawAccess::Make(std::move(text));
}

}  // namespace tv::json

namespace tv {

// JSON form of a point in time: RFC 3339 text, the fraction of a second only
// as long as needed and the zone offset kept. Found by argument-dependent
// lookup for every Time field.
Status FromJson(const nlohmann::json& value, Time& out, const json::Path& path);
void ToJson(nlohmann::json& out, const Time& value);

}  // namespace tv

// Declares the JSON fields of `Type`, in the order in which they are written. Use at
// namespace scope in the namespace of `Type`, followed by a semicolon.
#define TV_JSON_RECORD(Type, ...)                                                                        \
  [[maybe_unused]] inline constexpr std::string_view TvJsonRecordName(::tv::json::internal::Tag<Type>) { \
    return #Type;                                                                                        \
  }                                                                                                      \
  template <class TvVisitor_>                                                                            \
  void TvJsonFields([[maybe_unused]] TvVisitor_& tv_v_,                                                  \
                    [[maybe_unused]] typename TvVisitor_::template Ref<Type> tv_r_) {                    \
    __VA_ARGS__;                                                                                         \
  }                                                                                                      \
  static_assert(true)

// A field whose key is the member's name; optional Emit (default kAlways).
#define TV_FIELD(member, ...) tv_v_(#member, tv_r_.member __VA_OPT__(, ) __VA_ARGS__)
// A field left out when empty.
#define TV_FIELD_OMITEMPTY(member) tv_v_(#member, tv_r_.member, ::tv::json::kOmitEmpty)
// A field written as null when empty.
#define TV_FIELD_NULLABLE(member) tv_v_(#member, tv_r_.member, ::tv::json::kNullable)
// A field with its own key: TV_FIELD_AS(next_cursor, "nextCursor", tv::json::kOmitEmpty).
#define TV_FIELD_AS(member, key, ...) tv_v_(key, tv_r_.member __VA_OPT__(, ) __VA_ARGS__)

#endif  // TOLVENAR_CORE_JSON_H_
