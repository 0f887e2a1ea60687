#include "fst.hpp"

#include <fcntl.h>
#if WQ_SYSTEM_LZ4
#include <lz4.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>


#include "builder.hpp"
#include "bytes.hpp"
#include "fastlz.hpp"
#include "inflate.hpp"
#include "lz4block.hpp"
#include "text.hpp"

namespace wq::fst {

namespace {

// A failure inside the reader, with the reader's text; from_file adds the
// stage it happened in.
struct Failure {
    std::string text;
};

[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }
[[noreturn]] void fail_io() { fail("I/O operation failed"); }

// Geometry codes for the two kinds of signal that are not bit vectors.
constexpr uint64_t kGeomReal = 0;
constexpr uint64_t kGeomText = 0xFFFFFFFF;

constexpr size_t kHeaderBytes = 330;

// Declared uncompressed sizes are trusted only as far as the codecs can
// expand the stored bytes (zlib at most ~1032:1, LZ4 and FastLZ ~255:1), so
// a damaged length cannot make the reader allocate without bound.
void check_expansion(uint64_t stored, uint64_t size) {
    if (size / 1100 > stored + 4) fail_io();
}

// Running past the end of a byte range is an I/O failure, as for a truncated
// file (the shared cursor throws BytesEnd; load() gives the text).
using Reader = ByteCursor;

uint64_t u64be_at(const uint8_t* p) { return Reader{p, p + 8}.u64be(); }

// --- codecs ------------------------------------------------------------------

void unpack_zlib(const uint8_t* in, size_t n, uint8_t* out, uint64_t size) {
    if (!inflate_zlib_exact(in, n, out, size)) fail("failed to decompress with zlib");
}

void unpack_lz4(const uint8_t* in, size_t n, uint8_t* out, uint64_t size) {
#if WQ_SYSTEM_LZ4
    if (n > INT_MAX || size > INT_MAX) fail("failed to decompress with lz4");
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                  static_cast<int>(n), static_cast<int>(size));
    if (got < 0 || static_cast<uint64_t>(got) != size) fail("failed to decompress with lz4");
#else
    if (!lz4_block_decompress(in, n, out, size)) fail("failed to decompress with lz4");
#endif
}

// Per-signal streams: the block's pack type names the codec.
void unpack_stream(uint8_t pack, const uint8_t* in, size_t n, uint8_t* out, uint64_t size) {
    if (pack == '4') return unpack_lz4(in, n, out, size);
    if (pack == 'F') {
        if (!fastlz_decompress(in, n, out, size)) fail("failed to decompress with fastlz");
        return;
    }
    unpack_zlib(in, n, out, size);  // 'Z', and '!' or anything else in old files
}

// Geometry, frame and time table: zlib exactly when the stored length differs.
std::vector<uint8_t> zlib_or_raw(const uint8_t* in, size_t n, uint64_t size) {
    if (n == size) return std::vector<uint8_t>(in, in + n);
    check_expansion(n, size);
    std::vector<uint8_t> out(size);
    unpack_zlib(in, n, out.data(), size);
    return out;
}

// One gzip member (the hierarchy block, the whole-file wrapper) inflating to
// exactly `size` bytes.
std::vector<uint8_t> inflate_gzip(const uint8_t* in, size_t n, uint64_t size, const StopToken& stop) {
    if (n < 10 || in[0] != 0x1F || in[1] != 0x8B || in[2] != 8) fail("failed to parse a gzip header: invalid magic");
    check_expansion(n, size);
    InflateResult got = inflate_stream(in, n, Wrapper::kGzip, size, stop);
    if (got.broken) fail("failed to decompress gzip stream: invalid data");
    if (!got.complete && got.bytes.size() < size) fail("failed to decompress gzip stream: unexpected end of data");
    if (!got.complete || got.bytes.size() != size) fail("failed to decompress gzip stream: wrong uncompressed size");
    return std::move(got.bytes);
}

// --- the file image -------------------------------------------------------------

// The file's bytes: mapped read-only while the trace is opened, or held in
// memory (inflated from a gzip wrapper, or handed over). A mapped file stays
// open afterwards, and values decoded later are read from it with pread: a
// mapping of a file that another program truncates kills the process with
// SIGBUS when a page past the new end is touched, where a read just comes
// back short.
class Image {
public:
    Image() = default;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
        unmap();
        if (fd_ >= 0) ::close(fd_);
    }

