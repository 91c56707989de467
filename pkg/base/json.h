// JSON helpers on Boost.JSON: parsing, reading the game's JSON, and fixed
// records with a declared key order.
//
// Three ways JSON is used here:
//  - Game JSON (log lines): a generic tree read through Node, where every
//    number reads as a double, an integer is that double truncated toward
//    zero, and a missing key or a value of another kind reads as the zero
//    value. Never fails.
//  - Fixed records (cloud answers, config and state files, the game's nested
//    request strings): Decode<T> matches keys exactly, else without regard to
//    ASCII case; unknown keys are ignored; null leaves the field as it was; a
//    value of the wrong JSON type fails the decode. DecodeGameValue reads a
//    record out of a game tree, where whole numbers may come as doubles.
//  - Writing: Encode<T> writes a record's fields in declared order with each
//    field's emptiness rule; WriteValue / WriteSorted write a generic tree.
//    Boost.JSON's own serializer is not used for output we promise to peers
//    (it writes 3.0 as "3E0").
//
// A record opts in by declaring, inside the struct:
//   static constexpr auto JsonFields() {
//     return std::tuple{base::json::Field("deck_id", &DeckCard::deck_id),
//                       base::json::Field("decks", &Inv::decks, base::json::Emit::OmitEmpty)};
//   }
//
// Supported field types: std::string, bool, int, int64_t, uint64_t, double,
// RawJSON, boost::json::value, std::vector<T>, std::optional<T>, and nested
// records that declare JsonFields().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

// Only the tree types: the parser and the allocators stay in json.cpp and in
// the few files that use them (this header is included nearly everywhere).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "pkg/base/error.h"

namespace qm::base::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// ---- Parsing ---------------------------------------------------------------

// Depth limit for parsing; game states nest deeply.
inline constexpr size_t kMaxDepth = 1024;

// Parses text that must hold exactly one JSON value (white space around it is
// allowed). Invalid UTF-8 inside strings is accepted as it stands; numbers
// that overflow to infinity are rejected. Errors read "json: <reason>".
Result<value> Parse(std::string_view text);

// As Parse, allocating the tree from sp (e.g. a fresh monotonic_resource per
// log line, which is about twice as fast as the default allocator).
Result<value> Parse(std::string_view text, boost::json::storage_ptr sp);

// Parse(text, sp) for a task that reads one log line after another: the
// parse's working memory (kKeptParseBytes) stays with the task for its next
// line. A game state's value stack runs to a hundred kilobytes or more, and
// taking that fresh from the system for every line costs page faults (the
// heap hands it back between lines); a larger stack goes on in heap memory.
inline constexpr size_t kKeptParseBytes = 256 << 10;
Result<value> ParseLogLine(std::string_view text, boost::json::storage_ptr sp);

// Members that no reader of a kind of line looks at, left out of its tree
// while it is decoded: the text is still checked whole, as ParseLogLine
// checks it, but no tree is built for them. Each path names one member by
// the object keys from the root down to it, "[]" standing for every element
// of a list, and ends with a key; a key the parser hands over in parts is
// never matched. Only a root whose keys are all among root_keys is pruned;
// any other is decoded whole, and so is every line when there are more
// than kMaxPaths paths.
struct PruneRules {
  static constexpr size_t kMaxPaths = 8;
  static constexpr size_t kMaxSteps = 8;
  std::vector<std::vector<std::string_view>> paths;  // at most kMaxPaths of kMaxSteps
  std::vector<std::string_view> root_keys;
};

// ParseLogLine, leaving out what rules name (none when rules is null).
Result<value> ParseLogLine(std::string_view text, boost::json::storage_ptr sp,
                           const PruneRules* rules);

// Parses only the first JSON value of text; whatever follows is ignored.
Result<value> ParseFirst(std::string_view text);

// Whether JSON text holds "\u" anywhere: a text without it reads back with
// exactly the letters it shows, so a word it lacks cannot appear once it is
// decoded. Lets a caller skip decoding a nested request text cheaply.
bool HasUnicodeEscape(std::string_view text);

// ---- Log lines -------------------------------------------------------------

// A game log line cut where its JSON starts: at the first "{" of the line, or
// the first "[" when it has no "{". The brace is searched over the whole line
// first, so a bracketed tag before an object stays in the prefix.
struct LogLineParts {
  std::string_view prefix;  // the text before the JSON, ASCII white space trimmed
  std::string_view json;    // from the split point to the end; empty without one
};

// Splits line (without its terminator); both parts view line's storage.
// A line with neither "{" nor "[" gives an empty prefix and empty JSON.
LogLineParts SplitLogLine(std::string_view line);

// ---- Reading game JSON -----------------------------------------------------

// Truncates toward zero; NaN gives 0, values beyond the int64 range saturate
// at its ends. Defined for every input.
int64_t TruncateToInt64(double d);

// A read-only view of a value in a game JSON tree (or of nothing). Cheap to
// copy; valid while the tree lives. Every accessor is total.
class Node {
 public:
  Node() = default;
  explicit Node(const value* v) : v_(v) {}
  Node(const value& v) : v_(&v) {}  // NOLINT: implicit on purpose

  // Member `key` of an object, or an absent node.
  Node operator[](std::string_view key) const;
  // Member `key` matched as a record field matches it: the member named
  // exactly key, else the last one whose name equals key without regard to
  // ASCII case ("payload" for "Payload"); an absent node when there is none.
  Node MemberFold(std::string_view key) const;
  // Element i of an array, or an absent node.
  Node operator[](size_t i) const;

