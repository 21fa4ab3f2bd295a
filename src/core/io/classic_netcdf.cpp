/*
 * Parses a classic NetCDF file (CDF-1, CDF-2 or CDF-5) from a memory-mapped image and converts its
 * big-endian variable data into native doubles or floats. from_map runs the steps in order:
 * parse_header walks the header with a bounds-checked Cursor, validate_layout checks that every
 * variable's bytes lie inside the map, read_packing decodes packing attributes, and then the time
 * dimension is chosen. The header is then treated as immutable: readers find a variable by name,
 * work out the byte offset of one time step from begin and the record size, and pass the run to
 * convert. convert releases file pages in 1 MiB pieces as it goes, splitting large runs across the
 * read team's threads.
 */
#include "core/io/classic_netcdf.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <atomic>
#include <limits>
#include <thread>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_thread_num() { return 0; }
#endif

#include "core/format.hpp"
#include "core/io/endian.hpp"
#include "core/io/read_team.hpp"
#include "core/memory.hpp"
#include "core/simd/convert.hpp"

namespace wrf {

// Any value outside the enumerators falls through the switch to "unknown".
const char* nc_type_name(NcType t) {
    switch (t) {
        case NcType::Byte: return "byte";
        case NcType::Char: return "char";
        case NcType::Short: return "short";
        case NcType::Int: return "int";
        case NcType::Float: return "float";
        case NcType::Double: return "double";
        case NcType::UByte: return "ubyte";
        case NcType::UShort: return "ushort";
        case NcType::UInt: return "uint";
        case NcType::Int64: return "int64";
        case NcType::UInt64: return "uint64";
    }
    return "unknown";
}

// Sizes are in bytes as stored in the file; a value outside the enumerators gives 0.
std::size_t nc_type_size(NcType t) {
    switch (t) {
        case NcType::Byte: case NcType::Char: case NcType::UByte: return 1;
        case NcType::Short: case NcType::UShort: return 2;
        case NcType::Int: case NcType::Float: case NcType::UInt: return 4;
        case NcType::Double: case NcType::Int64: case NcType::UInt64: return 8;
    }
    return 0;
}

namespace {

// Tags that open the dimension, variable and attribute lists; a tag of 0 paired with a count of 0
// stands for an absent list.
constexpr std::uint32_t kDimTag = 0x0A;
constexpr std::uint32_t kVarTag = 0x0B;
constexpr std::uint32_t kAttrTag = 0x0C;

// True when a*b fits in 64 bits; the product is written to out either way, and callers only use it
// on success.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return !__builtin_mul_overflow(a, b, out);
}
// True when a+b fits in 64 bits, with the sum written to out.
bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
    return !__builtin_add_overflow(a, b, out);
}

