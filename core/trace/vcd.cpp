#include "vcd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <tbb/concurrent_queue.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "../signal/bitpack.hpp"
#include "builder.hpp"
#include "text.hpp"

namespace wq::vcd {

namespace {

constexpr uint32_t kNoId = UINT32_MAX;
constexpr const char* kTooManyTimes = "VCD has more than 4294967296 time stamps, more than this reader can index";
// Input is parsed in blocks of about this size; the next block is parsed
// while the previous one's changes are stored.
constexpr size_t kBlockBytes = size_t{1} << 20;

// Identifier code -> signal id and declared width, found together: a vector
// line needs both. Writers hand out codes of printable ASCII ('!' .. '~') in
// counting order, so a code of up to four such characters is read as a
// bijective base-94 number and looked up in a direct table while the codes in
// use stay dense; any other code goes to a hash map.
struct CodeEntry {
    uint32_t id = kNoId;
    uint32_t width = 0;  // 0: none given
};
class IdCodes {
public:
    [[gnu::always_inline]] CodeEntry find_entry(const char* b, const char* e) const {
        uint64_t n = dense_number(b, e);
        if (n < dense_.size() && dense_[n].id != kNoId) return dense_[n];
        if (sparse_.empty()) return {};
        auto it = sparse_.find(std::string_view(b, static_cast<size_t>(e - b)));
        return it == sparse_.end() ? CodeEntry{} : it->second;
    }
    [[gnu::always_inline]] uint32_t find(const char* b, const char* e) const { return find_entry(b, e).id; }
    // Adds a code, or gives a known one its width anew.
    void set(std::string_view code, CodeEntry entry) {
        uint64_t n = dense_number(code.data(), code.data() + code.size());
        if (n < dense_.size() && dense_[n].id != kNoId) {
            dense_[n] = entry;
        } else if (auto it = sparse_.find(code); it != sparse_.end()) {
            it->second = entry;
        } else if (++count_, n < dense_limit()) {
            if (n >= dense_.size()) dense_.resize(n + 1 + n / 2);
            dense_[n] = entry;
        } else {
            sparse_.emplace(std::string(code), entry);
        }
    }

private:
    static constexpr uint64_t kNotDense = UINT64_MAX;
    [[gnu::always_inline]] static uint64_t dense_number(const char* b, const char* e) {
        const size_t length = static_cast<size_t>(e - b);
        // A code of one or two characters, as most are, without a loop.
        if (length - 1 < 2) {
            const unsigned first = static_cast<uint8_t>(*b) - 33u, last = static_cast<uint8_t>(e[-1]) - 33u;
            if (first > 93 || last > 93) return kNotDense;
            return length == 1 ? last + 1 : uint64_t{last + 1} * 94 + first + 1;
        }
        if (length - 1 > 3) return kNotDense;
        uint64_t n = 0;
        for (const char* p = e; p-- > b;) {
            const unsigned digit = static_cast<uint8_t>(*p) - 33u;  // '!' .. '~' as 0 .. 93
            if (digit > 93) return kNotDense;
            n = n * 94 + digit + 1;
        }
        return n;
    }
    uint64_t dense_limit() const { return std::max<uint64_t>(uint64_t{1} << 16, uint64_t{16} * count_); }

    std::vector<CodeEntry> dense_;
    StringMap<CodeEntry> sparse_;
    uint64_t count_ = 0;
};

double parse_real(std::string_view s) {
    // Decimal notation, "inf", "infinity" or "nan", with one optional sign;
    // anything else is 0.0.
    if (s.empty() || s.find('(') != std::string_view::npos) return 0.0;
    bool plus = s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return 0.0;
    double d = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (end != s.data() + s.size()) return 0.0;
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
    if (ec != std::errc()) return 0.0;
    return d;
}

std::optional<uint32_t> parse_u32(std::string_view s) {
    auto n = parse_u64(s);
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*n);
}

// Whether every byte of [b, e) is ASCII: 64 bytes at a time where the
// target has SSE2, whose top bits say it at once.
bool all_ascii(const char* b, const char* e) {
    const char* p = b;
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    for (; e - p >= 64; p += 64) {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                               _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))));
    }
    if (_mm_movemask_epi8(high)) return false;
#endif
    uint64_t acc = 0;
    for (; e - p >= 8; p += 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        acc |= w;
    }
    for (; p < e; ++p) acc |= static_cast<uint8_t>(*p);
    return (acc & 0x8080808080808080ull) == 0;
}

// One $var line, kept until the end of the input, when every name is known
// and the names can be chosen.
struct Declaration {
    uint32_t scope;  // 1 + the position of its scope path in `scopes`; 0 at top level
    uint32_t id;
    uint32_t width;
    std::string reference;  // the reference token as written
    std::string select;     // a single-index token that follows it ("[15]"), or empty
};

// "[<digits>]", optionally with a minus sign: one element or bit, not a range.
bool single_index(std::string_view token) {
    if (token.size() < 3 || token.front() != '[' || token.back() != ']') return false;
    std::string_view digits = token.substr(1, token.size() - 2);
    if (digits.front() == '-') digits.remove_prefix(1);
    return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// "1ns", "1 ns", "10 us", "100ps": a magnitude and a unit, blanks anywhere.
std::optional<Timescale> parse_timescale(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (!ascii_space(c)) compact += c;
    size_t digits = compact.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string::npos) return std::nullopt;
    auto magnitude = parse_u32(std::string_view(compact).substr(0, digits));
    std::string unit = compact.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!magnitude || *magnitude == 0 || !known_time_unit(unit)) return std::nullopt;
    return Timescale{*magnitude, unit};
}

// What the header declared, read by the parse of every chunk at once.
struct Codes {
    IdCodes ids;                   // each with its declared width
    std::vector<uint8_t> keep;     // per id, with a filter: whether its changes are stored
    bool filtering = false;
    uint32_t count = 0;            // ids handed out

    // `id`, or kNoId when its changes are not to be stored.
    uint32_t kept(uint32_t id) const {
        return !filtering || id == kNoId || (id < keep.size() && keep[id]) ? id : kNoId;
    }
};

// The first line feed in [p, e), or nullptr. Most change lines are short:
// the first 16 bytes are looked at inline, the rest by memchr.
[[gnu::always_inline]] inline const char* line_end(const char* p, const char* e) {
#if defined(__SSE2__)
    if (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
        if (feeds) return p + std::countr_zero(feeds);
        p += 16;
    }
#endif
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(e - p)));
}

