// Template definitions for json.h: encoding and decoding of records that
// declare JsonFields(). Included at the end of json.h; not a public header.
#pragma once

#include <cmath>
#include <concepts>
#include <type_traits>
#include <utility>

#include "pkg/base/text.h"

namespace qm::base::json {

namespace detail {

template <class T>
concept Record = requires {
  T::JsonFields();
};

template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class>
inline constexpr bool kUnsupported = false;

// The chain of keys leading to a field, for error messages.
struct Path {
  const Path* parent;
  std::string_view key;
};

void AppendValue(std::string& out, const value& v);
void AppendInteger(std::string& out, int64_t i);
void AppendUnsigned(std::string& out, uint64_t u);
void AppendFloat(std::string& out, double d);  // null when not finite
std::string Indent(std::string_view compact);
Error TypeError(const value& v, const Path* path, std::string_view type);

// The integer WriteValue's text for d reads as, or nothing when d is not
// whole or that integer does not fit (see DecodeGameValue).
std::optional<int64_t> WrittenInt64(double d);
std::optional<uint64_t> WrittenUint64(double d);
// out = s with each byte that is not part of valid UTF-8 replaced by U+FFFD,
// as WriteValue's text reads back.
void AssignWrittenString(std::string& out, std::string_view s);

// Parses text (all of it when whole, else its first value) into a tree that
// lives for the call only, and returns decode(tree, record).
using DecodeFn = Result<void> (*)(const value& tree, void* record);
Result<void> ParseThenDecode(std::string_view text, bool whole, DecodeFn decode, void* record,
                             bool as_sent = false);

// ---- Encoding ----

// The emptiness OmitEmpty and NullWhenEmpty test: zero numbers, false, empty
// text and lists, absent optionals; records are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return v.text.empty();
  } else if constexpr (std::is_same_v<T, value>) {
    return v.is_null();
  } else {
    return false;
  }
}

template <Record T>
void EncodeRecord(std::string& out, const T& record);

template <class T>
void EncodeTo(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendFloat(out, static_cast<double>(v));
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    AppendInteger(out, static_cast<int64_t>(v));
  } else if constexpr (kIsInteger<T>) {
    AppendUnsigned(out, static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
  } else if constexpr (std::is_same_v<T, value>) {
    AppendValue(out, v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      EncodeTo<typename T::value_type>(out, e);
    }
    out += ']';
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeTo(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v);
  } else {
    static_assert(kUnsupported<T>, "type not supported by base::json");
  }
}

template <class C, class M>
void EncodeField(std::string& out, const C& record, const FieldSpec<C, M>& f, bool& first) {
  const M& m = record.*(f.member);
  if (f.emit == Emit::OmitEmpty && IsEmpty(m)) return;
  if (!first) out += ',';
  first = false;
  AppendString(out, f.key);
  out += ':';
  if constexpr (IsVector<M>::value) {
    if (f.emit == Emit::NullWhenEmpty && m.empty()) {
      out += "null";
      return;
    }
  }
  EncodeTo(out, m);
}

template <Record T>
void EncodeRecord(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply([&](const auto&... f) { (EncodeField(out, record, f, first), ...); }, T::JsonFields());
  out += '}';
}

// ---- Decoding ----
//
// as_written: read the tree as the text WriteValue writes for it would read
// (DecodeGameValue); otherwise as it was parsed.

template <Record T>
Result<void> DecodeRecord(const value& v, T& record, const Path* path, bool as_written);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return "int64";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int";
  } else if constexpr (kIsInteger<T>) {
    return "integer";
  } else if constexpr (IsVector<T>::value) {
    return "array";
  } else {
    return "object";
  }
}

// Integer fields take integer literals that fit; 1.5 or 1e3 do not (unless
// as_written, where a whole double is the integer its text names).
template <class T>
Result<void> DecodeInteger(const value& v, T& out, const Path* path, bool as_written) {
  if (v.is_int64() && std::in_range<T>(v.get_int64())) {
    out = static_cast<T>(v.get_int64());
    return {};
  }
  if (v.is_uint64() && std::in_range<T>(v.get_uint64())) {
    out = static_cast<T>(v.get_uint64());
    return {};
  }
  // The literal -0 is kept as a double so that its sign survives; as an
  // integer it is plain 0.
  if (v.is_double() && v.get_double() == 0.0 && std::signbit(v.get_double())) {
    out = 0;
    return {};
  }
  if (as_written && v.is_double()) {
    if constexpr (std::is_signed_v<T>) {
      if (auto i = WrittenInt64(v.get_double()); i && std::in_range<T>(*i)) {
        out = static_cast<T>(*i);
        return {};
      }
    } else {
      if (auto u = WrittenUint64(v.get_double()); u && std::in_range<T>(*u)) {
        out = static_cast<T>(*u);
        return {};
      }
    }
  }
  return Fail(TypeError(v, path, TypeName<T>()));
}