// Names are UTF-8 by the format; anything else is damage, and must not reach a caller that
// decodes it.
bool valid_utf8(const std::string& s) {
    // Single pass that decodes each sequence and rejects truncated, overlong, surrogate and
    // out-of-range forms; for example C0 80 decodes to 0, which is below 0x80, so it is rejected
    // as overlong.
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // A lead byte that promises more continuation bytes than the string has left is rejected
        // here, before the loop reads past the end.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Minimum code point for each length rules out overlong encodings; the upper bound of
        // 0x10FFFF and the surrogate range D800 to DFFF are also excluded.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Case-insensitive match against exactly four characters, so "Time" and "TIME" match but "Times"
// does not.
bool is_time_name(const std::string& s) {
    if (s.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != "time"[i]) return false;
    return true;
}

// Bounds-checked cursor over the header.
class Cursor {
public:
    // Holds a reference to the map, so the MappedFile must outlive the cursor; version selects the
    // width of NON_NEG and OFFSET fields.
    Cursor(const MappedFile& m, int version) : m_(m), version_(version) {}

    std::uint64_t pos() const { return pos_; }
    // Cannot underflow as long as pos_ only moves through need/skip/name, each of which checks
    // bounds first.
    std::uint64_t remaining() const { return m_.size() - pos_; }

    // All fixed-width reads go through this, so a truncated header becomes an error naming the
    // field and byte position rather than an out-of-bounds read.
    Status need(std::uint64_t n, const char* what) {
        if (!m_.contains(pos_, n))
            return WrfError::netcdf(std::string("header truncated while reading ") + what +
                                    " at byte " + std::to_string(pos_) + " (file has " +
                                    std::to_string(m_.size()) + " bytes)");
        return {};
    }
    Result<std::uint32_t> u32(const char* what) {
        WRF_CHECK(need(4, what));
        auto v = be32(m_.data() + pos_);
        pos_ += 4;
        return v;
    }
    Result<std::uint64_t> u64(const char* what) {
        WRF_CHECK(need(8, what));
        auto v = be64(m_.data() + pos_);
        pos_ += 8;
        return v;
    }
    // NON_NEG: 32-bit in CDF-1/2, 64-bit in CDF-5.
    Result<std::uint64_t> non_neg(const char* what) {
        // In CDF-5 all 64 bits are taken as they are, with no sign check.
        if (version_ == 5) return u64(what);
        WRF_TRY(auto v, u32(what));
        // Values with the top bit set would be negative as a signed 32-bit field and are rejected;
        // the all-ones pattern is let through unchanged.
        if (v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
            v != 0xFFFFFFFFu)
            return WrfError::netcdf(std::string("negative ") + what + " in header");
        return static_cast<std::uint64_t>(v);
    }
    // OFFSET: 32-bit in CDF-1, 64-bit otherwise.
    Result<std::uint64_t> offset(const char* what) {
        if (version_ == 1) {
            WRF_TRY(auto v, u32(what));
            return static_cast<std::uint64_t>(v);
        }
        return u64(what);
    }
    Result<std::string> name(const char* what) {
        WRF_TRY(auto n, non_neg(what));
        // Names are padded to a 4-byte boundary, e.g. n = 5 consumes 8 bytes.
        std::uint64_t padded = (n + 3) / 4 * 4;
        // n is compared first because for a 64-bit n near the maximum, n + 3 wraps and padded
        // would come out small.
        if (n > remaining() || padded > remaining())
            return WrfError::netcdf(std::string("header truncated: ") + what + " of " +
                                    std::to_string(n) + " bytes runs past the end of the file");
        std::string s(reinterpret_cast<const char*>(m_.data() + pos_), static_cast<std::size_t>(n));
        if (!valid_utf8(s))
            return WrfError::netcdf(std::string("corrupt header: ") + what + " at byte " + std::to_string(pos_) +
                                    " is not valid UTF-8");
        // The cursor advances only after UTF-8 validation, so on error pos_ still points at the
        // name's bytes.
        pos_ += padded;
        return s;
    }
    Status skip(std::uint64_t n, const char* what) {
        WRF_CHECK(need(n, what));
        pos_ += n;
        return {};
    }
    // A count of entries that each take at least min_bytes cannot exceed what is left.
    Status plausible_count(std::uint64_t count, std::uint64_t min_bytes, const char* what) {
        // Used before each reserve so that a corrupt count cannot trigger a huge allocation: 10^9
        // attributes at 12 bytes each against 1000 remaining bytes is refused here.
        if (min_bytes && count > remaining() / min_bytes)
            return WrfError::netcdf(std::string("corrupt header: ") + std::to_string(count) + " " +
                                    what + " cannot fit in the remaining " +
                                    std::to_string(remaining()) + " bytes");
        return {};
    }

private:
    const MappedFile& m_;
    int version_;
    // Starts past the four signature bytes ("CDF" plus the version byte), which parse_header
    // checks itself.
    std::uint64_t pos_ = 4;
};

Result<NcType> parse_type(std::uint32_t t) {
    // The raw code is cast straight to NcType, so the enumerator values must equal the format's
    // type codes 1 to 11.
    if (t < 1 || t > 11) return WrfError::netcdf("corrupt header: unknown data type " + std::to_string(t));
    return static_cast<NcType>(t);
}

// Appends each attribute's name, type, element count and file offset; the values themselves are
// only skipped, and they are decoded later from offset.
Status read_attrs(Cursor& c, int version, std::vector<NcAttr>& out, const char* where) {
    WRF_TRY(auto tag, c.u32("attribute list tag"));
    WRF_TRY(auto count, c.non_neg("attribute count"));
    if (tag == 0) {
        if (count != 0) return WrfError::netcdf(std::string("corrupt header: bad ") + where + " attribute list");
        return {};
    }
    if (tag != kAttrTag)
        return WrfError::netcdf(std::string("corrupt header: expected ") + where + " attribute list, found tag " +
                                std::to_string(tag));
    // 12 bytes is the smallest an entry can be: name length, type and element count, each at least
    // 4 bytes.
    WRF_CHECK(c.plausible_count(count, 12, "attributes"));
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        NcAttr a;
        WRF_TRY(a.name, c.name("attribute name"));
        WRF_TRY(auto t, c.u32("attribute type"));
        WRF_TRY(a.type, parse_type(t));
        WRF_TRY(a.nelems, c.non_neg("attribute length"));
        std::uint64_t bytes;
        // Byte count of the values, rejected when it overflows or exceeds what is left, before any
        // padding is added.
        if (!mul_ok(a.nelems, nc_type_size(a.type), &bytes) || bytes > c.remaining())
            return WrfError::netcdf("header truncated: attribute `" + a.name + "` values run past the end of the file");
        // Records where the values begin so that read_packing and global_attr_f64 can decode them
        // later without reparsing.
        a.offset = c.pos();
        // Values are padded to 4 bytes; e.g. 3 shorts take 6 bytes and skip 8.
        WRF_CHECK(c.skip((bytes + 3) / 4 * 4, "attribute values"));
        out.push_back(std::move(a));
    }
    (void)version;
    return {};
}

// Out = float goes through double, as a double read narrowed afterwards would.
template <class Raw, class Out, class Load>
void convert_loop(const std::uint8_t* src, std::uint64_t n, Out* out, Load load) {
    // Each element is loaded at a stride of sizeof(Raw) from src, with no alignment required,
    // because load reads raw bytes.
    constexpr std::size_t sz = sizeof(Raw);
    for (std::uint64_t i = 0; i < n; ++i)
        out[i] = static_cast<Out>(static_cast<double>(load(src + static_cast<std::size_t>(i) * sz)));
}

// File bytes made resident, converted and released at a time; slabs of four or more are
// converted piece by piece on the read's threads.
constexpr std::uint64_t kPieceBytes = std::uint64_t{1} << 20;

