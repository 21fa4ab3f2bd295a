/*
 * Encodes an RGBA image as a PNG in two passes over a token stream. write_png_rgba filters each
 * row (None for the first, Up for the rest), feeds the filtered bytes to Adler-32, and turns them
 * into 16-bit tokens. A token is a literal, a byte run sent as a distance-1 match or a pixel run
 * sent as a distance-4 match, and no match reaches outside its own row. The token counts then
 * yield one set of literal/length code lengths through huffman_lengths and canonical_codes, and
 * each token's whole bit string is precomputed, so the exact stream size is known before a
 * BitWriter packs the single dynamic deflate block. The zlib stream is then cut into IDAT chunks
 * between IHDR and IEND, each with its CRC.
 */
#include "skewt/render/png_writer.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <utility>

namespace wrf::skewt::render {

namespace png_detail {

// Builds a plain Huffman tree with a min-heap and reads off leaf depths; if any exceeds limit,
// every nonzero frequency is halved, rounding up so none drops to zero, and the tree is rebuilt
// flatter until it fits. Example: frequencies {5,1,1} merge 1+1 into node 3, then 2+5 into root 4,
// giving lengths {1,2,2}.
void huffman_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* len) {
    std::fill(len, len + n, std::uint8_t{0});
    // A 64-bit copy, so merged weights cannot overflow and halving leaves the caller's counts
    // alone.
    std::vector<std::uint64_t> f(freq, freq + n);
    int used = 0, last = -1;
    for (int s = 0; s < n; ++s)
        if (f[s]) ++used, last = s;
    if (used == 0) return;
    // A lone symbol gets length 1 rather than 0 so it still has a code to emit.
    if (used == 1) {
        len[last] = 1;
        return;
    }
    // Nodes 0..n-1 are symbols and n upward are internal; at most n-1 merges happen, so 2n slots
    // suffice.
    std::vector<int> parent(2 * std::size_t(n));
    std::vector<int> depth(2 * std::size_t(n));
    for (;;) {
        using Node = std::pair<std::uint64_t, int>;
        // Pairs compare by weight and then by index, so equal weights merge in a fixed order and
        // the lengths are deterministic.
        std::priority_queue<Node, std::vector<Node>, std::greater<Node>> pq;
        for (int s = 0; s < n; ++s)
            if (f[s]) pq.push({f[s], s});
        int next = n;
        while (pq.size() > 1) {
            const Node a = pq.top();
            pq.pop();
            const Node b = pq.top();
            pq.pop();
            parent[a.second] = parent[b.second] = next;
            pq.push({a.first + b.first, next++});
        }
        // An internal node's parent is created after it, so one backward sweep sets depths.
        const int root = next - 1;
        depth[root] = 0;
        for (int k = root - 1; k >= n; --k) depth[k] = depth[parent[k]] + 1;
        int deepest = 0;
        for (int s = 0; s < n; ++s)
            if (f[s]) deepest = std::max(deepest, depth[parent[s]] + 1);
        if (deepest <= limit) {
            for (int s = 0; s < n; ++s)
                if (f[s]) len[s] = static_cast<std::uint8_t>(depth[parent[s]] + 1);
            return;
        }
        // Too deep: flatten the distribution and build again (all ones is balanced).
        for (auto& x : f)
            if (x) x = (x + 1) / 2;
    }
}

}  // namespace png_detail

