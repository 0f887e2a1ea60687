/*
 * Reads a GHDL wave trace (GHW), whole or gzip-wrapped, into a TraceBuilder. A Reader first walks
 * the header sections (strings, types, well-known types, hierarchy) up to EOH, building Type
 * objects in a deque and turning each declared signal into columns tied to the file's numbered
 * scalar signals. It then reads the snapshot and cycle sections, keeping every scalar signal's
 * current value in one array and writing each column touched by a change at the current time
 * index. Value decoding depends on the types fixed by the hierarchy, so the header must be fully
 * read first. Errors are thrown as Failure (or as the cursor's BytesEnd and LongVarint), and parse
 * turns each into a "GHW: " load error.
 */
#include "ghw.hpp"

#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "builder.hpp"
#include "bytes.hpp"
#include "inflate.hpp"
#include "scan.hpp"

namespace wq::ghw {

namespace {

// Thrown by fail and caught only in parse, where its text becomes the load error.
struct Failure {
    std::string text;
};
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// Only its first 9 characters, up to and including the newline, are compared; the array's closing
// zero is never used.
constexpr char kMagic[] = "GHDLwave\n";

// Kinds of types, as GHDL numbers its run-time type information.
enum Kind : uint8_t {
    // Kinds 22 to 29 are the scalar kinds that scalar_kind tests for; any number not listed here
    // fails as an unknown kind in types().
    kB2 = 22,
    kE8 = 23,
    kE32 = 24,
    kI32 = 25,
    kI64 = 26,
    kF64 = 27,
    kP32 = 28,
    kP64 = 29,
    kArray = 31,
    kRecord = 32,
    kSubScalar = 34,
    kSubArray = 35,
    kSubUnboundedArray = 37,
    kSubRecord = 38,
    kSubUnboundedRecord = 39,
};

// More scalar elements than any signal of a trace holds.
constexpr uint64_t kMostScalars = uint64_t{1} << 40;

// The position of '0' among std_ulogic's values (U X 0 1 Z W L H -).
constexpr uint64_t kStdLogic0 = 2;

// Well-known enumerations.
enum Known : uint8_t { kUnknown = 0, kBoolean = 1, kBit = 2, kStdUlogic = 3 };

// Kinds of hierarchy items.
enum Item : uint8_t {
    // A zero byte ends the hierarchy loop, because the loop's condition is the kind byte itself.
    kEndOfHierarchy = 0,
    kDesign = 1,
    kBlock = 3,
    kGenerateIf = 4,
    kGenerateFor = 5,
    kInstance = 6,
    kPackage = 7,
    kProcess = 13,
    kGeneric = 14,
    kEndOfScope = 15,
    kSignal = 16,
    // Signals (16) and the five port kinds all take the default branch of hierarchy(), which
    // accepts exactly 16 to 21.
    kPortLinkage = 21,  // ports in, out, inout, buffer and linkage: 17 to 21
};

// kind is the range byte with its top bit cleared; that top bit sets downto.
struct Range {
    uint8_t kind = 0;
    bool downto = false;
    int64_t left = 0, right = 0;
    // Elements from left to right, saturated far beyond any array a trace holds.
    uint64_t length() const {
        // 128-bit arithmetic keeps the difference exact even when left and right lie at opposite
        // ends of int64. Example: 7 downto 0 gives n = 7, so the length is 8; 3 downto 5 gives n =
        // -2, a null range of length 0.
        const __int128 n = downto ? __int128{left} - right : __int128{right} - left;
        return n < 0 ? 0 : n >= __int128{1} << 62 ? uint64_t{1} << 62 : static_cast<uint64_t>(n) + 1;
    }
    // The index of element k (k below length()), in wrapping arithmetic.
    int64_t at(uint64_t k) const {
        // Unsigned arithmetic makes the wrap well defined; for 7 downto 0, k = 2 gives 7 - 2 = 5.
        const uint64_t l = static_cast<uint64_t>(left);
        return static_cast<int64_t>(downto ? l - k : l + k);
    }
};

// Which members are used depends on kind; only scalar kinds, scalar subtypes, bounded array and
// record subtypes, and records of bounded fields get a scalars count of 0 or more.
struct Type {
    uint8_t kind = 0;
    std::string_view name;
    std::vector<std::string_view> literals;  // an enumeration's
    Known known = kUnknown;
    const Type* base = nullptr;              // a subtype's
    Range range;                             // a scalar subtype's
    const Type* element = nullptr;           // an array's, bounded in an array subtype
    size_t dimensions = 0;                   // an array's
    std::vector<Range> ranges;               // an array subtype's, one per dimension
    std::vector<std::pair<std::string_view, const Type*>> fields;  // a record's (bounded in a record subtype)
    // Stays -1 for a plain array and for unbounded subtypes, and becomes -1 for a record once any
    // field is unbounded.
    int64_t scalars = -1;                    // scalar signals it holds; -1: unbounded
};

// How a column gets its values from the scalar signals of the file.
enum class Shape : uint8_t { kLetter, kBit, kEnum, kInt32, kInt64, kReal, kVector };

// shape decides how set() turns the values of the scalar signals into the column's stored value.
struct Column {
    Shape shape;
    uint32_t scalar = 0;              // the scalar signal, or a vector's first
    std::vector<uint32_t> elements;   // a vector's scalar signals, left first
    // Marks a vector column already queued in dirty_ during the current cycle step, so it is
    // written only once per step.
    bool dirty = false;
};

// Holds all parsing state across sections; the byte vector must outlive it, since r_ points into
// it.
class Reader {
public:
    Reader(const std::vector<uint8_t>& bytes, TraceBuilder& out) : r_{bytes.data(), bytes.data() + bytes.size()}, out_(out) {}

