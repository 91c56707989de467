#include "pkg/base/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "pkg/base/text.h"

namespace qm::base::json {

namespace {

// Builds the tree as boost::json::parser does, but refuses numbers that
// overflow to infinity: they could never be written back as JSON.
struct TreeHandler {
  static constexpr size_t max_object_size = object::max_size();
  static constexpr size_t max_array_size = array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  bool non_finite = false;
  std::string number_parts;  // a literal split across input buffers

  TreeHandler(boost::json::storage_ptr sp, unsigned char* temp, size_t temp_size)
      : st(std::move(sp), temp, temp_size) {}

  using ec_t = boost::json::error_code;
  using sv_t = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(sv_t s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv_t s, size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv_t s, size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv_t s, ec_t&) {
    number_parts.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, sv_t s, ec_t&) {
    // "-0" reads as the double -0, so it writes back as "-0".
    const bool negative_zero =
        i == 0 && (number_parts.empty() ? s.starts_with('-') : number_parts.front() == '-');
    number_parts.clear();
    if (negative_zero) {
      st.push_double(-0.0);
      return true;
    }
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    number_parts.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, sv_t s, ec_t& ec) {
    if (!ReadDouble(d, s, ec)) return false;
    st.push_double(d);
    return true;
  }
  // d as the literal reads correctly rounded; false, with ec set, when it is
  // not finite.
  bool ReadDouble(double& d, sv_t s, ec_t& ec) {
    // Boost 1.81 rounds some literals to a neighbouring double; re-read the
    // literal correctly rounded so values survive a round trip exactly.
    std::string_view literal(s.data(), s.size());
    if (!number_parts.empty()) {
      number_parts.append(s.data(), s.size());
      literal = number_parts;
    }
    double exact;
    auto r = std::from_chars(literal.data(), literal.data() + literal.size(), exact);
    if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) d = exact;
    number_parts.clear();
    if (!std::isfinite(d)) {
      non_finite = true;
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }
};

// TreeHandler that leaves out the members a PruneRules names: their values
// are read and checked by the parser as usual, but pushed nowhere.
struct PruningHandler : TreeHandler {
  using PathMask = uint8_t;
  static_assert(PruneRules::kMaxPaths <= 8 * sizeof(PathMask));
  // An open container while paths may still lead below it.
  struct Level {
    PathMask live = 0;  // paths whose steps so far lead here
    bool array = false;
    size_t skipped = 0;  // members left out of this object
  };
  static constexpr size_t kTracked = PruneRules::kMaxSteps;

  const PruneRules& rules;
  std::array<Level, kTracked + 1> levels{};  // by depth; [0] unused
  size_t depth = 0;                          // open containers
  PathMask pending = 0;                      // what the member whose key was just read continues
  bool skipping = false;                     // inside a member left out ...
  size_t skip_depth = 0;                     // ... whose key was read at this depth
  bool key_in_parts = false;
  bool pruned = false;        // some member was left out
  bool foreign_root = false;  // the root holds a key outside rules.root_keys

  PruningHandler(boost::json::storage_ptr sp, unsigned char* temp, size_t temp_size,
                 const PruneRules& r)
      : TreeHandler(std::move(sp), temp, temp_size), rules(r) {}

  // The paths of mask that have a step at index i equal to step.
  PathMask Matching(PathMask mask, size_t i, std::string_view step) const {
    PathMask out = 0;
    for (size_t p = 0; mask != 0; ++p, mask >>= 1) {
      const auto& path = rules.paths[p];
      if ((mask & 1) && i < path.size() && path[i] == step) out |= PathMask(1) << p;
    }
    return out;
  }
  bool EndsAt(size_t p, size_t steps) const { return rules.paths[p].size() == steps; }