namespace {

using png_detail::huffman_lengths;

constexpr int kLitLen = 286;  // literals, end of block, 29 length codes
constexpr int kEob = 256;
constexpr std::size_t kMaxMatch = 258;
// Tokens: a literal byte is itself; a match of length m (3..258) at distance 1
// (a run of one byte) is 253 + m, at distance 4 (a run of one pixel) 509 + m.
constexpr std::uint16_t kMatchBase = 253;
constexpr std::uint16_t kPixelMatchBase = 509;
// So tokens 0..255 are literals, 256..511 distance-1 matches and 512..767 distance-4 matches;
// token 256 is a match of length 3, not end of block, which is added only as a symbol later.
constexpr int kTokens = 768;
// A pixel run is taken from this length on: shorter ones rarely pay for the check.
constexpr std::size_t kMinPixelRun = 8;

// Deflate's base lengths for length symbols 257..285, with the extra-bit count of each below; a
// length m is sent as its symbol plus m minus the base in those extra bits.
constexpr std::array<std::uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Index of the length code of a match of length m.
int length_code(std::size_t m) {
    // Scans down for the largest base not above m, so m must be 3..258. Example: m = 12 skips base
    // 13 and gives k = 8 (base 11), whose one extra bit holds 1.
    int k = 28;
    while (kLenBase[k] > m) --k;
    return k;
}

// Canonical codes of the given lengths, bit-reversed for an LSB-first writer.
void canonical_codes(const std::uint8_t* len, int n, std::uint32_t* code) {
    std::array<std::uint32_t, 16> count{}, next{};
    for (int s = 0; s < n; ++s) ++count[len[s]];
    // Unused symbols (length 0) must not push the first codes of real lengths upward.
    count[0] = 0;
    std::uint32_t c = 0;
    for (int b = 1; b < 16; ++b) {
        c = (c + count[b - 1]) << 1;
        next[b] = c;
    }
    for (int s = 0; s < n; ++s) {
        const int l = len[s];
        code[s] = 0;
        if (!l) continue;
        std::uint32_t v = next[l]++, r = 0;
        // Deflate sends Huffman codes from their most significant bit, while BitWriter fills from
        // the least, so each code is reversed: a 3-bit code 110 is stored as 011.
        for (int b = 0; b < l; ++b, v >>= 1) r = (r << 1) | (v & 1u);
        code[s] = r;
    }
}

// Packs bits least-significant first and stores each 32-bit word little-endian as soon as it
// fills; n must be at most 32 with v below 2^n, and the buffer must hold every byte written.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* p) : p_(p) {}
    void put(std::uint32_t v, int n) {
        // Fewer than 32 bits are pending before each call, so up to 32 new bits fit in the 64-bit
        // accumulator.
        acc_ |= std::uint64_t(v) << bits_;
        bits_ += n;
        if (bits_ >= 32) {
            for (int k = 0; k < 4; ++k) p_[k] = static_cast<std::uint8_t>(acc_ >> (8 * k));
            p_ += 4;
            acc_ >>= 32;
            bits_ -= 32;
        }
    }
    std::uint8_t* finish() {
        // The last partial byte is padded with zero bits.
        for (; bits_ > 0; bits_ -= 8, acc_ >>= 8) *p_++ = static_cast<std::uint8_t>(acc_);
        bits_ = 0;
        return p_;
    }

private:
    std::uint8_t* p_;
    std::uint64_t acc_ = 0;
    int bits_ = 0;
};

// Vector of sixteen bytes; its subtraction is per byte modulo 256, the same as the scalar tail.
typedef std::uint8_t V16 __attribute__((vector_size(16)));

// Filtered bytes of one row: type byte, then the pixels unchanged (first row) or
// minus the row above ("Up").
void filter_row(const std::uint8_t* cur, const std::uint8_t* above, std::size_t n, std::uint8_t* out) {
    // PNG filter type 0 (None) for the first row; later rows use type 2 (Up), whose bytes are the
    // differences with the row above, wrapping modulo 256.
    if (!above) {
        out[0] = 0;
        std::memcpy(out + 1, cur, n);
        return;
    }
    out[0] = 2;
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        V16 a, b;
        std::memcpy(&a, cur + i, 16);
        std::memcpy(&b, above + i, 16);
        a -= b;
        std::memcpy(out + 1 + i, &a, 16);
    }
    for (; i < n; ++i) out[1 + i] = static_cast<std::uint8_t>(cur[i] - above[i]);
}