// For each of `blocks` blocks of 64 bytes from p, a mask whose bit k is set
// where the block's byte k is a line feed; and whether all those bytes are
// ASCII. One pass over a window before its lines are read, so that the
// vector registers are not spilled around every line's calls.
bool feed_masks(const char* p, size_t blocks, uint64_t* masks) {
#if defined(__SSE2__)
    const __m128i feed = _mm_set1_epi8('\n');
    __m128i high = _mm_setzero_si128();
    for (size_t k = 0; k < blocks; ++k, p += 64) {
        const auto* v = reinterpret_cast<const __m128i*>(p);
        const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
        const __m128i c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
        high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
        auto feeds = [&](__m128i x) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, feed)))}; };
        masks[k] = feeds(a) | feeds(b) << 16 | feeds(c) << 32 | feeds(d) << 48;
    }
    return _mm_movemask_epi8(high) == 0;
#else
    const char* b = p;
    for (size_t k = 0; k < blocks; ++k, p += 64) {
        masks[k] = 0;
        for (int j = 0; j < 64; ++j) masks[k] |= uint64_t{p[j] == '\n'} << j;
    }
    return all_ascii(b, p);
#endif
}

// The first byte in [p, e) that is none of '0', '1', 'x' and 'z', or e.
inline const char* four_state_end(const char* p, const char* e) {
#if defined(__SSE2__)
    for (; e - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // '0' and '1' differ in their lowest bit alone, as do 'x' and 'z' in their second.
        const __m128i binary = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8('1'));
        const __m128i xz = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(2)), _mm_set1_epi8('z'));
        const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(binary, xz)));
        if (digits != 0xFFFF) return p + std::countr_one(digits);
    }
#endif
    while (p < e && (*p == '0' || *p == '1' || *p == 'x' || *p == 'z')) ++p;
    return p;
}

// Bit j of x in bit 15 - j: the first of 16 digits is the most significant.
inline unsigned reverse16(unsigned x) {
    static constexpr auto kReversed = [] {
        std::array<uint8_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i)
            for (unsigned b = 0; b < 8; ++b)
                if (i & (1u << b)) t[i] |= static_cast<uint8_t>(1u << (7 - b));
        return t;
    }();
    return unsigned{kReversed[x & 0xFF]} << 8 | kReversed[(x >> 8) & 0xFF];
}

// Whether the 16 bytes before `end` can be read: from `readable` on, the
// bytes of the buffer being parsed are.
[[gnu::always_inline]] inline bool can_read_back16(const char* end, uintptr_t readable) {
    return reinterpret_cast<uintptr_t>(end) - 16 >= readable;
}

// 1 to 64 digits of only '0' and '1', most significant first, as a number;
// false for any other byte (the careful path then reads them). The bytes
// from `readable` on may be read; no byte past the digits is.
[[gnu::always_inline]] inline bool pack_binary(const char* p, size_t n, uint64_t& out,
                                               [[maybe_unused]] uintptr_t readable) {
    if (n == 0 || n > 64) return false;
    uint64_t bits = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_set1_epi8('0'), one = _mm_set1_epi8('1');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const auto ones = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one)));
        const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
        if ((ones | zeros) != 0xFFFF) return false;
        bits = bits << 16 | reverse16(ones);
    }
    // The last digits, fewer than 16, as the top lanes of the 16 bytes
    // that end with them: no loop whose length varies from line to line.
    if (const size_t rest = n - i; rest && can_read_back16(p + n, readable)) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
        const unsigned lanes = 0xFFFFu << (16 - rest) & 0xFFFFu;
        const auto ones = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, one))) & lanes;
        const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & lanes;
        if ((ones | zeros) != lanes) return false;
        out = bits << rest | reverse16(ones);
        return true;
    }
#endif
    for (; i < n; ++i) {
        const char c = p[i];
        if (c != '0' && c != '1') return false;
        bits = bits << 1 | static_cast<uint64_t>(c - '0');
    }
    out = bits;
    return true;
}

// Any number of digits of only '0' and '1' as words, least significant
// first, with no zero word on top (none for 0); false for any other byte.
bool pack_binary_words(const char* p, size_t n, std::vector<uint64_t>& words, uintptr_t readable) {
    words.clear();
    for (size_t end = n; end > 0; end -= std::min<size_t>(end, 64)) {
        const size_t take = std::min<size_t>(end, 64);
        uint64_t word;
        if (!pack_binary(p + end - take, take, word, readable)) return false;
        words.push_back(word);
    }
    while (!words.empty() && words.back() == 0) words.pop_back();
    return true;
}

// Reads value change lines into a batch, at the time index its owner sets.
class ChangeLines {
public:
    explicit ChangeLines(const Codes& codes) : codes_(codes) {}

    ChangeBatch* batch = nullptr;
    uint32_t index = 0;
    // The lines read are in a buffer whose bytes from this address on may
    // be read, also those before a line: a vector line is then looked at
    // 16 bytes at a time from its end. None, unless its owner says.
    uintptr_t readable = UINTPTR_MAX;

    // Reads a common line ("0!", "1#", "b1010 %", "b10xz &": binary or
    // four-state digits, any number of them) of ASCII without its line feed
    // as the careful path would; false for any other line, which then goes
    // the careful way. A scalar change is read inline, a vector by a call.
    [[gnu::always_inline]] bool common(const char* b, const char* e) {
        const size_t n = static_cast<size_t>(e - b);
        if (n < 2 || static_cast<uint8_t>(e[-1]) <= ' ') return false;  // blanks or CR at the end
        const char c = *b;
        if (c == '0' || c == '1') {
            uint32_t id = codes_.kept(codes_.ids.find(b + 1, e));
            if (id != kNoId) batch->add_int(id, index, static_cast<uint64_t>(c - '0'));
            return true;
        }
        return (c == 'b' || c == 'B') && common_vector(b, e);
    }

    // The vector lines of common: "b<digits> <code>".
    [[gnu::noinline]] bool common_vector(const char* b, const char* e) {
        // The code follows the last blank (codes are short); the digits
        // before it are binary, or four-state (a Logic value). Any other
        // byte among them (a letter of std_logic, a second blank) sends the
        // line the careful way.
        const char* sp = e - 2;
#if defined(__SSE2__)
        // The last blank before the code's last byte, from a mask of the
        // line's last 16 bytes, which nearly always hold it.
        const auto blanks = can_read_back16(e, readable)
            ? static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(
                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(e - 16)), _mm_set1_epi8(' ')))) & 0x7FFFu
            : 0u;
        if (blanks)
            sp = std::max(e - 16 + (31 - std::countl_zero(blanks)), b);
        else