    // An empty string, or the "Failed to open" text.
    std::string open(const std::string& path) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return os_error("Failed to open", path, errno);
        struct stat st {};
        int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (!err && st.st_size > 0) {
            void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (m == MAP_FAILED) {
                err = errno;
            } else {
                map_ = m;
                map_size_ = static_cast<size_t>(st.st_size);
                data_ = static_cast<const uint8_t*>(m);
                size_ = map_size_;
            }
        }
        if (err) {
            ::close(fd);
            return os_error("Failed to open", path, err);
        }
        fd_ = fd;
        path_ = path;
        opened_ = st;
        return {};
    }

    void replace(std::vector<uint8_t> bytes) {
        unmap();
        if (fd_ >= 0) ::close(fd_);  // nothing more is read from the file
        fd_ = -1;
        owned_ = std::move(bytes);
        data_ = owned_.data();
        size_ = owned_.size();
    }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Once opened, a mapped file is read through reads alone; bytes held in
    // memory stay where they are.
    void unmap() {
        if (!map_) return;
        munmap(map_, map_size_);
        map_ = nullptr;
        if (owned_.empty()) data_ = nullptr;
    }

    // The bytes [offset, offset + n) of the image: where they are held, or
    // read from the file into `buffer`. A file that is not as it was opened
    // is a failure, so values of two files never mix.
    const uint8_t* read(uint64_t offset, uint64_t n, std::vector<uint8_t>& buffer) const {
        if (offset > size_ || n > size_ - offset) fail_io();
        if (data_) return data_ + offset;
        check_unchanged();
        buffer.resize(n);
        for (uint64_t done = 0; done < n;) {
            ssize_t got = pread(fd_, buffer.data() + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail_changed();
            done += static_cast<uint64_t>(got);
        }
        return buffer.data();
    }

    // Fails when the file's size or modification time is not as at open. A
    // file deleted and made again under the same name is another file: the
    // one opened stays readable through its descriptor.
    void check_unchanged() const {
        if (data_ || fd_ < 0) return;
        struct stat now {};
        if (fstat(fd_, &now) != 0 || now.st_size != opened_.st_size ||
            now.st_mtim.tv_sec != opened_.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec)
            fail_changed();
    }

private:
    [[noreturn]] void fail_changed() const { fail(path_ + " changed since it was opened"); }

    void* map_ = nullptr;
    size_t map_size_ = 0;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    std::vector<uint8_t> owned_;
    int fd_ = -1;
    std::string path_;
    struct stat opened_ {};
};

// --- header and block walk -----------------------------------------------------

struct VcBlock {
    size_t begin, end;  // the block's type byte, one past its last byte
    uint8_t type;
};

struct Layout {
    uint64_t begin_time = 0;
    bool swap_doubles = false;
    std::vector<VcBlock> blocks;
    const uint8_t* geometry = nullptr;  // the block's type byte
    size_t geometry_size = 0;
    const uint8_t* hierarchy = nullptr;
    size_t hierarchy_size = 0;
};

// Unwraps a gzip-wrapped file in place.
void unwrap(Image& image, const StopToken& stop) {
    if (image.size() == 0 || image.data()[0] != 254) return;
    if (image.size() < 17) fail_io();
    if (u64be_at(image.data() + 1) == 0)
        fail("The FST file is still being compressed into its final GZIP wrapper.");
    uint64_t size = u64be_at(image.data() + 9);
    image.replace(inflate_gzip(image.data() + 17, image.size() - 17, size, stop));
}

// Where the blocks resume after a placeholder with a block's times and
// frame, or 0 when no valid block follows.
size_t after_placeholder(const uint8_t* d, size_t pos, size_t n) {
    if (n - pos < 33) return 0;
    Reader r{d + pos + 33, d + n};
    try {
        r.varint();
        uint64_t stored = r.varint();
        r.varint();
        r.take(stored);
    } catch (const BytesEnd&) {
        return 0;
    } catch (const LongVarint&) {
        return 0;
    }
    size_t next = static_cast<size_t>(r.p - d);
    if (n - next < 9) return 0;
    uint8_t type = d[next];
    uint64_t length = u64be_at(d + next + 1);
    bool known = type == 2 || type == 3 || type == 4 || type == 6 || type == 7;
    return known && length >= 8 && length <= n - next - 1 ? next : 0;
}