    // Header sections come first and end at EOH; everything after them is value data read until
    // the bytes run out.
    void read() {
        header();
        for (bool more = true; more;) {
            out_.check_stop();
            const std::string_view tag = section_tag();
            // Each comes once: later ones would pull the names and types from under what was read.
            if (tag != "EOH" && tag != "WKT" && !header_sections_.insert(std::string(tag)).second)
                fail("a second '" + printable(tag) + "' section");
            if (tag == "STR") strings();
            else if (tag == "TYP") types();
            else if (tag == "WKT") known_types();
            else if (tag == "HIE") hierarchy();
            else if (tag == "EOH") more = false;
            else fail("unknown section '" + printable(tag) + "' before the end of the header");
        }
        // The column count is known only once the whole hierarchy is read, so the builder's
        // signals are added here.
        out_.add_signals(columns_.size());
        // Index 0 is unused, since scalar signals are numbered from 1; every value is 0 until a
        // snapshot sets it.
        values_.assign(scalars_, 0);
        while (r_.left()) {
            out_.check_stop();
            const std::string_view tag = section_tag();
            if (tag == "SNP") snapshot();
            else if (tag == "CYC") cycles();
            else if (tag == "DIR") directory();
            else if (tag == "TAI") r_.take(8);
            else fail("unknown section '" + printable(tag) + "'");
        }
        // A trace with no snapshot or cycle still gets one time stamp, 0.
        if (out_.times().empty()) out_.add_time(0);
        // Every time stamp read from the file is taken as a count of femtoseconds.
        out_.set_timescale(Timescale{1, "fs"});
    }

private:
    // Replaces any byte outside printable ASCII with '?', so a damaged tag cannot put control
    // bytes into an error text.
    static std::string printable(std::string_view s) {
        std::string out;
        for (char c : s) out += c >= 0x20 && c < 0x7F ? c : '?';
        return out;
    }

    // A tag is 4 bytes whose fourth must be zero; the view stops at the first zero, so "EOH\0"
    // gives "EOH" and a shorter tag gives fewer characters.
    std::string_view section_tag() {
        const uint8_t* t = r_.take(4);
        if (t[3] != 0) fail("a section tag is not followed by a zero byte");
        return std::string_view(reinterpret_cast<const char*>(t), strnlen(reinterpret_cast<const char*>(t), 3));
    }

    // The 16-byte header holds the 9 magic bytes, then 16 and 0, the version (0 or 1), the byte
    // order (1 little, 2 big endian), two bytes not checked, and a final zero.
    void header() {
        const uint8_t* h = r_.take(16);
        if (std::memcmp(h, kMagic, 9) != 0) fail("not a GHW file (no GHDLwave header)");
        if (h[9] != 16 || h[10] != 0) fail("header of an unknown layout");
        version_ = h[11];
        if (version_ > 1) fail("version " + std::to_string(version_) + " is newer than this reader knows (1)");
        if (h[12] != 1 && h[12] != 2) fail("unknown byte order " + std::to_string(h[12]));
        big_endian_ = h[12] == 2;
        if (h[15] != 0) fail("header of an unknown layout");
    }

    // Integers of the header sections follow the byte order the file declares; value reals do not
    // (see real()).
    uint32_t word(const uint8_t* b) const {
        return big_endian_ ? uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3]
                           : uint32_t{b[3]} << 24 | uint32_t{b[2]} << 16 | uint32_t{b[1]} << 8 | b[0];
    }
    uint64_t dword(const uint8_t* b) const {
        const uint64_t first = word(b), second = word(b + 4);
        // On a big-endian file the first word is the high half; on a little-endian file it is the
        // low half.
        return big_endian_ ? first << 32 | second : second << 32 | first;
    }
    void zeros(size_t n) {
        const uint8_t* z = r_.take(n);
        for (size_t i = 0; i < n; ++i)
            if (z[i]) fail("a section header holds bytes where zeros belong");
    }
    // Capping a count by the bytes left works where every item takes at least one byte, and keeps
    // a damaged count from sizing a huge vector before any item is read.
    uint32_t count(uint64_t limit, const char* what) {
        const uint32_t n = word(r_.take(4));
        if (n > limit) fail(std::string("more ") + what + " than the file can hold");
        return n;
    }
    uint64_t uleb() { return r_.varint(); }
    int64_t sleb() { return r_.svarint(); }
    double real() {
        double d;
        std::memcpy(&d, r_.take(8), 8);  // GHDL writes reals in the byte order of its machine, as ours
        return d;
    }