#endif
            while (sp > b && *sp != ' ') --sp;
        if (sp == b || static_cast<uint8_t>(sp[1]) <= ' ') return false;
        const CodeEntry entry = codes_.ids.find_entry(sp + 1, e);
        const uint32_t id = codes_.kept(entry.id);
        if (id == kNoId) return true;
        const char* digits = b + 1;
        const uint32_t width = entry.width;
        if (width && static_cast<uint32_t>(sp - digits) > width) {
            digits = sp - width;
            // A blank among the digits cut off splits the line at another place.
            if (std::memchr(b + 1, ' ', static_cast<size_t>(digits - b - 1))) return false;
        }
        const size_t count = static_cast<size_t>(sp - digits);
        uint64_t bits;
        if (count <= 64 && pack_binary(digits, count, bits, readable)) {
            batch->add_int(id, index, bits);
            return true;
        }
        return wide_or_four_state(b, sp, digits, id, width);
    }

    // The rest of common_vector, kept apart so that the common case saves
    // fewer registers: digits [digits, sp) that are more than 64, or not
    // all binary.
    [[gnu::noinline]] bool wide_or_four_state(const char* b, const char* sp, const char* digits, uint32_t id,
                                              uint32_t width) {
        const size_t count = static_cast<size_t>(sp - digits);
        if (count > 64 && pack_binary_words(digits, count, words_, readable)) {
            if (words_.size() > 1) batch->add_words(id, index, words_);
            else batch->add_int(id, index, words_.empty() ? 0 : words_[0]);
            return true;
        }
        if (sp == b + 1 || four_state_end(b + 1, sp) != sp) return false;
        // Digits with x or z: a Logic value, unless a lone x (see vector_value).
        if (count >= 2) batch->add_four_state(id, index, digits, count);
        else vector_value(id, width, std::string_view(b + 1, static_cast<size_t>(sp - b - 1)));
        return true;
    }

    // A trimmed value change line (not a keyword or a time stamp).
    void change(const char* b, const char* e, bool ascii) {
        switch (*b) {
            case '0':
            case '1': {
                uint32_t id = codes_.kept(codes_.ids.find(b + 1, e));
                if (id != kNoId) batch->add_int(id, index, static_cast<uint64_t>(*b - '0'));
                return;
            }
            case 'x':
            case 'X': {
                const uint32_t id = codes_.kept(codes_.ids.find(b + 1, e));
                if (id != kNoId) batch->add(id, index, Missing{});
                return;
            }
            case 'z':
            case 'Z':
            case 'u':  // and the other letters of VHDL's std_logic, kept
            case 'U':
            case 'w':
            case 'W':
            case 'l':
            case 'L':
            case 'h':
            case 'H':
            case '-': {
                // One letter, kept as a digit of a Logic value.
                const uint32_t id = codes_.kept(codes_.ids.find(b + 1, e));
                if (id != kNoId) batch->add_logic(id, index, std::string_view(b, 1), kVcdDigits);
                return;
            }
            case 'b':
            case 'B':
            case 'r':
            case 'R':
            case 's':
            case 'S':
                vector_change(b, e, ascii);
                return;
            default:
                return;
        }
    }

private:
    // A string value as its writer meant it: a VCD line cannot hold a blank,
    // so simulators write one (and other bytes) as a backslash escape,
    // "\040" in octal or "\"" and the like; an FST holds the bytes themselves.
    static std::string unescaped(std::string_view body) {
        if (body.find('\\') == std::string_view::npos) return std::string(body);
        std::string out;
        out.reserve(body.size());
        for (size_t i = 0; i < body.size(); ++i) {
            if (body[i] != '\\' || i + 1 == body.size()) {
                out += body[i];
                continue;
            }
            const char c = body[++i];
            auto octal = [&](size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '7'; };
            if (octal(i) && octal(i + 1) && octal(i + 2)) {
                out += static_cast<char>((body[i] - '0') * 64 + (body[i + 1] - '0') * 8 + (body[i + 2] - '0'));
                i += 2;
                continue;
            }
            switch (c) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                default: out += c; break;  // \\, \", \' and any other: the character itself
            }
        }
        return out;
    }

    // "b<digits> <code>", "r<number> <code>" or "s<text> <code>": split at
    // the first space.
    void vector_change(const char* b, const char* e, bool ascii) {
        const char* sp = static_cast<const char*>(std::memchr(b, ' ', static_cast<size_t>(e - b)));
        if (!sp) return;
        const char* code_b = sp + 1;
        const char* code_e = e;
        trim(code_b, code_e, ascii);
        const CodeEntry entry = codes_.ids.find_entry(code_b, code_e);
        const uint32_t id = codes_.kept(entry.id);
        if (id == kNoId) return;
        std::string_view body(b + 1, static_cast<size_t>(sp - b - 1));
        switch (*b) {
            case 'r':
            case 'R':
                return batch->add(id, index, parse_real(body));
            case 's':
            case 'S':
                return batch->add(id, index, Text{unescaped(body)});
            default:
                break;
        }
        vector_value(id, entry.width, body);
    }

    // The digits of a "b" line for signal `id`, declared `width` bits wide (0: none given).
    void vector_value(uint32_t id, uint32_t width, std::string_view body) {
        // More digits than the declared width: the low ones, as assigning
        // to the variable would keep.
        if (width && body.size() > width) body.remove_prefix(body.size() - width);
        if (!body.empty())
            if (auto bits = pack_short_digits(body, kVcdDigits)) return batch->add_int(id, index, *bits);
        const DigitsKind kind = classify_digits(body, kVcdDigits);
        if (kind == DigitsKind::kBits) {  // more than 64 digits
            pack_digit_words(body, kVcdDigits, words_);
            if (words_.size() > 1) return batch->add_words(id, index, words_);
            return batch->add_int(id, index, words_.empty() ? 0 : words_[0]);
        }
        if (width == 1 && lone_x(body, kVcdDigits))
            return batch->add(id, index, Missing{});  // "bx" of a 1-bit variable is its scalar x
        if (kind == DigitsKind::kLogic) return batch->add_logic(id, index, body, kVcdDigits);
        batch->add(id, index, digits_value(body, kVcdDigits));  // Missing without digits, or Text
    }

    const Codes& codes_;
    std::vector<uint64_t> words_;  // scratch of the wide numbers
};

class Parser {
public:
    explicit Parser(const LoadOptions& options)
        : out_(options), values_(options.values) {
        codes_.filtering = options.signals.active();
        out_.set_unknown_width(0);
    }

