/*
 * Exercises the JSON helpers mostly through tables of cases, each row holding an input and the
 * exact text, value or outcome wanted for it. The small records at the top declare their keys
 * through JsonFields(), so Encode and the Decode family can be run on known field types and
 * emptiness rules. Trees usually come from MustParse and are checked by writing them back out,
 * which means that a change in the writers can fail parsing tests too. Many error messages are
 * compared letter for letter. The tests build their own data, but ParseLogLine keeps working
 * memory between calls on a thread, so its cases are run in a deliberate order.
 */
#include "pkg/base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/monotonic_resource.hpp>
#include <cmath>
#include <limits>
#include <thread>

#include "pkg/base/text.h"

namespace qm::base::json {
namespace {

// ---- Records used by the tests ----

struct Card {
  int64_t arena_id = 0;
  int64_t quantity = 0;
  // Lets EXPECT_EQ compare whole lists of cards, as the decode test does with std::vector<Card>.
  bool operator==(const Card&) const = default;
  // The order of this tuple is the order of keys in the written text, and the expected strings
  // below depend on it: swapping the two entries would break them although the record would still
  // decode.
  static constexpr auto JsonFields() {
    return std::tuple{Field("arena_id", &Card::arena_id), Field("quantity", &Card::quantity)};
  }
};

// One field of each supported kind, none with an emptiness rule, so a default record shows the
// zero form of every kind in one line of output. A newly supported field type belongs here and in
// both expected strings of the EmitRules test.
struct Always {
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  int small = 0;
  double d = 0;
  bool b = false;
  std::vector<Card> cards;
  std::optional<int64_t> opt;
  RawJSON raw;
  value tree;
  Card nested;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("s", &Always::s),         Field("i", &Always::i),          Field("u", &Always::u),
        Field("small", &Always::small), Field("d", &Always::d),          Field("b", &Always::b),
        Field("cards", &Always::cards), Field("opt", &Always::opt),      Field("raw", &Always::raw),
        Field("tree", &Always::tree),   Field("nested", &Always::nested)};
  }
};

// The same kinds under OmitEmpty. Two optionals are present because an engaged 0 and an engaged
// false both look empty by value, and must still be written.
struct Omit {
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<Card> cards;
  std::optional<int64_t> opt;
  std::optional<bool> opt_flag;
  RawJSON raw;
  // A nested record never counts as empty here: with both of its numbers at 0 it is still written
  // under OmitEmpty, and the expected texts rely on that.
  Card nested;
  static constexpr auto JsonFields() {
    constexpr Emit o = Emit::OmitEmpty;
    return std::tuple{Field("s", &Omit::s, o),
                      Field("i", &Omit::i, o),
                      Field("d", &Omit::d, o),
                      Field("b", &Omit::b, o),
                      Field("cards", &Omit::cards, o),
                      Field("opt", &Omit::opt, o),
                      Field("opt_flag", &Omit::opt_flag, o),
                      Field("raw", &Omit::raw, o),
                      Field("nested", &Omit::nested, o)};
  }
};

// Lists whose empty form is null rather than [], one of records and one of strings, so that the
// rule is seen not to depend on the element type.
struct Nulls {
  std::vector<Card> boosters;
  std::vector<std::string> names;
  static constexpr auto JsonFields() {
    return std::tuple{Field("boosters", &Nulls::boosters, Emit::NullWhenEmpty),
                      Field("names", &Nulls::names, Emit::NullWhenEmpty)};
  }
};

// The general record for decoding, indenting and round trips. It has no operator==, so tests
// compare single fields or the encoded text.
struct Deck {
  std::string deck_id;
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool active = false;
  std::vector<Card> cards;
  std::optional<Card> commander;
  RawJSON payload;
  value extra;
  static constexpr auto JsonFields() {
    return std::tuple{Field("deck_id", &Deck::deck_id),     Field("name", &Deck::name),
                      Field("count", &Deck::count),         Field("ratio", &Deck::ratio),
                      Field("active", &Deck::active),       Field("cards", &Deck::cards),
                      Field("commander", &Deck::commander), Field("payload", &Deck::payload),
                      Field("extra", &Deck::extra)};
  }
};

// One field per integer type, each with its own range: a number such as 2147483648 fits i64 and
// u64 but must be refused for i32.
struct Widths {
  int i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("i32", &Widths::i32), Field("u64", &Widths::u64),
                      Field("i64", &Widths::i64)};
  }
};

// Parses text that a test takes to be valid. A failure is recorded with the text and reason, and a
// null value is returned so that the caller can go on; the fatal ASSERT macros cannot be used here
// because they return without a value.
value MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? *v : value();
}

// ---- Writers ----