// The double values of a slab into out (empty on entry, n values on return), out growing
// piece by piece just ahead of the conversion: the zeros the vector writes as it grows are
// still in cache when the values overwrite them, so the zero fill is not a pass of its own
// over memory. conv(file_offset, count, dst) converts one run. With a team, the calling thread
// grows the vector (its bookkeeping is not shared) while the others convert what has grown.
template <class Conv>
void grow_converted(const MappedFile& map, std::uint64_t off, std::uint64_t n, std::uint64_t size,
                    std::vector<double>& out, Conv conv) {
    // Reserving n up front means the later resizes never reallocate, so dst in the threaded branch
    // stays valid across every resize.
    out.reserve(static_cast<std::size_t>(n));
    // Values per 1 MiB piece, e.g. 262144 for 4-byte floats; size is never 0 for a parsed type.
    const std::uint64_t piece = kPieceBytes / size;
    // Slabs under 4 MiB of file bytes stay on the calling thread.
    const int team = n * size < 4 * kPieceBytes ? 1 : read_team_size();
    if (team == 1) {
        constexpr std::uint64_t kStep = 1 << 15;  // 256 KiB of values: stays in the core's cache
        for (std::uint64_t i = 0; i < n; i += piece) {
            const std::uint64_t m = std::min(piece, n - i), at = off + i * size;
            // Pieces shorter than 1 MiB, which only occur at the tail, are not prefetched.
            if (m * size >= kPieceBytes) map.will_need(at, m * size);
            for (std::uint64_t j = i; j < i + m; j += kStep) {
                const std::uint64_t k = std::min(kStep, i + m - j);
                // Growing in 256 KiB steps keeps the freshly zeroed memory in cache just before
                // conv overwrites it.
                out.resize(static_cast<std::size_t>(j + k));
                conv(off + j * size, k, out.data() + j);
            }
            // The piece's file pages are released once all of its steps are converted.
            map.done_with(at, m * size);
        }
        return;
    }
    // Ceiling division, so a partial last piece is counted.
    const auto pieces = static_cast<std::int64_t>((n + piece - 1) / piece);
    // Taken before any growth; valid for the whole region only because of the reserve above.
    double* const dst = out.data();
    // Number of pieces that have been resized into out; the release store pairs with the acquire
    // load below.
    std::atomic<std::int64_t> grown{0};
#pragma omp parallel num_threads(team)
    {
        // Thread 0 resizes every piece before it takes part in the loop; because of nowait, the
        // other threads start converting without waiting for it.
        if (omp_get_thread_num() == 0)
            for (std::int64_t k = 0; k < pieces; ++k) {
                out.resize(static_cast<std::size_t>(std::min(n, static_cast<std::uint64_t>(k + 1) * piece)));
                grown.store(k + 1, std::memory_order_release);
            }
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t k = 0; k < pieces; ++k) {
            // A piece must not be converted before it is grown, since resize would then write
            // zeros over converted values.
            wait_until([&grown, k] { return grown.load(std::memory_order_acquire) > k; });
            const std::uint64_t i = static_cast<std::uint64_t>(k) * piece;
            const std::uint64_t m = std::min(piece, n - i), at = off + i * size;
            // Each worker prefetches and then drops its own piece, so about one piece per thread
            // is resident at any time.
            map.will_need(at, m * size);
            conv(at, m, dst + i);
            map.done_with(at, m * size);
        }
    }
}

}  // namespace

// Maps the file and hands the map to from_map; open errors pass through unchanged.
Result<std::unique_ptr<ClassicNetcdfFile>> ClassicNetcdfFile::open(const std::string& path) {
    WRF_TRY(auto map, MappedFile::open(path));
    return from_map(std::move(map));
}

// Order matters: validate_layout relies on the record size worked out in parse_header, and
// read_packing decodes attribute bytes whose bounds were checked during parsing.
Result<std::unique_ptr<ClassicNetcdfFile>> ClassicNetcdfFile::from_map(MappedFile map) {
    std::unique_ptr<ClassicNetcdfFile> f(new ClassicNetcdfFile());
    f->map_ = std::move(map);
    WRF_CHECK(f->parse_header());
    WRF_CHECK(f->validate_layout());
    f->read_packing();
    // Time dimension precedence: the unlimited dimension, then the first dimension named time in
    // any case, then the first axis of a 2-D Times variable; SIZE_MAX means none.
    f->time_dim_ = f->record_dim_;
    // The loop stops as soon as time_dim_ is set, so the first matching dimension wins.
    for (std::size_t k = 0; k < f->dims_.size() && f->time_dim_ == SIZE_MAX; ++k)
        if (is_time_name(f->dims_[k].name)) f->time_dim_ = k;
    if (const NcVar* times = f->find_var("Times"); f->time_dim_ == SIZE_MAX && times && times->dimids.size() == 2)
        f->time_dim_ = times->dimids[0];
    return f;
}