    // Value changes go to `batch` until the next call.
    void set_batch(ChangeBatch* batch) { changes_.batch = batch; }
    TraceBuilder& builder() { return out_; }
    size_t signal_count() const { return codes_.count; }
    bool failed() const { return !error_.empty(); }
    // The declarations so far, for chunks parsed in parallel.
    const Codes& codes() const { return codes_; }
    // Whether a chunk parsed alone reads its lines as this parser would read
    // them next: no $timescale block is open, and a later one still counts
    // when none was read.
    bool between_lines() const { return error_.empty() && !timescale_lines_; }
    bool has_timescale() const { return timescale_.has_value(); }

    // Handles a block of whole lines; the block ends at a line feed or at the
    // end of the input.
    void block(const char* b, const char* e) {
        out_.check_stop();
        changes_.readable = reinterpret_cast<uintptr_t>(b);
        // Without values, most lines are skipped at their first byte, and the
        // others checked for UTF-8 one by one.
        bool ascii = values_ && all_ascii(b, e);
        while (b < e && error_.empty()) {
            if (!values_ && !timescale_lines_ && holds_a_value(b, e)) {
                b = next_line_not_a_value(b, e);
                continue;
            }
            const char* nl = line_end(b, e);
            const char* end = nl ? nl : e;
            if (static_cast<size_t>(end - b) <= kMaxLineBytes) {
                if (ascii) {
                    if (!values_ || timescale_lines_ || !changes_.common(b, end)) line(b, end, true);
                } else if (utf8_valid(b, end)) {
                    line(b, end, all_ascii(b, end));
                } else {
                    // Bytes that are not UTF-8 are replaced, so that the line
                    // still opens its time index or declares its variable.
                    std::string fixed = utf8_lossy(std::string_view(b, static_cast<size_t>(end - b)));
                    line(fixed.data(), fixed.data() + fixed.size(), false);
                }
            }
            b = nl ? nl + 1 : e;
        }
    }

    // Appends a chunk's time stamps and stores its changes after those
    // before it; false (and the parse fails) past the index limit.
    bool stitch(const std::vector<uint64_t>& times, ChangeBatch& batch) {
        const size_t base = out_.times().size();
        if (base + times.size() > size_t{UINT32_MAX} + 1) {
            fail(kTooManyTimes);
            return false;
        }
        for (uint64_t t : times) out_.add_time(t);
        out_.store(batch, static_cast<uint32_t>(base));
        if (!times.empty()) changes_.index = static_cast<uint32_t>(out_.times().size() - 1);
        return true;
    }

    LoadResult finish() {
        if (!error_.empty()) return load_error(error_);
        if (timescale_lines_) end_timescale();
        name_declarations();
        out_.set_timescale(timescale_);
        return out_.finish();
    }

private:
    // Whether a byte starts a value change: neither a keyword nor a time
    // stamp, nor a blank or a non-ASCII byte (which may be a blank of its own).
    static bool value_start(char c) {
        return c != '$' && c != '#' && !ascii_space(c) && static_cast<uint8_t>(c) < 0x80;
    }

    // Whether the line at `b` (or, past blank lines, the one after) is a
    // value change, seen from its first byte past ASCII blanks.
    static bool holds_a_value(const char* b, const char* e) {
        while (b < e && ascii_space(*b)) ++b;
        return b < e && value_start(*b);
    }

    // The start of the first line after `b` that may not be a value change,
    // or `e`: line feeds found 16 bytes at a time, where the target has SSE2.
    static const char* next_line_not_a_value(const char* p, const char* e) {
#if defined(__SSE2__)
        const __m128i feed = _mm_set1_epi8('\n');
        for (; e - p >= 16; p += 16) {
            auto feeds = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed)));
            for (; feeds; feeds &= feeds - 1) {
                const char* next = p + __builtin_ctz(feeds) + 1;
                if (next == e || !value_start(*next)) return next;
            }
        }
