// Randomised tests of the compact column: columns are recorded from runs of
// many shapes (dense 1-bit and multi-bit stretches that become bit planes,
// sparse points, counters, x values, wide numbers, reals, text, values
// replaced at one index, changes that keep the previous value, Ints given
// as one run), sealed and grown again, and every way of reading them is
// compared with a plain list of points. Prints "N passed, M failed" and
// exits non-zero on any failure.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/signal/store.hpp"

#include "check.hpp"

using namespace wq;

// Same value and same representation (a NaN equals itself, +0.0 is not -0.0).
static bool identical(const SignalValue& a, const SignalValue& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<double>(&a)) return std::memcmp(x, &std::get<double>(b), 8) == 0;
    return a == b;
}

// What the store should hold: the points, recorded by the same rules.
struct Reference {
    std::vector<std::pair<uint32_t, SignalValue>> points;
    void record(uint32_t t, const SignalValue& v) {
        carry(t);
        if (points.empty() ? tag_of(v) == kMissing : identical(points.back().second, v)) return;
        points.emplace_back(t, v);
    }
    void carry(uint32_t t) {
        if (!points.empty() && points.back().first == t) points.pop_back();
    }
    SignalValue at(uint64_t i) const {
        auto it = std::upper_bound(points.begin(), points.end(), i, [](uint64_t t, const auto& p) { return t < p.first; });
        return it == points.begin() ? SignalValue{Missing{}} : (it - 1)->second;
    }
};

// Records a column of `shape` from `t` on; returns the time after it.
static uint32_t record_stretch(SignalStore& store, Reference& ref, std::mt19937_64& rng, int shape, uint32_t t,
                               bool one_bit) {
    auto put = [&](uint32_t at, SignalValue v) {
        store.record(0, at, v);
        ref.record(at, v);
    };
    size_t n = 50 + rng() % 700;
    uint64_t bit = rng() & 1, counter = rng() % 1000;
    if (shape == 8) {  // Ints given as one run: repeated values, and now and then two at one index
        std::vector<std::pair<uint32_t, uint64_t>> run;
        std::vector<uint64_t> values{0, 1};
        if (!one_bit)
            for (size_t k = rng() % 5; k > 0; --k) values.push_back(rng() >> (rng() % 64));
        for (size_t k = 0; k < n; ++k) {
            run.emplace_back(t, values[rng() % values.size()]);
            ref.record(t, run.back().second);
            t += rng() % 32 != 0;
        }
        store.record_int_run(0, n, [&](size_t k) { return run[k].first; }, [&](size_t k) { return run[k].second; });
        return t + 1;
    }
    for (size_t k = 0; k < n; ++k) {
        switch (one_bit ? shape % 4 : shape) {
            case 0:  // a clock: every stamp
                put(t, bit ^= 1);
                t += 1;
                break;
            case 1:  // random bits on most stamps
                put(t, rng() & 1);
                t += 1 + (rng() % 3 == 0);
                break;
            case 2:  // sparse, now and then a long gap
                put(t, rng() & 1);
                t += rng() % 20 == 0 ? 1 + rng() % 100000 : 1 + rng() % 60;
                break;
            case 3:  // 1-bit with x now and then
                put(t, rng() % 10 == 0 ? SignalValue{Logic{{2}}} : SignalValue{rng() & 1});
                t += 1 + rng() % 4;
                break;
            case 4:  // a small bus changing on every stamp
                put(t, rng() % 8);
                t += 1;
                break;
            case 5:  // a counter
                put(t, counter += 1 + (rng() % 50 == 0));
                t += 2;
                break;
            case 6:  // words of any width, some x, some wide, replaced at one index now and then
                if (rng() % 6 == 0) put(t, rng() >> (rng() % 64));
                if (rng() % 9 == 0)
                    put(t, Logic{{2, 1, 0, 3}});
                else if (rng() % 9 == 0)
                    put(t, Wide{{rng(), 1 + rng() % 4}});
                else
                    put(t, rng() >> (rng() % 64));
                t += 1 + rng() % 7;
                break;
            case 7:  // reals, text, Missing, and changes that keep the value
                switch (rng() % 5) {
                    case 0: put(t, static_cast<double>(rng() % 4) - 1.5); break;
                    case 1: put(t, rng() % 2 ? -0.0 : std::nan("")); break;
                    case 2: put(t, Text{std::string(rng() % 300, 'a' + rng() % 3)}); break;
                    case 3: put(t, Missing{}); break;
                    default:
                        put(t, rng() % 3);
                        store.carry(0, t);
                        ref.carry(t);
                }
                t += 1 + rng() % 3;
                break;
        }
    }
    return t;
}