    // Strings: each begins with the first characters of the one before it
    // (a count given by the byte that ended that one: its low five bits,
    // and five more bits per following byte while it is 128 or more), then
    // characters up to a byte of 0..31 or 128..159.
    void strings() {
        // strings_.reserve below keeps every string in place while more are added, since the names
        // handed out by string() are views into them.
        zeros(4);
        const uint32_t n = count(r_.left(), "strings");
        // The total of string bytes is read only to move past it.
        count(UINT32_MAX, "string bytes");
        // String number 0 is "<anon>", so the file's strings are numbered from 1.
        strings_.assign(1, "<anon>");
        strings_.reserve(size_t{n} + 1);
        size_t keep = 0;
        for (uint32_t k = 0; k < n; ++k) {
            const std::string& previous = strings_.back();
            // The first string has keep 0; later ones may share no more than the whole of the one
            // before.
            if (keep > previous.size()) fail("a string begins with more of the one before than it has");
            std::string s = previous.substr(0, keep);
            uint8_t c;
            while (true) {
                c = r_.u8();
                if (c <= 31 || (c >= 128 && c <= 159)) break;
                s += static_cast<char>(c);
            }
            // Example: a string ending with byte 0x85 keeps 5 from its low bits; since 0x85 is 128
            // or more, the next byte is read, and if it is 0x02 then keep becomes 5 | 2 << 5 = 69.
            keep = c & 0x1F;
            for (unsigned shift = 5; c >= 128; shift += 5) {
                // At most six extra bytes are accepted (shifts 5 to 30), which keeps the count
                // below 2^35.
                if (shift > 30) fail("a string's shared beginning is too long");
                c = r_.u8();
                keep |= size_t{c & 0x1Fu} << shift;
            }
            strings_.push_back(std::move(s));
        }
        // The four-byte end mark must be "EOS" with its zero byte.
        if (std::string_view(reinterpret_cast<const char*>(r_.take(4)), 4) != std::string_view("EOS\0", 4))
            fail("the strings do not end with EOS");
    }
    std::string_view string() {
        // Number 0 is valid and gives "<anon>".
        const uint64_t id = uleb();
        if (id >= strings_.size()) fail("string number " + std::to_string(id) + " is not in the strings");
        return strings_[id];
    }
    const Type* type() {
        // Numbers start at 1; a type still being read is null in types_, so a type can only refer
        // to types that come before it.
        const uint64_t id = uleb();
        if (id == 0 || id > types_.size() || !types_[id - 1]) fail("type number " + std::to_string(id) + " is not defined");
        return types_[id - 1];
    }

    // Steps through scalar and array subtypes down to the type they bound; record subtypes are not
    // followed, so a record subtype is returned as itself. The walk fails after 64 steps.
    static const Type* base_of(const Type* t) {
        for (int depth = 0; t->kind == kSubScalar || t->kind == kSubArray || t->kind == kSubUnboundedArray; ++depth) {
            if (depth > 64 || !t->base) fail("a subtype's base type is not defined");
            t = t->base;
        }
        return t;
    }
    static bool scalar_kind(uint8_t kind) { return kind >= kB2 && kind <= kP64; }

    // Bounds of B2 and E8 ranges are single bytes and integer or physical bounds are signed LEB
    // numbers; real bounds are read past and not kept, so a real range keeps left and right at 0.
    Range range() {
        const uint8_t t = r_.u8();
        Range g;
        g.kind = t & 0x7F;
        g.downto = t & 0x80;
        switch (g.kind) {
            case kB2:
            case kE8:
                g.left = r_.u8();
                g.right = r_.u8();
                break;
            case kI32:
            case kP32:
            case kI64:
            case kP64:
                g.left = sleb();
                g.right = sleb();
                break;
            case kF64:
                real();
                real();
                break;
            default:
                fail("a range of unknown kind " + std::to_string(g.kind));
        }
        return g;
    }

    // Whether a range comes next: its first byte is a scalar kind, with the direction bit.
    bool range_next() const {
        if (!r_.left()) return false;
        const uint8_t kind = *r_.p & 0x7F;
        return kind == kB2 || kind == kE8 || (kind >= kI32 && kind <= kP64);
    }

    // The bounds of an unbounded array or record, read where a subtype gives them.
    const Type* bounded(const Type* base) {
        // Both branches read further ranges from the file and add a new unnamed type to storage_.
        const uint8_t kind = base->kind;
        if (kind == kArray || kind == kSubUnboundedArray) return array_subtype(base, {});
        if (kind == kRecord || kind == kSubUnboundedRecord) return record_subtype(base, {});
        fail("bounds for a type of kind " + std::to_string(kind));
    }

    // Reads one range per dimension of the array and multiplies their lengths, then bounds the
    // element if it is unbounded, reading its ranges right after the array's.
    const Type* array_subtype(const Type* base, std::string_view name) {
        const Type* array = base->kind == kSubUnboundedArray ? base->base : base;
        if (!array || array->kind != kArray) fail("an array subtype of a type that is no array");
        Type& t = storage_.emplace_back();
        t.kind = kSubArray;
        t.name = name;
        t.base = array;
        uint64_t scalars = 1;
        for (size_t d = 0; d < array->dimensions; ++d) {
            t.ranges.push_back(range());
            const uint64_t length = t.ranges.back().length();
            // The check comes before the multiply: with two dimensions of 2^30 each, the second
            // fails because 2^30 > 2^40 / 2^30. A zero length skips the check and makes the total
            // 0.
            if (length && scalars > kMostScalars / length) fail("an array of more elements than a trace can hold");
            scalars *= length;
        }
        if (array->element->scalars < 0 && !range_next())
            fail("an array of unbounded arrays whose element bounds the file does not give (an older GHDL wrote it)");
        t.element = array->element->scalars >= 0 ? array->element : bounded(array->element);
        if (t.element->scalars > 0 && scalars > kMostScalars / static_cast<uint64_t>(t.element->scalars))
            fail("an array of more elements than a trace can hold");
        // Example: 8 elements of a record that holds 3 scalar signals give 24.
        t.scalars = static_cast<int64_t>(scalars) * t.element->scalars;
        return &t;
    }