TEST(AppendDouble, MatchesGoFloat64Format) {
  // The rows sit on both sides of each change of form: 1e20 is written in plain digits and 1e21 as
  // "1e+21", while 1e-6 gives "0.000001" and 1e-7 gives "1e-7". The literal 9007199254740993.0 is
  // 2^53 + 1, which a double cannot hold, so its nearest neighbour ending in 992 is what reaches
  // the writer.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {12.7, "12.7"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1.0 / 3, "0.3333333333333333"},
      // Shortest digits padded with zeros, not the exact binary value.
      {1152921504606846976.0, "1152921504606847000"},
      {9007199254740993.0, "9007199254740992"},
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) {
    // AppendDouble adds to what the string already holds, so each case starts with a new one.
    std::string out;
    AppendDouble(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
}

TEST(AppendString, MatchesGoEscaping) {
  struct Case {
    const char* name;
    // A std::string and not a C string, since the row "a\0b" is built with its length of 3; read
    // as a C string it would end after the "a" and the nul escape would go untested.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "hello", R"("hello")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"line feed, return, tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"backspace and form feed by name", "a\bb\fc", R"("a\bb\fc")"},
      {"other controls lower-case hex", std::string("\x01\x0b\x1b\x1f", 4),
       R"("\u0001\u000b\u001b\u001f")"},
      {"nul byte", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"valid multibyte kept", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x83\x8f",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x83\x8f\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"utf-8 surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid lead byte", "\xff", R"("\ufffd")"},
      {"literal replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  // In the rows with invalid UTF-8 the count of replacements matters: one per byte, not one per
  // broken sequence. The two bytes E2 82 give two, and the three bytes of a UTF-8 surrogate, ED A0
  // 80, give three.
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(WriteValue, WritesTreesCompactly) {
  struct Case {
    const char* name;
    const char* in;
    // The tree holds a repeated key once, at its first place with its last value:
    // {"a":1,"b":2,"a":3} is written as {"a":3,"b":2}. The two wanted texts may also differ in
    // numbers, not just in key order, since 1e21 keeps its exponent here but is spelled out in the
    // sorted form.
    const char* want_insertion;
    // Byte order compares unsigned bytes over the whole key. The keys starting with "gameState"
    // agree in their first eight bytes, so a comparison that stopped there could not order them;
    // and the key starting with byte C3 goes last, where a signed comparison would put it before
    // the ASCII letters.
    const char* want_sorted;
  } cases[] = {
      {"insertion vs byte order", R"({"b":1,"a":{"z":true,"B":null},"A":[]})",
       R"({"b":1,"a":{"z":true,"B":null},"A":[]})", R"({"A":[],"a":{"B":null,"z":true},"b":1})"},
      {"whole double has no fraction", R"([3.0, 1.50, -0.0, -0, 1e2, 2.5E-8])",
       R"([3,1.5,-0,-0,100,2.5e-8])", R"([3,1.5,-0,-0,100,2.5e-8])"},
      {"integers exact", R"([18446744073709551615, -9223372036854775808, 9007199254740993])",
       R"([18446744073709551615,-9223372036854775808,9007199254740993])",
       R"([18446744073709551615,-9223372036854775808,9007199254740993])"},
      {"strings escaped", R"({"<k>":"a&b\u2028"})", R"({"\u003ck\u003e":"a\u0026b\u2028"})",
       R"({"\u003ck\u003e":"a\u0026b\u2028"})"},
      {"repeated key keeps last", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})", R"({"a":3,"b":2})"},
      {"empty containers", R"({"o":{},"a":[[]]})", R"({"o":{},"a":[[]]})", R"({"a":[[]],"o":{}})"},
      {"byte order past the first eight bytes",
       "{\"gameStateIdx\":1,\"\u00e9\":2,\"gameStateId\":3,\"\":4,\"gameState\":5,\"gameStateA\":"
       "6}",
       "{\"gameStateIdx\":1,\"\u00e9\":2,\"gameStateId\":3,\"\":4,\"gameState\":5,\"gameStateA\":"
       "6}",
       "{\"\":4,\"gameState\":5,\"gameStateA\":6,\"gameStateId\":3,\"gameStateIdx\":1,\"\u00e9\":"
       "2}"},
      {"sorted whole doubles never take an exponent", R"([1e21, -1e21, 1.5e23])",
       R"([1e+21,-1e+21,1.5e+23])",
       R"([1000000000000000000000,-1000000000000000000000,150000000000000000000000])"},
      {"sorted fractions keep their form", R"([1.5e-7, 0.25, 1e20])",
       R"([1.5e-7,0.25,100000000000000000000])", R"([1.5e-7,0.25,100000000000000000000])"},
  };
  for (const auto& c : cases) {
    // Both writers read the same tree, so writing must leave it as it was: a sort done in place
    // would spoil the insertion order for later use.
    value v = MustParse(c.in);
    EXPECT_EQ(WriteValue(v), c.want_insertion) << c.name;
    EXPECT_EQ(WriteSorted(v), c.want_sorted) << c.name;
  }
}

TEST(WriteSorted, ObjectsOfManyMembers) {
  std::string in = "{", want = "{";
  // Members go in from k40 down to k01, the exact reverse of the order wanted. The zero padding
  // makes byte order agree with number order; without it "k10" would sort before "k2". The first
  // member of each string, 40 here and 1 below, takes no comma.
  for (int i = 40; i > 0; --i) in += fmt::format("{}\"k{:02}\":{}", i == 40 ? "" : ",", i, i);
  for (int i = 1; i <= 40; ++i) want += fmt::format("{}\"k{:02}\":{}", i == 1 ? "" : ",", i, i);
  EXPECT_EQ(WriteSorted(MustParse(in + "}")), want + "}");
}

TEST(WriteSorted, LargestWholeDoubleInPlainDigits) {
  // 1.7976931348623157e308: 17 digits, then zeros to 309 digits in all.
  std::string want = "17976931348623157" + std::string(309 - 17, '0');
  EXPECT_EQ(WriteSorted(MustParse("[1.7976931348623157e308]")), "[" + want + "]");
  // A bare number at the root takes the same path as one in a list. 1.5e300 has 301 digits: "15"
  // and then 299 zeros.
  EXPECT_EQ(WriteSorted(MustParse("1.5e300")), "15" + std::string(299, '0'));
}

TEST(WriteValue, DoublesReadBackExactly) {
  // Literals Boost 1.81's own conversion rounds to a neighbouring double.
  for (const char* literal :
       {"0.1", "2.2250738585072011e-308", "1.7976931348623157e308", "0.30000000000000004",
        "123456.78901234567", "9.109383701528e-31", "7.038531e-26", "4.9406564584124654e-324"}) {
    // The numbers are read by Parse and compared with strtod on the same literal. The comparison
    // is exact on purpose: a tolerance would hide a result that is one representable step off.
    value v = MustParse(literal);
    // get_double requires that the value holds a double, so the kind is asserted first and a wrong
    // kind ends the test before the read.
    ASSERT_TRUE(v.is_double()) << literal;
    EXPECT_EQ(v.get_double(), std::strtod(literal, nullptr)) << literal;
  }
}

// ---- Records ----

TEST(Encode, EmitRules) {
  Always zero;
  EXPECT_EQ(Encode(zero), R"({"s":"","i":0,"u":0,"small":0,"d":0,"b":false,"cards":[],"opt":null,)"
                          R"("raw":null,"tree":null,"nested":{"arena_id":0,"quantity":0}})");

  // Every field now differs from its default, apart from the value inside opt. This pins how each
  // kind is written when filled.
  Always full;
  full.s = "x<y";
  full.i = -7;
  // The largest uint64, 18446744073709551615, fits neither int64 nor a double exactly, so a writer
  // that passed through either type would print another number.
  full.u = std::numeric_limits<uint64_t>::max();
  full.small = 42;
  full.d = 0.5;
  full.b = true;
  full.cards = {{1, 2}, {3, 4}};
  // Engaged but zero: must be written as 0, where the disengaged optional of the first record is
  // written as null.
  full.opt = 0;
  full.raw.text = R"({"k":[1,2]})";
  // The embedded tree goes through the generic writer: 1.0 comes out as 1, and "z" stays ahead of
  // "a" because insertion order is kept.
  full.tree = MustParse(R"({"z":1.0,"a":"b"})");
  full.nested = {9, 1};
  EXPECT_EQ(Encode(full),
            R"({"s":"x\u003cy","i":-7,"u":18446744073709551615,"small":42,"d":0.5,"b":true,)"
            R"("cards":[{"arena_id":1,"quantity":2},{"arena_id":3,"quantity":4}],"opt":0,)"
            R"("raw":{"k":[1,2]},"tree":{"z":1,"a":"b"},"nested":{"arena_id":9,"quantity":1}})");

  // Each row holds a ready record. The lambdas run at once and set just the fields that matter to
  // the row, leaving the rest at their empty defaults, which must then be missing from the text.
  struct Case {
    const char* name;
    Omit in;
    const char* want;
  } omit_cases[] = {
      {"all empty: only the nested record stays", Omit{},
       R"({"nested":{"arena_id":0,"quantity":0}})"},
      {"engaged optionals written even when zero",
       [] {
         Omit o;
         o.opt = 0;
         o.opt_flag = false;
         return o;
       }(),
       R"({"opt":0,"opt_flag":false,"nested":{"arena_id":0,"quantity":0}})"},
      {"non-empty values written",
       [] {
         Omit o;
         o.s = "a";
         o.i = -1;
         o.d = 1e-9;
         o.b = true;
         o.cards = {{5, 1}};
         o.raw.text = "[]";
         return o;
       }(),
       R"({"s":"a","i":-1,"d":1e-9,"b":true,"cards":[{"arena_id":5,"quantity":1}],"raw":[],)"
       R"("nested":{"arena_id":0,"quantity":0}})"},
  };
  for (const auto& c : omit_cases) EXPECT_EQ(Encode(c.in), c.want) << c.name;

  EXPECT_EQ(Encode(Nulls{}), R"({"boosters":null,"names":null})");
  // Brace initialization fills the members in order: one card for boosters, one string for names.
  // With a row in each list, neither is null any more.
  EXPECT_EQ(Encode(Nulls{{{1, 1}}, {"a"}}),
            R"({"boosters":[{"arena_id":1,"quantity":1}],"names":["a"]})");
}

TEST(EncodeIndent, MatchesMarshalIndentTwoSpaces) {
  Deck d;
  d.deck_id = "d1";
  d.cards = {{1, 2}};
  // The raw text brings its own uneven spacing. Indenting must lay it out again, turning "[ ]"
  // into "[]", yet leave the string "x, y: {z}" alone although it holds the comma, colon and
  // braces that steer the layout elsewhere.
  d.payload.text = R"({"a": [ ], "b":{}, "s":"x, y: {z}"})";
  // A list inside a list shows the depth growing with each level: the 2 ends up three levels down,
  // at six spaces. Empty containers, by contrast, stay on one line.
  d.extra = MustParse(R"([1,[2]])");
  EXPECT_EQ(EncodeIndent(d),
            "{\n"
            "  \"deck_id\": \"d1\",\n"
            "  \"name\": \"\",\n"
            "  \"count\": 0,\n"
            "  \"ratio\": 0,\n"
            "  \"active\": false,\n"
            "  \"cards\": [\n"
            "    {\n"
            "      \"arena_id\": 1,\n"
            "      \"quantity\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"commander\": null,\n"
            "  \"payload\": {\n"
            "    \"a\": [],\n"
            "    \"b\": {},\n"
            "    \"s\": \"x, y: {z}\"\n"
            "  },\n"
            "  \"extra\": [\n"
            "    1,\n"
            "    [\n"
            "      2\n"
            "    ]\n"
            "  ]\n"
            "}");
  EXPECT_EQ(EncodeIndent(Nulls{}), "{\n  \"boosters\": null,\n  \"names\": null\n}");
}

TEST(Decode, FieldsFromJson) {
  // One text that mixes the lenient cases: keys in another letter case, the whole number 2 for a
  // double field, a card without quantity, and an unknown member with content of its own.
  auto d = Decode<Deck>(
      R"({"deck_id":"abc","NAME":"Mono Red","Count":3,"ratio":2,"active":true,)"
      R"("cards":[{"arena_id":1,"quantity":4},{"ARENA_ID":2}],"commander":{"arena_id":7},)"
      R"("payload":{"x": [1, 2.50]},"extra":{"k":"v"},"unknown":{"deep":[1]}})");
  // Reading through d-> is undefined when the decode failed, so this has to be the fatal ASSERT
  // form; the error text is read just on failure.
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->deck_id, "abc");
  EXPECT_EQ(d->name, "Mono Red");
  EXPECT_EQ(d->count, 3);
  EXPECT_EQ(d->ratio, 2.0);
  EXPECT_TRUE(d->active);
  // The second card named only its arena_id, in capitals, so its quantity keeps the default 0 of a
  // newly made list element.
  EXPECT_EQ(d->cards, (std::vector<Card>{{1, 4}, {2, 0}}));
  ASSERT_TRUE(d->commander.has_value());
  EXPECT_EQ(d->commander->arena_id, 7);
  // A RawJSON field holds the value written out again, not a slice of the input: the spaces are
  // gone and 2.50 has become 2.5. Code that needs the sender's exact bytes cannot take them from
  // here.
  EXPECT_EQ(d->payload.text, R"({"x":[1,2.5]})");
  EXPECT_EQ(WriteValue(d->extra), R"({"k":"v"})");
}

TEST(Decode, KeyMatching) {
  // Two keys that differ only in letter case, the one arrangement in which the exact match and the
  // case-blind match can choose different fields.
  struct Twin {
    std::string lower;
    std::string upper;
    static constexpr auto JsonFields() {
      return std::tuple{Field("id", &Twin::lower), Field("ID", &Twin::upper)};
    }
  };
  // For "ID" the first field would match without regard to case, but the exact match sends it to
  // upper. "Id" matches neither key exactly and falls to the first declared field. "iD" followed
  // by "id" both land in lower, so "b" replaces "a".
  struct Case {
    const char* name;
    const char* in;
    const char* want_lower;
    const char* want_upper;
  } cases[] = {
      {"exact match wins over an earlier case-insensitive one", R"({"ID":"u"})", "", "u"},
      {"exact lower", R"({"id":"l"})", "l", ""},
      {"mixed case goes to the first field", R"({"Id":"m"})", "m", ""},
      {"later key overwrites", R"({"iD":"a","id":"b"})", "b", ""},
  };
  for (const auto& c : cases) {
    auto t = Decode<Twin>(c.in);
    ASSERT_TRUE(t.has_value()) << c.name;
    EXPECT_EQ(t->lower, c.want_lower) << c.name;
    EXPECT_EQ(t->upper, c.want_upper) << c.name;
  }
}

TEST(Decode, NullLeavesFieldsAsTheyWere) {
  // Every kind of field that must survive a null gets a value other than its default first;
  // otherwise a field reset by mistake would look the same as one left alone.
  Deck d;
  d.deck_id = "keep";
  d.count = 5;
  d.cards = {{1, 1}};
  d.commander = Card{2, 2};
  d.payload.text = "[1]";
  d.extra = 3;
  // DecodeInto is used since it works on the record it is given. Decode starts from a new one,
  // where there would be no earlier values to keep.
  auto r = DecodeInto(
      R"({"deck_id":null,"count":null,"cards":null,"commander":null,"payload":null,"extra":null})",
      d);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(d.deck_id, "keep");
  EXPECT_EQ(d.count, 5);
  EXPECT_EQ(d.cards.size(), 1u);
  ASSERT_TRUE(d.commander.has_value());
  EXPECT_EQ(d.payload.text, "[1]");
  // This holds for a generic tree field as well: an explicit null in the text does not replace the
  // 3, so after decoding, null and an absent key cannot be told apart.
  EXPECT_EQ(WriteValue(d.extra), "3");

  // A whole null document leaves the record too; absent keys keep values.
  ASSERT_TRUE(DecodeInto("null", d).has_value());
  // The same record is carried on from step to step, so the checks at the end depend on the
  // commander {2, 2} having survived the null and this partial text.
  ASSERT_TRUE(DecodeInto(R"({"name":"n"})", d).has_value());
  EXPECT_EQ(d.deck_id, "keep");
  EXPECT_EQ(d.name, "n");

  // An engaged optional record decodes into what it holds.
  ASSERT_TRUE(DecodeInto(R"({"commander":{"quantity":9}})", d).has_value());
  // Only quantity was in the text. A decode that replaced the held card with a new one would have
  // set arena_id back to 0.
  EXPECT_EQ(d.commander->arena_id, 2);
  EXPECT_EQ(d.commander->quantity, 9);
}

TEST(Decode, WrongTypesFail) {
  struct Case {
    const char* name;
    const char* in;
    // The messages name the path by field keys without list positions, so a bad second card reads
    // "cards.quantity". Numbers are shown as they were parsed, not as typed: 1e3 was read as a
    // double and appears as 1000.
    const char* want;
  } cases[] = {
      {"string into integer", R"({"deck_id":"a","count":"3"})",
       R"(json: cannot unmarshal string into field "count" of type int64)"},
      {"number into string", R"({"deck_id":5})",
       R"(json: cannot unmarshal number 5 into field "deck_id" of type string)"},
      {"fraction into integer", R"({"count":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "count" of type int64)"},
      {"exponent literal into integer", R"({"count":1e3})",
       R"(json: cannot unmarshal number 1000 into field "count" of type int64)"},
      {"integer beyond int64", R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {"number into bool", R"({"active":1})",
       R"(json: cannot unmarshal number 1 into field "active" of type bool)"},
      {"string into float", R"({"ratio":"0.5"})",
       R"(json: cannot unmarshal string into field "ratio" of type float64)"},
      {"object into list", R"({"cards":{}})",
       R"(json: cannot unmarshal object into field "cards" of type array)"},
      {"nested path named", R"({"cards":[{"arena_id":1},{"quantity":true}]})",
       R"(json: cannot unmarshal bool into field "cards.quantity" of type int64)"},
      {"array into record", R"({"commander":[]})",
       R"(json: cannot unmarshal array into field "commander" of type object)"},
      {"top level not an object", R"(["x"])",
       R"(json: cannot unmarshal array into value of type object)"},
      {"syntax error", R"({"deck_id":)", nullptr},
  };
  for (const auto& c : cases) {
    auto d = Decode<Deck>(c.in);
    ASSERT_FALSE(d.has_value()) << c.name;
    // Rows without a wanted text come from the parser itself. Just the "json: " prefix is required
    // of them, so the parser's wording may change.
    if (c.want) {
      EXPECT_EQ(d.error().message(), c.want) << c.name;
    } else {
      EXPECT_TRUE(d.error().message().starts_with("json: ")) << d.error().message();
    }
  }
}

// The limits are tried from both sides: 2147483647 fits i32 and one more does not.
// 18446744073709551616 is 2^64, one past the largest uint64. The last two rows differ although
// both are zero: -0 is taken for an integer field, 0.0 is refused.
TEST(Decode, IntegerWidths) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {R"({"i32":2147483647})", true},
      {R"({"i32":2147483648})", false},
      {R"({"i32":-2147483648})", true},
      {R"({"u64":18446744073709551615})", true},
      {R"({"u64":-1})", false},
      {R"({"i64":-9223372036854775808})", true},
      {R"({"u64":18446744073709551616})", false},
      {R"({"i64":-0})", true},
      {R"({"i64":0.0})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode<Widths>(c.in).has_value(), c.ok) << c.in;
  }
  // Acceptance alone would not show a value changed on the way in, so the largest uint64 is also
  // compared after reading and after writing it again.
  auto w = Decode<Widths>(R"({"u64":18446744073709551615})");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(Encode(*w), R"({"i32":0,"u64":18446744073709551615,"i64":0})");
  // -0 is parsed as a double to keep its sign, but reads as the integer 0.
  auto z = Decode<Widths>(R"({"i64":-0})");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(Encode(*z), R"({"i32":0,"u64":0,"i64":0})");
}

TEST(Decode, ReadsOnlyTheFirstValue) {
  // What follows the first value includes text that is no JSON at all, so the decode has to stop
  // at the closing brace without checking the rest.
  auto d = Decode<Deck>(R"({"deck_id":"first"} {"deck_id":"second"} trailing garbage)");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->deck_id, "first");
}

TEST(Decode, RoundTrip) {
  Deck d;
  // These characters are escaped on writing, U+2028 among them, so the trip back also checks that
  // the reader undoes the writer's escapes.
  d.deck_id = "\xe2\x80\xa8<&>";
  d.ratio = 1e-7;
  d.cards = {{1, 2}};
  d.commander = Card{3, 0};
  // A number this large loses digits if it passes through a double, which would show up in the raw
  // text after the trip.
  d.payload.text = R"({"n":18446744073709551615})";
  d.extra = MustParse(R"({"b":[true,null]})");
  auto back = Decode<Deck>(Encode(d));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The texts stand in for the records, which have no comparison of their own. This also requires
  // that encoding the decoded record gives the same bytes again.
  EXPECT_EQ(Encode(*back), Encode(d));
}

// A lone surrogate escape is kept as the bytes it stands for, which no valid
// text holds, where Decode reads U+FFFD: a character that was never sent.
TEST(DecodeAsSent, KeepsLoneSurrogatesAsNoValidText) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;  // Always::s
    bool valid_text;
  } cases[] = {
      {"lone leading", R"({"s":"a\ud800b"})",
       "a\xed\xa0\x80"
       "b",
       false},
      {"lone trailing, upper-case hex", R"({"s":"\uDC00"})", "\xed\xb0\x80", false},
      {"leading at the end", R"({"s":"a\ud800"})", "a\xed\xa0\x80", false},
      {"leading then a pair", R"({"s":"\ud800\ud83c\udccf"})", "\xed\xa0\x80\xf0\x9f\x83\x8f",
       false},
      {"a pair is its character", R"({"s":"\ud83c\udccf"})", "\xf0\x9f\x83\x8f", true},
      {"U+FFFD as sent stays", R"({"s":"\ufffd"})", "\xef\xbf\xbd", true},
      {"an escaped backslash before u is no escape", R"({"s":"\\ud800"})", "\\ud800", true},
  };
  for (const auto& c : cases) {
    auto got = DecodeAsSent<Always>(c.in);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->s, c.want) << c.name;
    // Ties the decode to the check that relies on it: the kept bytes must be refused, while a
    // U+FFFD that was really sent must pass.
    EXPECT_EQ(IsPrintableText(got->s), c.valid_text) << c.name;
  }
  EXPECT_EQ(Decode<Always>(R"({"s":"a\ud800b"})")->s,
            "a\xef\xbf\xbd"
            "b")
      << "Decode reads U+FFFD";
  // Keeping strings as sent must not loosen the type rules: a number for a string field fails with
  // the usual message.
  auto wrong = DecodeAsSent<Always>(R"({"s":7})");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().message().starts_with("json: cannot unmarshal"))
      << wrong.error().message();
}

