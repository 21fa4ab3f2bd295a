/*
 * Low-level helpers for the HDF5 reader: hexadecimal text for messages, bounds-checked access to
 * the mapped file through FileView::at, the lookup3 hash that verify_checksum compares with a
 * stored metadata checksum, and conversion of raw elements to double or float. Conversion picks
 * the byte order once in convert_to, then class and size in conv_typed, so each inner loop is
 * specialised for one element type. Every error becomes a WrfError through fail.
 */
#include "core/io/hdf5/format.hpp"

#include <bit>
#include <cmath>
#include <type_traits>

#include "core/simd/convert.hpp"

namespace wrf::h5 {

// Lower-case digits with no prefix, most significant first, so callers add "0x". Example: 255
// gives "ff".
std::string hex(std::uint64_t v) {
    static const char* d = "0123456789abcdef";
    if (v == 0) return "0";
    std::string s;
    while (v) {
        s.insert(s.begin(), d[v & 15]);
        v >>= 4;
    }
    return s;
}

WrfError fail(const std::string& msg) { return WrfError::netcdf(msg); }

Result<const std::uint8_t*> FileView::at(std::uint64_t off, std::uint64_t len, const char* what) const {
    // An undefined address is refused before the bounds check; contains decides whether off and
    // len stay within the file.
    if (!defined(off)) return fail(std::string(what) + " at undefined address");
    if (!contains(off, len))
        return fail(std::string(what) + " at 0x" + hex(off) + " (" + std::to_string(len) +
                    " bytes) runs past the end of the file (" + std::to_string(size) + " bytes)");
    return base + off;
}

namespace {

inline std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

std::uint32_t lookup3(const std::uint8_t* k, std::size_t length, std::uint32_t init) {
    std::uint32_t a, b, c;
    // All three state words start from the same seed, which mixes in the length and init.
    a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length) + init;
    // Consumes 12-byte blocks as three little-endian words with a full mix each; the strict
    // comparison leaves the last 1 to 12 bytes for the tail, even when the length is a multiple of
    // 12.
    while (length > 12) {
        a += k[0] + (std::uint32_t(k[1]) << 8) + (std::uint32_t(k[2]) << 16) + (std::uint32_t(k[3]) << 24);
        b += k[4] + (std::uint32_t(k[5]) << 8) + (std::uint32_t(k[6]) << 16) + (std::uint32_t(k[7]) << 24);
        c += k[8] + (std::uint32_t(k[9]) << 8) + (std::uint32_t(k[10]) << 16) + (std::uint32_t(k[11]) << 24);
        a -= c; a ^= rot(c, 4); c += b;
        b -= a; b ^= rot(a, 6); a += c;
        c -= b; c ^= rot(b, 8); b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4); b += a;
        length -= 12;
        k += 12;
    }
    switch (length) {
        case 12: c += std::uint32_t(k[11]) << 24; [[fallthrough]];
        case 11: c += std::uint32_t(k[10]) << 16; [[fallthrough]];
        case 10: c += std::uint32_t(k[9]) << 8; [[fallthrough]];
        case 9: c += k[8]; [[fallthrough]];
        case 8: b += std::uint32_t(k[7]) << 24; [[fallthrough]];
        case 7: b += std::uint32_t(k[6]) << 16; [[fallthrough]];
        case 6: b += std::uint32_t(k[5]) << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += std::uint32_t(k[3]) << 24; [[fallthrough]];
        case 3: a += std::uint32_t(k[2]) << 16; [[fallthrough]];
        case 2: a += std::uint32_t(k[1]) << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        // No bytes left, which only an empty input reaches, returns the seed without the final
        // mix.
        case 0: return c;
    }
    // Final mix, reached whenever at least one tail byte was added.
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

Status verify_checksum(const FileView& f, std::uint64_t addr, std::uint64_t n, const char* what) {
    std::uint64_t total;
    // The 4-byte little-endian checksum follows the n covered bytes; n + 4 is checked for overflow
    // before the read.
    if (!add_ok(n, 4, total)) return fail(std::string(what) + " at 0x" + hex(addr) + " is too large");
    WRF_TRY(const std::uint8_t* p, f.at(addr, total, what));
    if (le32(p + n) != lookup3(p, static_cast<std::size_t>(n)))
        return fail(std::string("metadata checksum mismatch in the ") + what + " at 0x" + hex(addr));
    return {};
}

namespace {

double half_to_double(std::uint16_t h) {
    // IEEE half precision: 5 exponent bits, 10 mantissa bits, bias 15. Example: 0x3C00 has e = 15
    // and m = 0, giving 1024 * 2^(15 - 25) = 1.0; e = 0 is subnormal, m * 2^-24.
    const int e = (h >> 10) & 0x1f;
    const int m = h & 0x3ff;
    const double s = (h & 0x8000) ? -1.0 : 1.0;
    if (e == 0) return s * std::ldexp(static_cast<double>(m), -24);
    if (e == 31) return m ? std::nan("") : s * INFINITY;
    return s * std::ldexp(static_cast<double>(m | 0x400), e - 25);
}

// Out = float goes through double, as a double read narrowed afterwards would.
template <class T, bool Big, class Out>
void conv(const std::uint8_t* src, std::size_t n, Out* out) {
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, src + i * sizeof(T), sizeof(T));
        // Big-endian values are byte-swapped through an unsigned integer of the same size, so one
        // path serves integers and floats.
        if constexpr (Big && sizeof(T) == 2) v = std::bit_cast<T>(__builtin_bswap16(std::bit_cast<std::uint16_t>(v)));
        if constexpr (Big && sizeof(T) == 4) v = std::bit_cast<T>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
        if constexpr (Big && sizeof(T) == 8) v = std::bit_cast<T>(__builtin_bswap64(std::bit_cast<std::uint64_t>(v)));
        // Every value passes through double; float output is narrowed from that double.
        out[i] = static_cast<Out>(static_cast<double>(v));
    }
}

