// Whether two loads of one input give the same trace: names, scopes, widths,
// time stamps, unit and every change point (NaN equal to NaN). Shared by the
// fuzz targets and the native tests.
#pragma once

#include <string>
#include <variant>

#include "core/trace/trace.hpp"

namespace wq_test {

// What differs first, or an empty string.
inline std::string column_difference(const wq::Trace& a, const wq::Trace& b, uint64_t id) {
    const wq::Column* x = a.store().column(id);
    const wq::Column* y = b.store().column(id);
    if (!x || !y) return x == y ? "" : "a column exists in one only";
    if (x->size() != y->size()) return "change counts";
    wq::PointReader rx(*x), ry(*y);
    for (wq::Point p, q; rx.next(p) && ry.next(q);) {
        if (p.time != q.time) return "change times";
        wq::SignalValue u = x->value(p), v = y->value(q);
        const bool nan = std::holds_alternative<double>(u) && std::holds_alternative<double>(v) &&
                         std::get<double>(u) != std::get<double>(u) && std::get<double>(v) != std::get<double>(v);
        if (!(u == v) && !nan) return "values";
    }
    return "";
}

inline std::string difference(const wq::LoadResult& x, const wq::LoadResult& y) {
    if (!x.trace || !y.trace) return x.error == y.error && !x.trace == !y.trace ? "" : "errors";
    const wq::Trace& a = *x.trace;
    const wq::Trace& b = *y.trace;
    if (a.signal_names() != b.signal_names()) return "names";
    if (a.scopes() != b.scopes()) return "scopes";
    if (a.timestamps() != b.timestamps()) return "time stamps";
    if (a.timescale() != b.timescale()) return "time unit";
    uint64_t ids = 0;
    for (const std::string& name : a.signal_names()) {
        auto id = a.signal_id(name);
        if (id != b.signal_id(name) || a.signal_width(name) != b.signal_width(name)) return "ids or widths";
        if (id && *id + 1 > ids) ids = *id + 1;
    }
    for (uint64_t id = 0; id < ids; ++id)
        if (std::string d = column_difference(a, b, id); !d.empty()) return d;
    return "";
}

}  // namespace wq_test