TEST(DecodeWhole, RefusesTrailingData) {
  struct Case {
    const char* name;
    const char* in;
    // The two pointers together choose the check: an id means success, an error text means an
    // exact failure, and neither means a failure whose wording is left open.
    const char* want_id;     // nullptr: fails
    const char* want_error;  // exact text; nullptr: any "json: " error
  } cases[] = {
      {"one value", R"({"deck_id":"a"})", "a", nullptr},
      {"white space around", " \n{\"deck_id\":\"a\"}\t\r\n", "a", nullptr},
      {"a second value", R"({"deck_id":"a"} {"deck_id":"b"})", nullptr,
       "json: extra data after the value"},
      {"trailing text", R"({"deck_id":"a"} x)", nullptr, "json: extra data after the value"},
      {"trailing comma", R"({"deck_id":"a"},)", nullptr, "json: extra data after the value"},
      {"incomplete", R"({"deck_id":)", nullptr, nullptr},
      {"empty", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto d = DecodeWhole<Deck>(c.in);
    if (c.want_id) {
      ASSERT_TRUE(d.has_value()) << c.name << ": " << d.error().message();
      EXPECT_EQ(d->deck_id, c.want_id) << c.name;
      continue;
    }
    ASSERT_FALSE(d.has_value()) << c.name;
    if (c.want_error) {
      EXPECT_EQ(d.error().message(), c.want_error) << c.name;
    } else {
      EXPECT_TRUE(d.error().message().starts_with("json: "))
          << c.name << ": " << d.error().message();
    }
    // The first-value decode reads the same texts up to the value's end.
    EXPECT_EQ(Decode<Deck>(c.in).has_value(), c.want_error != nullptr) << c.name;
  }
}

// A record read out of game trees: integer widths, strings, lists, nesting.
struct GameRecord {
  // All members start at zero, so every wanted text lists the untouched fields in their empty
  // form, and a number stored in the wrong field would show.
  int i32 = 0;
  uint64_t u64 = 0;
  int64_t i64 = 0;
  double d = 0;
  std::string s;
  std::vector<int64_t> ids;
  std::vector<Card> cards;
  std::optional<Card> nested;
  static constexpr auto JsonFields() {
    using R = GameRecord;
    return std::tuple{Field("i32", &R::i32),     Field("u64", &R::u64),      Field("i64", &R::i64),
                      Field("d", &R::d),         Field("s", &R::s),          Field("ids", &R::ids),
                      Field("cards", &R::cards), Field("nested", &R::nested)};
  }
};

TEST(DecodeGameValue, ReadsTheTreeAsItsWrittenTextReads) {
  struct Case {
    const char* name;
    std::string in;
    // The number rows turn on the range of the target: 1e19 lies above the int64 limit of about
    // 9.22e18 but below the uint64 limit of about 1.84e19, so it is taken for u64 and refused for
    // i64. In the UTF-8 row the four bytes FF ED A0 80 become four U+FFFD.
    const char* want;  // the record's Encode, or the error text
  } cases[] = {
      {"whole double", R"({"i64":3.0})",
       R"({"i32":0,"u64":0,"i64":3,"d":0,"s":"","ids":[],"cards":[],"nested":null})"},
      {"negative whole double", R"({"i32":-7.0,"i64":-3e2})",
       R"({"i32":-7,"u64":0,"i64":-300,"d":0,"s":"","ids":[],"cards":[],"nested":null})"},
      {"negative zero into every width", R"({"i32":-0.0,"u64":-0.0,"i64":-0})",
       R"({"i32":0,"u64":0,"i64":0,"d":0,"s":"","ids":[],"cards":[],"nested":null})"},
      {"2^53", R"({"i64":9007199254740992.0,"u64":9.007199254740992e15})",
       R"({"i32":0,"u64":9007199254740992,"i64":9007199254740992,"d":0,"s":"","ids":[],)"
       R"("cards":[],"nested":null})"},
      {"2^60 reads as its shortest text", R"({"i64":1.152921504606846976e18})",
       R"({"i32":0,"u64":0,"i64":1152921504606847000,"d":0,"s":"","ids":[],"cards":[],)"
       R"("nested":null})"},
      {"1e19 fits only uint64", R"({"u64":1e19})",
       R"({"i32":0,"u64":10000000000000000000,"i64":0,"d":0,"s":"","ids":[],"cards":[],)"
       R"("nested":null})"},
      {"whole doubles in nested records and lists",
       R"({"ids":[1.0,-2.0,3],"cards":[{"arena_id":4.0,"quantity":1e1}],"nested":{"quantity":2.0}})",
       R"({"i32":0,"u64":0,"i64":0,"d":0,"s":"","ids":[1,-2,3],)"
       R"("cards":[{"arena_id":4,"quantity":10}],"nested":{"arena_id":0,"quantity":2}})"},
      {"case-folded keys", R"({"I64":5.0,"CARDS":[{"Arena_Id":6.0}],"Nested":{"QUANTITY":1}})",
       R"({"i32":0,"u64":0,"i64":5,"d":0,"s":"","ids":[],"cards":[{"arena_id":6,"quantity":0}],)"
       R"("nested":{"arena_id":0,"quantity":1}})"},
      {"numbers into a double field", R"({"d":2})",
       R"({"i32":0,"u64":0,"i64":0,"d":2,"s":"","ids":[],"cards":[],"nested":null})"},
      {"invalid UTF-8 reads as U+FFFD",
       "{\"s\":\"a\xff\xed\xa0\x80"
       "b\xc3\xa9\"}",
       "{\"i32\":0,\"u64\":0,\"i64\":0,\"d\":0,"
       "\"s\":\"a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\xc3\xa9\","
       "\"ids\":[],\"cards\":[],\"nested\":null}"},
      {"fraction refused", R"({"i64":2.5})",
       R"(json: cannot unmarshal number 2.5 into field "i64" of type int64)"},
      {"fraction in a nested list refused", R"({"cards":[{"quantity":0.5}]})",
       R"(json: cannot unmarshal number 0.5 into field "cards.quantity" of type int64)"},
      {"negative into uint64", R"({"u64":-1.0})",
       R"(json: cannot unmarshal number -1 into field "u64" of type uint64)"},
      {"past int", R"({"i32":2147483648.0})",
       R"(json: cannot unmarshal number 2147483648 into field "i32" of type int)"},
      {"past int64", R"({"i64":1e19})",
       R"(json: cannot unmarshal number 10000000000000000000 into field "i64" of type int64)"},
      {"past uint64", R"({"u64":1e20})",
       R"(json: cannot unmarshal number 100000000000000000000 into field "u64" of type uint64)"},
      {"exponent form past 1e21", R"({"i64":-1e21})",
       R"(json: cannot unmarshal number -1e+21 into field "i64" of type int64)"},
      {"wrong kind still fails", R"({"ids":{"a":1}})",
       R"(json: cannot unmarshal object into field "ids" of type array)"},
  };
  for (const auto& c : cases) {
    value tree = MustParse(c.in);
    GameRecord direct;
    auto r = DecodeGameValue(tree, direct);
    // Success and failure share one wanted text: the encoded record when the decode worked,
    // otherwise the message. A row that expects an error therefore fails if the value is accepted
    // after all.
    EXPECT_EQ(r ? Encode(direct) : r.error().message(), c.want) << c.name;
    // The same outcome as writing the tree out and decoding that text.
    auto text = DecodeWhole<GameRecord>(WriteValue(tree));
    // Compared with the same wanted text, which makes this a check that the short way through the
    // tree and the long way through text agree, error wording included.
    EXPECT_EQ(text ? Encode(*text) : text.error().message(), c.want) << c.name << " (text)";
  }
  // Decoded as parsed, a whole double is no integer.
  GameRecord plain;
  // The contrast that justifies the separate function: DecodeValue refuses the very 3.0 that
  // DecodeGameValue reads as 3 in the first row.
  EXPECT_FALSE(DecodeValue(MustParse(R"({"i64":3.0})"), plain).has_value());
}

TEST(Node, MemberFoldMatchesAsARecordField) {
  struct Case {
    const char* name;
    const char* in;
    // Folding covers letter case and nothing else, so "Pay_load" and "Payloads" are both misses.
    // An exact match wins wherever it stands; the order of members counts just among the inexact
    // ones.
    int64_t want;  // the member's number; -1: absent
  } cases[] = {
      {"exact", R"({"Payload":1})", 1},
      {"other letter case", R"({"pAYLOAD":2})", 2},
      {"exact wins over an earlier fold", R"({"payload":1,"Payload":2})", 2},
      {"exact wins over a later fold", R"({"Payload":1,"payload":2})", 1},
      {"the last of several folds", R"({"payload":1,"PAYLOAD":2})", 2},
      {"no such member", R"({"Pay_load":1,"Payloads":2})", -1},
      {"not an object", R"([{"Payload":1}])", -1},
  };
  for (const auto& c : cases) {
    value v = MustParse(c.in);
    Node n = Node(v).MemberFold("Payload");
    // Int() gives 0 for an absent node, so absence is asked for separately and mapped to -1, a
    // number that no member in the table holds.
    EXPECT_EQ(n.Exists() ? n.Int() : -1, c.want) << c.name;
  }
  EXPECT_FALSE(Node().MemberFold("Payload").Exists());
}

TEST(SplitLogLine, BraceFirstThenBracket) {
  struct Case {
    std::string_view line, prefix, json;
  };
  // In the third row a "[" comes first, yet the cut is at the later "{", which keeps "[Tag] text"
  // together as the prefix. The bracket counts only in the fourth row, which has no brace.
  const Case cases[] = {
      {"no json here", "", ""},
      {" 2026-12-15 05:39:02 {\"a\":[1]}", "2026-12-15 05:39:02", "{\"a\":[1]}"},
      {"[Tag] text {\"a\":1}", "[Tag] text", "{\"a\":1}"},
      {"word [1,2]", "word", "[1,2]"},
      {"{}", "", "{}"},
  };
  for (const Case& c : cases) {
    // Both parts are views into the line. The lines are string literals here, so they outlive the
    // parts; a caller holding a temporary string would have to keep it alive.
    const LogLineParts parts = SplitLogLine(c.line);
    EXPECT_EQ(parts.prefix, c.prefix) << c.line;
    EXPECT_EQ(parts.json, c.json) << c.line;
  }
}

TEST(HasUnicodeEscape, FindsBackslashU) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"", false},      {"u", false},        {R"({"a":"\"quoted\" \\ back"})", false},
      {R"(u\)", false}, {R"(\u0041)", true}, {R"({"k":"x\u0041"})", true},
      {R"(\\u)", true},  // an escaped backslash before u: a cheap "may", not a parse
  };
  // The row with two backslashes before u shows the permitted kind of mistake. A wrong yes costs a
  // needless decode, while a wrong no would let a caller skip text that does hold an escaped word.
  for (const auto& c : cases) EXPECT_EQ(HasUnicodeEscape(c.in), c.want) << c.in;
}

