// Table tests of the value model and the change-point store, for the cases
// Python cannot reach (Wide and Text values, the store's own operations).
// Prints "N passed, M failed" and exits non-zero on any failure.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/signal/store.hpp"
#include "core/trace/builder.hpp"

#include "check.hpp"

using namespace wq;

static std::optional<uint64_t> none = std::nullopt;

int main() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    struct BinCase { const char* text; SignalValue want; };
    const BinCase bins[] = {
        {"", Missing{}}, {"b", Missing{}}, {"B0101", uint64_t{5}}, {"b10x1", Logic{{1, 0, 2, 1}}},
        {"1z", Logic{{1, 3}}}, {"1u", Logic{{1, 4}}}, {"X-", Logic{{2, 8}}}, {"bb1", uint64_t{1}},
        {"10000000000000000000000000000000000000000000000000000000000000000", Wide{{0, 1}}},
        {"b00000000000000000000000000000000000000000000000000000000000000000101", uint64_t{5}},
        {"b\xC3\xA9" "1", uint64_t{1}},           // one character, one (zero) bit
        {"z\xC3\xA9", Logic{{3, 2}}},             // a non-ASCII character is one x code
    };
    for (const auto& c : bins) check(parse_binary_str(c.text) == c.want, std::string("parse_binary_str ") + c.text);

    // FST values, as the FST decoder hands them to the builder: x/z and the
    // 9-state letters (u, w, l, h, '-', either case) make Logic; a lone x
    // of any of them is no value, as a VCD's scalar x is; other text is Text.
    const BinCase fst_values[] = {
        {"", Missing{}}, {"10x1", Logic{{1, 0, 2, 1}}}, {"z", Logic{{3}}}, {"0101", uint64_t{5}},
        {"Z1", Logic{{3, 1}}}, {"h", Logic{{7}}}, {"-", Logic{{8}}}, {"x", Missing{}}, {"hello", Logic{{7, 2, 6, 6, 2}}},
        {"1010", uint64_t{10}}, {"U", Logic{{4}}}, {"H", Logic{{7}}}, {"UUUU", Logic{{4, 4, 4, 4}}}, {"?", Text{"?"}},
        {"HX", Logic{{7, 2}}}, {"foo", Text{"foo"}}, {"a\xFF" "b", Text{"a\xEF\xBF\xBD" "b"}},
        {"111111110000000000000000000000000000000000000000000000000000000000000001", Wide{{1, 0xFF}}},
        {"000000000000000000000000000000000000000000000000000000000000000000000001", uint64_t{1}},
    };
    for (const auto& c : fst_values) {
        TraceBuilder out;
        out.set_times({0});
        out.column(0).set_digits(0, c.text, kFstDigits);
        check(out.finish().trace->signal_value_by_id(0, 0) == c.want, std::string("set_digits (FST) ") + c.text);
    }

    struct U64Case { const char* name; SignalValue value; std::optional<uint64_t> want; };
    const U64Case u64s[] = {
        {"Logic 101", Logic{{1, 0, 1}}, 5}, {"Logic 1x", Logic{{1, 2}}, none}, {"Logic empty", Logic{}, 0},
        {"Logic 70 codes", Logic{std::vector<uint8_t>(70, 1)}, UINT64_MAX},
        {"Real 3.9", 3.9, 3}, {"Real -0.5", -0.5, 0}, {"Real NaN", nan, 0}, {"Real 1e30", 1e30, UINT64_MAX},
        {"Real inf", inf, UINT64_MAX}, {"Real -inf", -inf, 0}, {"Real 2^64-2048", 18446744073709549568.0, 18446744073709549568ull},
        {"Text 42", Text{"42"}, 42}, {"Text +7", Text{"+7"}, 7}, {"Text -0", Text{"-0"}, none},
        {"Text space", Text{" 1"}, none}, {"Text 2^64", Text{"18446744073709551616"}, none},
        {"Text max", Text{"18446744073709551615"}, UINT64_MAX}, {"Text empty", Text{""}, none},
        {"Text +", Text{"+"}, none}, {"Text 0x1", Text{"0x1"}, none},
        {"Wide empty", Wide{}, none}, {"Wide 5 9", Wide{{5, 9}}, 5}, {"Missing", Missing{}, none},
        {"Int", uint64_t{77}, 77},
    };
    for (const auto& c : u64s) check(to_u64(c.value) == c.want, std::string("to_u64 ") + c.name);

    struct EqCase { const char* name; SignalValue a, b; bool want; };
    const EqCase eqs[] = {
        {"NaN", nan, nan, false}, {"Missing", Missing{}, Missing{}, true}, {"Text", Text{"ab"}, Text{"ab"}, true},
        {"Logic length", Logic{{1}}, Logic{{1, 1}}, false}, {"Int vs Logic", uint64_t{1}, Logic{{1}}, false},
        {"+0 -0", 0.0, -0.0, true}, {"Wide", Wide{{1, 2}}, Wide{{1, 2}}, true}, {"Wide length", Wide{{1}}, Wide{{1, 0}}, false},
    };
    for (const auto& c : eqs) check((c.a == c.b) == c.want, std::string("equality ") + c.name);

    // The store: values hold from their index on, Missing before and past the length.
    SignalStore store;
    store.set_length(10);
    store.record(7, 4, uint64_t{1});
    check(store.get(7, 3) == SignalValue{Missing{}} && store.get(7, 4) == SignalValue{uint64_t{1}}, "set then get");
    check(store.get(7, 9) == SignalValue{uint64_t{1}} && store.get(7, 10) == SignalValue{Missing{}}, "carried to the end only");
    check(store.get(3, 5) == SignalValue{Missing{}}, "unknown id");

    // Every variant round-trips, a rewrite at the same index replaces, and an
    // unchanged value adds no point.
    const SignalValue series[] = {uint64_t{300}, Wide{{1, 2, 3}}, Logic{{1, 0, 2, 3, 3}}, -0.0, Text{"hello"},
                                  Missing{}, uint64_t{UINT64_MAX}, nan, Logic{}, Text{""}};
    SignalStore s2;
    s2.set_length(100);
    uint32_t t = 0;
    for (const auto& v : series) {
        s2.record(0, t, uint64_t{9});  // replaced by the next write at the same index
        s2.record(0, t, v);
        t += 3;
    }
    t = 0;
    for (const auto& v : series) {
        SignalValue got = s2.get(0, t + 1);
        bool same = got.index() == v.index() &&
                    (std::holds_alternative<double>(v) ? std::memcmp(&std::get<double>(got), &std::get<double>(v), 8) == 0 : got == v);
        check(same, "round trip at " + std::to_string(t));
        t += 3;
    }
    check(s2.column(0)->size() == std::size(series), "one point per distinct value");
    s2.record(0, 40, Text{""});
    s2.record(0, 41, Missing{});
    s2.record(0, 41, Text{""});  // back to the value in force: the point at 41 goes away
    check(s2.column(0)->size() == std::size(series), "identical values add no point");
    // A vector written short is the same value as written in full: the
    // leading codes that extension to the width gives back are left out.
    struct ShortCase { Logic written, stored; };
    const ShortCase shortened[] = {
        {{{2, 2, 1}}, {{2, 1}}}, {{{3, 3, 3}}, {{3}}}, {{{0, 0, 1, 2}}, {{1, 2}}}, {{{0, 2}}, {{0, 2}}},
        {{{0, 0, 3}}, {{0, 3}}}, {{{1, 1, 2}}, {{1, 1, 2}}}, {{{2, 3, 1}}, {{2, 3, 1}}}, {{{2}}, {{2}}},
    };
    for (const auto& c : shortened) {
        SignalStore s;
        s.set_length(1);
        s.record(0, 0, c.written);
        check(s.get(0, 0) == SignalValue{c.stored}, "shortened Logic of " + std::to_string(c.written.codes.size()));
    }
    SignalStore s3;
    s3.set_length(5);
    s3.record(1, 0, Missing{});
    check(s3.column(1) == nullptr, "Missing before any value adds no point");
    check(s3.given(1, 0) == SignalValue{Missing{}} && !s3.given(2, 0) && !s3.given(1, 5), "but is remembered as given");

    // A number whose high words are zero is an Int; carry drops a point at its index.
    SignalStore s4;
    s4.set_length(10);
    s4.record(0, 0, Wide{{5, 0}});
    const uint64_t wide[] = {1, 2, 0};
    s4.record_words(0, 2, wide, 3);
    check(s4.get(0, 1) == SignalValue{uint64_t{5}} && s4.get(0, 2) == SignalValue{Wide{{1, 2}}}, "words trimmed");
    s4.record_int(0, 4, 7);
    s4.carry(0, 4);
    s4.carry(0, 6);
    check(s4.get(0, 5) == SignalValue{Wide{{1, 2}}} && s4.column(0)->size() == 2, "carry keeps the value in force");
    s4.record_bits(0, 7, std::string(65, '1'), kVcdDigits);
    check(s4.get(0, 7) == SignalValue{Wide{{UINT64_MAX, 1}}}, "record_bits wide");
    s4.record_logic(0, 8, "1\xC3\xA9z", kVcdDigits);
    s4.record_logic(0, 9, "1\xC3\xA9z", kFstDigits);
    check(s4.get(0, 8) == SignalValue{Logic{{1, 2, 3}}} && s4.get(0, 9) == SignalValue{Logic{{1, 2, 2, 3}}},
          "a code per character (VCD), per byte (FST)");

    // Bits as text, padded as VCD writers shorten vectors.
    struct TextCase { SignalValue value; uint32_t width; std::optional<std::string> want; };
    const TextCase texts[] = {
        {uint64_t{5}, 8, "00000101"}, {uint64_t{0}, 0, "0"}, {uint64_t{300}, 4, "100101100"},
        {Wide{{0, 1}}, 66, "01" + std::string(64, '0')}, {Logic{{2, 1}}, 4, "xxx1"}, {Logic{{3}}, 3, "zzz"},
        {Logic{{1, 2}}, 4, "001x"}, {3.5, 8, std::nullopt}, {Missing{}, 1, std::nullopt},
    };
    for (const auto& c : texts) check(bits_text(c.value, c.width) == c.want, "bits_text " + c.want.value_or("none"));

    return report();
}
