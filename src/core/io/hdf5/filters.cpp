#include "core/io/hdf5/filters.hpp"

#include <libdeflate.h>

#include <algorithm>

namespace wrf::h5 {

std::string filter_name(const Filter& f) {
    switch (f.id) {
        case 1: return "deflate";
        case 2: return "shuffle";
        case 3: return "fletcher32";
        case 4: return "szip";
        case 5: return "nbit";
        case 6: return "scaleoffset";
        case 307: return "bzip2";
        case 32000: return "lzf";
        case 32001: return "blosc";
        case 32004: return "lz4";
        case 32008: return "bitshuffle";
        case 32013: return "zfp";
        case 32015: return "zstd";
        case 32017: return "sz";
        case 32026: return "blosc2";
    }
    return f.name.empty() ? "unknown" : f.name;
}

std::uint32_t fletcher32(const std::uint8_t* p, std::size_t n) {
    std::uint32_t a = 0, b = 0;
    std::size_t words = n / 2;
    while (words) {
        std::size_t block = words > 360 ? 360 : words;
        words -= block;
        for (; block; --block, p += 2) {
            a += static_cast<std::uint32_t>(p[0]) << 8 | p[1];
            b += a;
        }
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    }
    if (n & 1) {
        a += static_cast<std::uint32_t>(p[0]) << 8;
        b += a;
        a = (a & 0xffff) + (a >> 16);
        b = (b & 0xffff) + (b >> 16);
    }
    a = (a & 0xffff) + (a >> 16);
    b = (b & 0xffff) + (b >> 16);
    return b << 16 | a;
}

namespace {

constexpr std::size_t kMaxDeflateRatio = 1032;

struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Inflater() { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* inflater() {
    thread_local Inflater t;
    return t.d;
}

}  // namespace

// Decode buffers are at least this large: the module's allocator keeps freed blocks of 4 MiB and
// more for reuse (given back when a file closes), so the buffers of one read find the memory
// the previous read used already mapped instead of faulting in fresh pages every time.
constexpr std::size_t kPooledBytes = std::size_t{4} << 20;

static void grow(DecodeBuffer& buf, std::size_t n) {
    if (buf.capacity() < n) buf.reserve(std::max(n, kPooledBytes));
    buf.resize(n);
}

Result<Span> decode_chunk(const std::vector<Filter>& pipeline, std::uint32_t mask, const std::uint8_t* in,
                          std::size_t n, std::size_t expected, std::uint64_t where, ChunkBuffers& bufs,
                          std::size_t* shuffled) {
    if (shuffled) *shuffled = 0;
    const std::uint8_t* cur = in;
    std::size_t len = n;
    auto chunk = [&] { return "chunk at 0x" + hex(where) + ": "; };
    // Each stage writes into whichever buffer the input does not occupy.
    auto out_buf = [&]() -> DecodeBuffer& { return cur == bufs.a.data() ? bufs.b : bufs.a; };
    for (std::size_t i = pipeline.size(); i-- > 0;) {
        const Filter& f = pipeline[i];
        if (i < 32 && (mask >> i) & 1) continue;
        switch (f.id) {
            case filter_id::kDeflate: {
                auto& out = out_buf();
                // Room for trailing checksums of filters that ran after deflate on write.
                const std::size_t cap = expected + 4 * pipeline.size();
                // Deflate expands at most 1032-fold: a chunk that claims more than its stored bytes
                // could hold is damaged, and is refused before a buffer is sized for it.
                if (cap / kMaxDeflateRatio > len + 1)
                    return fail(chunk() + std::to_string(len) + " compressed bytes cannot inflate to " +
                                std::to_string(expected) + " bytes");
                if (out.size() < cap) grow(out, cap);
                std::size_t got = 0;
                auto* d = inflater();
                if (!d) return fail(chunk() + "cannot allocate a deflate decompressor");
                const auto r = libdeflate_zlib_decompress(d, cur, len, out.data(), cap, &got);
                if (r == LIBDEFLATE_INSUFFICIENT_SPACE)
                    return fail(chunk() + "deflate data inflates beyond the chunk size " + std::to_string(expected));
                if (r != LIBDEFLATE_SUCCESS) return fail(chunk() + "corrupt deflate stream");
                cur = out.data();
                len = got;
                break;
            }
            case filter_id::kShuffle: {
                const std::size_t s = f.params.empty() ? 1 : f.params[0];
                if (s <= 1 || len < s) break;
                if (shuffled && s == 4 && i == 0 && len == expected && len % 4 == 0) {
                    *shuffled = 4;  // undone by the caller's conversion
                    break;
                }
                auto& out = out_buf();
                if (out.size() < len) grow(out, len);
                const std::size_t cnt = len / s;
                if (s == 4) {  // the common case: 32-bit elements
                    const std::uint8_t *b0 = cur, *b1 = cur + cnt, *b2 = cur + 2 * cnt, *b3 = cur + 3 * cnt;
                    std::uint8_t* o = out.data();
                    for (std::size_t e = 0; e < cnt; ++e) {
                        o[4 * e] = b0[e];
                        o[4 * e + 1] = b1[e];
                        o[4 * e + 2] = b2[e];
                        o[4 * e + 3] = b3[e];
                    }
                } else
                for (std::size_t j = 0; j < s; ++j) {
                    const std::uint8_t* src = cur + j * cnt;
                    std::uint8_t* dst = out.data() + j;
                    for (std::size_t e = 0; e < cnt; ++e) dst[e * s] = src[e];
                }
                std::memcpy(out.data() + cnt * s, cur + cnt * s, len - cnt * s);
                cur = out.data();
                break;
            }
            case filter_id::kFletcher32: {
                if (len < 4) return fail(chunk() + "too short for its Fletcher-32 checksum");
                len -= 4;
                const std::uint32_t stored = le32(cur + len);
                const std::uint32_t sum = fletcher32(cur, len);
                // Files from before HDF5 1.6.3 store the bytes of each half swapped.
                const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
                if (stored != sum && stored != swapped) return fail(chunk() + "Fletcher-32 checksum mismatch");
                break;
            }
            default:
                return fail(chunk() + "filter " + std::to_string(f.id) + " (" + filter_name(f) +
                            ") is not supported");
        }
    }
    if (len != expected)
        return fail(chunk() + "decodes to " + std::to_string(len) + " bytes, expected " + std::to_string(expected));
    return Span{cur, len};
}

}  // namespace wrf::h5