#endif
        for (; p < e; ++p)
            if (*p == '\n' && (p + 1 == e || !value_start(p[1]))) return p + 1;
        return e;
    }

    void line(const char* b, const char* e, bool ascii) {
        trim(b, e, ascii);
        if (b == e) return;
        if (timescale_lines_ && timescale_line(b, e)) return;
        switch (*b) {
            case '$': keyword(b, e, ascii); return;
            case '#': open_time(b + 1, e, ascii); return;
            default: break;
        }
        if (!values_) return;
        // Changes before the first time stamp (initial values, parameters)
        // are stored at index 0, where the first time stamp puts them.
        changes_.change(b, e, ascii);
    }

    void fail(std::string text) {
        if (error_.empty()) error_ = std::move(text);
    }

    void open_time(const char* b, const char* e, bool ascii) {
        trim(b, e, ascii);
        if (out_.times().size() > UINT32_MAX) [[unlikely]]
            return fail(kTooManyTimes);
        uint64_t time = parse_u64(std::string_view(b, static_cast<size_t>(e - b))).value_or(0);
        changes_.index = static_cast<uint32_t>(out_.add_time(time));
    }

    void keyword(const char* b, const char* e, bool ascii) {
        std::string_view l(b, static_cast<size_t>(e - b));
        if (l.starts_with("$scope")) {
            auto tokens = split_tokens(b, e, ascii, 3);
            if (tokens.size() < 3) return;
            if (scope_lengths_.size() == kMaxScopeDepth) [[unlikely]]
                return fail("VCD scopes nest deeper than " + std::to_string(kMaxScopeDepth) +
                            " levels, more than this reader allows");
            if (scope_path_.size() + 1 + tokens[2].size() > kMaxNameBytes) [[unlikely]]
                return fail("VCD scope path longer than " + std::to_string(kMaxNameBytes) +
                            " bytes, more than this reader allows");
            scope_lengths_.push_back(scope_path_.size());
            if (!scope_path_.empty()) scope_path_ += '.';
            scope_path_ += tokens[2];
            scope_stack_.push_back(static_cast<uint32_t>(out_.add_scope(scope_path_) + 1));
        } else if (l.starts_with("$upscope")) {
            if (scope_lengths_.empty()) return;
            scope_path_.resize(scope_lengths_.back());
            scope_lengths_.pop_back();
            scope_stack_.pop_back();
        } else if (l.starts_with("$var")) {
            declare(b, e, ascii);
        } else if (l.starts_with("$timescale") && !timescale_) {
            timescale_lines_ = 1;
            timescale_line(b + 10, e);
        }
        // Every other keyword line ($dumpvars, $comment, ...) is ignored.
    }

    // Collects the text of a $timescale block, which writers put on one line
    // or spread over several, up to its $end. A line that starts another
    // keyword ends the block too, and is then read as usual (false).
    bool timescale_line(const char* b, const char* e) {
        std::string_view l(b, static_cast<size_t>(e - b));
        size_t end = l.find("$end");
        if (end == std::string_view::npos && !l.empty() && l.front() == '$') {
            end_timescale();
            return false;
        }
        if (timescale_text_.size() < 64) timescale_text_ += l.substr(0, end);
        timescale_text_ += ' ';
        if (end != std::string_view::npos || ++timescale_lines_ > 8) end_timescale();
        return true;
    }

    void end_timescale() {
        timescale_ = parse_timescale(timescale_text_);
        timescale_text_.clear();
        timescale_lines_ = 0;
    }

    // "$var <type> <width> <code> <reference> [select] $end"
    void declare(const char* b, const char* e, bool ascii) {
        auto tokens = split_tokens(b, e, ascii, 6);
        if (tokens.size() < 5) return;
        if (scope_path_.size() + 1 + tokens[4].size() + (tokens.size() > 5 ? tokens[5].size() : 0) > kMaxNameBytes)
            [[unlikely]] return fail("VCD variable name longer than " + std::to_string(kMaxNameBytes) +
                                     " bytes, more than this reader allows");
        uint32_t width = parse_u32(tokens[2]).value_or(1);
        std::string_view code = tokens[3];
        uint32_t id = codes_.ids.find(code.data(), code.data() + code.size());
        if (id == kNoId) {
            if (codes_.count == ChangeBatch::kIdLimit) [[unlikely]] return;  // 2^30 distinct codes already
            id = codes_.count++;
        }
        codes_.ids.set(code, {id, width});
        std::string_view select = tokens.size() > 5 && single_index(tokens[5]) ? tokens[5] : std::string_view();
        declarations_.push_back({scope_stack_.empty() ? 0 : scope_stack_.back(), id, width, std::string(tokens[4]),
                                 std::string(select)});
        // Kept signals are known from the names a declaration can take;
        // the changes of the others are not stored.
        if (codes_.filtering) {
            const Declaration& d = declarations_.back();
            if (id >= codes_.keep.size()) codes_.keep.resize(id + 1, 0);
            codes_.keep[id] |= out_.filter().wants(full_name(d, false)) || out_.filter().wants(full_name(d, true));
        }
    }

    // The full name of a declaration: its scope path, ".", and its reference
    // cut at the first "[", or with `keep_selects` the whole reference and its
    // single-index token.
    std::string full_name(const Declaration& d, bool keep_selects) const {
        std::string_view reference = d.reference;
        if (!keep_selects) reference = reference.substr(0, reference.find('['));
        std::string name;
        if (d.scope) {
            name = out_.scope(d.scope - 1);
            name += '.';
        }
        name += reference;
        if (keep_selects) name += d.select;
        return name;
    }

    // Names every declaration so that each identifier code stays reachable.
    // A name that only one code takes stands as the reference cut at its
    // first "["; where several codes take one such name, each keeps its
    // selects (mem[0], bus[15]); where names still meet, the second signal
    // to take a name gets "#2" after it, the third "#3", and so on. One code
    // under one name is one entry, whose width is the last declaration's.
    void name_declarations() {
        struct Group {
            uint32_t id;
            bool several;
        };
        StringMap<Group> groups;
        std::vector<std::string> plain(declarations_.size());
        for (size_t k = 0; k < declarations_.size(); ++k) {
            plain[k] = full_name(declarations_[k], false);
            auto [it, fresh] = groups.try_emplace(plain[k], Group{declarations_[k].id, false});
            if (!fresh && it->second.id != declarations_[k].id) it->second.several = true;
        }
        StringMap<uint32_t> next_suffix;  // per contested name, the next suffix to try
        StringMap<std::string> suffixed;  // contested name, "\0" and id -> the name given
        for (size_t k = 0; k < declarations_.size(); ++k) {
            const Declaration& d = declarations_[k];
            std::string name = groups.find(plain[k])->second.several ? full_name(d, true) : std::move(plain[k]);
            SignalInfo* taken = out_.find_name(name);
            if (taken && taken->id != d.id) {
                auto [given, fresh] = suffixed.try_emplace(name + '\0' + std::to_string(d.id));
                if (fresh) {
                    uint32_t& next = next_suffix.try_emplace(name, 2).first->second;
                    do given->second = name + "#" + std::to_string(next++);
                    while (out_.find_name(given->second));
                }
                name = given->second;
            }
            if (!out_.add_name(name, d.id, d.width)) out_.find_name(name)->width = d.width;
        }
    }

    TraceBuilder out_;
    bool values_;  // false: the header and time stamps alone
    Codes codes_;
    ChangeLines changes_{codes_};
    std::vector<Declaration> declarations_;
    std::string scope_path_;             // the scope stack joined with "."
    std::vector<size_t> scope_lengths_;  // scope_path_'s length before each push
    std::vector<uint32_t> scope_stack_;  // the position + 1 in `scopes` of each open scope
    std::string timescale_text_;
    uint32_t timescale_lines_ = 0;       // lines of an open $timescale block, 0 when none is open
    std::optional<Timescale> timescale_;
    std::string error_;
};

// Runs `next_block(parser, batch)` (false at the end of input) and stores
// each batch's changes, the two stages on two threads, at most a few batches
// in flight so memory stays bounded.
template <class NextBlock>
LoadResult run_pipeline(Parser& parser, NextBlock&& next_block) {
    constexpr size_t kInFlight = 3;
    std::deque<ChangeBatch> batches;  // grows only if every batch is still in use
    tbb::concurrent_queue<ChangeBatch*> free_batches;
    bool done = false;
    tbb::parallel_pipeline(
        kInFlight,
        tbb::make_filter<void, ChangeBatch*>(tbb::filter_mode::serial_in_order,
                                             [&](tbb::flow_control& fc) -> ChangeBatch* {
                                                 ChangeBatch* batch = nullptr;
                                                 if (done) {
                                                     fc.stop();
                                                     return nullptr;
                                                 }
                                                 if (!free_batches.try_pop(batch)) batch = &batches.emplace_back();
                                                 batch->clear();
                                                 parser.set_batch(batch);
                                                 done = !next_block(parser) || parser.failed();
                                                 batch->set_signal_count(parser.signal_count());
                                                 return batch;
                                             }) &
            tbb::make_filter<ChangeBatch*, void>(tbb::filter_mode::serial_in_order, [&](ChangeBatch* batch) {
                parser.builder().store(*batch);
                free_batches.push(batch);
            }));
    return parser.finish();
}

}  // namespace

