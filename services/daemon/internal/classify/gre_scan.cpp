#include "services/daemon/internal/classify/gre_scan.h"

#include <array>
#include <cstddef>

namespace qm::classify {
namespace {

// Well inside the decoder's own nesting limit: deeper text is decoded.
constexpr int kMaxNesting = 512;
// A longer number might overflow to infinity, which the decoder refuses.
constexpr size_t kMaxNumberDigits = 300;

// Bytes that end a run of plain string content.
constexpr std::array<bool, 256> MakeStringStops() {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = stop['\\'] = true;
  return stop;
}
constexpr std::array<bool, 256> kStringStops = MakeStringStops();

// One pass over the text; every reader returns false when the text is not
// what a plain line holds (or, with stop_at_kept, once a kept message is
// seen), and then the pass is over.
class Skim {
 public:
  Skim(std::string_view text, bool stop_at_kept)
      : p_(text.data()), end_(text.data() + text.size()), stop_at_kept_(stop_at_kept) {}

  GREScan Run() {
    GREScan none;
    if (!Top()) return none;
    SkipSpace();
    if (p_ != end_) return none;
    scan_.plain = true;
    return scan_;
  }

 private:
  bool At(char c) const { return p_ != end_ && *p_ == c; }

  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A string at p_ (its opening quote): its bytes between the quotes, and
  // whether it holds an escape. A "\u" escape is not vouched for.
  bool String(std::string_view* raw, bool* escaped) {
    ++p_;
    const char* start = p_;
    *escaped = false;
    for (;;) {
      while (p_ != end_ && !kStringStops[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '"') {
        *raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      *escaped = true;
      if (++p_ == end_) return false;
      switch (*p_) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++p_;
          break;
        default:
          return false;
      }
    }
  }

  bool SkipString() {
    std::string_view raw;
    bool escaped = false;
    return String(&raw, &escaped);
  }

  size_t Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return static_cast<size_t>(p_ - start);
  }

  // An exponent is not vouched for: it may overflow.
  bool Number() {
    if (At('-')) ++p_;
    size_t digits = 0;
    if (At('0')) {
      ++p_;
      digits = 1;
    } else {
      digits = Digits();
      if (digits == 0) return false;
    }
    if (At('.')) {
      ++p_;
      const size_t fraction = Digits();
      if (fraction == 0) return false;
      digits += fraction;
    }
    if (At('e') || At('E')) return false;
    return digits <= kMaxNumberDigits;
  }

  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // An object at p_; member(key, key_escaped, depth) reads each member's
  // value from p_ (white space skipped).
  template <class Member>
  bool Object(int depth, Member&& member) {
    if (depth > kMaxNesting) return false;
    ++p_;
    SkipSpace();
    if (At('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!At('"')) return false;
      std::string_view key;
      bool escaped = false;
      if (!String(&key, &escaped)) return false;
      SkipSpace();
      if (!At(':')) return false;
      ++p_;
      SkipSpace();
      if (!member(key, escaped, depth)) return false;
      SkipSpace();
      if (At(',')) {
        ++p_;
        SkipSpace();
        continue;
      }
      if (!At('}')) return false;
      ++p_;
      return true;
    }
  }

  template <class Element>
  bool Array(int depth, Element&& element) {
    if (depth > kMaxNesting) return false;
    ++p_;
    SkipSpace();
    if (At(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element(depth)) return false;
      SkipSpace();
      if (At(',')) {
        ++p_;
        SkipSpace();
        continue;
      }
      if (!At(']')) return false;
      ++p_;
      return true;
    }
  }

  // Any value at p_, checked and not recorded; depth is its container's.
  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth + 1, [this](std::string_view, bool, int d) { return Value(d); });
      case '[':
        return Array(depth + 1, [this](int d) { return Value(d); });
      case '"':
        return SkipString();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Top() {
    if (!At('{')) return false;
    bool event = false;
    const bool read = Object(1, [&](std::string_view key, bool escaped, int depth) {
      if (escaped) return false;
      if (key == "greToClientEvent") {
        if (event || !At('{')) return false;
        event = true;
        return Event(depth + 1);
      }
      if (key == "transactionId" || key == "requestId" || key == "timestamp") return Value(depth);
      return false;
    });
    return read && event;
  }

  bool Event(int depth) {
    bool messages = false;
    const bool read = Object(depth, [&](std::string_view key, bool escaped, int d) {
      if (escaped) return false;
      if (key != "greToClientMessages") return Value(d);
      if (messages || !At('[')) return false;
      messages = true;
      return Array(d + 1, [this](int ad) { return At('{') && Message(ad + 1); });
    });
    return read && messages;
  }

  // A repeated "type" is not vouched for: the decoder keeps only the last.
  bool Message(int depth) {
    bool typed = false;
    return Object(depth, [&](std::string_view key, bool escaped, int d) {
      if (escaped) return false;
      if (key == "gameStateMessage") return Kept() && Value(d);
      if (key != "type") return Value(d);
      if (typed) return false;
      typed = true;
      if (!At('"')) return Value(d);
      std::string_view type;
      bool type_escaped = false;
      if (!String(&type, &type_escaped)) return false;
      if (type == kGREConnectResp) scan_.connect_resp = true;
      return !(type_escaped || KeptGREMessageType(type)) || Kept();
    });
  }

  // Records a kept message; false when the pass stops there.
  bool Kept() {
    scan_.kept = true;
    return !stop_at_kept_;
  }

  const char* p_;
  const char* end_;
  const bool stop_at_kept_;
  GREScan scan_;
};

}  // namespace

bool KeptGREMessageType(std::string_view type) {
  return type == kGREConnectResp || type == "GREMessageType_GameStateMessage" ||
         type == "GREMessageType_MulliganReq";
}

GREScan ScanGRELine(std::string_view json_text) { return Skim(json_text, false).Run(); }

bool PlainAndUnkept(std::string_view json_text) {
  const GREScan scan = Skim(json_text, true).Run();
  return scan.plain && !scan.kept;
}

}  // namespace qm::classify