  // A container begins: inside a member left out, only its depth counts.
  bool Open(bool array) {
    ++depth;
    if (skipping || depth > kTracked) return true;
    PathMask live = 0;
    if (depth == 1) {
      live = static_cast<PathMask>((1u << rules.paths.size()) - 1);
    } else if (levels[depth - 1].array) {
      live = Matching(levels[depth - 1].live, depth - 2, "[]");
    } else {
      live = pending;
    }
    levels[depth] = Level{live, array, 0};
    pending = 0;
    return true;
  }
  // Ends a scalar or a container closing at depth: a member left out ends
  // with it.
  void EndValue() {
    if (skipping && depth == skip_depth) skipping = false;
  }

  // A container ends inside a member left out: nothing is pushed.
  bool CloseSkipped() {
    if (!skipping) return false;
    --depth;
    EndValue();
    return true;
  }

  bool on_object_begin(ec_t&) { return Open(false); }
  bool on_object_end(size_t n, ec_t&) {
    if (CloseSkipped()) return true;
    if (depth <= kTracked) n -= levels[depth].skipped;
    st.push_object(n);
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) { return Open(true); }
  bool on_array_end(size_t n, ec_t&) {
    if (CloseSkipped()) return true;
    st.push_array(n);
    --depth;
    return true;
  }
  bool on_key_part(sv_t s, size_t, ec_t&) {
    if (skipping) return true;
    key_in_parts = true;
    st.push_chars(s);
    return true;
  }
  bool on_key(sv_t s, size_t, ec_t&) {
    if (skipping) return true;
    const bool whole = !std::exchange(key_in_parts, false);
    const std::string_view key(s.data(), s.size());
    if (depth == 1 && (!whole || std::find(rules.root_keys.begin(), rules.root_keys.end(), key) ==
                                     rules.root_keys.end())) {
      foreign_root = true;
    }
    PathMask next = 0;
    if (whole && depth <= kTracked && levels[depth].live != 0) {
      const PathMask match = Matching(levels[depth].live, depth - 1, key);
      for (size_t p = 0; p < rules.paths.size(); ++p) {
        if (!(match & (PathMask(1) << p))) continue;
        if (EndsAt(p, depth)) {
          ++levels[depth].skipped;
          skipping = true;
          skip_depth = depth;
          pruned = true;
          return true;
        }
        next |= PathMask(1) << p;
      }
    }
    st.push_key(s);
    pending = next;
    return true;
  }
  bool on_string_part(sv_t s, size_t n, ec_t& ec) {
    return skipping || TreeHandler::on_string_part(s, n, ec);
  }
  bool on_string(sv_t s, size_t n, ec_t& ec) {
    if (!skipping) return TreeHandler::on_string(s, n, ec);
    EndValue();
    return true;
  }
  bool on_number_part(sv_t s, ec_t& ec) { return TreeHandler::on_number_part(s, ec); }
  bool on_int64(int64_t i, sv_t s, ec_t& ec) {
    if (!skipping) return TreeHandler::on_int64(i, s, ec);
    number_parts.clear();
    EndValue();
    return true;
  }
  bool on_uint64(uint64_t u, sv_t s, ec_t& ec) {
    if (!skipping) return TreeHandler::on_uint64(u, s, ec);
    number_parts.clear();
    EndValue();
    return true;
  }
  bool on_double(double d, sv_t s, ec_t& ec) {
    if (!skipping) return TreeHandler::on_double(d, s, ec);
    // A number the whole parse refuses is refused here too.
    if (!ReadDouble(d, s, ec)) return false;
    EndValue();
    return true;
  }
  bool on_bool(bool b, ec_t& ec) {
    if (!skipping) return TreeHandler::on_bool(b, ec);
    EndValue();
    return true;
  }
  bool on_null(ec_t& ec) {
    if (!skipping) return TreeHandler::on_null(ec);
    EndValue();
    return true;
  }
};

boost::json::parse_options Options() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_invalid_utf8 = true;
  return opt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of a "\uXXXX" escape starting at text[i], or -1.
int EscapedUnit(std::string_view text, size_t i) {
  if (text.size() - i < 6 || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexValue(text[i + k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Boost refuses escaped surrogates that are not a pair; the game's JSON is
// read as our peers read it, where each such escape stands for U+FFFD. Returns the
// text with those escapes replaced, or nullopt when there are none. as_sent:
// each replaced by the three bytes the unit would encode to instead, which
// are no valid UTF-8 (DecodeAsSent).
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text, bool as_sent) {
  std::string out;
  bool changed = false;
  size_t copied = 0;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size();
       i = text.find('\\', i)) {
    int unit = EscapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, including "\\"
      continue;
    }
    if (unit < 0xDC00) {
      int next = i + 6 < text.size() ? EscapedUnit(text, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    out.append(text.substr(copied, i - copied));
    if (as_sent) {
      out += static_cast<char>(0xE0 | (unit >> 12));
      out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
      out += "\\ufffd";
    }
    i += 6;
    copied = i;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Runs parser p (a basic_parser<TreeHandler> or basic_parser<PruningHandler>)
// over text; the tree, or "json: ..." errors.
template <class Parser>
Result<value> RunParser(Parser& p, std::string_view text, boost::json::storage_ptr sp, bool whole) {
  p.handler().st.reset(std::move(sp));
  boost::json::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (p.handler().non_finite) return Fail(Error("json: number out of range"));
  if (ec) return Fail(Error("json: " + ec.message()));
  if (whole && n < text.size()) return Fail(Error("json: extra data after the value"));
  return p.handler().st.release();
}

Result<value> ParseOnce(std::string_view text, boost::json::storage_ptr sp, bool whole,
                        bool keep = false, const PruneRules* rules = nullptr) {
  // ParseLogLine's working memory, kept by the task (json.h).
  thread_local std::unique_ptr<unsigned char[]> kept;
  thread_local bool in_use = false;
  unsigned char small[BOOST_JSON_STACK_BUFFER_SIZE];
  unsigned char* temp = small;
  size_t temp_size = sizeof small;
  // A text that could need more than the small buffer uses the kept one,
  // unless a parse on this task already holds it.
  const bool take = keep && text.size() > sizeof small && !in_use;
  if (take) {
    if (!kept) kept = std::make_unique_for_overwrite<unsigned char[]>(kKeptParseBytes);
    temp = kept.get();
    temp_size = kKeptParseBytes;
    in_use = true;
  }
  struct Release {
    bool on;
    ~Release() {
      if (on) in_use = false;
    }
  } release{take};
  if (rules != nullptr && rules->paths.size() <= PruneRules::kMaxPaths) {
    boost::json::basic_parser<PruningHandler> p(Options(), boost::json::storage_ptr(), temp,
                                                temp_size, *rules);
    auto tree = RunParser(p, text, sp, whole);
    // A root that is not the kind of line the rules are for is decoded whole.
    if (!tree || !p.handler().pruned || !p.handler().foreign_root) return tree;
  }
  boost::json::basic_parser<TreeHandler> p(Options(), boost::json::storage_ptr(), temp, temp_size);
  return RunParser(p, text, std::move(sp), whole);
}

Result<value> ParseImpl(std::string_view text, boost::json::storage_ptr sp, bool whole,
                        bool keep = false, const PruneRules* rules = nullptr,
                        bool as_sent = false) {
  auto v = ParseOnce(text, sp, whole, keep, rules);
  if (v || text.find("\\u") == std::string_view::npos) return v;
  if (auto repaired = ReplaceLoneSurrogates(text, as_sent))
    return ParseOnce(*repaired, std::move(sp), whole, keep, rules);
  return v;
}

// ---- String escaping, as the cloud API's own encoder writes it ----

constexpr char kHex[] = "0123456789abcdef";

// True for ASCII bytes written as they are (every printable one but the quote, backslash, < > and
// &).
constexpr bool IsSafeAscii(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// ---- Tree writers ----

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void AppendNumberOrNull(std::string& out, double d) {
  if (std::isfinite(d)) {
    AppendDouble(out, d);
  } else {
    out += "null";
  }
}

void AppendScalar(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendUint(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendNumberOrNull(out, v.get_double());
      break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()));
      break;
    }
    default:
      break;
  }
}

// As AppendNumberOrNull, but a whole number of 1e21 and beyond is written
// in plain digits too (the shortest digits padded with zeros), never "1e+21".
void AppendWholePlain(std::string& out, double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) < 1e21) {
    AppendNumberOrNull(out, d);
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exp);  // "e+NN": |d| >= 1e21
  size_t nd = 0;
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out += c;
    } else if (c != '.') {
      out += c;
      ++nd;
    }
  }
  out.append(static_cast<size_t>(exp + 1) - nd, '0');
}

void AppendTree(std::string& out, const value& v, bool sorted) {
  if (const array* a = v.if_array()) {
    out += '[';
    bool first = true;
    for (const value& e : *a) {
      if (!first) out += ',';
      first = false;
      AppendTree(out, e, sorted);
    }
    out += ']';
    return;
  }
  if (const object* o = v.if_object()) {
    out += '{';
    auto member = [&](const boost::json::key_value_pair& kv, bool first) {
      if (!first) out += ',';
      AppendString(out, std::string_view(kv.key()));
      out += ':';
      AppendTree(out, kv.value(), sorted);
    };
    if (sorted && o->size() > 1) {
      // Most objects are small: their member list lives on the stack. Each
      // key's first eight bytes, read once, settle most comparisons.
      struct Member {
        uint64_t prefix;
        const boost::json::key_value_pair* kv;
      };
      std::array<Member, 32> small;
      std::vector<Member> large;
      Member* members = small.data();
      if (o->size() > small.size()) {
        large.resize(o->size());
        members = large.data();
      }
      size_t n = 0;
      for (const auto& kv : *o) {
        std::string_view key = kv.key();
        unsigned char bytes[8] = {};
        if (!key.empty()) std::memcpy(bytes, key.data(), std::min<size_t>(key.size(), 8));
        uint64_t prefix = 0;
        for (unsigned char b : bytes) prefix = prefix << 8 | b;
        members[n++] = {prefix, &kv};
      }
      std::sort(members, members + n, [](const Member& a, const Member& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return std::string_view(a.kv->key()) < std::string_view(b.kv->key());
      });
      for (size_t i = 0; i < n; ++i) member(*members[i].kv, i == 0);
    } else {
      bool first = true;
      for (const auto& kv : *o) {
        member(kv, first);
        first = false;
      }
    }
    out += '}';
    return;
  }
  if (sorted && v.is_double()) {
    AppendWholePlain(out, v.get_double());
    return;
  }
  AppendScalar(out, v);
}

// The integer d's written text names: below 2^53 that is d itself; beyond it
// the shortest digits that read back as d, padded with zeros, need not be d
// (2^60 is written 1152921504606847000), so read them as the text would be.
template <class I>
std::optional<I> WrittenInteger(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (std::fabs(d) < 0x1p53) {
    if (std::is_unsigned_v<I> && d < 0) return std::nullopt;
    return static_cast<I>(d);
  }
  std::string text;
  AppendDouble(text, d);
  I i{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), i);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return i;
}