Status ClassicNetcdfFile::parse_header() {
    const MappedFile& m = map_;
    // Checks the map size before memcmp, so empty or tiny files are rejected without reading past
    // the end.
    if (m.size() < 4 || std::memcmp(m.data(), "CDF", 3) != 0)
        return WrfError::netcdf("not a classic NetCDF file (missing CDF signature)");
    // The fourth byte is the format version.
    int v = m.data()[3];
    if (v != 1 && v != 2 && v != 5)
        return WrfError::netcdf("unsupported classic NetCDF version " + std::to_string(v) +
                                " (expected 1, 2 or 5)");
    version_ = v;
    // From here on, every header read goes through the cursor.
    Cursor c(m, v);

    bool streaming = false;
    if (v == 5) {
        WRF_TRY(auto n, c.u64("record count"));
        // An all-ones record count marks a streaming file; the real count is worked out from the
        // file size at the end of this function.
        streaming = n == ~std::uint64_t{0};
        numrecs_ = n;
    } else {
        WRF_TRY(auto n, c.u32("record count"));
        streaming = n == 0xFFFFFFFFu;
        numrecs_ = n;
    }

    // Dimensions.
    {
        WRF_TRY(auto tag, c.u32("dimension list tag"));
        WRF_TRY(auto count, c.non_neg("dimension count"));
        // The dimension list follows the same absent-list rule as attributes: tag 0 is allowed
        // only with a count of 0.
        if (tag == 0) {
            if (count != 0) return WrfError::netcdf("corrupt header: bad dimension list");
        } else if (tag != kDimTag) {
            return WrfError::netcdf("corrupt header: expected dimension list, found tag " + std::to_string(tag));
        } else {
            // 8 bytes is a dimension's minimum: a name length and a length field.
            WRF_CHECK(c.plausible_count(count, 8, "dimensions"));
            dims_.reserve(static_cast<std::size_t>(count));
            for (std::uint64_t i = 0; i < count; ++i) {
                NcDim d;
                WRF_TRY(d.name, c.name("dimension name"));
                WRF_TRY(d.len, c.non_neg("dimension length"));
                // A length of 0 marks the unlimited (record) dimension; record_dim_ stays SIZE_MAX
                // when there is none.
                if (d.len == 0) {
                    if (record_dim_ != SIZE_MAX)
                        return WrfError::netcdf("corrupt header: more than one unlimited dimension");
                    record_dim_ = dims_.size();
                }
                dims_.push_back(std::move(d));
            }
        }
    }

    // Global attributes always sit between the dimension and variable lists.
    WRF_CHECK(read_attrs(c, v, gatts_, "global"));

    // Variables.
    WRF_TRY(auto tag, c.u32("variable list tag"));
    WRF_TRY(auto count, c.non_neg("variable count"));
    if (tag == 0) {
        if (count != 0) return WrfError::netcdf("corrupt header: bad variable list");
    } else if (tag != kVarTag) {
        return WrfError::netcdf("corrupt header: expected variable list, found tag " + std::to_string(tag));
    } else {
        // 24 bytes is a lower bound on an encoded variable entry.
        WRF_CHECK(c.plausible_count(count, 24, "variables"));
        vars_.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            NcVar var;
            WRF_TRY(var.name, c.name("variable name"));
            WRF_TRY(auto ndims, c.non_neg("variable rank"));
            // Dimension ids take 8 bytes each in CDF-5 and 4 bytes otherwise.
            WRF_CHECK(c.plausible_count(ndims, v == 5 ? 8 : 4, "dimension ids"));
            for (std::uint64_t k = 0; k < ndims; ++k) {
                WRF_TRY(auto id, c.non_neg("dimension id"));
                if (id >= dims_.size())
                    return WrfError::netcdf("corrupt header: variable `" + var.name + "` uses dimension id " +
                                            std::to_string(id) + " of " + std::to_string(dims_.size()));
                // The record dimension is allowed only as the first axis, which the record-stride
                // offset arithmetic in the readers depends on.
                if (id == record_dim_ && k != 0)
                    return WrfError::netcdf("corrupt header: variable `" + var.name +
                                            "` uses the unlimited dimension after its first axis");
                var.dimids.push_back(static_cast<std::size_t>(id));
            }
            WRF_CHECK(read_attrs(c, v, var.attrs, "variable"));
            WRF_TRY(auto t, c.u32("variable type"));
            WRF_TRY(var.type, parse_type(t));
            WRF_TRY(auto vsize, c.non_neg("variable size"));
            (void)vsize;  // recomputed below: it saturates for variables over 4 GiB
            // Offset of the data: for a record variable this is its slab in the first record, for
            // any other variable it is the start of its data.
            WRF_TRY(var.begin, c.offset("variable offset"));
            // With no unlimited dimension record_dim_ is SIZE_MAX, which never equals a valid id,
            // so no variable becomes a record variable.
            var.is_record = !var.dimids.empty() && var.dimids[0] == record_dim_;
            std::uint64_t elems = 1;
            // For a record variable the first axis is skipped, so slab_elems counts the values in
            // one record, e.g. 10 values for [Time, 2, 5].
            for (std::size_t k = var.is_record ? 1 : 0; k < var.dimids.size(); ++k)
                if (!mul_ok(elems, dims_[var.dimids[k]].len, &elems))
                    return WrfError::netcdf("corrupt header: size of variable `" + var.name + "` overflows");
            std::uint64_t bytes;
            if (!mul_ok(elems, nc_type_size(var.type), &bytes))
                return WrfError::netcdf("corrupt header: size of variable `" + var.name + "` overflows");
            // The byte count was only checked for overflow; later code recomputes slab_elems times
            // the type size, relying on this check.
            var.slab_elems = elems;
            // Names must be unique because var_index_ maps each name to a single position in
            // vars_.
            if (var_index_.count(var.name))
                return WrfError::netcdf("corrupt header: duplicate variable `" + var.name + "`");
            var_index_.emplace(var.name, vars_.size());
            vars_.push_back(std::move(var));
        }
    }

    // Record size: padded slabs, except a lone record variable which is unpadded.
    std::size_t nrec = 0;
    // The earliest record variable in the file; its begin anchors the record count of a streaming
    // file.
    const NcVar* first_rec = nullptr;
    for (const auto& var : vars_) {
        if (!var.is_record) continue;
        ++nrec;
        if (!first_rec || var.begin < first_rec->begin) first_rec = &var;
        // Padded to 4 bytes, e.g. 3 floats (12 bytes) and 3 shorts (6 to 8 bytes) give a record
        // size of 20.
        std::uint64_t bytes = var.slab_elems * nc_type_size(var.type);
        std::uint64_t padded = (bytes + 3) / 4 * 4;
        // padded < bytes catches a wrap in the rounding; add_ok catches a wrap in the running sum.
        if (padded < bytes || !add_ok(recsize_, padded, &recsize_))
            return WrfError::netcdf("corrupt header: record size overflows");
    }
    // A lone record variable is not padded: 3 shorts then give a record size of 6, not 8.
    if (nrec == 1) recsize_ = first_rec->slab_elems * nc_type_size(first_rec->type);

    if (streaming) {
        numrecs_ = 0;
        // Counts only whole records, e.g. a 1000-byte file with the first record at 200 and a
        // record size of 20 gives 40.
        if (first_rec && recsize_ > 0 && first_rec->begin <= map_.size())
            numrecs_ = (map_.size() - first_rec->begin) / recsize_;
    }
    return {};
}