// End of the stretch from r[j] on that repeats the bytes four before it.
std::size_t pixel_run_end(const std::uint8_t* r, std::size_t j, std::size_t n) {
    // j must be at least 4. Each step XORs eight bytes with the eight four bytes earlier; on a
    // little-endian load the lowest set bit lies in the first byte that differs, so ctz / 8 is its
    // offset.
    auto diff = [&](std::size_t k) {
        std::uint64_t a, b;
        std::memcpy(&a, r + k, 8);
        std::memcpy(&b, r + k - 4, 8);
        return a ^ b;
    };
    for (; j + 8 <= n; j += 8)
        if (const std::uint64_t x = diff(j)) return j + std::size_t(__builtin_ctzll(x) >> 3);
    while (j < n && r[j] == r[j - 4]) ++j;
    return j;
}

// End of the run of byte b that starts at r[j].
std::size_t run_end(const std::uint8_t* r, std::size_t j, std::size_t n, std::uint8_t b) {
    // b copied into all eight bytes; XOR with a loaded word is zero exactly where the bytes equal
    // b.
    const std::uint64_t pat = 0x0101010101010101ull * b;
    auto word = [&](std::size_t k) {
        std::uint64_t x;
        std::memcpy(&x, r + k, 8);
        return x ^ pat;
    };
    while (j + 32 <= n && !(word(j) | word(j + 8) | word(j + 16) | word(j + 24))) j += 32;
    for (; j + 8 <= n; j += 8)
        if (const std::uint64_t x = word(j)) return j + std::size_t(__builtin_ctzll(x) >> 3);
    while (j < n && r[j] == b) ++j;
    return j;
}

}  // namespace