// null leaves out as it was; a value of the wrong JSON type fails.
template <class T>
Result<void> DecodeTo(const value& v, T& out, const Path* path, bool as_written) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(TypeError(v, path, TypeName<T>()));
    const std::string_view s(v.get_string().data(), v.get_string().size());
    if (as_written) {
      AssignWrittenString(out, s);
    } else {
      out.assign(s);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Fail(TypeError(v, path, TypeName<T>()));
    out = v.get_bool();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return Fail(TypeError(v, path, TypeName<T>()));
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (kIsInteger<T>) {
    return DecodeInteger(v, out, path, as_written);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text.clear();
    AppendValue(out.text, v);
  } else if constexpr (std::is_same_v<T, value>) {
    out = v;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return Fail(TypeError(v, path, TypeName<T>()));
    T result;
    result.reserve(v.get_array().size());
    for (const value& e : v.get_array()) {
      typename T::value_type elem{};
      if (auto r = DecodeTo(e, elem, path, as_written); !r) return r;
      result.push_back(std::move(elem));
    }
    out = std::move(result);
  } else if constexpr (IsOptional<T>::value) {
    // An engaged optional decodes into what it holds, as a pointer would.
    if (!out) out.emplace();
    return DecodeTo(v, *out, path, as_written);
  } else if constexpr (Record<T>) {
    return DecodeRecord(v, out, path, as_written);
  } else {
    static_assert(kUnsupported<T>, "type not supported by base::json");
  }
  return {};
}

template <Record T>
Result<void> DecodeRecord(const value& v, T& record, const Path* path, bool as_written) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Fail(TypeError(v, path, "object"));
  for (const auto& kv : v.get_object()) {
    const std::string_view key(kv.key());
    Result<void> result;
    // The first field in declared order that matches takes the member.
    auto try_field = [&](const auto& f, bool exact) {
      if (!(exact ? f.key == key : EqualFoldAscii(f.key, key))) return false;
      Path here{path, f.key};
      result = DecodeTo(kv.value(), record.*(f.member), &here, as_written);
      return true;
    };
    const auto fields = T::JsonFields();
    const bool matched =
        std::apply([&](const auto&... f) { return (try_field(f, true) || ...); }, fields);
    if (!matched) {
      std::apply([&](const auto&... f) { return (try_field(f, false) || ...); }, fields);
    }
    if (!result) return result;
  }
  return {};
}

}  // namespace detail

template <class T>
std::string Encode(const T& record) {
  std::string out;
  detail::EncodeTo(out, record);
  return out;
}

template <class T>
std::string EncodeIndent(const T& record) {
  return detail::Indent(Encode(record));
}

template <class T>
Result<void> DecodeValue(const value& v, T& record) {
  return detail::DecodeTo(v, record, nullptr, false);
}

template <class T>
Result<void> DecodeGameValue(const value& v, T& record) {
  return detail::DecodeTo(v, record, nullptr, true);
}

template <class T>
Result<void> DecodeInto(std::string_view text, T& record) {
  return detail::ParseThenDecode(
      text, false, [](const value& v, void* r) { return DecodeValue(v, *static_cast<T*>(r)); },
      &record);
}

template <class T>
Result<T> DecodeAsSent(std::string_view text) {
  T record{};
  auto r = detail::ParseThenDecode(
      text, false, [](const value& v, void* p) { return DecodeValue(v, *static_cast<T*>(p)); },
      &record, true);
  if (!r) return Fail(r.error());
  return record;
}

template <class T>
Result<void> DecodeWholeInto(std::string_view text, T& record) {
  return detail::ParseThenDecode(
      text, true, [](const value& v, void* r) { return DecodeValue(v, *static_cast<T*>(r)); },
      &record);
}

}  // namespace qm::base::json