Layout read_layout(const Image& image) {
    const uint8_t* d = image.data();
    size_t n = image.size();
    if (n == 0) fail_io();
    if (d[0] != 0) fail("Unexpected block type");
    if (n < kHeaderBytes) fail_io();
    Layout layout;
    // The constant e, stored in the writer's byte order, says how doubles are stored.
    const double e = 2.718281828459045;
    uint8_t native[8], probe[8];
    std::memcpy(native, &e, 8);
    std::memcpy(probe, d + 25, 8);
    if (std::memcmp(native, probe, 8) != 0) {
        std::reverse(probe, probe + 8);
        if (std::memcmp(native, probe, 8) != 0) fail("Unexpected file type");
        layout.swap_doubles = true;
    }
    if (d[321] > 2) fail("Unexpected file type");

    // Walk the blocks by their lengths; a placeholder of length 0 marks where
    // a writer stopped, and a length past the end a truncated file.
    size_t pos = kHeaderBytes;
    while (pos + 9 <= n) {
        uint8_t type = d[pos];
        uint64_t length = u64be_at(d + pos + 1);
        if (length == 0 && type == 255) {
            // A writer that stopped leaves the block it was filling as a
            // placeholder: its times and frame, then nothing more. A closed file
            // can still hold blocks after one (a trace with no value changes).
            size_t after = after_placeholder(d, pos, n);
            if (after == 0) break;
            pos = after;
            continue;
        }
        if (length < 8 || length > n - pos - 1) break;
        size_t end = pos + 1 + static_cast<size_t>(length);
        switch (type) {
            case 1:
            case 5:
            case 8:
                layout.blocks.push_back({pos, end, type});
                break;
            case 3:
                layout.geometry = d + pos;
                layout.geometry_size = end - pos;
                break;
            case 4:
            case 6:
            case 7:
                layout.hierarchy = d + pos;
                layout.hierarchy_size = end - pos;
                break;
            default:  // blackout, placeholders and unknown blocks carry no values
                break;
        }
        pos = end;
    }
    return layout;
}

// --- geometry ----------------------------------------------------------------

// One code per handle: bits of a vector, kGeomReal or kGeomText.
std::vector<uint32_t> read_geometry(const Layout& layout) {
    Reader r{layout.geometry + 9, layout.geometry + layout.geometry_size};
    uint64_t size = r.u64be();
    uint64_t handles = r.u64be();
    std::vector<uint8_t> data = zlib_or_raw(r.p, r.left(), size);
    if (handles > data.size()) fail_io();  // every entry takes at least one byte
    std::vector<uint32_t> geometry(handles);
    Reader g{data.data(), data.data() + data.size()};
    for (auto& code : geometry) {
        uint64_t v = g.varint();
        if (v > kGeomText) fail_io();
        code = static_cast<uint32_t>(v);
    }
    return geometry;
}

// --- hierarchy -----------------------------------------------------------------

// The hierarchy records: from the file's block, or else from the side file
// "<path>.hier" that a writer keeps until it closes the trace.
std::vector<uint8_t> hierarchy_bytes(const Layout& layout, const std::string& path, const StopToken& stop) {
    if (!layout.hierarchy) {
        Image side;
        if (path.empty() || !side.open(path + ".hier").empty())
            fail("The FST file is incomplete: hierarchy block is missing.");
        return std::vector<uint8_t>(side.data(), side.data() + side.size());
    }
    Reader r{layout.hierarchy, layout.hierarchy + layout.hierarchy_size};
    uint8_t type = r.u8();
    r.u64be();
    uint64_t size = r.u64be();
    if (type == 4) return inflate_gzip(r.p, r.left(), size, stop);
    if (type == 7) {  // LZ4 applied twice
        uint64_t middle = r.varint();
        check_expansion(r.left(), middle);
        std::vector<uint8_t> once(middle);
        unpack_lz4(r.p, r.left(), once.data(), middle);
        check_expansion(once.size(), size);
        std::vector<uint8_t> out(size);
        unpack_lz4(once.data(), once.size(), out.data(), size);
        return out;
    }
    check_expansion(r.left(), size);
    std::vector<uint8_t> out(size);
    unpack_lz4(r.p, r.left(), out.data(), size);
    return out;
}

constexpr uint64_t kNoId = UINT64_MAX;

struct Handles {
    std::vector<uint64_t> ids;        // per handle - 1: its signal id, or kNoId
    std::vector<uint32_t> geometry;   // per handle - 1, as the variables declare it
};

constexpr uint8_t kEnumTableAttribute = 7;