// Runs after parse_header, so numrecs_ and recsize_ are final; once this passes, readers can
// compute offsets without bounds checks of their own.
Status ClassicNetcdfFile::validate_layout() {
    for (const auto& var : vars_) {
        std::uint64_t bytes = var.slab_elems * nc_type_size(var.type);  // checked at parse
        // A non-record variable must fit entirely in the file.
        if (!var.is_record) {
            if (!map_.contains(var.begin, bytes))
                return WrfError::netcdf("file truncated or corrupt: data of variable `" + var.name +
                                        "` (" + std::to_string(bytes) + " bytes at offset " +
                                        std::to_string(var.begin) + ") lies beyond the end of the file (" +
                                        std::to_string(map_.size()) + " bytes)");
            continue;
        }
        // With no records there is no record data to check.
        if (numrecs_ == 0) continue;
        // A slab larger than the record would overlap the next record's data.
        if (bytes > recsize_)
            return WrfError::netcdf("corrupt header: record variable `" + var.name +
                                    "` is larger than the record size");
        std::uint64_t last_off, end;
        // Only the end of the last record needs checking: (numrecs - 1) * recsize + begin + bytes
        // must not exceed the file size; each step is overflow-checked.
        if (!mul_ok(numrecs_ - 1, recsize_, &last_off) || !add_ok(last_off, var.begin, &last_off) ||
            !add_ok(last_off, bytes, &end) || end > map_.size())
            return WrfError::netcdf("file truncated or corrupt: " + std::to_string(numrecs_) +
                                    " records of variable `" + var.name + "` starting at offset " +
                                    std::to_string(var.begin) + " do not fit in the file (" +
                                    std::to_string(map_.size()) + " bytes)");
    }
    return {};
}

// The pointer points into vars_, which is only filled during parsing, so it stays valid for the
// file's lifetime.
const NcVar* ClassicNetcdfFile::find_var(const std::string& name) const {
    auto it = var_index_.find(name);
    return it == var_index_.end() ? nullptr : &vars_[it->second];
}

std::vector<std::size_t> ClassicNetcdfFile::shape_of(const NcVar& v) const {
    std::vector<std::size_t> s;
    s.reserve(v.dimids.size());
    for (std::size_t k = 0; k < v.dimids.size(); ++k) {
        // The record axis reports the current record count instead of the declared length of 0.
        if (k == 0 && v.is_record)
            s.push_back(static_cast<std::size_t>(numrecs_));
        else
            s.push_back(static_cast<std::size_t>(dims_[v.dimids[k]].len));
    }
    return s;
}

// Rank of at least 2 is required, so a 1-D record variable is read whole rather than one step at a
// time.
bool ClassicNetcdfFile::time_sliced(const NcVar& v) const {
    return v.dimids.size() >= 2 && (v.is_record || v.dimids[0] == time_dim_);
}

// Decodes every attribute that Packing wants into doubles and hands it to the variable's packing;
// char and empty attributes are passed over.
void ClassicNetcdfFile::read_packing() {
    for (auto& v : vars_)
        for (const auto& a : v.attrs) {
            if (!Packing::wanted(a.name) || a.type == NcType::Char || a.nelems == 0) continue;
            // convert only looks at the type, so a temporary variable carrying just that type is
            // enough to decode attribute bytes.
            NcVar tmp;
            tmp.type = a.type;
            std::vector<double> vals(static_cast<std::size_t>(a.nelems));
            // Decodes all nelems values at the offset that read_attrs recorded.
            convert(tmp, a.offset, a.nelems, vals.data());
            v.packing.take(a.name, vals);
        }
}

// Linear search in file order, so the first dimension with that name wins; the record dimension
// reports numrecs_.
std::optional<std::size_t> ClassicNetcdfFile::dim_len(const std::string& name) const {
    for (std::size_t k = 0; k < dims_.size(); ++k)
        if (dims_[k].name == name) return static_cast<std::size_t>(k == record_dim_ ? numrecs_ : dims_[k].len);
    return std::nullopt;
}

// Names are returned in the variable's axis order.
Result<std::vector<std::string>> ClassicNetcdfFile::dimension_names(const std::string& name) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    std::vector<std::string> out;
    for (auto id : v->dimids) out.push_back(dims_[id].name);
    return out;
}

// Applies the same rule as time_sliced, failing only when the name is unknown.
Result<bool> ClassicNetcdfFile::is_time_sliced(const std::string& name) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    return time_sliced(*v);
}

bool ClassicNetcdfFile::has_dataset(const std::string& name) const { return find_var(name) != nullptr; }

// Same shape as shape_of, with the record axis set to the record count.
Result<std::vector<std::size_t>> ClassicNetcdfFile::dataset_shape(const std::string& name) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    return shape_of(*v);
}

template <class Out>
void ClassicNetcdfFile::convert(const NcVar& v, std::uint64_t off, std::uint64_t n, Out* out) const {
    // The slab's file pages leave the process piece by piece as they are converted, so a slab
    // is never held twice, once as file pages and once as values: a request peaks at its
    // values plus a piece per thread, not plus a whole variable. One parallel region for the
    // whole slab: a region per piece leaves workers spinning at barriers, which costs three
    // times the CPU when another process holds a core.
    const std::uint64_t size = nc_type_size(v.type), bytes = n * size;
    // Runs under 4 MiB are converted on the calling thread.
    const int team = bytes < 4 * kPieceBytes ? 1 : read_team_size();
    if (team == 1) {
        // This branch is taken for short runs; longer runs reach the piecewise loop below only
        // when read_team_size() returns 1.
        if (bytes < 4 * kPieceBytes) {
            // Runs of 1 to 4 MiB are prefetched in one call; smaller runs are left to page faults.
            if (bytes >= kPieceBytes) map_.will_need(off, bytes);
            convert_values(v, off, n, out);
            map_.done_with(off, bytes);
            return;
        }
        // Same 1 MiB pieces as the threaded path, so memory use does not depend on the number of
        // threads.
        const std::uint64_t piece = kPieceBytes / size;
        for (std::uint64_t i = 0; i < n; i += piece) {
            const std::uint64_t m = std::min(piece, n - i), at = off + i * size;
            map_.will_need(at, m * size);
            convert_values(v, at, m, out + i);
            map_.done_with(at, m * size);
        }
        return;
    }
    // Each piece writes to its own range of out, so the threads need no coordination beyond the
    // loop schedule.
    const std::uint64_t piece = kPieceBytes / size;
    const auto pieces = static_cast<std::int64_t>((n + piece - 1) / piece);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    // Dynamic scheduling one piece at a time lets threads that finish early take more pieces.
    for (std::int64_t k = 0; k < pieces; ++k) {
        const std::uint64_t i = static_cast<std::uint64_t>(k) * piece;
        const std::uint64_t m = std::min(piece, n - i), at = off + i * size;
        map_.will_need(at, m * size);
        convert_values(v, at, m, out + i);
        map_.done_with(at, m * size);
    }
}