void AppendNewline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------

Result<value> Parse(std::string_view text) { return ParseImpl(text, {}, true); }

Result<value> Parse(std::string_view text, boost::json::storage_ptr sp) {
  return ParseImpl(text, std::move(sp), true);
}

Result<value> ParseFirst(std::string_view text) { return ParseImpl(text, {}, false); }

Result<value> ParseLogLine(std::string_view text, boost::json::storage_ptr sp) {
  return ParseImpl(text, std::move(sp), true, true);
}

Result<value> ParseLogLine(std::string_view text, boost::json::storage_ptr sp,
                           const PruneRules* rules) {
  return ParseImpl(text, std::move(sp), true, true, rules);
}

LogLineParts SplitLogLine(std::string_view line) {
  size_t start = line.find('{');
  if (start == std::string_view::npos) start = line.find('[');
  if (start == std::string_view::npos) return {};
  return {TrimSpace(line.substr(0, start)), line.substr(start)};
}

bool HasUnicodeEscape(std::string_view text) {
  // Nested JSON texts are dense with backslashes and light on 'u': look for
  // the 'u' (one fast byte scan), then at the byte before it.
  for (size_t at = text.find('u', 1); at != std::string_view::npos; at = text.find('u', at + 1)) {
    if (text[at - 1] == '\\') return true;
  }
  return false;
}