// An enumeration table's text, "<name> <N> <literal>... <value>...", each
// token escaped without blanks (\n, \\, \ooo octal, \xhh), values as bit
// strings; nothing when it does not parse.
std::optional<EnumTable> enum_table_of(std::string_view text) {
    std::vector<std::string> tokens;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string_view::npos) end = text.size();
        if (end > at) tokens.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (tokens.size() < 2) return std::nullopt;
    auto count = parse_u64(tokens[1]);
    if (!count || tokens.size() != 2 + 2 * *count) return std::nullopt;
    auto unescape = [](const std::string& token) {
        std::string out;
        for (size_t i = 0; i < token.size(); ++i) {
            if (token[i] != '\\' || i + 1 == token.size()) {
                out += token[i];
                continue;
            }
            const char c = token[++i];
            auto at = [&](size_t k) { return k < token.size() ? token[k] : '\0'; };
            auto oct = [](char d) { return d >= '0' && d <= '7' ? d - '0' : -1; };
            auto hex = [](char d) {
                return std::isxdigit(static_cast<unsigned char>(d)) ? (d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10) : -1;
            };
            if (c == 'x' && hex(at(i + 1)) >= 0 && hex(at(i + 2)) >= 0) {
                out += static_cast<char>(hex(at(i + 1)) * 16 + hex(at(i + 2)));
                i += 2;
            } else if (oct(c) >= 0 && oct(at(i + 1)) >= 0 && oct(at(i + 2)) >= 0) {
                out += static_cast<char>(oct(c) * 64 + oct(at(i + 1)) * 8 + oct(at(i + 2)));
                i += 2;
            } else {
                static constexpr std::string_view kFrom = "abfnrtv", kTo = "\a\b\f\n\r\t\v";
                const size_t k = kFrom.find(c);
                out += k == std::string_view::npos ? c : kTo[k];
            }
        }
        return out;
    };
    EnumTable table;
    for (uint64_t k = 0; k < *count; ++k) {
        const std::string& bits = tokens[2 + *count + k];
        uint64_t value = 0;
        for (char b : bits) {
            if (b != '0' && b != '1') return std::nullopt;
            value = value << 1 | static_cast<uint64_t>(b - '0');
        }
        table.emplace_back(value, unescape(tokens[2 + k]));
    }
    return table;
}

// Names, scopes and ids from the hierarchy records, and the id of every
// handle (kNoId for a handle no registered variable names).
Handles read_hierarchy(const std::vector<uint8_t>& bytes, TraceBuilder& out) {
    Handles handles;
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    std::vector<std::string_view> stack;
    std::unordered_map<uint64_t, uint64_t> id_of_handle;  // handle - 1 -> id
    uint64_t handle_counter = 0, next_id = 0;
    std::string path;
    std::unordered_map<uint64_t, size_t> enum_tables;  // table number -> its position in the trace
    std::optional<size_t> next_enum;
    auto checked = [](std::string_view s) {
        if (!utf8_valid(s.data(), s.data() + s.size())) fail("failed to decode string");
        return s;
    };
    auto join_stack = [&] {
        path.clear();
        for (size_t i = 0; i < stack.size(); ++i) {
            if (i) path += '.';
            path += stack[i];
        }
    };
    for (uint64_t records = 0; r.left(); ++records) {
        if (records % 4096 == 0) out.check_stop();
        uint8_t tag = r.u8();
        if (tag == 254) {  // scope; its kind and component name do not matter here
            r.u8();
            if (stack.size() == kMaxScopeDepth)
                fail("scopes nest deeper than " + std::to_string(kMaxScopeDepth) + " levels, more than this reader allows");
            stack.push_back(checked(r.cstr()));
            r.cstr();
            join_stack();
            if (path.size() > kMaxNameBytes)
                fail("scope path longer than " + std::to_string(kMaxNameBytes) + " bytes, more than this reader allows");
            out.add_scope(path);
        } else if (tag == 255) {
            if (!stack.empty()) stack.pop_back();
        } else if (tag == 252) {  // attribute: annotations, but for enumeration tables
            uint8_t type = r.u8(), subtype = r.u8();
            std::string_view text = r.cstr();
            uint64_t argument = r.varint();
            if (type == 0 && subtype == kEnumTableAttribute) {
                if (!text.empty()) {
                    if (auto table = enum_table_of(text)) enum_tables[argument] = out.add_enum_table(std::move(*table));
                } else if (auto it = enum_tables.find(argument); it != enum_tables.end()) {
                    next_enum = it->second;  // the next variable shows its values through it
                }
            }
        } else if (tag == 253) {
        } else if (tag <= 29) {
            if (r.u8() > 5) fail("Unexpected variable direction");
            std::string_view name = checked(r.cstr());
            uint64_t length = r.varint();
            uint64_t alias = r.varint();
            uint64_t handle = alias ? alias : ++handle_counter;
            if (!alias) {  // what a geometry block would say, for files without one
                bool real = tag == 3 || tag == 4 || tag == 20 || tag == 29;
                handles.geometry.push_back(real ? kGeomReal : length == 0 ? kGeomText
                                                        : static_cast<uint32_t>(std::min<uint64_t>(length, kGeomText - 1)));
            }
            join_stack();
            if (path.size() + 1 + name.size() > kMaxNameBytes)
                fail("variable name longer than " + std::to_string(kMaxNameBytes) + " bytes, more than this reader allows");
            std::string full = stack.empty() ? std::string(name) : path + "." + std::string(name);
            if (out.find_name(full)) continue;  // the first variable of a name wins
            auto [it, fresh] = id_of_handle.try_emplace(handle - 1, next_id);
            if (fresh) ++next_id;
            uint32_t width = static_cast<uint32_t>(std::min<uint64_t>(length, UINT32_MAX));
            out.add_name(std::move(full), it->second, width);
            if (next_enum) out.name_values_of(it->second, *next_enum);
            next_enum.reset();
        } else {
            break;  // not a record: the stream ends here
        }
    }
    handles.ids.assign(handle_counter, kNoId);
    for (auto [index, id] : id_of_handle)
        if (index < handle_counter) handles.ids[index] = id;
    out.add_signals(next_id);
    return handles;
}

