#include "diff.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "../trace/text.hpp"
#include "vec4.hpp"

namespace wq {

namespace {

constexpr uint64_t kNever = UINT64_MAX;

// Where one side's indices lie on the axis.
struct SideAxis {
    const std::vector<uint64_t>* stamps;
    uint64_t factor;
    const std::vector<uint64_t>* samples;
    bool cycles;

    // The position from which a change at index i is seen; `hint` is where
    // the previous search of the same column ended (changes come in order).
    uint64_t position(uint64_t i, size_t& hint) const {
        if (!cycles) return (*stamps)[i] * factor;
        auto it = std::lower_bound(samples->begin() + static_cast<ptrdiff_t>(hint), samples->end(), i);
        hint = static_cast<size_t>(it - samples->begin());
        return hint;  // past the last cycle: never seen
    }
    // The index whose value holds at position `pos`; none before the first stamp.
    std::optional<uint64_t> index_at(uint64_t pos) const {
        if (cycles) return (*samples)[pos];
        auto it = std::upper_bound(stamps->begin(), stamps->end(), pos / factor);
        if (it == stamps->begin()) return std::nullopt;
        return static_cast<uint64_t>(it - stamps->begin()) - 1;
    }
};

// One signal (or bus bit) of a side, read forward change by change. Its
// reader may point into itself, so a cursor stays where it was made.
struct PartCursor {
    const Column* column = nullptr;
    uint32_t bit = 0;
    PointReader reader;
    Point current{};
    bool has = false;  // a value is in force (else Missing)
    uint64_t next_pos = kNever;
    size_t hint = 0;

    SignalValue value() const { return has ? column->value(current) : SignalValue{Missing{}}; }
};

struct Side {
    std::vector<PartCursor> parts;
    const SideAxis* axis = nullptr;
    bool joined = false;