  bool Exists() const { return v_ != nullptr; }  // present, even if null
  bool IsNull() const { return v_ && v_->is_null(); }
  bool IsObject() const { return v_ && v_->is_object(); }
  bool IsArray() const { return v_ && v_->is_array(); }
  bool IsString() const { return v_ && v_->is_string(); }
  bool IsNumber() const { return v_ && v_->is_number(); }
  bool IsBool() const { return v_ && v_->is_bool(); }

  // Zero values when the node is absent or of another kind.
  double Num() const;            // any number kind, as a double
  int64_t Int() const;           // TruncateToInt64(Num())
  std::string_view Str() const;  // "" unless a string
  bool Bool() const;             // false unless a bool
  const object* Obj() const;     // nullptr unless an object
  const array* Arr() const;      // nullptr unless an array
  const value* Raw() const { return v_; }
  size_t Size() const;  // elements of an array or members of an object, else 0

  // Elements of an array that are of the wanted kind; others are skipped.
  std::vector<Node> Objects() const;
  std::vector<int64_t> Ints() const;           // number elements, truncated
  std::vector<std::string_view> Strs() const;  // string elements

  // Members of an object in document order.
  template <class F>  // f(std::string_view key, Node value)
  void EachMember(F&& f) const {
    if (const object* o = Obj()) {
      for (const auto& kv : *o) f(std::string_view(kv.key()), Node(kv.value()));
    }
  }

 private:
  const value* v_ = nullptr;
};

// ---- Fixed records -------------------------------------------------------

// How a field is written when it is empty (0, false, "", empty list,
// disengaged optional):
enum class Emit {
  Always,         // always written; a disengaged optional is written as null
  OmitEmpty,      // left out when empty; an engaged optional is always written
  NullWhenEmpty,  // a list (or optional) written as null when it has no rows
};

// JSON text embedded as it stands (not as a string). Empty text writes null.
struct RawJSON {
  std::string text;
  bool operator==(const RawJSON&) const = default;
};

template <class C, class M>
struct FieldSpec {
  std::string_view key;
  M C::*member;
  Emit emit;
};

template <class C, class M>
constexpr FieldSpec<C, M> Field(std::string_view key, M C::*member, Emit emit = Emit::Always) {
  return {key, member, emit};
}

// Writes the record compactly, fields in declared order, no final line feed.
template <class T>
std::string Encode(const T& record);

// As Encode, indented by two spaces, no final line feed.
template <class T>
std::string EncodeIndent(const T& record);

// Decodes the first JSON value of text into record; whatever follows it is
// ignored. Fields the text does not set keep their values. Errors read
// "json: ..." and name the field.
template <class T>
Result<void> DecodeInto(std::string_view text, T& record);

template <class T>
Result<T> Decode(std::string_view text) {
  T record{};
  if (auto r = DecodeInto(text, record); !r) return Fail(r.error());
  return record;
}

// As Decode, with the strings kept as the text sent them: an escaped
// surrogate that is not half of a pair ("\ud800") reads as the three bytes
// it would encode to (ED A0 80, no valid UTF-8), where Decode reads U+FFFD,
// a character the sender never sent; so a check for valid text
// (IsPrintableText) refuses it.
template <class T>
Result<T> DecodeAsSent(std::string_view text);

// As DecodeInto, but text must hold exactly one JSON value (white space
// around it is allowed): anything after it fails with "json: extra data after
// the value", as Parse fails.
template <class T>
Result<void> DecodeWholeInto(std::string_view text, T& record);

template <class T>
Result<T> DecodeWhole(std::string_view text) {
  T record{};
  if (auto r = DecodeWholeInto(text, record); !r) return Fail(r.error());
  return record;
}

// As DecodeInto, from a parsed value.
template <class T>
Result<void> DecodeValue(const value& v, T& record);

// As DecodeValue, for a subtree of game JSON: reads v as the text WriteValue
// writes for it would read, without writing it. So a whole double is an
// integer (3.0 reads as 3, -0.0 as 0, and beyond 2^53 the integer its
// shortest text names: 2^60 as 1152921504606847000), while 2.5 into an
// integer field still fails; and a byte of invalid UTF-8 in a string reads
// as U+FFFD. Value and RawJSON fields take the subtree as it stands.
template <class T>
Result<void> DecodeGameValue(const value& v, T& record);

// ---- Writing generic trees and pieces --------------------------------------

// Compact, object members in insertion order.
std::string WriteValue(const value& v);

// Compact, object keys in byte order at every level (the form a sorted map
// writes). Whole doubles have no fraction or exponent, however large (1e21
// is "1000000000000000000000"); other doubles as AppendDouble.
std::string WriteSorted(const value& v);
// As WriteSorted, appending to out.
void AppendSorted(std::string& out, const value& v);

// Appends s as a JSON string: quotes, backslash escapes, \b \f \n \r \t by
// name and other control characters as \u00XX, "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 bytes replaced by U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Appends d in the shortest form that reads back exactly: plain decimal for
// 1e-6 <= |d| < 1e21, else exponent form ("1e+21", "1e-7"). Precondition:
// d is finite.
void AppendDouble(std::string& out, double d);

}  // namespace qm::base::json

#include "pkg/base/json_record.inl"  // template definitions