    // Each unbounded field has its bounds read in field order; bounded fields take none.
    const Type* record_subtype(const Type* base, std::string_view name) {
        const Type* record = base->kind == kSubUnboundedRecord ? base->base : base;
        if (!record || record->kind != kRecord) fail("a record subtype of a type that is no record");
        Type& t = storage_.emplace_back();
        t.kind = kSubRecord;
        t.name = name;
        t.base = record;
        // Starts at 0 and not -1, because every field below is bounded.
        t.scalars = 0;
        for (const auto& [field, field_type] : record->fields) {
            const Type* ft = field_type->scalars >= 0 ? field_type : bounded(field_type);
            t.fields.emplace_back(field, ft);
            t.scalars += ft->scalars;
            // The cap is checked after each addition, so the sum never runs far past it.
            if (static_cast<uint64_t>(t.scalars) > kMostScalars) fail("a record of more elements than a trace can hold");
        }
        return &t;
    }

    // A new type of this kind, its name read.
    Type& named_type(uint8_t kind) {
        // storage_ is a deque, so the new type's address stays valid as more are added and can be
        // kept in types_ and in other types.
        Type& t = storage_.emplace_back();
        t.kind = kind;
        t.name = string();
        return t;
    }

    void types() {
        zeros(4);
        const uint32_t n = count(r_.left(), "types");
        // Every entry is null until its type is complete, which type() relies on.
        types_.assign(n, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t kind = r_.u8();
            const Type* made = nullptr;
            switch (kind) {
                case kB2:
                case kE8: {
                    Type& t = named_type(kind);
                    const uint64_t literals = uleb();
                    // Each literal is a string number of at least one byte, so more literals than
                    // bytes left cannot be real.
                    if (literals > r_.left()) fail("an enumeration of more literals than the file holds");
                    for (uint64_t k = 0; k < literals; ++k) t.literals.push_back(string());
                    t.scalars = 1;
                    made = &t;
                    break;
                }
                case kI32:
                case kI64:
                case kF64:
                case kP32:
                case kP64: {
                    Type& t = named_type(kind);
                    // Version 1 adds a list of units to physical types; each unit's name and value
                    // are read and dropped.
                    if ((kind == kP32 || kind == kP64) && version_ >= 1) {
                        const uint64_t units = uleb();
                        if (units > r_.left()) fail("a physical type of more units than the file holds");
                        for (uint64_t k = 0; k < units; ++k) {
                            string();
                            sleb();
                        }
                    }
                    t.scalars = 1;
                    made = &t;
                    break;
                }
                case kSubScalar: {
                    Type& t = named_type(kind);
                    t.base = type();
                    // The base may itself be a subtype, so base_of resolves it before the kind is
                    // checked.
                    if (!scalar_kind(base_of(t.base)->kind)) fail("a scalar subtype of a type that is no scalar");
                    t.range = range();
                    t.scalars = 1;
                    made = &t;
                    break;
                }
                case kArray: {
                    Type& t = named_type(kind);
                    t.element = type();
                    // scalars is not set, so a plain array stays unbounded (-1) until a subtype
                    // gives its ranges.
                    t.dimensions = uleb();
                    if (t.dimensions == 0 || t.dimensions > 64) fail("an array of " + std::to_string(t.dimensions) + " dimensions");
                    // Index types are read only to move past them; the array subtype's ranges give
                    // the bounds.
                    for (size_t d = 0; d < t.dimensions; ++d) type();
                    made = &t;
                    break;
                }
                case kSubArray: {
                    // The name comes before the base type's number, so it is read here and passed
                    // in, while bounded() passes no name.
                    const std::string_view name = string();
                    made = array_subtype(type(), name);
                    break;
                }
                case kSubUnboundedArray:
                case kSubUnboundedRecord: {
                    // An unbounded subtype only points to its base; its bounds come later, where a
                    // signal's type or a bounded subtype gives them.
                    Type& t = named_type(kind);
                    t.base = type();
                    made = &t;
                    break;
                }
                case kRecord: {
                    Type& t = named_type(kind);
                    const uint64_t fields = uleb();
                    if (fields > r_.left()) fail("a record of more fields than the file holds");
                    t.scalars = 0;
                    for (uint64_t k = 0; k < fields; ++k) {
                        const std::string_view field = string();
                        const Type* ft = type();
                        t.fields.emplace_back(field, ft);
                        // Once any field is unbounded the record stays -1; otherwise the field
                        // counts add up.
                        t.scalars = t.scalars < 0 || ft->scalars < 0 ? -1 : t.scalars + ft->scalars;
                        if (t.scalars > static_cast<int64_t>(kMostScalars))
                            fail("a record of more elements than a trace can hold");
                    }
                    made = &t;
                    break;
                }
                case kSubRecord: {
                    const std::string_view name = string();
                    made = record_subtype(type(), name);
                    break;
                }
                default:
                    fail("a type of unknown kind " + std::to_string(kind));
            }
            types_[i] = made;
        }
        // A zero byte must close the types.
        if (r_.u8() != 0) fail("the types do not end with a zero byte");
    }

