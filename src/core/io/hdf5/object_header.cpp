/*
 * Reads an HDF5 object header and collects its messages into an ObjectHeader. read_object_header
 * parses the version 1 or version 2 prefix and hands the first message block to Walk, whose
 * v1_messages or v2_messages split it into messages. Continuation messages are not kept:
 * queue_continuation records their blocks, and the loop at the end walks each queued block the
 * same way, which may queue more. Walk shares the file view, the result and the set of block
 * addresses already seen, so a chain that points back into itself ends in an error instead of
 * looping.
 */
#include "core/io/hdf5/object_header.hpp"

#include <unordered_set>

namespace wrf::h5 {

namespace {

// A header with more blocks than this is treated as malformed.
constexpr std::size_t kMaxBlocks = 65536;

struct Block {
    std::uint64_t addr;
    std::uint64_t len;
};

// Holds references to the caller's file view and header, so it lives only as long as
// read_object_header's locals.
struct Walk {
    const FileView& f;
    ObjectHeader& oh;
    std::unordered_set<std::uint64_t> seen;
    std::vector<Block> pending;

    WrfError where(const std::string& m) const { return fail("object header at 0x" + hex(oh.address) + ": " + m); }

    // The payload is a 64-bit block address followed by a 64-bit length. An undefined address or a
    // zero length is ignored, and each address is queued at most once.
    Status queue_continuation(const Message& m) {
        Cursor c(m.data, m.size);
        std::uint64_t a = c.u64(), n = c.u64();
        if (c.bad) return where("continuation message too short");
        if (!defined(a) || n == 0) return {};
        if (!seen.insert(a).second) return where("continuation loop at 0x" + hex(a));
        if (seen.size() > kMaxBlocks) return where("too many continuation blocks");
        if (!f.contains(a, n)) return where("continuation block at 0x" + hex(a) + " runs past the end of the file");
        pending.push_back({a, n});
        return {};
    }

    // Version 1 messages: 8-byte headers, data 8-byte aligned by the writer.
    Status v1_messages(std::uint64_t start, std::uint64_t len) {
        const std::uint8_t* p = f.base + start;
        std::size_t pos = 0;
        // pos never passes len, because each message is checked to fit before pos moves past it,
        // so len - pos cannot wrap.
        while (len - pos >= 8) {
            Cursor c(p + pos, 8);
            Message m;
            m.type = c.u16();
            std::uint16_t size = c.u16();
            m.flags = c.u8();
            // Compares with the bytes left after the 8-byte message header, written so it cannot
            // overflow. Type 0 messages are skipped and not kept.
            if (size > len - pos - 8) return where("message of type " + std::to_string(m.type) + " overruns its block");
            m.data = p + pos + 8;
            m.size = size;
            pos += 8 + size;
            if (m.type == msg::kContinuation)
                WRF_CHECK(queue_continuation(m));
            else if (m.type != 0)
                oh.messages.push_back(m);
        }
        return {};
    }

    // Version 2 messages between [start, start+len).
    Status v2_messages(std::uint64_t start, std::uint64_t len, bool order) {
        // The message header is type, 2-byte size and flags, 4 bytes; when bit 0x04 of the header
        // flags is set, two more bytes follow, making 6.
        const std::size_t h = order ? 6 : 4;
        const std::uint8_t* p = f.base + start;
        std::size_t pos = 0;
        while (len - pos >= h) {
            Cursor c(p + pos, h);
            Message m;
            m.type = c.u8();
            std::uint16_t size = c.u16();
            m.flags = c.u8();
            if (size > len - pos - h) return where("message of type " + std::to_string(m.type) + " overruns its chunk");
            m.data = p + pos + h;
            m.size = size;
            pos += h + size;
            if (m.type == msg::kContinuation)
                WRF_CHECK(queue_continuation(m));
            else if (m.type != 0)
                oh.messages.push_back(m);
        }
        return {};
    }
};

}  // namespace

Result<ObjectHeader> read_object_header(const FileView& f, std::uint64_t addr) {
    ObjectHeader oh;
    oh.address = addr;
    Walk w{f, oh, {}, {}};
    WRF_TRY(const std::uint8_t* p, f.at(addr, 16, "object header"));
    bool order = false;
    if (std::memcmp(p, "OHDR", 4) == 0) {
        if (p[4] != 2) return fail("OHDR signature found but unexpected version " + std::to_string(p[4]));
        oh.version = 2;
        const std::uint8_t flags = p[5];
        order = flags & 0x04;
        // Example: flags 0x24 turn order on, give pos 6 + 16 = 22 and a 1-byte chunk 0 size since
        // flags & 3 is 0; flags & 3 of 2 would make that size 4 bytes.
        std::uint64_t pos = 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const unsigned w0 = 1u << (flags & 3);
        WRF_TRY(const std::uint8_t* q, f.at(addr + pos, w0, "object header"));
        std::uint64_t chunk0 = le_n(q, w0);
        std::uint64_t start = addr + pos + w0;
        if (!f.contains(start, chunk0)) return w.where("chunk 0 runs past the end of the file");
        // The checksum check covers the prefix and chunk 0 together, from addr up to start +
        // chunk0.
        WRF_CHECK(verify_checksum(f, addr, start - addr + chunk0, "object header"));
        WRF_CHECK(w.v2_messages(start, chunk0, order));
    } else if (p[0] == 1) {
        oh.version = 1;
        // The version 1 header holds its message size at byte 8; the messages begin at byte 16.
        std::uint64_t size = le32(p + 8);
        if (!f.contains(addr + 16, size)) return w.where("messages run past the end of the file");
        WRF_CHECK(w.v1_messages(addr + 16, size));
    } else {
        return fail("Unsupported object header version " + std::to_string(p[0]) + " at 0x" + hex(addr));
    }
    // Continuation blocks in the order they were announced.
    for (std::size_t i = 0; i < w.pending.size(); ++i) {
        Block b = w.pending[i];
        if (oh.version == 1) {
            WRF_CHECK(w.v1_messages(b.addr, b.len));
        } else {
            // A block of 100 bytes holds a 4-byte signature, 92 bytes of messages and a 4-byte
            // checksum, and the checksum check gets the first 96 bytes. Requiring at least 8 bytes
            // keeps both subtractions from wrapping.
            if (b.len < 8 || !f.sig_is(b.addr, "OCHK"))
                return w.where("continuation block at 0x" + hex(b.addr) + " lacks its OCHK signature");
            WRF_CHECK(verify_checksum(f, b.addr, b.len - 4, "object header continuation block"));
            WRF_CHECK(w.v2_messages(b.addr + 4, b.len - 8, order));
        }
    }
    return oh;
}

}  // namespace wrf::h5