LoadResult parse(std::string_view text, const LoadOptions& options) {
    Parser parser(options);
    parser.builder().set_input_size(text.size());
    const char* b = text.data();
    const char* e = b + text.size();
    return run_pipeline(parser, [&](Parser& p) {
        // The next block of about kBlockBytes, ending after a line feed.
        const char* cut = b + std::min(static_cast<size_t>(e - b), kBlockBytes);
        if (cut < e) {
            const char* nl = static_cast<const char*>(std::memchr(cut, '\n', static_cast<size_t>(e - cut)));
            cut = nl ? nl + 1 : e;
        }
        p.block(b, cut);
        p.builder().consumed(static_cast<uint64_t>(cut - b));
        b = cut;
        return b < e;
    });
}

namespace {

// Streams a file through a buffer of kBlockBytes (more only while a line is
// longer than that, up to kMaxLineBytes) and hands whole lines to the parser;
// `head`, bytes already read from the file, comes first.
class FileLines {
public:
    FileLines(int fd, const std::string& path, std::string_view head)
        : fd_(fd), path_(path), buf_(std::max(kBlockBytes, head.size())), filled_(head.size()) {
        if (!head.empty()) std::memcpy(buf_.data(), head.data(), head.size());
    }

    // Parses the next run of whole lines; false at the end of the file or on
    // a read error.
    bool next(Parser& parser) {
        for (;;) {
            parser.builder().check_stop();
            if (filled_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes + kBlockBytes));
            ssize_t n = ::read(fd_, buf_.data() + filled_, buf_.size() - filled_);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure_ = os_error("Failed to read", path_, errno);
                return false;
            }
            parser.builder().consumed(static_cast<uint64_t>(n));
            if (n == 0) {  // the last line may lack its line feed
                if (!skipping_) parser.block(buf_.data(), buf_.data() + filled_);
                filled_ = 0;
                return false;
            }
            const char* begin = buf_.data();
            const char* fresh = begin + filled_;
            filled_ += static_cast<size_t>(n);
            const char* end = buf_.data() + filled_;
            if (skipping_) {
                const char* nl = static_cast<const char*>(std::memchr(fresh, '\n', static_cast<size_t>(end - fresh)));
                if (!nl) {
                    filled_ = 0;
                    continue;
                }
                skipping_ = false;
                begin = nl + 1;
            }
            const char* last_nl = static_cast<const char*>(::memrchr(begin, '\n', static_cast<size_t>(end - begin)));
            bool parsed = last_nl != nullptr;
            if (parsed) {
                parser.block(begin, last_nl + 1);
                begin = last_nl + 1;
            }
            size_t rest = static_cast<size_t>(end - begin);
            if (rest > kMaxLineBytes) {  // an over-long line is dropped up to its line feed
                skipping_ = true;
                rest = 0;
            }
            if (rest && begin != buf_.data()) std::memmove(buf_.data(), begin, rest);
            filled_ = rest;
            if (buf_.size() > kBlockBytes && filled_ < kBlockBytes / 2) {
                buf_.resize(kBlockBytes);
                buf_.shrink_to_fit();
            }
            if (parsed) return true;
        }
    }
    const std::string& failure() const { return failure_; }

private:
    int fd_;
    const std::string& path_;
    std::vector<char> buf_;
    size_t filled_;
    bool skipping_ = false;  // inside a line longer than kMaxLineBytes
    std::string failure_;
};

}  // namespace