    void known_types() {
        zeros(4);
        // Pairs of a known-kind byte and a type number run until a zero byte; only enumerations
        // are marked, and values above kStdUlogic are ignored.
        while (const uint8_t known = r_.u8()) {
            const Type* t = type();
            if ((t->kind == kB2 || t->kind == kE8) && known <= kStdUlogic)
                const_cast<Type*>(t)->known = static_cast<Known>(known);
        }
    }

    // --- the hierarchy ---------------------------------------------------------

    void hierarchy() {
        zeros(4);
        // The scope and signal counts are read only to move past them.
        count(UINT32_MAX, "scopes");
        count(UINT32_MAX, "signals");
        // One more than the count because scalar signals are numbered from 1 and slot 0 stays
        // unused.
        scalars_ = count(r_.left(), "scalar signals") + size_t{1};  // numbered from 1
        scalar_type_.assign(scalars_, nullptr);
        uses_.assign(scalars_, {});
        std::vector<std::string> scopes;  // the paths of the scopes open, innermost last
        while (const uint8_t kind = r_.u8()) {
            out_.check_stop();
            if (kind == kEndOfScope) {
                if (scopes.empty()) fail("a scope ends that never began");
                scopes.pop_back();
                continue;
            }
            const std::string_view name = string();
            // Nested names join with '.', e.g. "top.cpu".
            const std::string path = scopes.empty() ? std::string(name) : scopes.back() + "." + std::string(name);
            switch (kind) {
                case kProcess:
                    // Its name is read, but nothing is added and no scope is opened.
                    break;  // processes hold no signals a trace shows
                case kGenerateFor: {
                    const Type* index = type();
                    const std::string value = scalar_text(base_of(index), index);
                    // The scope name carries the index value, e.g. "gen(3)" for iteration 3.
                    open_scope(scopes, path + "(" + value + ")");
                    break;
                }
                case kDesign:
                case kBlock:
                case kGenerateIf:
                case kInstance:
                case kPackage:
                case kGeneric:
                    open_scope(scopes, path);
                    break;
                default:
                    if (kind < kSignal || kind > kPortLinkage) fail("a hierarchy item of unknown kind " + std::to_string(kind));
                    // A signal or port of any of the five port kinds: its type drives declare,
                    // which reads the scalar signal numbers that follow.
                    declare(path, type());
            }
        }
    }

    void open_scope(std::vector<std::string>& scopes, std::string path) {
        // kMaxScopeDepth and kMaxNameBytes bound nesting and path length; the builder gets the
        // scope before it is pushed.
        if (scopes.size() == kMaxScopeDepth)
            fail("scopes nest deeper than " + std::to_string(kMaxScopeDepth) + " levels, more than this reader allows");
        if (path.size() > kMaxNameBytes)
            fail("scope path longer than " + std::to_string(kMaxNameBytes) + " bytes, more than this reader allows");
        out_.add_scope(path);
        scopes.push_back(std::move(path));
    }

    // A generate-for's index value, read as the scope's name shows it.
    std::string scalar_text(const Type* base, const Type* type) {
        // An enumeration index is shown by its literal when one exists, otherwise by its number;
        // with literals false and true, value 1 shows "true".
        switch (base->kind) {
            case kB2:
            case kE8: {
                const uint8_t v = r_.u8();
                return v < base->literals.size() ? std::string(base->literals[v]) : std::to_string(v);
            }
            case kI32:
            case kP32:
            case kI64:
            case kP64:
                return std::to_string(sleb());
            default:
                fail("a generate index of type " + std::string(type->name));
        }
    }

    // Reads a scalar signal number in 1 to scalars_ - 1; the first declaration fixes its type, and
    // later names for the same signal (ports mapped to it) keep that first type.
    uint32_t scalar_signal(const Type* type) {
        const uint64_t s = uleb();
        if (s == 0 || s >= scalars_) fail("signal number " + std::to_string(s) + " is not in the hierarchy's count");
        if (!scalar_type_[s]) scalar_type_[s] = type;
        return static_cast<uint32_t>(s);
    }

    // Only enumerations marked as boolean, bit or std_ulogic by a WKT section count.
    static bool bit_like(const Type* base) {
        return (base->kind == kB2 || base->kind == kE8) && base->known != kUnknown;
    }