template <bool Big, class Out>
void conv_typed(const ElemType& t, const std::uint8_t* src, std::size_t n, Out* out) {
    switch (t.cls) {
        case TypeClass::Int:
            switch (t.size) {
                case 1: return conv<std::int8_t, Big, Out>(src, n, out);
                case 2: return conv<std::int16_t, Big, Out>(src, n, out);
                case 4: return conv<std::int32_t, Big, Out>(src, n, out);
                case 8: return conv<std::int64_t, Big, Out>(src, n, out);
            }
            break;
        case TypeClass::UInt:
            switch (t.size) {
                case 1: return conv<std::uint8_t, Big, Out>(src, n, out);
                case 2: return conv<std::uint16_t, Big, Out>(src, n, out);
                case 4: return conv<std::uint32_t, Big, Out>(src, n, out);
                case 8: return conv<std::uint64_t, Big, Out>(src, n, out);
            }
            break;
        case TypeClass::Float:
            switch (t.size) {
                case 2:
                    for (std::size_t i = 0; i < n; ++i) {
                        std::uint16_t h = static_cast<std::uint16_t>(
                            Big ? (src[2 * i] << 8 | src[2 * i + 1]) : (src[2 * i] | src[2 * i + 1] << 8));
                        out[i] = static_cast<Out>(half_to_double(h));
                    }
                    return;
                case 4:
                    if constexpr (std::is_same_v<Out, double>) {
                        // Runs of 64 or more 4-byte floats take the vector path when widening to
                        // double; shorter runs use the scalar loop.
                        if (n >= 64) return Big ? simd::be_f32_to_f64(src, out, n) : simd::le_f32_to_f64(src, out, n);
                    }
                    return conv<float, Big, Out>(src, n, out);
                case 8: return conv<double, Big, Out>(src, n, out);
            }
            break;
        // Each of the first n bytes converts as an unsigned 8-bit value.
        case TypeClass::String: return conv<std::uint8_t, false, Out>(src, n, out);
        default: break;
    }
    // Any other class or size is written as NaN rather than failing.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(std::nan(""));
}

template <class Out>
void convert_to(const ElemType& t, const std::uint8_t* src, std::size_t n, Out* out) {
    // Byte order becomes a template argument here, once per call, so the per-element loops carry
    // no test.
    if (t.big_endian)
        conv_typed<true>(t, src, n, out);
    else
        conv_typed<false>(t, src, n, out);
}

}  // namespace

void convert_to_f64(const ElemType& t, const std::uint8_t* src, std::size_t n, double* out) {
    convert_to(t, src, n, out);
}

void convert_to_f32(const ElemType& t, const std::uint8_t* src, std::size_t n, float* out) {
    convert_to(t, src, n, out);
}

}  // namespace wrf::h5