// Converts n consecutive values starting at file offset off, with no bounds check and no page
// handling; convert and grow_converted supply both.
template <class Out>
void ClassicNetcdfFile::convert_values(const NcVar& v, std::uint64_t off, std::uint64_t n, Out* out) const {
    // Pointer into the map; the caller guarantees that n elements of the type fit at off.
    const std::uint8_t* src = map_.data() + off;
    switch (v.type) {
        case NcType::Byte:
            convert_loop<std::int8_t>(src, n, out, [](const std::uint8_t* p) { return static_cast<std::int8_t>(*p); });
            break;
        case NcType::Char:
        // Char bytes convert as unsigned values, the same as ubyte.
        case NcType::UByte:
            convert_loop<std::uint8_t>(src, n, out, [](const std::uint8_t* p) { return *p; });
            break;
        case NcType::Short:
            convert_loop<std::int16_t>(src, n, out, [](const std::uint8_t* p) { return static_cast<std::int16_t>(be16(p)); });
            break;
        case NcType::UShort:
            convert_loop<std::uint16_t>(src, n, out, [](const std::uint8_t* p) { return be16(p); });
            break;
        case NcType::Int:
            convert_loop<std::int32_t>(src, n, out, [](const std::uint8_t* p) { return static_cast<std::int32_t>(be32(p)); });
            break;
        case NcType::UInt:
            convert_loop<std::uint32_t>(src, n, out, [](const std::uint8_t* p) { return be32(p); });
            break;
        case NcType::Float:
            // Float data has dedicated SIMD converters for double and float output; any other Out
            // type goes through the generic loop.
            if constexpr (std::is_same_v<Out, double>) {
                simd::be_f32_to_f64(src, out, static_cast<std::size_t>(n));  // WRF's usual case
            } else if constexpr (std::is_same_v<Out, float>) {
                simd::be_f32_to_f32(src, out, static_cast<std::size_t>(n));
            } else {
                convert_loop<float>(src, n, out, [](const std::uint8_t* p) { return std::bit_cast<float>(be32(p)); });
            }
            break;
        case NcType::Double:
            convert_loop<double>(src, n, out, [](const std::uint8_t* p) { return std::bit_cast<double>(be64(p)); });
            break;
        case NcType::Int64:
            convert_loop<std::int64_t>(src, n, out, [](const std::uint8_t* p) { return static_cast<std::int64_t>(be64(p)); });
            break;
        case NcType::UInt64:
            convert_loop<std::uint64_t>(src, n, out, [](const std::uint8_t* p) { return be64(p); });
            break;
    }
}

// Gives the file offset and value count of one time step of a plain float variable, or nullopt
// when the variable is unknown, not float, packed, not time-sliced, out of range, when the map is
// not intact, or when the run lies outside the map.
std::optional<ClassicNetcdfFile::FloatSlab> ClassicNetcdfFile::float_slab(const std::string& name,
                                                                          std::size_t time) const {
    const NcVar* v = find_var(name);
    if (!v || v->type != NcType::Float || v->packing.active() || !time_sliced(*v)) return std::nullopt;
    const auto shape = shape_of(*v);
    // Asking for time at or past the first axis gives nullopt rather than an error.
    if (shape.empty() || time >= shape[0] || !map_.check_intact().ok()) return std::nullopt;
    std::uint64_t n = 1;
    for (std::size_t k = 1; k < shape.size(); ++k) n *= shape[k];
    // Record steps lie recsize_ apart; non-record steps are consecutive, n floats of 4 bytes each.
    const std::uint64_t off = v->is_record ? v->begin + static_cast<std::uint64_t>(time) * recsize_
                                           : v->begin + static_cast<std::uint64_t>(time) * n * 4;
    // A last check that the whole run of n floats lies inside the map.
    if (!map_.contains(off, n * 4)) return std::nullopt;
    return FloatSlab{off, n};
}

// Double precision read of one time step, with packing applied.
Result<std::vector<double>> ClassicNetcdfFile::read_f64_slice(const std::string& name, std::size_t time) const {
    return read_slice<std::vector<double>>(name, time);
}

// Float precision read; packed variables are unpacked in double precision first.
Result<FieldFloats> ClassicNetcdfFile::read_f32_slice(const std::string& name, std::size_t time) const {
    return read_slice<FieldFloats>(name, time);
}