// --- value-change blocks --------------------------------------------------------

// Where a block's parts are, and its time table.
struct BlockParts {
    uint64_t begin_time;
    std::vector<uint64_t> times;
    const uint8_t* frame;  // after its three lengths
    uint64_t frame_size, frame_stored, frame_handles;
    uint64_t vc_handles;
    const uint8_t* waves;  // the pack type byte; stream offsets count from here
    const uint8_t* positions;
    size_t positions_size;
};

BlockParts read_block(const Image& image, const VcBlock& block) {
    const uint8_t* b = image.data() + block.begin;
    const uint8_t* e = image.data() + block.end;
    BlockParts parts{};
    if (e - b < 33 + 32) fail_io();
    parts.begin_time = u64be_at(b + 9);
    uint64_t time_size = u64be_at(e - 24), time_stored = u64be_at(e - 16), time_count = u64be_at(e - 8);
    if (time_stored > static_cast<uint64_t>(e - b) - 33 - 32) fail_io();
    const uint8_t* time_data = e - 24 - time_stored;
    uint64_t positions_size = u64be_at(time_data - 8);
    std::vector<uint8_t> time_bytes = zlib_or_raw(time_data, time_stored, time_size);
    if (time_count > time_bytes.size()) fail_io();
    parts.times.resize(time_count);
    Reader t{time_bytes.data(), time_bytes.data() + time_bytes.size()};
    uint64_t time = 0;
    for (auto& out : parts.times) out = time += t.varint();  // wraps like the writer's deltas

    Reader r{b + 33, time_data - 8};
    parts.frame_size = r.varint();
    parts.frame_stored = r.varint();
    parts.frame_handles = r.varint();
    parts.frame = r.take(parts.frame_stored);
    parts.vc_handles = r.varint();
    parts.waves = r.take(1);
    if (positions_size > r.left()) fail_io();
    parts.positions = time_data - 8 - positions_size;
    parts.positions_size = positions_size;
    return parts;
}

struct Stream {
    uint64_t offset = 0, length = 0;  // from the pack type byte; length 0: no data
};

// Each index's stream from the position table, for indices below `handles`.
std::vector<Stream> read_positions(const BlockParts& parts, uint8_t block_type, size_t handles) {
    std::vector<Stream> streams(std::min<uint64_t>(parts.vc_handles, handles));
    std::vector<int64_t> alias_of(streams.size(), -1);
    Reader r{parts.positions, parts.positions + parts.positions_size};
    uint64_t offset = 0;
    int64_t last_alias = -1;
    std::vector<size_t> with_data;
    size_t i = 0;
    auto own = [&](uint64_t delta) {
        offset += delta;
        if (i < streams.size()) {
            streams[i].offset = offset;
            with_data.push_back(i);
        }
        ++i;
    };
    auto alias = [&](int64_t source) {
        if (i < streams.size()) alias_of[i] = source;
        ++i;
    };
    while (r.left() && i < streams.size()) {
        if (block_type == 8) {
            if (*r.p & 1) {
                int64_t v = r.svarint() >> 1;
                if (v > 0) {
                    own(static_cast<uint64_t>(v));
                } else {
                    if (v < 0) last_alias = -v - 1;
                    alias(last_alias);
                }
            } else {
                i += r.varint() >> 1;
            }
        } else {
            uint64_t u = r.varint();
            if (u == 0) {
                uint64_t h = r.varint();
                alias(h ? static_cast<int64_t>(std::min<uint64_t>(h - 1, INT64_MAX)) : -1);
            } else if (u & 1) {
                own(u >> 1);
            } else {
                i += u >> 1;
            }
        }
    }
    // Lengths run to the next stream's offset, the last one's to the table.
    uint64_t waves_end = static_cast<uint64_t>(parts.positions - parts.waves);
    for (size_t k = 0; k < with_data.size(); ++k) {
        Stream& s = streams[with_data[k]];
        uint64_t next = k + 1 < with_data.size() ? streams[with_data[k + 1]].offset : waves_end;
        if (next < s.offset || next > waves_end) fail_io();
        s.length = next - s.offset;
    }
    // An alias reuses an earlier index's stream; any other is no data.
    for (size_t k = 0; k < streams.size(); ++k)
        if (alias_of[k] >= 0 && static_cast<size_t>(alias_of[k]) < k) streams[k] = streams[alias_of[k]];
    return streams;
}