// ---- Parsing ----

TEST(Parse, Acceptance) {
  // Well inside the depth limit, and tried with lists and objects separately because each kind of
  // container adds a level.
  std::string deep_array = std::string(500, '[') + std::string(500, ']');
  std::string deep_object;
  // Leaves 500 objects open, each the member "k" of the one before; the next line puts 1 in the
  // innermost and closes them again.
  for (int i = 0; i < 500; ++i) deep_object += R"({"k":)";
  deep_object += "1" + std::string(500, '}');
  // Balanced brackets one level past the limit, 1025 deep, so the depth is the one thing wrong
  // with this text.
  std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');

  struct Case {
    const char* name;
    std::string in;
    // The two flags differ only for rows with something after the first value. Other faults fail
    // both parsers, since they lie within that first value. Numbers too large for a double are
    // refused, but 1e-400, too small for one, is accepted as zero.
    bool whole_ok;  // Parse
    bool first_ok;  // ParseFirst
  } cases[] = {
      {"object", R"({"a":1})", true, true},
      {"white space around", " \t\r\n{\"a\":1} \n", true, true},
      {"scalar", "12.7", true, true},
      {"trailing value", R"({"a":1} {"b":2})", false, true},
      {"trailing text", R"({"a":1} x)", false, true},
      {"incomplete", R"({"a":)", false, false},
      {"empty", "", false, false},
      {"overflow to infinity", "1e400", false, false},
      {"negative infinity inside", R"({"a":[-1e999]})", false, false},
      {"underflow to zero is fine", "1e-400", true, true},
      {"invalid utf-8 in a string", "{\"a\":\"\xff\xfe\"}", true, true},
      {"depth 500 arrays", deep_array, true, true},
      {"depth 500 objects", deep_object, true, true},
      {"deeper than the limit", too_deep, false, false},
      {"comments refused", "{/*c*/}", false, false},
      {"trailing comma refused", "[1,]", false, false},
  };
  for (const auto& c : cases) {
    auto whole = Parse(c.in);
    auto first = ParseFirst(c.in);
    EXPECT_EQ(whole.has_value(), c.whole_ok) << c.name;
    EXPECT_EQ(first.has_value(), c.first_ok) << c.name;
    if (!whole) {
      EXPECT_TRUE(whole.error().message().starts_with("json: ")) << c.name;
    }
  }
  EXPECT_EQ(WriteValue(*ParseFirst(R"({"a":1} {"b":2})")), R"({"a":1})");
  // The tree still holds the raw byte FF; the replacement happens on writing. So a string taken
  // straight from a parsed tree may be invalid UTF-8.
  EXPECT_EQ(WriteValue(*Parse("{\"a\":\"\xff\"}")), R"({"a":"\ufffd"})");
  EXPECT_EQ(Parse("1e400").error().message(), "json: number out of range");
}