// Shared entry for both element types: rejects unknown and char variables and checks the map
// before any data is touched.
template <class Vec>
Result<Vec> ClassicNetcdfFile::read_slice(const std::string& name, std::size_t time) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    if (v->type == NcType::Char)
        return WrfError::netcdf("type mismatch: variable `" + name + "` has type char, expected a numeric type");
    WRF_CHECK(map_.check_intact());
    // For float output a packed variable takes the double path and each value is narrowed only
    // after unpacking.
    if constexpr (!std::is_same_v<Vec, std::vector<double>>) {
        // Packed values are unpacked in double precision, then narrowed.
        if (v->packing.active()) {
            // Recursion with double output, which reaches the branch below.
            WRF_TRY(auto d, read_slice<std::vector<double>>(name, time));
            Vec out(d.size());
            for (std::size_t i = 0; i < d.size(); ++i) out[i] = static_cast<float>(d[i]);
            return out;
        }
    } else {
        // For double output packing is applied in place to the raw values.
        if (v->packing.active()) {
            WRF_TRY(auto d, read_raw<Vec>(*v, time));
            v->packing.apply(d.data(), d.size());
            return d;
        }
    }
    return read_raw<Vec>(*v, time);
}

// Reads raw values with no packing: one time step for a time-sliced variable, every record for a
// 1-D record variable, otherwise the whole variable.
template <class Vec>
Result<Vec> ClassicNetcdfFile::read_raw(const NcVar& var, std::size_t time) const {
    const NcVar* v = &var;
    const std::string& name = var.name;
    const std::size_t sz = nc_type_size(v->type);
    Vec out;
    // The time index is checked only here; variables that are not time-sliced ignore it.
    if (time_sliced(*v)) {
        auto shape = shape_of(*v);
        if (time >= shape[0])
            return WrfError::netcdf("time_index " + std::to_string(time) + " out of range for variable `" + name +
                                    "` shape " + fmt_shape(shape));
        std::uint64_t n = 1;
        for (std::size_t k = 1; k < shape.size(); ++k) n *= shape[k];
        std::uint64_t off;
        // A record step starts at begin plus time whole records; a non-record step starts at time
        // slabs of n values.
        if (v->is_record) {
            off = v->begin + static_cast<std::uint64_t>(time) * recsize_;
        } else {
            off = v->begin + static_cast<std::uint64_t>(time) * n * sz;
        }
        // When take_unset_doubles supplies storage for n values, convert writes straight into it;
        // otherwise grow_converted grows out as it converts.
        if constexpr (std::is_same_v<Vec, std::vector<double>>) {
            // A dropped result's memory needs no zeros: the values go straight in.
            if (take_unset_doubles(static_cast<std::size_t>(n), out)) {
                convert(*v, off, n, out.data());
            } else {
                grow_converted(map_, off, n, sz, out, [&](std::uint64_t at, std::uint64_t m, double* dst) {
                    convert_values(*v, at, m, dst);
                });
            }
        } else {
            // Float output is sized in full first, then converted; an empty step converts nothing.
            out.resize(static_cast<std::size_t>(n));
            if (n) convert(*v, off, n, out.data());
        }
        return out;
    }
    if (v->is_record) {
        // A 1-D record variable: one value per record, strided by the record size.
        out.resize(static_cast<std::size_t>(numrecs_ * v->slab_elems));
        // Each record's slab sits recsize_ bytes after the previous one, so each record gets its
        // own convert call.
        for (std::uint64_t r = 0; r < numrecs_; ++r)
            convert(*v, v->begin + r * recsize_, v->slab_elems, out.data() + r * v->slab_elems);
        return out;
    }
    // A non-record variable with no time slicing is read whole; zero elements means no convert
    // call.
    out.resize(static_cast<std::size_t>(v->slab_elems));
    if (v->slab_elems) convert(*v, v->begin, v->slab_elems, out.data());
    return out;
}

// Reads whole vertical columns of one time step of a 4-D variable; each entry of cols is a flat
// index into the ny*nx plane, and the output holds nz values per column, column by column.
Result<std::vector<double>> ClassicNetcdfFile::read_f64_columns(const std::string& name, std::size_t time,
                                                                 const std::vector<std::size_t>& cols) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    if (v->type == NcType::Char)
        return WrfError::netcdf("type mismatch: variable `" + name + "` has type char, expected a numeric type");
    auto shape = shape_of(*v);
    // Rank must be exactly 4 with a time first axis.
    if (!time_sliced(*v) || shape.size() != 4)
        return WrfError::dim_mismatch("variable `" + name + "` has shape " + fmt_shape(shape) +
                                      ", expected [Time, nz, ny, nx]");
    if (time >= shape[0])
        return WrfError::netcdf("time_index " + std::to_string(time) + " out of range for variable `" + name +
                                "` shape " + fmt_shape(shape));
    WRF_CHECK(map_.check_intact());
    // plane is computed in 64 bits, so ny*nx cannot overflow size_t on narrower targets.
    const std::uint64_t nz = shape[1], plane = std::uint64_t{shape[2]} * shape[3];
    const std::size_t sz = nc_type_size(v->type);
    // Non-record steps are nz*plane values apart.
    const std::uint64_t off = v->is_record ? v->begin + static_cast<std::uint64_t>(time) * recsize_
                                           : v->begin + static_cast<std::uint64_t>(time) * nz * plane * sz;
    std::vector<double> out(cols.size() * nz);
    // Columns are checked one at a time, so values converted for earlier columns are thrown away
    // when a later column is out of range.
    for (std::size_t p = 0; p < cols.size(); ++p) {
        if (cols[p] >= plane)
            return WrfError::dim_mismatch("column " + std::to_string(cols[p]) + " out of range for variable `" +
                                          name + "` shape " + fmt_shape(shape));
        // One value per level, plane values apart: with nz = 3 and plane = 100, column 5 reads
        // elements 5, 105 and 205, at out[p*nz], out[p*nz+1] and out[p*nz+2].
        for (std::uint64_t k = 0; k < nz; ++k)
            convert(*v, off + (k * plane + cols[p]) * sz, 1, &out[p * nz + k]);
    }
    // Packing is applied once to the whole output after gathering.
    if (v->packing.active()) v->packing.apply(out.data(), out.size());
    return out;
}