double read_double(const uint8_t* p, bool swap) {
    uint8_t bytes[8];
    std::memcpy(bytes, p, 8);
    if (swap) std::reverse(bytes, bytes + 8);
    double d;
    std::memcpy(&d, bytes, 8);
    return d;
}

// The last 64 bits of an n-bit vector packed MSB first into ceil(n/8) bytes.
uint64_t packed_bits(const uint8_t* p, uint64_t bits) {
    uint64_t bytes = (bits + 7) / 8;
    unsigned pad = static_cast<unsigned>(bytes * 8 - bits);
    uint64_t take = std::min<uint64_t>(bytes, 9);
    unsigned __int128 v = 0;
    for (const uint8_t* q = p + bytes - take; q < p + bytes; ++q) v = v << 8 | *q;
    return static_cast<uint64_t>(v >> pad);
}

// Records the changes of one signal's stream into its column.
class StreamDecoder {
public:
    StreamDecoder(ColumnWriter& out, uint32_t geometry, const std::vector<uint32_t>& index_of_time, bool swap_doubles,
                  const StopToken& stop)
        : out_(out), geometry_(geometry), index_of_time_(index_of_time), swap_(swap_doubles), stop_(stop) {
        last_ = out.last_index().value_or(0);
    }

    void put_real(uint32_t index, double v) { out_.set_real(clamp(index), v); }
    void put_int(uint32_t index, uint64_t v) { out_.set_int(clamp(index), v); }
    // A packed vector wider than 64 bits.
    void put_packed(uint32_t index, const uint8_t* p) { out_.set_packed(clamp(index), p, geometry_); }
    // Bit strings and text by the FST digit rules; an empty value keeps the
    // value in force.
    void put_chars(uint32_t index, std::string_view bytes) {
        if (bytes.empty())
            out_.keep_previous(clamp(index));
        else
            out_.set_digits(clamp(index), bytes, kFstDigits);
    }

    void decode(const uint8_t* data, size_t size) {
        Reader r{data, data + size};
        uint64_t t = 0;
        for (uint64_t records = 1; r.left(); ++records) {
            if (records % 65536 == 0) stop_.check();
            uint64_t v = r.varint();
            if (geometry_ == 1) {
                if (!(v & 1)) {
                    t += v >> 2;
                    put_int(index_at(t), (v >> 1) & 1);
                } else {
                    t += v >> 4;
                    static constexpr char kCodes[] = "xzhuwl-?";
                    put_chars(index_at(t), std::string_view(&kCodes[(v >> 1) & 7], 1));
                }
            } else if (geometry_ == kGeomReal) {
                t += v >> 1;
                if (v & 1) {
                    put_real(index_at(t), read_double(r.take(8), swap_));
                } else {
                    // Written through the bit packer: each bit is one byte of '0' or '1'.
                    uint8_t packed = r.u8(), bytes[8];
                    for (int k = 0; k < 8; ++k) bytes[k] = 0x30 | ((packed >> (7 - k)) & 1);
                    put_real(index_at(t), read_double(bytes, swap_));
                }
            } else if (geometry_ == kGeomText) {
                t += v >> 1;
                uint64_t n = r.varint();
                const uint8_t* bytes = r.take(n);
                // A string variable holds text, whatever its characters.
                if (!(v & 1)) out_.set_text(clamp(index_at(t)), std::string_view(reinterpret_cast<const char*>(bytes), n));
            } else {
                t += v >> 1;
                if (!(v & 1)) {
                    const uint8_t* packed = r.take((uint64_t{geometry_} + 7) / 8);
                    if (geometry_ <= 64)
                        put_int(index_at(t), packed_bits(packed, geometry_));
                    else
                        put_packed(index_at(t), packed);
                } else {
                    const uint8_t* chars = r.take(geometry_);
                    put_chars(index_at(t), std::string_view(reinterpret_cast<const char*>(chars), geometry_));
                }
            }
        }
    }

private:
    uint32_t index_at(uint64_t t) const {
        if (t >= index_of_time_.size()) fail_io();
        return index_of_time_[t];
    }
    // The store takes indices in ascending order; a time that goes back
    // (a writer given decreasing times) lands on the latest index so far.
    uint32_t clamp(uint32_t index) {
        last_ = std::max(last_, index);
        return last_;
    }

    ColumnWriter& out_;
    uint32_t geometry_;
    const std::vector<uint32_t>& index_of_time_;
    bool swap_;
    const StopToken& stop_;
    uint32_t last_ = 0;
};

