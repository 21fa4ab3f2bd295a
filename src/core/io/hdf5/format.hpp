// Shared pieces of the HDF5 reader: bounds-checked views of the mapped file,
// a field cursor for parsing, element types and the undefined address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/io/endian.hpp"

namespace wrf::h5 {

constexpr std::uint64_t kUndef = ~std::uint64_t{0};
constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

inline bool defined(std::uint64_t a) { return a != kUndef; }

std::string hex(std::uint64_t v);  // lower-case, no prefix
WrfError fail(const std::string& msg);

// The whole file, mapped read-only. Every structure is read through at(),
// which refuses ranges that leave the file.
struct FileView {
    const std::uint8_t* base = nullptr;
    std::uint64_t size = 0;

    bool contains(std::uint64_t off, std::uint64_t len) const { return off <= size && len <= size - off; }
    // Pointer to [off, off+len) or an error naming the structure.
    Result<const std::uint8_t*> at(std::uint64_t off, std::uint64_t len, const char* what) const;
    // Reads a 4-byte signature at off and compares it.
    bool sig_is(std::uint64_t off, const char* sig4) const {
        return contains(off, 4) && std::memcmp(base + off, sig4, 4) == 0;
    }
};

// Jenkins' lookup3 hash (hashlittle), which HDF5 uses for its metadata checksums.
std::uint32_t lookup3(const std::uint8_t* p, std::size_t n, std::uint32_t init = 0);
// Checks the checksum stored just after [addr, addr + n); a mismatch names the structure.
Status verify_checksum(const FileView& f, std::uint64_t addr, std::uint64_t n, const char* what);

// Little-endian field cursor over a byte range. A read past the end sets
// `bad` and yields zeros; the caller checks once after a group of fields.
struct Cursor {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
    std::size_t pos = 0;
    bool bad = false;

    Cursor() = default;
    Cursor(const std::uint8_t* data, std::size_t len, std::size_t start = 0) : p(data), n(len), pos(start) {
        if (pos > n) { bad = true; pos = n; }
    }
    std::size_t left() const { return n - pos; }
    bool has(std::size_t k) const { return !bad && k <= n - pos; }
    std::uint64_t u(unsigned width) {
        if (width > 8 || !has(width)) { bad = true; pos = n; return 0; }
        std::uint64_t v = 0;
        for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(p[pos + i]) << (8 * i);
        pos += width;
        return v;
    }
    std::uint8_t u8() { return static_cast<std::uint8_t>(u(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u(4)); }
    std::uint64_t u64() { return u(8); }
    const std::uint8_t* take(std::uint64_t k) {
        if (!has(k)) { bad = true; pos = n; return nullptr; }
        const std::uint8_t* r = p + pos;
        pos += static_cast<std::size_t>(k);
        return r;
    }
    void skip(std::uint64_t k) { (void)take(k); }
    void seek(std::size_t k) {
        if (k > n) { bad = true; pos = n; } else pos = k;
    }
};

// Little-endian unsigned of 1..8 bytes.
inline std::uint64_t le_n(const std::uint8_t* p, unsigned w) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < w && i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// Bytes needed to encode values up to v (HDF5's "limit_enc_size").
inline unsigned log2_floor(std::uint64_t v) { return v ? 63u - static_cast<unsigned>(__builtin_clzll(v)) : 0u; }
inline unsigned enc_size(std::uint64_t v) { return log2_floor(v) / 8 + 1; }

// Checked arithmetic: false on overflow.
inline bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
inline bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& r) { return !__builtin_add_overflow(a, b, &r); }

// Numeric element type of a dataset or attribute.
enum class TypeClass : std::uint8_t { Int, UInt, Float, String, Reference, VarLen, Other };

struct ElemType {
    TypeClass cls = TypeClass::Other;
    std::uint32_t size = 0;
    bool big_endian = false;
    std::uint8_t raw_class = 0;  // the datatype message's class number
    std::uint8_t ref_type = 0;   // references: 0 object, 1 region
    std::vector<ElemType> base;  // variable-length: the element type

    bool numeric() const {
        if (cls == TypeClass::Int || cls == TypeClass::UInt) return size == 1 || size == 2 || size == 4 || size == 8;
        if (cls == TypeClass::Float) return size == 2 || size == 4 || size == 8;
        return cls == TypeClass::String;  // text bytes convert as unsigned bytes
    }
};

// Converts n elements of type t at src to doubles.
void convert_to_f64(const ElemType& t, const std::uint8_t* src, std::size_t n, double* out);
// The same values narrowed to floats.
void convert_to_f32(const ElemType& t, const std::uint8_t* src, std::size_t n, float* out);

}  // namespace wrf::h5