TEST(Parse, EscapedSurrogatesReadAsGoReadsThem) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"pair", R"(["\ud83c\udccf"])", "[\"\xf0\x9f\x83\x8f\"]"},
      {"lone leading", R"(["a\ud800b"])",
       "[\"a\xef\xbf\xbd"
       "b\"]"},
      {"lone trailing", R"(["\udc00"])", "[\"\xef\xbf\xbd\"]"},
      {"leading then pair", R"(["\ud800\ud83c\udccf"])", "[\"\xef\xbf\xbd\xf0\x9f\x83\x8f\"]"},
      {"escaped backslash before u is no escape", R"(["\\ud800", "\ud800"])",
       "[\"\\\\ud800\",\"\xef\xbf\xbd\"]"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
    EXPECT_EQ(WriteValue(*v), c.want) << c.name;
  }
  // Text with a lone surrogate must still hold exactly one value: the handling of such escapes may
  // not let trailing data through.
  EXPECT_FALSE(Parse(R"(["\ud800"] x)").has_value());
}

TEST(Parse, IntoGivenResource) {
  auto sp = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  auto v = Parse(R"({"a":[1,2,{"b":"c"}]})", sp);
  ASSERT_TRUE(v.has_value());
  // The same resource address proves that the tree's root was made in the given storage and not
  // copied into the default one. The shared resource is counted, so the value keeps it alive for
  // as long as it uses it.
  EXPECT_EQ(v->storage().get(), sp.get());
  EXPECT_EQ(WriteValue(*v), R"({"a":[1,2,{"b":"c"}]})");
}