// Writes rows j0 to j0+rows-1 of every level of one time step into out, level after level; out
// must hold levels * rows * nx doubles.
Status ClassicNetcdfFile::read_f64_rows(const std::string& name, std::size_t time, std::size_t j0, std::size_t rows,
                                        double* out) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    if (v->type == NcType::Char)
        return WrfError::netcdf("type mismatch: variable `" + name + "` has type char, expected a numeric type");
    auto shape = shape_of(*v);
    if (!time_sliced(*v) || shape.size() < 3)
        return WrfError::dim_mismatch("variable `" + name + "` has shape " + fmt_shape(shape) +
                                      ", expected [Time, ..., ny, nx]");
    if (time >= shape[0])
        return WrfError::netcdf("time_index " + std::to_string(time) + " out of range for variable `" + name +
                                "` shape " + fmt_shape(shape));
    // The last two axes are taken as ny and nx, and every axis between time and ny counts as a
    // level.
    const std::uint64_t ny = shape[shape.size() - 2], nx = shape.back();
    // j0 is checked first, so ny - j0 cannot underflow; j0 == ny with rows == 0 is accepted.
    if (j0 > ny || rows > ny - j0)
        return WrfError::dim_mismatch("rows " + std::to_string(j0) + " to " + std::to_string(j0 + rows) +
                                      " out of range for variable `" + name + "` shape " + fmt_shape(shape));
    WRF_CHECK(map_.check_intact());
    std::uint64_t levels = 1;
    // Product of the axes between time and ny, e.g. 2 for shape [T, 2, 10, 8] and 1 for rank 3.
    for (std::size_t k = 1; k + 2 < shape.size(); ++k) levels *= shape[k];
    // For shape [T, 2, 10, 8] with j0 = 3 and rows = 2, n is 16 and level 1 is read from element
    // 80 + 24 = 104.
    const std::uint64_t plane = ny * nx, n = std::uint64_t{rows} * nx;
    const std::size_t sz = nc_type_size(v->type);
    const std::uint64_t off = v->is_record ? v->begin + static_cast<std::uint64_t>(time) * recsize_
                                           : v->begin + static_cast<std::uint64_t>(time) * levels * plane * sz;
    // Nothing is read or unpacked for an empty band, after the range checks have already run.
    if (n == 0) return {};
    if (v->type == NcType::Float) {
        // A band's piece of a level is a few KiB: read through the descriptor, since a fault on
        // the map would bring in (and leave) the neighbouring rows' pages as well.
        thread_local std::vector<std::uint8_t> bytes;
        // thread_local buffer, so concurrent band reads on different threads do not share it, and
        // it is reused across calls.
        bytes.resize(static_cast<std::size_t>(n * sz));
        for (std::uint64_t k = 0; k < levels; ++k) {
            // copy_out errors pass straight back, leaving out partly written.
            WRF_CHECK(map_.copy_out(off + (k * plane + std::uint64_t{j0} * nx) * sz, n * sz, bytes.data()));
            simd::be_f32_to_f64(bytes.data(), out + k * n, static_cast<std::size_t>(n));
        }
    } else {
        // Other types go through convert, one level at a time.
        for (std::uint64_t k = 0; k < levels; ++k)
            convert(*v, off + (k * plane + std::uint64_t{j0} * nx) * sz, n, out + k * n);
    }
    // Packing covers every value written, levels * n in total.
    if (v->packing.active()) v->packing.apply(out, static_cast<std::size_t>(levels * n));
    return {};
}

// Returns the raw bytes of a char or ubyte variable with no conversion; a record variable's
// per-record slabs are concatenated in record order.
Result<std::vector<std::uint8_t>> ClassicNetcdfFile::read_u8(const std::string& name) const {
    const NcVar* v = find_var(name);
    if (!v) return WrfError::var_not_found(name);
    // A scalar char variable is refused, while a scalar ubyte variable passes.
    if (v->type == NcType::Char && v->dimids.empty())
        return WrfError::dim_mismatch("char variable `" + name + "` has no shape");
    if (v->type != NcType::Char && v->type != NcType::UByte)
        return WrfError::netcdf(std::string("type mismatch: expected ubyte, found ") + nc_type_name(v->type) +
                                " for variable `" + name + "`");
    WRF_CHECK(map_.check_intact());
    std::vector<std::uint8_t> out;
    // Each record contributes slab_elems bytes copied from recsize_-spaced offsets, e.g. 3 records
    // of 4 bytes give 12 bytes.
    if (v->is_record) {
        out.resize(static_cast<std::size_t>(numrecs_ * v->slab_elems));
        for (std::uint64_t r = 0; r < numrecs_; ++r)
            std::memcpy(out.data() + r * v->slab_elems, map_.data() + v->begin + r * recsize_, v->slab_elems);
    } else {
        // The whole variable is copied; its bounds were checked by validate_layout.
        out.assign(map_.data() + v->begin, map_.data() + v->begin + v->slab_elems);
    }
    return out;
}

// Returns the first value of the first global attribute with that name, as a double.
Result<double> ClassicNetcdfFile::global_attr_f64(const std::string& name) const {
    for (const auto& a : gatts_) {
        if (a.name != name) continue;
        // Char and empty attributes count as non-numeric and give an error rather than a value.
        if (a.type == NcType::Char || a.nelems == 0) return WrfError::attr_type("'" + name + "' is not numeric");
        WRF_CHECK(map_.check_intact());
        NcVar tmp;
        tmp.type = a.type;
        double v = 0;
        // Only element 0 is decoded; any further values are ignored.
        convert(tmp, a.offset, 1, &v);
        return v;
    }
    return WrfError::attr_not_found(name);
}

}  // namespace wrf