    void start(const Trace& trace, const std::vector<DiffPart>& given, const SideAxis& on, uint64_t from,
               const StopToken& stop) {
        axis = &on;
        parts.resize(given.size());
        std::optional<uint64_t> first = on.index_at(from);
        for (size_t k = 0; k < given.size(); ++k) {
            PartCursor& p = parts[k];
            p.bit = given[k].bit;
            p.column = trace.store().column(given[k].id, stop);
            if (!p.column) continue;
            p.reader = PointReader(*p.column);
            if (first) {
                p.reader.seek_before(*first);
                while (p.reader.peek_time() <= *first) {
                    p.reader.next(p.current);
                    p.has = true;
                }
            } else {
                p.reader.seek(0);
            }
            look_ahead(p);
        }
    }
    void look_ahead(PartCursor& p) const {
        uint64_t t = p.reader.peek_time();
        p.next_pos = t == UINT64_MAX ? kNever : axis->position(t, p.hint);
    }
    uint64_t next() const {
        uint64_t n = kNever;
        for (const PartCursor& p : parts) n = std::min(n, p.next_pos);
        return n;
    }
    // Takes every change seen at `pos` (the last of several wins); whether any was.
    bool advance(uint64_t pos) {
        bool moved = false;
        for (PartCursor& p : parts)
            while (p.next_pos == pos) {
                p.reader.next(p.current);
                p.has = moved = true;
                look_ahead(p);
            }
        return moved;
    }
    Vec4 bits(uint32_t width) const {
        if (!joined) return to_vec4(parts.empty() ? SignalValue{Missing{}} : parts[0].value(), width);
        Vec4 out = Vec4::zeros(width);
        for (const PartCursor& p : parts) {
            if (p.bit >= width) continue;
            Vec4 one = to_vec4(p.value(), 1);
            out.a[p.bit / 64] |= (one.a[0] & 1) << (p.bit % 64);
            out.b[p.bit / 64] |= (one.b[0] & 1) << (p.bit % 64);
        }
        return out;
    }
};

std::optional<double> number(const SignalValue& v) {
    if (const auto* n = std::get_if<uint64_t>(&v)) return static_cast<double>(*n);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* w = std::get_if<Wide>(&v)) {
        double d = 0;
        for (size_t k = w->words.size(); k-- > 0;) d = d * 18446744073709551616.0 + static_cast<double>(w->words[k]);
        return d;
    }
    return std::nullopt;
}

bool unknown(const SignalValue& v) { return tag_of(v) == kMissing || tag_of(v) == kLogic; }

bool same_bits(const Vec4& x, const Vec4& y, bool ignore_xz) {
    for (size_t k = 0; k < x.a.size(); ++k) {
        if (ignore_xz) {
            if ((x.a[k] ^ y.a[k]) & ~(x.b[k] | y.b[k])) return false;
        } else if (x.a[k] != y.a[k] || x.b[k] != y.b[k]) {
            return false;
        }
    }
    return true;
}

// Reals compare as numbers within epsilon (NaN equals NaN), text as text,
// everything else bit by bit at the compared width (no value is all x).
bool same_values(const SignalValue& x, const SignalValue& y, uint32_t width, const DiffRules& rules) {
    const ValueTag tx = tag_of(x), ty = tag_of(y);
    if (tx == kReal || ty == kReal || tx == kText || ty == kText) {
        if (tx == kText || ty == kText) {
            // Text as a reader shows it: bytes that are no UTF-8 read as U+FFFD
            // whether a file kept them or its reader replaced them.
            if (tx == kText && ty == kText)
                return utf8_lossy(std::get<Text>(x).text) == utf8_lossy(std::get<Text>(y).text);
        } else if (auto nx = number(x), ny = number(y); nx && ny) {
            if (std::isnan(*nx) || std::isnan(*ny)) return std::isnan(*nx) && std::isnan(*ny);
            return std::fabs(*nx - *ny) <= rules.epsilon;
        }
        return rules.ignore_xz && (unknown(x) || unknown(y));
    }
    return same_bits(to_vec4(x, width), to_vec4(y, width), rules.ignore_xz);
}

bool same(const Side& a, const Side& b, uint32_t width, const DiffRules& rules) {
    if (!a.joined && !b.joined && !a.parts.empty() && !b.parts.empty()) {
        const PartCursor &x = a.parts[0], &y = b.parts[0];
        const ValueTag tx = x.has ? x.current.tag : kMissing, ty = y.has ? y.current.tag : kMissing;
        if (tx == ty && !rules.ignore_xz) {
            // Values are stored in one form (a vector without the leading
            // codes its extension gives back), so equal values have equal words or bytes.
            if (tx == kInt || tx == kMissing) return tx == kMissing || x.current.word == y.current.word;
            if (tx == kWide || tx == kLogic || tx == kText) {
                const Payload px = read_payload(x.column->heap.data(), x.current.word);
                const Payload py = read_payload(y.column->heap.data(), y.current.word);
                if (px.length == py.length && std::memcmp(px.bytes, py.bytes, payload_body_size(tx, px.length)) == 0)
                    return true;
                if (tx != kText) return false;
            }
        }
        if (tx == kInt && ty == kInt) return x.current.word == y.current.word;
        return same_values(x.value(), y.value(), width, rules);
    }
    return same_bits(a.bits(width), b.bits(width), rules.ignore_xz);
}

SignalDiff diff_one(const Trace& ta, const Trace& tb, const DiffSignal& s, const SideAxis& on_a, const SideAxis& on_b,
                    const DiffAxis& axis, const DiffRules& rules, const StopToken& stop) {
    Side a, b;
    a.joined = s.joined_a;
    b.joined = s.joined_b;
    a.start(ta, s.a, on_a, axis.from, stop);
    b.start(tb, s.b, on_b, axis.from, stop);
    SignalDiff out;
    bool differ = !same(a, b, s.width, rules);
    uint64_t begin = axis.from;
    // What the open stretch began with and saw: a stretch no longer than
    // the tolerance, between agreements, in which both sides changed, is
    // the same change made at two times.
    bool after_agreement = false, moved_a = false, moved_b = false;
    auto close = [&](uint64_t end, bool agreed) {
        if (!axis.cycles && rules.tolerance && agreed && after_agreement && moved_a && moved_b &&
            end - begin <= rules.tolerance)
            return;
        ++out.stretches;
        out.total += end - begin;
        if (out.first.size() < rules.limit) out.first.push_back({begin, end});
    };
    uint64_t events = 0;
    for (;;) {
        const uint64_t pos = std::min(a.next(), b.next());
        if (pos == kNever || pos > axis.to) break;
        if (++events % 4096 == 0) stop.check();
        const bool changed_a = a.advance(pos), changed_b = b.advance(pos);
        const bool now = !same(a, b, s.width, rules);
        if (differ) {
            moved_a |= changed_a;
            moved_b |= changed_b;
            if (!now) close(pos, true);
        } else if (now) {
            begin = pos;
            after_agreement = true;
            moved_a = changed_a;
            moved_b = changed_b;
        }
        differ = now;
    }
    if (differ) close(axis.cycles ? axis.to + 1 : axis.to, false);
    return out;
}

}  // namespace

std::vector<SignalDiff> diff_signals(const Trace& a, const Trace& b, const std::vector<DiffSignal>& signals,
                                     const DiffAxis& axis, const DiffRules& rules, const StopToken& stop) {
    std::vector<SignalDiff> out(signals.size());
    if (signals.empty() || axis.from > axis.to) return out;
    if (axis.cycles && axis.to >= std::min(axis.samples_a.size(), axis.samples_b.size())) return out;
    std::vector<uint64_t> ids_a, ids_b;
    for (const DiffSignal& s : signals) {
        for (const DiffPart& p : s.a) ids_a.push_back(p.id);
        for (const DiffPart& p : s.b) ids_b.push_back(p.id);
    }
    a.store().fill(ids_a, stop);
    b.store().fill(ids_b, stop);
    const SideAxis on_a{&a.timestamps(), axis.factor_a, &axis.samples_a, axis.cycles};
    const SideAxis on_b{&b.timestamps(), axis.factor_b, &axis.samples_b, axis.cycles};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, signals.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) {
            stop.check();
            out[i] = diff_one(a, b, signals[i], on_a, on_b, axis, rules, stop);
        }
    });
    return out;
}

}  // namespace wq