// Position of `t` among the time stamps: its own, or the greatest below it,
// 0 when it is below all of them.
uint32_t index_of(const std::vector<uint64_t>& stamps, uint64_t t) {
    auto it = std::upper_bound(stamps.begin(), stamps.end(), t);
    return it == stamps.begin() ? 0 : static_cast<uint32_t>(it - stamps.begin() - 1);
}

// Frame bytes of one handle: one character per bit, a double, or nothing.
uint64_t frame_bytes(uint32_t geometry) {
    return geometry == kGeomReal ? 8 : geometry == kGeomText ? 0 : geometry;
}

// The values of an open FST, decoded signal by signal when first read: the
// file stays mapped (or inflated) while its trace lives, with every block's
// stream positions and time indices worked out at open.
class FstColumns : public ColumnSource {
public:
    FstColumns(std::unique_ptr<Image> image, const Layout& layout, std::vector<uint32_t> geometry,
               const std::vector<uint64_t>& ids, size_t signals, const std::vector<BlockParts>& blocks,
               const std::vector<uint64_t>& stamps)
        : image_(std::move(image)), swap_(layout.swap_doubles), geometry_(std::move(geometry)),
          handle_of_id_(signals, kNoId) {
        for (size_t h = 0; h < ids.size(); ++h)
            if (ids[h] != kNoId && handle_of_id_[ids[h]] == kNoId) handle_of_id_[ids[h]] = h;
        for (size_t b = 0; b < blocks.size(); ++b) {
            const BlockParts& parts = blocks[b];
            Block& block = blocks_.emplace_back();
            block.index_of_time.resize(parts.times.size());
            // A block's times ascend (written as deltas) as the stamps do: a
            // search for the first, then a walk; a time that goes back is searched.
            uint32_t at = 0;
            for (size_t k = 0; k < parts.times.size(); ++k) {
                uint64_t t = parts.times[k];
                if (k == 0 || t < parts.times[k - 1]) {
                    at = index_of(stamps, t);
                } else {
                    while (at + 1 < stamps.size() && stamps[at + 1] <= t) ++at;
                }
                block.index_of_time[k] = at;
            }
            block.streams = read_positions(parts, layout.blocks[b].type, geometry_.size());
            block.begin_index = index_of(stamps, parts.begin_time);
            block.pack = *parts.waves;
            block.waves_at = static_cast<uint64_t>(parts.waves - image_->data());
            block.waves_size = static_cast<uint64_t>(parts.positions - parts.waves);
        }
        // The first block's frame: every signal's value at its begin time.
        if (!blocks.empty()) {
            const BlockParts& first = blocks[0];
            frame_ = zlib_or_raw(first.frame, first.frame_stored, first.frame_size);
            uint64_t covered = std::min<uint64_t>(first.frame_handles, geometry_.size()), offset = 0;
            frame_at_.resize(covered);
            for (size_t h = 0; h < covered; ++h) {
                frame_at_[h] = offset;
                offset += frame_bytes(geometry_[h]);
                if (offset > frame_.size()) fail_io();
            }
        }
        image_->unmap();
    }

    void fill(SignalStore& store, uint64_t id, const StopToken& stop) const override {
        try {
            // Checked after the decode too: a file rewritten while it was
            // read gives no column (the store drops what was recorded).
            decode(store, id, stop);
            image_->check_unchanged();
        } catch (const Failure& f) {
            throw DataError("FST signals: " + f.text);
        } catch (const BytesEnd&) {
            throw DataError("FST signals: I/O operation failed");
        } catch (const LongVarint&) {
            throw DataError("FST signals: failed to read leb128 integer, more than the expected 64 bits");
        }
    }

private:
    struct Block {
        std::vector<uint32_t> index_of_time;  // per time of the block: its time index
        std::vector<Stream> streams;          // per handle
        uint32_t begin_index;
        uint8_t pack;       // the codec of the streams
        uint64_t waves_at;  // where the pack type byte is in the image; stream offsets count from it
        uint64_t waves_size;
    };

