// VCD reader: the IEEE 1364 value change dump, read line by line.
//
// The reader is tolerant: a line it does not understand is ignored, so the
// only failures are a file that cannot be opened or read. Declarations
// ($scope, $upscope, $var) build the names, scopes and ids; every "#" line
// opens a new time index with the time as written; value changes (0, 1, x,
// z, b, r, s lines) are stored at the current index, those before the first
// "#" line at index 0. Scalar x is stored as Missing, scalar z and vectors
// holding x or z as Logic, other vectors as Int, or Wide above 64 bits, reals
// as Real, strings as Text. A line with bytes that are not UTF-8 is read with
// them replaced. $timescale gives the trace's time unit.
//
// Names: a reference is cut at its first "[" (data[7:0] is data) unless
// variables with different identifier codes would then share a name; those
// keep their selects (mem[0], bus[15] from "bus [15]"), and names that still
// meet get "#2", "#3", ... in declaration order. Names are chosen once the
// whole file is read, so a late declaration can still rename an early one.
//
// Who writes what: Icarus Verilog writes parameters and initial values in a
// block before "#0"; GTKWave emits "$dumpvars" after "#0"; VCS and Questa
// write CRLF line ends (trimmed away); vectors are split from their
// identifier code by one space, so a tab there drops the change; netlist
// simulations declare bit-blasted nets as "a [15]", "a [14]", ...; unpacked
// arrays come as "mem[0] [4:0]", "mem[1] [4:0]"; MyHDL gives string values
// to variables it declares real.
#pragma once

#include <string>
#include <string_view>

#include "../signal/stop.hpp"
#include "trace.hpp"

namespace wq::vcd {

// Lines longer than this many bytes are skipped, so a file without line feeds
// cannot make the reader hold it whole.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// Whether a file's first bytes (up to 64) show this format.
bool looks_like(std::string_view head);

// Reads the VCD file at `path`, streaming it through a bounded buffer.
// Work stops with Stopped when `stop` asks; memory running out throws
// std::bad_alloc; everything else wrong is an error text.
// A regular file of a few megabytes or more is parsed in chunks on every
// core, with the same result.
LoadResult from_file(const std::string& path, const LoadOptions& options = {});

// The same with chunks of about `chunk_bytes` whatever the file's size, or,
// given `bytes_per_signal`, chunks past the first of that many bytes per
// signal when that is more: for the tests, which cut small files at every
// time stamp.
LoadResult from_file_in_chunks(const std::string& path, size_t chunk_bytes, const LoadOptions& options = {},
                               size_t bytes_per_signal = 0);

// Reads a VCD from an open file descriptor (a pipe, say) once, `head` being
// bytes already read from it; `name` goes into error texts.
LoadResult from_stream(int fd, std::string_view head, const std::string& name, const LoadOptions& options = {});

// Reads VCD text held in memory.
LoadResult parse(std::string_view text, const LoadOptions& options = {});

}  // namespace wq::vcd