// ---- Reading game JSON -----------------------------------------------------

int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; every double below it truncates into range.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

Node Node::operator[](std::string_view key) const {
  if (!v_ || !v_->is_object()) return Node();
  const object& o = v_->get_object();
  // Most game objects are small, and the library scans those too, but out of
  // line and without comparing lengths first; keys are unique in a tree, so
  // the first match is the member. Large objects use the library's index.
  constexpr size_t kScanLimit = 16;
  if (o.size() <= kScanLimit) {
    for (const auto& kv : o) {
      if (std::string_view(kv.key()) == key) return Node(&kv.value());
    }
    return Node();
  }
  return Node(o.if_contains(key));
}

Node Node::MemberFold(std::string_view key) const {
  const object* o = Obj();
  if (o == nullptr) return Node();
  if (const value* exact = o->if_contains(key)) return Node(exact);
  const value* found = nullptr;
  for (const auto& kv : *o) {
    if (EqualFoldAscii(std::string_view(kv.key()), key)) found = &kv.value();
  }
  return Node(found);
}

Node Node::operator[](size_t i) const {
  if (!v_ || !v_->is_array()) return Node();
  const array& a = v_->get_array();
  return i < a.size() ? Node(&a[i]) : Node();
}

double Node::Num() const {
  if (!v_) return 0;
  switch (v_->kind()) {
    case boost::json::kind::double_:
      return v_->get_double();
    case boost::json::kind::int64:
      return static_cast<double>(v_->get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v_->get_uint64());
    default:
      return 0;
  }
}