bool write_png_rgba(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                    std::vector<std::uint8_t>& out) {
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) return false;
    // Each filtered row is one filter-type byte plus four bytes per pixel.
    const std::size_t stride = std::size_t(width) * 4, rowlen = stride + 1;

    // Tokens and symbol counts of the whole filtered image; the Adler-32 of the
    // filtered bytes on the way.
    std::vector<std::uint8_t> row(rowlen);
    // A first guess only: a row never yields more tokens than it has bytes, so keeping rowlen free
    // before each row is enough.
    std::size_t cap = std::max<std::size_t>(rowlen * 4, std::size_t(height) * 256), ntok = 0;
    auto tok = std::make_unique_for_overwrite<std::uint16_t[]>(cap);
    std::array<std::uint32_t, kTokens> tokfreq{};
    std::uint32_t adler = 1;
    for (std::size_t y = 0; y < height; ++y) {
        filter_row(pixels + y * stride, y ? pixels + (y - 1) * stride : nullptr, stride, row.data());
        adler = libdeflate_adler32(adler, row.data(), rowlen);
        if (cap - ntok < rowlen) {
            const std::size_t ncap = std::max(cap * 2, ntok + rowlen);
            auto grown = std::make_unique_for_overwrite<std::uint16_t[]>(ncap);
            std::memcpy(grown.get(), tok.get(), ntok * sizeof(std::uint16_t));
            tok = std::move(grown);
            cap = ncap;
        }
        std::uint16_t* t = tok.get() + ntok;
        const std::uint8_t* r = row.data();
        // Each row is tokenised alone. When the next 8 bytes repeat the 4 before them, the whole
        // repeat is measured and sent as distance-4 matches of at most 258, and a remainder under
        // 3 goes out as literals: a run of 260 gives one 258 match and two literals.
        for (std::size_t i = 0; i < rowlen;) {
            if (i >= 4 && i + kMinPixelRun <= rowlen && std::memcmp(r + i, r + i - 4, kMinPixelRun) == 0) {
                const std::size_t j = pixel_run_end(r, i + kMinPixelRun, rowlen);
                std::size_t run = j - i;
                for (; run >= 3; run -= std::min(run, kMaxMatch))
                    *t++ = static_cast<std::uint16_t>(kPixelMatchBase + std::min(run, kMaxMatch));
                for (std::size_t k = j - run; k < j; ++k) *t++ = r[k];
                i = j;
                continue;
            }
            // Otherwise the byte is a literal, and if the next byte equals it the rest of that run
            // becomes distance-1 matches. Example: five zeros then 7 give literal 0, a match of 4
            // (token 257) and literal 7.
            const std::uint8_t b = r[i++];
            *t++ = b;
            if (i == rowlen || r[i] != b) continue;
            const std::size_t j = run_end(r, i, rowlen, b);
            std::size_t run = j - i;
            for (; run >= 3; run -= std::min(run, kMaxMatch))
                *t++ = static_cast<std::uint16_t>(kMatchBase + std::min(run, kMaxMatch));
            for (; run; --run) *t++ = b;
            i = j;
        }
        ntok = std::size_t(t - tok.get());
    }
    for (std::size_t k = 0; k < ntok; ++k) ++tokfreq[tok[k]];

    // One dynamic Huffman block: literal/length and distance codes, and the code
    // of their code lengths.
    std::array<std::uint32_t, kLitLen> lfreq{};
    for (int b = 0; b < 256; ++b) lfreq[b] = tokfreq[b];
    // End of block is sent once, so it needs a code of its own.
    lfreq[kEob] = 1;
    // Both match kinds share deflate's length symbols; only the distance code tells them apart.
    for (std::size_t m = 3; m <= kMaxMatch; ++m)
        lfreq[257 + length_code(m)] += tokfreq[kMatchBase + m] + tokfreq[kPixelMatchBase + m];
    std::array<std::uint8_t, kLitLen> llen{};
    // 15 is the longest literal/length code deflate allows.
    huffman_lengths(lfreq.data(), kLitLen, 15, llen.data());
    // Distance codes 0 (distance 1) and 3 (distance 4) get one bit each: a complete code.
    constexpr int kDist = 4;
    const std::array<std::uint8_t, kDist> dlen = {1, 0, 0, 1};
    std::array<std::uint32_t, kLitLen> lcode{};
    std::array<std::uint32_t, kDist> dcode{};
    canonical_codes(llen.data(), kLitLen, lcode.data());
    canonical_codes(dlen.data(), kDist, dcode.data());

    // The 286 literal/length lengths followed by the 4 distance lengths form one sequence, each
    // coded directly by the code-length code; the repeat symbols 16..18 are never used.
    std::array<std::uint8_t, kLitLen + kDist> lens{};
    std::copy(llen.begin(), llen.end(), lens.begin());
    std::copy(dlen.begin(), dlen.end(), lens.begin() + kLitLen);
    std::array<std::uint32_t, 19> cfreq{};
    for (auto l : lens) ++cfreq[l];
    if (std::count_if(cfreq.begin(), cfreq.end(), [](std::uint32_t c) { return c != 0; }) < 2)
        cfreq[cfreq[0] ? 1 : 0] = 1;  // a complete code needs two symbols
    std::array<std::uint8_t, 19> clen{};
    std::array<std::uint32_t, 19> ccode{};
    // 7 is the most a code-length code can have, as its lengths travel in 3-bit fields.
    huffman_lengths(cfreq.data(), 19, 7, clen.data());
    canonical_codes(clen.data(), 19, ccode.data());
    // Deflate's fixed order for sending the code-length code lengths.
    static constexpr std::array<std::uint8_t, 19> kClOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

    // Each token's whole code (length symbol, extra bits, distance) in one word.
    std::array<std::uint32_t, kTokens> tcode{};
    std::array<std::uint8_t, kTokens> tbits{};
    for (int b = 0; b < 256; ++b) tcode[b] = lcode[b], tbits[b] = llen[b];
    for (std::size_t m = 3; m <= kMaxMatch; ++m) {
        const int k = length_code(m), sym = 257 + k;
        const int nb = llen[sym];
        // Bits go out in deflate order: the length code, then m minus its base in the extra bits,
        // then the distance code, which for codes 0 and 3 has no extra bits; at most 15 + 5 + 1 =
        // 21 bits, one BitWriter put. Length entries with no code never occur in tok.
        const std::uint32_t head = lcode[sym] | (std::uint32_t(m - kLenBase[k]) << nb);
        tcode[kMatchBase + m] = head | (dcode[0] << (nb + kLenExtra[k]));
        tcode[kPixelMatchBase + m] = head | (dcode[3] << (nb + kLenExtra[k]));
        tbits[kMatchBase + m] = static_cast<std::uint8_t>(nb + kLenExtra[k] + dlen[0]);
        tbits[kPixelMatchBase + m] = static_cast<std::uint8_t>(nb + kLenExtra[k] + dlen[3]);
    }

    // Exact bit count: 3 block-header bits, the 5/5/4-bit counts, 19 three-bit code-length
    // lengths, end of block, then below the 290 coded lengths and every token.
    std::uint64_t bits = 3 + 5 + 5 + 4 + 19 * 3 + llen[kEob];
    for (auto l : lens) bits += clen[l];
    for (int t = 0; t < kTokens; ++t) bits += std::uint64_t(tokfreq[t]) * tbits[t];
    const std::size_t zlen = 2 + std::size_t((bits + 7) / 8) + 4;

    // Sized from the exact count, then trimmed to what was really written.
    std::vector<std::uint8_t> z(zlen + 8);
    z[0] = 0x78, z[1] = 0x01;  // deflate, 32K window, fastest
    BitWriter w(z.data() + 2);
    w.put(1, 1);  // final block
    w.put(2, 2);  // dynamic Huffman codes
    // HLIT 29, HDIST 3 and HCLEN 15, so all 19 code-length lengths follow.
    w.put(kLitLen - 257, 5);
    w.put(kDist - 1, 5);
    w.put(19 - 4, 4);
    for (auto s : kClOrder) w.put(clen[s], 3);
    for (auto l : lens) w.put(ccode[l], clen[l]);
    for (std::size_t k = 0; k < ntok; ++k) w.put(tcode[tok[k]], tbits[tok[k]]);
    w.put(lcode[kEob], llen[kEob]);
    std::uint8_t* p = w.finish();
    // Adler-32 of the filtered bytes, most significant byte first.
    for (int k = 3; k >= 0; --k) *p++ = static_cast<std::uint8_t>(adler >> (8 * k));
    z.resize(std::size_t(p - z.data()));

    // The file: signature, header, the stream in chunks of at most 1 GiB, end.
    constexpr std::size_t kChunk = std::size_t(1) << 30;
    // One IDAT chunk at most 1 GiB, under PNG's 2^31 - 1 chunk length.
    const std::size_t nchunks = (z.size() + kChunk - 1) / kChunk;
    // 8 signature bytes, 25 for IHDR (12 of framing plus 13 of data), 12 of framing per IDAT, the
    // stream, and 12 for IEND.
    std::vector<std::uint8_t> png(8 + 25 + 12 * nchunks + z.size() + 12);
    std::uint8_t* q = png.data();
    static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::memcpy(q, kSig, 8);
    q += 8;
    auto be32 = [&](std::uint32_t v) {
        for (int k = 3; k >= 0; --k) *q++ = static_cast<std::uint8_t>(v >> (8 * k));
    };
    auto chunk = [&](const char* type, const std::uint8_t* data, std::size_t n) {
        be32(static_cast<std::uint32_t>(n));
        std::uint8_t* start = q;
        std::memcpy(q, type, 4);
        if (n) std::memcpy(q + 4, data, n);
        q += 4 + n;
        // The CRC covers type and data, not the length field.
        be32(libdeflate_crc32(0, start, n + 4));
    };
    std::uint8_t ihdr[13];
    for (int k = 0; k < 4; ++k) {
        ihdr[k] = static_cast<std::uint8_t>(width >> (24 - 8 * k));
        ihdr[4 + k] = static_cast<std::uint8_t>(height >> (24 - 8 * k));
    }
    ihdr[8] = 8, ihdr[9] = 6, ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = 0;  // 8-bit RGBA, no interlace
    chunk("IHDR", ihdr, 13);
    for (std::size_t off = 0; off < z.size(); off += kChunk)
        chunk("IDAT", z.data() + off, std::min(kChunk, z.size() - off));
    chunk("IEND", nullptr, 0);
    out = std::move(png);
    return true;
}

}  // namespace wrf::skewt::render