namespace {

// --- chunks parsed in parallel ----------------------------------------------------

// A file is read in chunks, each starting at a line that begins with '#' (a
// time stamp): a chunk runs from the first such line at or after its first
// byte to the first at or after its last, chunk 0 from the start of the file.
// Chunk 0 (the header and the first kChunkBytes) is parsed by the serial
// parser; the others all at once, each into its own time stamps and changes,
// which are then appended in order: a value carried across a chunk's start
// is the last one stored before it, as in a serial parse. Chunks of this
// size keep most of a chunk's changes in the core's cache while they are
// sorted, and give a trace of thousands of signals a few changes per signal
// in each chunk, so that storing fetches a column into the cache for several.
constexpr size_t kChunkBytes = size_t{2} << 20;
// Past the header, a trace of many signals is cut in larger chunks, about
// this many bytes a signal: each column visit then stores a few dozen
// changes, and the visits, which miss the cache, are fewer. The chunks in
// flight (two per thread) hold no more than kBytesInFlight between them, nor
// any one more than kMaxBodyChunkBytes: the changes of a chunk waiting to be
// stored take several times its bytes.
constexpr size_t kChunkBytesPerSignal = 512;
constexpr size_t kMaxBodyChunkBytes = size_t{8} << 20;
constexpr size_t kBytesInFlight = size_t{32} << 20;
// A chunk that finds no time stamp line within this many bytes past its end
// (one time step that large) leaves the rest of the file to the serial parser.
constexpr size_t kMaxChunkBytes = size_t{64} << 20;
// Bytes read at first while looking for a chunk's first or last line.
constexpr size_t kReadAhead = size_t{64} << 10;
// A chunk is read and parsed a window of bytes at a time, into a buffer that
// each thread reuses: the bytes copied out of the page cache are still in
// the core's cache when they are parsed. A window is a sixteenth of a chunk,
// at most kWindowBytes (small chunks, for the tests, read small windows).
constexpr size_t kWindowBytes = size_t{128} << 10;
size_t window_bytes(size_t chunk_bytes) { return std::clamp<size_t>(chunk_bytes / 16, 64, kWindowBytes); }

// Leaves the chars a vector grows by unset: a buffer grows by bytes that are
// read into it at once, and zeroing them first costs a pass.
struct UnsetChars : std::allocator<char> {
    template <class U>
    struct rebind {
        using other = std::conditional_t<std::is_same_v<U, char>, UnsetChars, std::allocator<U>>;
    };
    void construct(char* p) noexcept { ::new (static_cast<void*>(p)) char; }
    void construct(char* p, char c) noexcept { *p = c; }
};
using Bytes = std::vector<char, UnsetChars>;

struct Chunk {
    uint64_t number = 0;
    uint64_t from = 0, to = 0;      // the chunk's bytes in the file
    std::vector<uint64_t> times;    // its time stamps; its changes' indices count from 0
    ChangeBatch batch;
    bool serial = false;            // a line only the serial parser reads, or a time step too long
    std::string failure;            // a read error
};

// Reads up to n bytes of the file at `at` into `out`, fewer at its end: the
// count read, or nothing after setting `failure`.
std::optional<size_t> read_at(int fd, uint64_t at, size_t n, char* out, const std::string& path, std::string& failure) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            failure = os_error("Failed to read", path, errno);
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The first position at or after `p` in [b, e) where a line begins with '#'
// (a line feed before it, `b` being one past one), or e.
const char* next_time_line(const char* p, const char* b, const char* e) {
    if (p == b && p < e && *p == '#') return p;
    for (p = std::max(p, b + 1); p < e;) {
        const char* nl = static_cast<const char*>(std::memchr(p - 1, '\n', static_cast<size_t>(e - p + 1)));
        if (!nl || nl + 1 >= e) return e;
        if (nl[1] == '#') return nl + 1;
        p = nl + 2;
    }
    return e;
}

// The file offset of the first line that begins with '#' at or after `at`
// (at least 1) and before `limit`; `limit` where there is none, or where the
// file ends first; nothing after a read error, in `failure`.
std::optional<uint64_t> first_time_line(int fd, uint64_t at, uint64_t limit, const std::string& path,
                                        std::string& failure) {
    thread_local Bytes piece;
    // Each piece starts at the byte before the first place it searches,
    // which tells whether a line begins there.
    size_t n = kReadAhead;
    for (uint64_t pos = at - 1; pos + 1 < limit; n = std::min(2 * n, size_t{1} << 20)) {
        piece.resize(static_cast<size_t>(std::min<uint64_t>(n, limit - pos)));
        const std::optional<size_t> got = read_at(fd, pos, piece.size(), piece.data(), path, failure);
        if (!got) return std::nullopt;
        if (*got < 2) return limit;  // the file got shorter while it was read
        const char* b = piece.data();
        const char* hit = next_time_line(b + 1, b, b + *got);
        if (hit < b + *got) return pos + static_cast<uint64_t>(hit - b);
        if (*got < piece.size()) return limit;
        pos += *got - 1;
    }
    return limit;
}

// Where a file is cut: chunk 0 ends at byte `first`, and each chunk after
// it spans `step` bytes.
struct Cuts {
    uint64_t first, step;
    uint64_t begin(uint64_t number) const { return number ? first + (number - 1) * step : 0; }
    uint64_t count(uint64_t size) const { return size <= first ? 1 : 1 + (size - first + step - 1) / step; }
};

// Finds where chunk c.number of a file of `size` bytes begins and ends:
// nowhere (from == to) where no time stamp line begins in its part of the file.
void locate(int fd, uint64_t size, const Cuts& cuts, const std::string& path, Chunk& c) {
    c.times.clear();
    c.batch.clear();
    c.serial = false;
    c.from = c.to = 0;
    const uint64_t lo = std::min<uint64_t>(cuts.begin(c.number), size);
    const uint64_t hi = std::min<uint64_t>(cuts.begin(c.number + 1), size);
    const std::optional<uint64_t> from = lo ? first_time_line(fd, lo, hi, path, c.failure) : 0;
    if (!from || *from >= hi) return;  // the chunk before holds it all
    // The end: the first time stamp line at or after hi.
    const uint64_t limit = std::min<uint64_t>(size, hi + kMaxChunkBytes);
    const std::optional<uint64_t> to = hi < size ? first_time_line(fd, hi, limit, path, c.failure) : size;
    if (!to) return;
    c.from = *from;
    c.to = *to;
    c.serial = *to == limit && limit < size;
}

// Parses one chunk's lines as the serial parser would, given the declarations
// of the header; false at a line only the serial parser can read (one that
// declares, or a $timescale that still counts).
class ChunkParser {
public:
    ChunkParser(const Codes& codes, bool has_timescale, const TraceBuilder& builder)
        : codes_(codes), changes_(codes), has_timescale_(has_timescale), builder_(builder) {}

    // Reads the chunk's bytes `window` at a time, a line cut by a window's
    // end being kept for the next (a longer line reads more at once); false
    // at a line only the serial parser reads. A read error is c.failure.
    bool parse(int fd, Chunk& c, size_t window, const std::string& path) {
        thread_local Bytes buffer;
        c.batch.set_signal_count(codes_.count);
        changes_.batch = &c.batch;
        times_ = &c.times;
        size_t kept = 0;
        for (uint64_t at = c.from;;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(window, kept), c.to - at));
            buffer.resize(kept + want);
            const std::optional<size_t> got = read_at(fd, at, want, buffer.data() + kept, path, c.failure);
            if (!got) return true;
            at += *got;
            const char* start = buffer.data();
            const char* e = start + kept + *got;
            if (!lines(start, e)) return false;
            if (at == c.to || *got < want)  // the end, or where the file got shorter while it was read
                return start == e || line(start, e);
            kept = static_cast<size_t>(e - start);
            std::memmove(buffer.data(), start, kept);
        }
    }

private:
    // The whole lines in [start, e), each ending at a line feed; start moves
    // to the first byte after the last of them.
    bool lines(const char*& start, const char* e) {
        // Line feeds are found 64 bytes at a time as a mask, whose bits then
        // give the lines one after another.
        const size_t blocks = static_cast<size_t>(e - start) / 64;
        changes_.readable = reinterpret_cast<uintptr_t>(start);
        feeds_.resize(blocks);
        ascii_ = feed_masks(start, blocks, feeds_.data()) && all_ascii(start + 64 * blocks, e);
        const char* p = start;
        for (size_t k = 0; k < blocks; ++k, p += 64) {
            if ((++blocks_ & 0x3FFF) == 0) builder_.check_stop();
            for (uint64_t feeds = feeds_[k]; feeds; feeds &= feeds - 1) {
                const char* nl = p + std::countr_zero(feeds);
                if (!line(start, nl)) return false;
                start = nl + 1;
            }
        }
        for (; p < e; ++p) {
            if (*p != '\n') continue;
            if (!line(start, p)) return false;
            start = p + 1;
        }
        return true;
    }

    [[gnu::always_inline]] bool line(const char* b, const char* e) {
        if (static_cast<size_t>(e - b) > kMaxLineBytes) return true;
        if (ascii_) return changes_.common(b, e) || careful(b, e, true);
        if (utf8_valid(b, e)) return careful(b, e, all_ascii(b, e));
        std::string fixed = utf8_lossy(std::string_view(b, static_cast<size_t>(e - b)));
        return careful(fixed.data(), fixed.data() + fixed.size(), false);
    }

    bool careful(const char* b, const char* e, bool ascii) {
        trim(b, e, ascii);
        if (b == e) return true;
        if (*b == '$') {
            std::string_view l(b, static_cast<size_t>(e - b));
            return !(l.starts_with("$scope") || l.starts_with("$upscope") || l.starts_with("$var") ||
                     (l.starts_with("$timescale") && !has_timescale_));
        }
        if (*b == '#') {
            const char* tb = b + 1;
            trim(tb, e, ascii);
            if (times_->size() > UINT32_MAX) return false;
            times_->push_back(parse_u64(std::string_view(tb, static_cast<size_t>(e - tb))).value_or(0));
            changes_.index = static_cast<uint32_t>(times_->size() - 1);
            return true;
        }
        changes_.change(b, e, ascii);
        return true;
    }

    const Codes& codes_;
    ChangeLines changes_;
    bool has_timescale_;
    const TraceBuilder& builder_;
    std::vector<uint64_t>* times_ = nullptr;
    bool ascii_ = false;
    std::vector<uint64_t> feeds_;  // the line feeds of a window's blocks of 64 bytes (see feed_masks)
    uint64_t blocks_ = 0;  // of 64 bytes parsed: the stop is checked every megabyte
};