int64_t Node::Int() const { return TruncateToInt64(Num()); }

std::string_view Node::Str() const {
  if (!v_ || !v_->is_string()) return {};
  const auto& s = v_->get_string();
  return std::string_view(s.data(), s.size());
}

bool Node::Bool() const { return v_ && v_->is_bool() && v_->get_bool(); }

const object* Node::Obj() const { return v_ ? v_->if_object() : nullptr; }

const array* Node::Arr() const { return v_ ? v_->if_array() : nullptr; }

size_t Node::Size() const {
  if (const array* a = Arr()) return a->size();
  if (const object* o = Obj()) return o->size();
  return 0;
}

std::vector<Node> Node::Objects() const {
  std::vector<Node> out;
  if (const array* a = Arr()) {
    for (const value& e : *a) {
      if (e.is_object()) out.emplace_back(&e);
    }
  }
  return out;
}

std::vector<int64_t> Node::Ints() const {
  std::vector<int64_t> out;
  if (const array* a = Arr()) {
    for (const value& e : *a) {
      if (e.is_number()) out.push_back(Node(&e).Int());
    }
  }
  return out;
}

std::vector<std::string_view> Node::Strs() const {
  std::vector<std::string_view> out;
  if (const array* a = Arr()) {
    for (const value& e : *a) {
      if (e.is_string()) out.push_back(Node(&e).Str());
    }
  }
  return out;
}

// ---- Writing ---------------------------------------------------------------

std::string WriteValue(const value& v) {
  std::string out;
  AppendTree(out, v, false);
  return out;
}

std::string WriteSorted(const value& v) {
  std::string out;
  AppendTree(out, v, true);
  return out;
}