// Each task keeps its log lines' working memory for the next line: texts of
// every size, in turn and on several tasks at once, read as Parse reads
// them, and a failed parse leaves nothing behind for the next.
TEST(ParseLogLine, LargeTextsOneAfterAnother) {
  // Builds a compact text with n copies of element: list(2, "7") gives {"a":[7,7]}. Being compact
  // matters, since the check below compares it with the writer's output.
  auto list = [](int n, std::string_view element) {
    std::string text = "{\"a\":[";
    for (int i = 0; i < n; ++i) text += fmt::format("{}{}", i ? "," : "", element);
    return text + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The order is part of the test. Small and large texts alternate so that the kept memory is
  // reused after being outgrown: 200000 elements exceed its 262144 bytes even at two bytes each.
  // The broken text, about 24000 characters cut at 20000, comes right before a good one, which
  // would show any state left over from the failure.
  const std::vector<Case> cases = {
      {"small", R"({"a":[1,{"b":2}]})", true},
      {"larger than the small buffer", list(2000, R"({"b":[1,2]})"), true},
      {"a stack beyond the kept memory", list(200000, "7"), true},
      {"cut short", list(3000, R"({"b":1})").substr(0, 20000), false},
      {"after a failure", list(3000, R"({"b":1})"), true},
  };
  // Returns a bool in place of asserting, so the threads below can use it too. A good text must
  // come back unchanged, and a broken one passes by failing to parse.
  auto check = [&](const Case& c) {
    auto v = ParseLogLine(c.text, {});
    if (!c.ok) return !v.has_value();
    return v.has_value() && WriteValue(*v) == c.text;
  };
  // The second round puts the small text after the large ones and repeats the failure with the
  // memory already in use.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(check(c));
    }
  }
  std::vector<std::thread> tasks;
  // The threads add to one counter, so it has to be atomic; the single assertion is made on the
  // main thread after they have ended.
  std::atomic<int> failed = 0;
  for (int t = 0; t < 4; ++t) {
    // The lambda refers to cases, check and failed in this function's frame. That is sound because
    // the threads are joined before the function returns.
    tasks.emplace_back([&] {
      for (const Case& c : cases) failed += check(c) ? 0 : 1;
    });
  }
  // Needed before the count is read, and before the vector goes away: destroying a thread that has
  // not been joined ends the program.
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(failed.load(), 0);
}