// Parses a file from `offset` on with the serial parser.
LoadResult serial_from(int fd, uint64_t offset, const std::string& path, Parser& parser) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return load_error(os_error("Failed to read", path, errno));
    FileLines lines(fd, path, {});
    LoadResult result = run_pipeline(parser, [&](Parser& p) { return lines.next(p); });
    if (!lines.failure().empty()) return load_error(lines.failure());
    return result;
}

// A regular file of `size` bytes: the header serially, then the chunks in
// parallel, and from a chunk the chunks cannot read on, serially again. The
// chunks are of `chunk_bytes`, or, given `bytes_per_signal`, larger past the
// first for a trace of many signals.
LoadResult parallel_load(int fd, uint64_t size, size_t chunk_bytes, size_t bytes_per_signal, const std::string& path,
                         const LoadOptions& options) {
    Parser parser(options);
    parser.builder().set_input_size(size);
    Cuts cuts{chunk_bytes, chunk_bytes};
    Chunk first;
    locate(fd, size, cuts, path, first);
    if (!first.failure.empty()) return load_error(first.failure);
    if (first.serial) return serial_from(fd, 0, path, parser);
    {
        Bytes header(static_cast<size_t>(first.to));
        const std::optional<size_t> got = read_at(fd, 0, header.size(), header.data(), path, first.failure);
        if (!got) return load_error(first.failure);
        parser.set_batch(&first.batch);
        parser.block(header.data(), header.data() + *got);
    }
    first.batch.set_signal_count(parser.signal_count());
    parser.builder().store(first.batch);
    parser.builder().consumed(first.to);
    if (!parser.between_lines()) return serial_from(fd, first.to, path, parser);
    parser.builder().add_signals(parser.signal_count());

    const size_t in_flight = 2 * static_cast<size_t>(tbb::this_task_arena::max_concurrency());
    cuts.step = std::clamp<uint64_t>(bytes_per_signal * parser.signal_count(), chunk_bytes,
                                     std::max(chunk_bytes, std::min(kMaxBodyChunkBytes, kBytesInFlight / in_flight)));
    const uint64_t chunks = cuts.count(size);
    uint64_t next = 1;
    std::deque<Chunk> pool;  // grows only while every chunk is in flight
    tbb::concurrent_queue<Chunk*> free_chunks;
    std::optional<uint64_t> serial_at;  // where the serial parser takes over
    std::string failure;
    tbb::parallel_pipeline(
        in_flight,
        tbb::make_filter<void, Chunk*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Chunk* {
                                           if (next == chunks || serial_at || !failure.empty()) {
                                               fc.stop();
                                               return nullptr;
                                           }
                                           Chunk* c = nullptr;
                                           if (!free_chunks.try_pop(c)) c = &pool.emplace_back();
                                           c->number = next++;
                                           return c;
                                       }) &
            tbb::make_filter<Chunk*, Chunk*>(tbb::filter_mode::parallel,
                                             [&](Chunk* c) {
                                                 locate(fd, size, cuts, path, *c);
                                                 if (!c->serial && c->failure.empty()) {
                                                     ChunkParser chunk(parser.codes(), parser.has_timescale(),
                                                                       parser.builder());
                                                     c->serial = !chunk.parse(fd, *c, window_bytes(cuts.step), path);
                                                     c->batch.group();
                                                 }
                                                 return c;
                                             }) &
            tbb::make_filter<Chunk*, void>(tbb::filter_mode::serial_in_order, [&](Chunk* c) {
                if (!serial_at && failure.empty()) {
                    if (!c->failure.empty())
                        failure = c->failure;
                    else if (c->serial)
                        serial_at = c->from;
                    else if (c->to > c->from && !parser.stitch(c->times, c->batch))
                        failure = kTooManyTimes;
                    else
                        parser.builder().consumed(c->to - c->from);
                }
                free_chunks.push(c);
            }));
    if (!failure.empty()) return load_error(failure);
    if (serial_at) return serial_from(fd, *serial_at, path, parser);
    return parser.finish();
}

}  // namespace

LoadResult from_stream(int fd, std::string_view head, const std::string& name, const LoadOptions& options) {
    Parser parser(options);
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) parser.builder().set_input_size(static_cast<uint64_t>(st.st_size));
    parser.builder().consumed(head.size());
    FileLines lines(fd, name, head);
    LoadResult result = run_pipeline(parser, [&](Parser& p) { return lines.next(p); });
    if (!lines.failure().empty()) return load_error(lines.failure());
    return result;
}

bool looks_like(std::string_view head) {
    const size_t first = head.find_first_not_of(" \t\n\r\v\f");
    return first != std::string_view::npos && (head[first] == '$' || head[first] == '#');
}

namespace {

// Opens and reads a file: in chunks on every core when it is a regular file
// of at least `parallel_from` bytes (see parallel_load), else through the
// serial parser (a pipe, a small file, a header-only read).
LoadResult read_file(const std::string& path, const LoadOptions& options, size_t chunk_bytes, size_t bytes_per_signal,
                     uint64_t parallel_from) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return load_error(os_error("Failed to open", path, errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }  // also when the load stops or runs out of memory
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (options.values && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= parallel_from)
        return parallel_load(fd, static_cast<uint64_t>(st.st_size), std::max<size_t>(chunk_bytes, 1), bytes_per_signal,
                             path, options);
    return from_stream(fd, {}, path, options);
}

}  // namespace

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    return read_file(path, options, kChunkBytes, kChunkBytesPerSignal, 2 * kChunkBytes);
}

LoadResult from_file_in_chunks(const std::string& path, size_t chunk_bytes, const LoadOptions& options,
                               size_t bytes_per_signal) {
    return read_file(path, options, chunk_bytes, bytes_per_signal, 1);
}

}  // namespace wq::vcd