void AppendSorted(std::string& out, const value& v) { AppendTree(out, v, true); }

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) { out.append(s.data() + start, end - start); };
  static constexpr auto kSafe = [] {
    std::array<bool, 256> safe{};
    for (int c = 0; c < 0x80; ++c) safe[c] = IsSafeAscii(static_cast<unsigned char>(c));
    return safe;
  }();
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(c);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = DecodeUtf8(s, i).width;
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" -> "1e-7": the exponent without leading zeros.
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  // Lay the shortest digits out in plain decimal, padding with zeros
  // after the shortest digits (2^60 is "1152921504606847000", not the exact value).
  size_t pos = 0;
  if (sci[pos] == '-') {
    out += '-';
    ++pos;
  }
  char digits[24];
  size_t nd = 0;
  while (pos < sci.size() && sci[pos] != 'e') {
    if (sci[pos] != '.') digits[nd++] = sci[pos];
    ++pos;
  }
  int exp = 0;
  std::from_chars(sci.data() + pos + 1 + (sci[pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (static_cast<size_t>(dp) >= nd) {
    out.append(digits, nd);
    out.append(static_cast<size_t>(dp) - nd, '0');
  } else {
    out.append(digits, static_cast<size_t>(dp));
    out += '.';
    out.append(digits + dp, nd - static_cast<size_t>(dp));
  }
}

namespace detail {

void AppendValue(std::string& out, const value& v) { AppendTree(out, v, false); }

void AppendInteger(std::string& out, int64_t i) { AppendInt(out, i); }

void AppendUnsigned(std::string& out, uint64_t u) { AppendUint(out, u); }

void AppendFloat(std::string& out, double d) { AppendNumberOrNull(out, d); }

std::string Indent(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 2);
  int depth = 0;
  bool in_string = false, escaped = false, need_indent = false;
  for (char c : compact) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      // Delayed so that empty arrays and objects stay "[]" and "{}".
      need_indent = false;
      AppendNewline(out, ++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        AppendNewline(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          AppendNewline(out, --depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<int64_t> WrittenInt64(double d) { return WrittenInteger<int64_t>(d); }

std::optional<uint64_t> WrittenUint64(double d) { return WrittenInteger<uint64_t>(d); }

void AssignWrittenString(std::string& out, std::string_view s) {
  // Most strings are ASCII: skip eight bytes at a time while no high bit is set.
  size_t i = 0;
  for (uint64_t word; s.size() - i >= 8; i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080u) break;
  }
  out.clear();
  size_t start = 0;  // first byte not yet copied
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (size_t n = DecodeUtf8(s, i).width; n != 0) {
      i += n;
      continue;
    }
    out.append(s.data() + start, i - start);
    out += "\xef\xbf\xbd";  // U+FFFD, as AppendString writes a bad byte
    start = ++i;
  }
  out.append(s.data() + start, s.size() - start);
}

Result<void> ParseThenDecode(std::string_view text, bool whole, DecodeFn decode, void* record,
                             bool as_sent) {
  // The tree is dropped after the decode: an arena whose first block is on
  // the stack spares the allocator for all but large texts.
  unsigned char first_block[4096];
  boost::json::monotonic_resource arena(first_block, sizeof first_block);
  auto parsed = ParseImpl(text, &arena, whole, false, nullptr, as_sent);
  if (!parsed) return Fail(parsed.error());
  return decode(*parsed, record);
}

const char* KindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(const value& v, const Path* path, std::string_view type) {
  std::string what = KindName(v);
  if (v.is_number()) {
    what += ' ';
    AppendScalar(what, v);
  }
  std::string keys;
  for (const Path* p = path; p; p = p->parent) {
    keys.insert(0, p->key);
    if (p->parent) keys.insert(0, ".");
  }
  if (keys.empty()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", what, type);
  }
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", what, keys, type);
}

}  // namespace detail

}  // namespace qm::base::json