    // Names a signal of `type` under `name`, reading its scalar signals' numbers.
    void declare(const std::string& name, const Type* type, int depth = 0) {
        if (depth > 64) fail("types nest deeper than this reader allows");
        if (name.size() > kMaxNameBytes)
            fail("variable name longer than " + std::to_string(kMaxNameBytes) + " bytes, more than this reader allows");
        const Type* base = base_of(type);
        if (scalar_kind(base->kind)) {
            const uint32_t s = scalar_signal(base);
            add_column(name, shape_of(base), s, {}, width_of(base), base);
            return;
        }
        if (type->kind == kSubArray) {
            const Type* element = base_of(type->element);
            // Elements in the whole array; the max with 1 keeps an element of zero scalar signals
            // from dividing by zero.
            const uint64_t total = static_cast<uint64_t>(type->scalars / std::max<int64_t>(type->element->scalars, 1));
            // Each scalar signal number takes at least one byte, so more than the bytes left
            // cannot be real.
            if (static_cast<uint64_t>(type->scalars) > r_.left()) fail("a signal of more elements than the file holds");
            if (type->ranges.size() == 1 && bit_like(element) && type->element->scalars == 1) {
                std::vector<uint32_t> elements;
                elements.reserve(total);
                for (uint64_t k = 0; k < total; ++k) elements.push_back(scalar_signal(element));
                const Range& g = type->ranges[0];
                // The range goes into the name as written, e.g. "data [7:0]" for 7 downto 0.
                const std::string vector = name + " [" + std::to_string(g.left) + ":" + std::to_string(g.right) + "]";
                const uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
                // A null range reads no numbers and adds no column.
                if (total == 0) return;
                const uint32_t first = elements[0];
                add_column(vector, Shape::kVector, first, std::move(elements), width, element);
                return;
            }
            // One signal per element, named by its indices, the first dimension outermost.
            std::vector<uint64_t> at(type->ranges.size(), 0);
            for (uint64_t k = 0; k < total; ++k) {
                std::string element_name = name;
                for (size_t d = 0; d < at.size(); ++d) element_name += "[" + std::to_string(type->ranges[d].at(at[d])) + "]";
                declare(element_name, type->element, depth + 1);
                // Steps like an odometer: for ranges 0 to 1 and 0 to 2 the names run m[0][0],
                // m[0][1], m[0][2], m[1][0], and so on.
                for (size_t d = at.size(); d-- > 0;) {
                    if (++at[d] < type->ranges[d].length()) break;
                    at[d] = 0;
                }
            }
            return;
        }
        if (type->kind == kRecord || type->kind == kSubRecord) {
            if (type->scalars < 0) fail("a signal of an unbounded record type");
            // The record gets its own scope, with each field declared under it as name.field.
            out_.add_scope(name);
            for (const auto& [field, field_type] : type->fields) declare(name + "." + std::string(field), field_type, depth + 1);
            return;
        }
        fail("a signal of an unbounded type " + std::string(type->name));
    }

    // std_ulogic becomes letters, boolean and bit become plain bits, other enumerations become
    // numbers named by their literals; 32-bit integer and physical types become Int32, reals Real,
    // and every other scalar kind Int64.
    static Shape shape_of(const Type* base) {
        switch (base->kind) {
            case kB2:
            case kE8:
                return base->known == kStdUlogic ? Shape::kLetter : base->known != kUnknown ? Shape::kBit : Shape::kEnum;
            case kI32:
            case kP32:
                return Shape::kInt32;
            case kF64:
                return Shape::kReal;
            default:
                return Shape::kInt64;
        }
    }
    // Bits a column needs; shape_of never returns kVector, since declare passes vector widths
    // itself.
    static uint32_t width_of(const Type* base) {
        switch (shape_of(base)) {
            case Shape::kLetter:
            case Shape::kBit:
                return 1;
            case Shape::kEnum: {
                uint32_t bits = 1;
                while (bits < 32 && (uint64_t{1} << bits) < base->literals.size()) ++bits;
                return bits;
            }
            case Shape::kInt32:
                return 32;
            case Shape::kInt64:
            case Shape::kReal:
            case Shape::kVector:
                return 64;
        }
        return 64;
    }

    void add_column(const std::string& name, Shape shape, uint32_t scalar, std::vector<uint32_t> elements,
                    uint32_t width, const Type* base) {
        // A signal given twice (a port and the signal it maps to) is one id with two names.
        const auto key = std::make_pair(scalar, elements.size());
        auto [it, fresh] = column_of_.try_emplace(key, static_cast<uint32_t>(columns_.size()));
        const uint32_t id = it->second;
        // Only a new column registers in uses_, so a second name never makes a change write the
        // column twice.
        if (fresh) {
            if (shape == Shape::kVector)
                for (uint32_t s : elements) uses_[s].push_back(id);
            else
                uses_[scalar].push_back(id);
            columns_.push_back({shape, scalar, std::move(elements), false});
        }
        // When the builder refuses the name, no enum table is attached for it.
        if (!out_.add_name(name, id, width)) return;
        if (shape == Shape::kEnum) {
            // One table per enumeration type, shared by every column of that type.
            auto [table, made] = enum_table_.try_emplace(base, 0);
            if (made) {
                EnumTable names;
                for (size_t k = 0; k < base->literals.size(); ++k) names.emplace_back(k, std::string(base->literals[k]));
                table->second = out_.add_enum_table(std::move(names));
            }
            out_.name_values_of(id, table->second);
        }
    }

    // --- values -------------------------------------------------------------------