    void decode(SignalStore& store, uint64_t id, const StopToken& stop) const {
        if (id >= handle_of_id_.size() || handle_of_id_[id] == kNoId) return;
        const uint64_t h = handle_of_id_[id];
        const uint32_t geometry = geometry_[h];
        ColumnWriter out(store, id);
        // Columns are decoded on several threads.
        thread_local std::vector<uint8_t> stored, stream;
        image_->check_unchanged();
        for (size_t b = 0; b < blocks_.size(); ++b) {
            const Block& block = blocks_[b];
            StreamDecoder decoder(out, geometry, block.index_of_time, swap_, stop);
            if (b == 0 && h < frame_at_.size() && geometry != kGeomText) {
                const uint8_t* f = frame_.data() + frame_at_[h];
                if (geometry == kGeomReal)
                    decoder.put_real(block.begin_index, read_double(f, swap_));
                else
                    decoder.put_chars(block.begin_index, std::string_view(reinterpret_cast<const char*>(f), geometry));
            }
            if (h >= block.streams.size() || block.streams[h].length == 0) continue;
            const Stream& st = block.streams[h];
            if (st.offset > block.waves_size - st.length) fail_io();
            const uint8_t* bytes = image_->read(block.waves_at + st.offset, st.length, stored);
            Reader r{bytes, bytes + st.length};
            uint64_t size = r.varint();
            const uint8_t* records = r.p;
            if (size == 0) {
                size = r.left();
            } else {
                check_expansion(r.left(), size);
                stream.resize(size);
                unpack_stream(block.pack, r.p, r.left(), stream.data(), size);
                records = stream.data();
            }
            decoder.decode(records, size);
        }
    }

    std::unique_ptr<Image> image_;
    bool swap_;
    std::vector<uint32_t> geometry_;
    std::vector<uint64_t> handle_of_id_;
    std::vector<Block> blocks_;
    std::vector<uint8_t> frame_;
    std::vector<uint64_t> frame_at_;
};

// Opens the FST held by `image`: header, hierarchy, time tables and stream
// positions; the values are decoded when first read. `path` locates a
// hierarchy side file.
LoadResult load(std::unique_ptr<Image> owned, const std::string& path, const LoadOptions& options) {
    TraceBuilder out(options);
    const StopToken& stop = options.stop;
    Image& image = *owned;
    const char* stage = "FST open: ";
    try {
        unwrap(image, stop);
        Layout layout = read_layout(image);
        out.set_timescale(timescale_of_exponent(static_cast<int8_t>(image.data()[73])));
        std::vector<uint32_t> geometry;
        if (layout.geometry) geometry = read_geometry(layout);
        stage = "FST hierarchy: ";
        Handles handles = read_hierarchy(hierarchy_bytes(layout, path, stop), out);
        if (!layout.geometry) geometry = std::move(handles.geometry);
        std::vector<uint64_t>& ids = handles.ids;
        ids.resize(geometry.size(), kNoId);
        stage = "FST signals: ";
        std::vector<BlockParts> blocks;
        std::vector<uint64_t> stamps;
        for (const VcBlock& block : layout.blocks) {
            out.check_stop();
            blocks.push_back(read_block(image, block));
            // One stamp per distinct time, in ascending order.
            for (uint64_t t : blocks.back().times)
                if (stamps.empty() || t > stamps.back()) stamps.push_back(t);
        }
        if (stamps.empty()) stamps.push_back(0);
        if (stamps.size() > UINT32_MAX)
            return load_error("FST signals: more than 4294967295 time stamps, more than this reader can index");
        out.set_times(std::move(stamps));
        size_t signals = 0;
        for (uint64_t id : ids)
            if (id != kNoId) signals = std::max<size_t>(signals, id + 1);
        out.set_source(std::make_shared<FstColumns>(std::move(owned), layout, std::move(geometry), ids, signals, blocks,
                                                    out.times()),
                       signals);
    } catch (const Failure& f) {
        return load_error(stage + f.text);
    } catch (const BytesEnd&) {
        return load_error(stage + std::string("I/O operation failed"));
    } catch (const LongVarint&) {
        return load_error(stage + std::string("failed to read leb128 integer, more than the expected 64 bits"));
    }
    return out.finish();
}

}  // namespace

bool looks_like(std::string_view head) {
    static constexpr char kHeader[] = {0, 0, 0, 0, 0, 0, 0, 1, 0x49};  // a header block of 329 bytes
    const bool header = head.size() >= 9 && std::memcmp(head.data(), kHeader, 9) == 0;
    const bool wrapped = head.size() >= 20 && static_cast<uint8_t>(head[0]) == 0xFE &&
                         head.substr(17, 3) == std::string_view("\x1f\x8b\x08", 3);  // a gzip wrapper
    return header || wrapped;
}

LoadResult from_file(const std::string& path, const LoadOptions& options) {
    auto image = std::make_unique<Image>();
    if (std::string err = image->open(path); !err.empty()) return load_error(std::move(err));
    if (options.progress) options.progress->total = image->size();
    return load(std::move(image), path, options);
}

LoadResult from_bytes(const uint8_t* data, size_t size, const LoadOptions& options) {
    // A copy: the values are decoded from it after this call returns.
    auto image = std::make_unique<Image>();
    image->replace(std::vector<uint8_t>(data, data + size));
    return load(std::move(image), "", options);
}

}  // namespace wq::fst