static void compare(const SignalStore& store, const Reference& ref, std::mt19937_64& rng, const std::string& name) {
    const Column* c = store.column(0);
    check((c ? c->size() : 0) == ref.points.size(), name + ": point count");
    if (!c) return;
    // Every point, in order.
    PointReader reader(*c);
    size_t k = 0;
    bool same = true;
    for (Point p{}; reader.next(p); ++k)
        same &= k < ref.points.size() && p.time == ref.points[k].first && identical(c->value(p), ref.points[k].second);
    check(same && k == ref.points.size(), name + ": points read in order");
    // What the searches ask before reading bits: every Int fits int_bits(),
    // and a column that says one_bit() holds nothing but 0 and 1.
    bool fits = true;
    for (const auto& [t, v] : ref.points)
        if (const auto* word = std::get_if<uint64_t>(&v))
            fits &= std::bit_width(*word) <= c->int_bits() && (!c->one_bit() || *word <= 1);
    check(fits, name + ": widths of the Ints");
    const uint64_t end = ref.points.back().first + 10;
    // Values at random indices and around every 97th point; a seek lands on the first point at or after.
    bool values = true, seeks = true;
    std::vector<uint64_t> probes;
    for (size_t i = 0; i < 400; ++i) probes.push_back(rng() % end);
    for (size_t i = 0; i < ref.points.size(); i += 97)
        for (uint64_t d : {0, 1, 2}) probes.push_back(ref.points[i].first + d - (ref.points[i].first > 0));
    for (uint64_t i : probes) {
        values &= identical(store.get(0, i), ref.at(i));
        PointReader r(*c);
        r.seek(i);
        auto it = std::lower_bound(ref.points.begin(), ref.points.end(), i,
                                   [](const auto& p, uint64_t t) { return p.first < t; });
        seeks &= r.peek_time() == (it == ref.points.end() ? UINT64_MAX : it->first);
        // From the point in force, when there is one.
        auto in_force = std::upper_bound(ref.points.begin(), ref.points.end(), i,
                                         [](uint64_t t, const auto& p) { return t < p.first; });
        if (in_force != ref.points.begin()) it = in_force - 1;
        r.seek_before(i);
        seeks &= r.peek_time() == (it == ref.points.end() ? UINT64_MAX : it->first);
    }
    check(values, name + ": values at indices");
    check(seeks, name + ": seeks");
    // A cursor read ascending, with jumps, then backwards.
    ValueCursor cursor = store.cursor(0);
    bool cursors = true;
    for (uint64_t i = 0; i < end; i += 1 + (rng() % 3 == 0 ? rng() % 3000 : 0))
        cursors &= identical(cursor.value_at(i), ref.at(i));
    for (uint64_t i = end; i-- > 0 && i + 500 > end;) cursors &= identical(cursor.value_at(i), ref.at(i));
    check(cursors, name + ": cursor reads");
    // Runs cover every index once with the value in force.
    bool runs = true;
    uint64_t covered = 0;
    store.for_each_run(0, end, [&](uint64_t b, uint64_t e, const SignalValue& v) {
        runs &= b == covered && e > b && identical(v, ref.at(b)) && identical(v, ref.at(e - 1));
        covered = e;
    });
    check(runs && covered == end, name + ": runs");
    // Every index of a stretch, read at once.
    if (c->all_int()) {
        bool dense = true;
        for (int trial = 0; trial < 20; ++trial) {
            uint64_t from = rng() % end, count = 1 + rng() % 3000;
            std::vector<uint64_t> val(count);
            std::vector<uint8_t> miss(count);
            c->read_values(from, count, val.data(), miss.data());
            for (uint64_t k = 0; k < count; ++k) {
                SignalValue want = ref.at(from + k);
                dense &= miss[k] == (tag_of(want) == kMissing) && (miss[k] || val[k] == std::get<uint64_t>(want));
            }
        }
        check(dense, name + ": values of a stretch");
    }
    // Bit masks of a column of Ints (value not 0, compared with a constant,
    // or one of its bits), read at any offset into words at any bit.
    if (!c->all_int()) return;
    bool bits = true;
    for (int trial = 0; trial < 60; ++trial) {
        uint64_t from = rng() % end, count = 1 + rng() % 3000, at = rng() % 200;
        BitTest test{static_cast<BitTest::Kind>(trial % 7), rng() % 9};
        std::vector<uint64_t> value((at + count) / 64 + 2), missing(value.size());
        // The caller's bits around the range are kept as they were.
        std::vector<uint64_t> outside(value.size());
        for (uint64_t j = 0; j < value.size() * 64; ++j)
            if ((j < at || j >= at + count) && rng() % 2) outside[j / 64] |= uint64_t{1} << (j % 64);
        value = outside;
        c->read_bits(from, count, value.data(), missing.data(), at, test);
        for (uint64_t j = 0; j < value.size() * 64; ++j) {
            bool v = value[j / 64] >> (j % 64) & 1, m = missing[j / 64] >> (j % 64) & 1;
            if (j < at || j >= at + count) {
                bits &= v == (outside[j / 64] >> (j % 64) & 1) && !m;
                continue;
            }
            SignalValue want = ref.at(from + j - at);
            bits &= m == (tag_of(want) == kMissing) && v == (!m && test.holds(std::get<uint64_t>(want)));
        }
    }
    check(bits, name + ": bit masks");
    // A value's bits as planes, read at once.
    bool planes = true;
    for (int trial = 0; trial < 20; ++trial) {
        uint64_t from = rng() % end, count = 1 + rng() % 3000, at = rng() % 200;
        const unsigned n = 1 + static_cast<unsigned>(rng() % 6);
        const size_t words = (at + count) / 64 + 2;
        std::vector<std::vector<uint64_t>> plane(n, std::vector<uint64_t>(words));
        std::vector<uint64_t*> heads;
        for (auto& p : plane) heads.push_back(p.data());
        std::vector<uint64_t> missing(words);
        c->read_planes(from, count, heads.data(), n, missing.data(), at);
        for (uint64_t j = 0; j < words * 64; ++j) {
            const bool m = missing[j / 64] >> (j % 64) & 1;
            const bool inside = j >= at && j < at + count;
            SignalValue want = inside ? ref.at(from + j - at) : SignalValue{Missing{}};
            planes &= m == (inside && tag_of(want) == kMissing);
            for (unsigned b = 0; b < n; ++b) {
                const bool v = plane[b][j / 64] >> (j % 64) & 1;
                planes &= v == (inside && !m && (std::get<uint64_t>(want) >> b & 1));
            }
        }
    }
    check(planes, name + ": bit planes of values");
}

int main() {
    std::mt19937_64 rng(7);
    for (int trial = 0; trial < 150; ++trial) {
        const bool one_bit = trial % 3 == 0;
        SignalStore store;
        Reference ref;
        uint32_t t = static_cast<uint32_t>(rng() % 5);
        for (int stretch = 0, n = 1 + static_cast<int>(rng() % 8); stretch < n; ++stretch)
            t = record_stretch(store, ref, rng, static_cast<int>(rng() % 9), t, one_bit);
        store.set_length(uint64_t{t} + 20);
        const std::string name = "column " + std::to_string(trial);
        compare(store, ref, rng, name);
        store.seal();
        compare(store, ref, rng, name + " sealed");
        // Replacing the last point of a sealed column, then growing it again.
        t = record_stretch(store, ref, rng, static_cast<int>(rng() % 9), t - 1, one_bit);
        store.set_length(uint64_t{t} + 20);
        compare(store, ref, rng, name + " grown after sealing");
    }
    return report();
}