    uint64_t value_of(uint32_t s) {
        const Type* t = scalar_type_[s];
        switch (t->kind) {
            case kB2:
            case kE8:
                return r_.u8();
            case kI32:
            case kP32:
            case kI64:
            case kP64:
                return static_cast<uint64_t>(sleb());
            case kF64: {
                uint64_t bits;
                std::memcpy(&bits, r_.take(8), 8);
                return bits;
            }
            default:
                fail("a value of a type of kind " + std::to_string(t->kind));
        }
    }

    // Writes column id's current value at time index, taken from values_ of its scalar signal or,
    // for vectors, of all its elements.
    void set(uint32_t id, uint32_t index) {
        Column& c = columns_[id];
        ColumnWriter w = out_.column(id);
        const uint64_t v = values_[c.scalar];
        switch (c.shape) {
            case Shape::kLetter: {
                // The value is std_ulogic's position: 3 gives '1', and anything from 9 up gives
                // 'X'.
                const char letter = v < 9 ? "UX01ZWLH-"[v] : 'X';
                w.set_digits(index, std::string_view(&letter, 1), kVcdDigits);
                break;
            }
            case Shape::kBit:
            case Shape::kEnum:
            case Shape::kInt64:
                w.set_int(index, v);
                break;
            case Shape::kInt32:
                // Keeps the low 32 bits, so -1 is stored as 0xFFFFFFFF.
                w.set_int(index, v & 0xFFFFFFFFu);
                break;
            case Shape::kReal: {
                double d;
                std::memcpy(&d, &v, 8);
                w.set_real(index, d);
                break;
            }
            case Shape::kVector: {
                const Type* element = base_of(scalar_type_[c.scalar]);
                const bool logic = element->known == kStdUlogic;
                // Leftmost element becomes the highest bit, e.g. elements 1 0 1 0 give 10. For
                // std_ulogic, subtracting 2 maps '0' and '1' to 0 and 1, while every other letter
                // wraps to a large number and clears known.
                if (c.elements.size() <= 64) {  // the common case: every bit 0 or 1, one number
                    uint64_t number = 0;
                    bool known = true;
                    for (uint32_t s : c.elements) {
                        const uint64_t e = values_[s] - (logic ? kStdLogic0 : 0);
                        known &= e <= 1;
                        number = number << 1 | (e & 1);
                    }
                    if (known) {
                        w.set_int(index, number);
                        break;
                    }
                }
                // Vectors over 64 elements, or with any letter but 0 and 1, are stored as text; a
                // bit-like element that is not std_ulogic shows '1' for any nonzero value.
                letters_.clear();
                for (uint32_t s : c.elements) {
                    const uint64_t e = values_[s];
                    letters_ += element->known == kStdUlogic ? (e < 9 ? "UX01ZWLH-"[e] : 'X') : (e ? '1' : '0');
                }
                w.set_digits(index, letters_, kVcdDigits);
                break;
            }
        }
        // The column may be queued again in a later step.
        c.dirty = false;
    }

    // A time equal to the last one reuses its index, an earlier one fails, and a later one opens a
    // new index.
    uint32_t open_time(uint64_t time) {
        if (!out_.times().empty() && time <= out_.times().back()) {
            if (time < out_.times().back()) fail("time goes back");
            return static_cast<uint32_t>(out_.times().size() - 1);
        }
        if (out_.times().size() >= UINT32_MAX) fail("more time stamps than this reader can index");
        return static_cast<uint32_t>(out_.add_time(time));
    }

    // A snapshot holds one value for every typed scalar signal in number order, then every column
    // is written at its time.
    void snapshot() {
        zeros(4);
        const uint32_t index = open_time(dword(r_.take(8)));
        for (uint32_t s = 1; s < scalars_; ++s)
            if (scalar_type_[s]) values_[s] = value_of(s);
        for (uint32_t id = 0; id < columns_.size(); ++id) set(id, index);
        if (std::string_view(reinterpret_cast<const char*>(r_.take(4)), 4) != std::string_view("ESN\0", 4))
            fail("a snapshot does not end with ESN");
    }

    // The scalar signals that have a type, in order: changes count along
    // them when some numbers in the count have none.
    const std::vector<uint32_t>& typed() {
        // Built once on first use; the scalar types no longer change after the header.
        if (typed_.empty())
            for (uint32_t s = 1; s < scalars_; ++s)
                if (scalar_type_[s]) typed_.push_back(s);
        return typed_;
    }

    // Each step is a list of signal increments ending in 0, then a signed time delta; a delta of
    // -1 ends the section.
    void cycles() {
        uint64_t time = dword(r_.take(8));
        // When some scalar numbers were never declared, increments count positions among the typed
        // signals: with typed signals 1, 2 and 4, an increment reaching 3 names signal 4.
        const bool gaps = typed().size() + 1 != scalars_;
        for (uint64_t steps = 1;; ++steps) {
            // The stop check runs only every 4096 steps.
            if (steps % 4096 == 0) out_.check_stop();
            const uint32_t index = open_time(time);
            uint64_t at = 0;
            while (const uint64_t step = uleb()) {
                at += step;
                if (at > (gaps ? typed_.size() : scalars_ - 1)) fail("a change names a signal past the last");
                const uint32_t s = gaps ? typed_[at - 1] : static_cast<uint32_t>(at);
                if (!scalar_type_[s]) fail("a change names a signal of no type");
                values_[s] = value_of(s);
                // Scalar columns are written at once; vector columns wait for the end of the step,
                // so a vector with several changed elements is written once with all its new
                // values.
                for (uint32_t id : uses_[s]) {
                    Column& c = columns_[id];
                    if (c.shape != Shape::kVector) {
                        set(id, index);
                    } else if (!c.dirty) {
                        c.dirty = true;
                        dirty_.push_back(id);
                    }
                }
            }
            for (uint32_t id : dirty_) set(id, index);
            dirty_.clear();
            // Any delta below -1 fails as time going back.
            const int64_t delta = sleb();
            if (delta == -1) break;
            if (delta < 0) fail("time goes back");
            time += static_cast<uint64_t>(delta);
        }
        if (std::string_view(reinterpret_cast<const char*>(r_.take(4)), 4) != std::string_view("ECY\0", 4))
            fail("cycles do not end with ECY");
    }