// The members the rules name are left out, and nothing else: not the same
// key elsewhere, not a root of another kind; the text is still checked
// whole, inside a left-out member too.
TEST(ParseLogLine, PruneRulesLeaveOutTheNamedMembers) {
  // Two paths: b in each element of the list a, and c directly in the object a. The key "t" is
  // allowed at the root without any path of its own, so rows can add it and still be pruned.
  const PruneRules rules{.paths = {{"a", "[]", "b"}, {"a", "c"}}, .root_keys = {"a", "t"}};
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the tree written back; nullptr: the parse fails
  };
  // "[]" stands for one level of list, so in [{"b":3}] nested within a the b stays. A root with
  // the foreign key "x" is kept whole even when x comes after the member that would have been left
  // out, so the choice cannot be final until the root's last key is known.
  const std::vector<Case> cases = {
      {"in every element of a list", R"({"a":[{"b":{"x":[1,2]},"k":1},{"k":2,"b":3}],"t":1})",
       R"({"a":[{"k":1},{"k":2}],"t":1})"},
      {"elements of other kinds stay", R"({"a":[1,"s",{"b":2},[{"b":3}]]})",
       R"({"a":[1,"s",{},[{"b":3}]]})"},
      {"the only member", R"({"a":{"c":{"d":[{"e":null}]}}})", R"({"a":{}})"},
      {"a repeated key", R"({"a":{"c":1,"c":"2","d":true}})", R"({"a":{"d":true}})"},
      {"the same key off the path", R"({"t":{"c":1},"a":[{"z":{"b":1}}]})",
       R"({"t":{"c":1},"a":[{"z":{"b":1}}]})"},
      {"a root with another key after", R"({"a":{"c":1},"x":2})", R"({"a":{"c":1},"x":2})"},
      {"a root with another key before", R"({"x":2,"a":{"c":1}})", R"({"x":2,"a":{"c":1}})"},
      {"a list root", R"([{"a":{"c":1}}])", R"([{"a":{"c":1}}])"},
      {"a number out of range inside", R"({"a":{"c":[1e400]}})", nullptr},
      {"broken text inside", R"({"a":{"c":[1,}}})", nullptr},
      {"text after the root", R"({"a":{"c":1}} 2)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = ParseLogLine(c.text, {}, &rules);
    // The same text without rules is the yardstick for failures: broken text inside a left-out
    // member must give the very message of a full decode.
    auto whole = ParseLogLine(c.text, {});
    if (c.want == nullptr) {
      EXPECT_FALSE(v.has_value());
      ASSERT_FALSE(whole.has_value());
      EXPECT_EQ(v.error().message(), whole.error().message());
      // A failed parse holds no tree, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(WriteValue(*v), c.want);
  }
  // No rules: the whole tree.
  auto v = ParseLogLine(R"({"a":{"c":1}})", {}, nullptr);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(WriteValue(*v), R"({"a":{"c":1}})");
}

// ---- Game JSON reading ----

TEST(TruncateToInt64, DefinedForEveryDouble) {
  // The largest int64, 2^63 - 1, has no exact double and rounds up to 2^63, which is out of range,
  // so it must saturate. The smallest, -2^63, is exact. A plain cast of an out-of-range double or
  // of NaN is undefined in C++, which is why those rows are here.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    double in;
    int64_t want;
  } cases[] = {
      {12.7, 12},
      {-12.7, -12},
      {0.999, 0},
      {-0.0, 0},
      {9007199254740992.0, 9007199254740992},
      {9223372036854775807.0, kMax},  // rounds up to 2^63
      {-9223372036854775808.0, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {-std::numeric_limits<double>::infinity(), kMin},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateToInt64(c.in), c.want) << c.in;
}

TEST(Node, TotalAccessors) {
  value v = MustParse(R"({"n":12.7,"i":-3,"u":18446744073709551615,"s":"txt","b":true,"z":null,)"
                      R"("arr":[1,"x",2.9,{"k":1},null,[],{"k":2},true],"obj":{"a":1,"b":2}})");
  // The node only points into v, so v must stay in place and unchanged for as long as root and the
  // nodes taken from it are used.
  Node root(v);
  EXPECT_EQ(root["n"].Num(), 12.7);
  EXPECT_EQ(root["n"].Int(), 12);
  EXPECT_EQ(root["i"].Int(), -3);
  EXPECT_EQ(root["u"].Num(), 18446744073709551615.0);
  // As a double this number rounds to 2^64, above the int64 range, so Int() gives the upper limit.
  // Ids beyond 2^53 can likewise lose digits when read through a Node.
  EXPECT_EQ(root["u"].Int(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(root["s"].Str(), "txt");
  EXPECT_TRUE(root["b"].Bool());
  // A member that is null exists, unlike a missing one, although both read as zero values. Code
  // that must tell them apart has to ask Exists().
  EXPECT_TRUE(root["z"].Exists());
  EXPECT_TRUE(root["z"].IsNull());
  // Size() counts every element whatever its kind, whereas the typed lists below skip elements, so
  // their positions do not match those in the array.
  EXPECT_EQ(root["arr"].Size(), 8u);
  EXPECT_EQ(root["obj"].Size(), 2u);
  EXPECT_EQ(root["arr"][3]["k"].Int(), 1);
  // 2.9 is cut to 2, and true is skipped because a bool is not a number here.
  EXPECT_EQ(root["arr"].Ints(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(root["arr"].Strs(), (std::vector<std::string_view>{"x"}));
  ASSERT_EQ(root["arr"].Objects().size(), 2u);
  EXPECT_EQ(root["arr"].Objects()[1]["k"].Int(), 2);

  // Missing keys and other kinds read as zero values.
  EXPECT_FALSE(root["missing"].Exists());
  // An absent node answers each further step with another absent node, so a long path needs no
  // check between its parts.
  EXPECT_EQ(root["missing"]["deeper"][3].Int(), 0);
  EXPECT_EQ(root["s"].Num(), 0);
  EXPECT_EQ(root["n"].Str(), "");
  EXPECT_FALSE(root["n"].Bool());
  EXPECT_EQ(root["s"].Obj(), nullptr);
  EXPECT_EQ(root["obj"].Arr(), nullptr);
  EXPECT_EQ(root["arr"][100].Raw(), nullptr);
  // A position never reaches into an object, nor a key into an array, even though the object does
  // have members.
  EXPECT_EQ(root["obj"][0].Raw(), nullptr);
  EXPECT_EQ(root["arr"]["k"].Raw(), nullptr);
  EXPECT_TRUE(Node()["x"].Objects().empty());
  EXPECT_EQ(Node().Size(), 0u);

  std::string keys;
  // Keys and values are joined in the order they are visited, so the one comparison below checks
  // the order as well as the content.
  root["obj"].EachMember(
      [&](std::string_view k, Node n) { keys += std::string(k) + std::to_string(n.Int()); });
  EXPECT_EQ(keys, "a1b2");
}

}  // namespace
}  // namespace qm::base::json