    void directory() {
        // These 4 bytes are skipped unchecked; the n entries of 8 bytes each that follow are
        // skipped too.
        r_.take(4);
        const uint32_t n = count(r_.left() / 8, "directory entries");
        r_.take(uint64_t{n} * 8);
        if (std::string_view(reinterpret_cast<const char*>(r_.take(4)), 4) != std::string_view("EOD\0", 4))
            fail("the directory does not end with EOD");
    }

    ByteCursor r_;
    TraceBuilder& out_;
    uint8_t version_ = 0;
    bool big_endian_ = false;
    std::set<std::string> header_sections_;  // those read so far
    std::vector<std::string> strings_;
    std::deque<Type> storage_;           // every type, those made for bounds too; never moved
    std::vector<const Type*> types_;     // by number - 1
    size_t scalars_ = 1;                 // scalar signals, numbered 1 .. scalars_ - 1
    // Per scalar signal: the base type from its first declaration, or null if no name uses it.
    std::vector<const Type*> scalar_type_;
    std::vector<std::vector<uint32_t>> uses_;  // per scalar signal: the columns it is part of
    std::vector<Column> columns_;
    std::map<std::pair<uint32_t, size_t>, uint32_t> column_of_;  // (first scalar, elements) -> column
    // Per enumeration base type: the index of its name table in the builder.
    std::unordered_map<const Type*, size_t> enum_table_;
    std::vector<uint64_t> values_;       // per scalar signal: its value now
    // Filled by typed() on first use.
    std::vector<uint32_t> typed_;
    // Vector columns changed in the current cycle step, each once.
    std::vector<uint32_t> dirty_;
    // Reused by set() for text values, so it is not allocated again for each change.
    std::string letters_;
};

// A gzip stream inflated whole, checking for a stop between pieces.
std::vector<uint8_t> gunzip(const std::vector<uint8_t>& in, const StopToken& stop) {
    // Output is capped at SIZE_MAX / 2 bytes; an incomplete result fails as corrupt or as cut
    // short, whichever the inflater reports.
    InflateResult got = inflate_stream(in.data(), in.size(), Wrapper::kGzip, SIZE_MAX / 2, stop);
    if (!got.complete) fail(got.broken ? "failed to decompress gzip stream: corrupt data" : "the gzip stream ends early");
    return std::move(got.bytes);
}

// Checks for the two gzip magic bytes.
bool gzip(const uint8_t* data, size_t size) { return size >= 2 && data[0] == 0x1F && data[1] == 0x8B; }

}  // namespace

// substr clamps to the head's length, so a head shorter than 9 bytes never matches the GHW magic
// but can still match gzip's two bytes.
bool looks_like(std::string_view head) {
    // GHDL may gzip a GHW whole; no other format begins with gzip's magic
    return head.substr(0, 9) == std::string_view(kMagic, 9) || head.substr(0, 2) == std::string_view("\x1f\x8b", 2);
}

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    // load_whole_file reads the file and hands its bytes to parse.
    return load_whole_file(path, [&](const std::vector<uint8_t>& bytes) { return parse(bytes, options); });
}

LoadResult parse(const std::vector<uint8_t>& bytes, const LoadOptions& options) {
    TraceBuilder out(options);
    out.set_input_size(bytes.size());
    try {
        // bzip2 input is refused with a hint, since only gzip is inflated here.
        if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'Z')
            fail("bzip2-compressed files are not read; decompress it first (bunzip2)");
        if (gzip(bytes.data(), bytes.size())) {
            const std::vector<uint8_t> plain = gunzip(bytes, options.stop);
            // After inflating, the content must start with the GHW magic; other gzip content is
            // refused.
            if (plain.size() < 9 || std::memcmp(plain.data(), kMagic, 9) != 0)
                fail("a gzip-compressed file that holds no GHW trace (decompress it to read what it holds)");
            Reader(plain, out).read();
        } else {
            Reader(bytes, out).read();
        }
    } catch (const Failure& f) {
        return load_error("GHW: " + f.text);
    } catch (const BytesEnd&) {
        return load_error("GHW: the file ends early (truncated or damaged)");
    } catch (const LongVarint&) {
        return load_error("GHW: a number longer than 64 bits (damaged file)");
    }
    // Reports the whole input as consumed, which for gzip input is the compressed size.
    out.consumed(bytes.size());
    return out.finish();
}

}  // namespace wq::ghw
