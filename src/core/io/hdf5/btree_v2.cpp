/*
 * Reads a version 2 B-tree header and visits every record in key order. enumerate_btree_v2 first
 * derives two things from node and record size: how many records a node can hold at each depth,
 * and how wide the count fields in child pointers are. A Walker then descends from the root,
 * checking each node's signature, record count, bounds and checksum before passing record bytes to
 * the caller's callback. It rejects any node reached twice in one walk.
 */
#include "core/io/hdf5/btree_v2.hpp"

#include <unordered_set>
#include <vector>

namespace wrf::h5 {

Result<BTreeV2Header> read_btree_v2_header(const FileView& f, std::uint64_t addr) {
    // 38 bytes hold the fields read below plus a checksum over the first 34.
    WRF_TRY(const std::uint8_t* p, f.at(addr, 38, "v2 B-tree header"));
    if (std::memcmp(p, "BTHD", 4) != 0) return fail("Expected BTHD at 0x" + hex(addr));
    WRF_CHECK(verify_checksum(f, addr, 34, "v2 B-tree header"));
    BTreeV2Header h;
    h.type = p[5];
    h.node_size = le32(p + 6);
    h.record_size = le16(p + 10);
    h.depth = le16(p + 12);
    h.root = le64(p + 16);
    h.root_records = le16(p + 24);
    h.total_records = le64(p + 26);
    // A node spends 10 bytes outside its records, so it must still fit at least one record; a zero
    // record size would also divide by zero in geometry.
    if (h.record_size == 0 || h.node_size < 10 + static_cast<std::uint32_t>(h.record_size))
        return fail("v2 B-tree at 0x" + hex(addr) + " has node size " + std::to_string(h.node_size) +
                    " and record size " + std::to_string(h.record_size));
    if (h.depth > 64) return fail("v2 B-tree at 0x" + hex(addr) + " has depth " + std::to_string(h.depth));
    return h;
}

namespace {

struct Geometry {
    std::vector<std::uint64_t> max_nrec;      // per depth
    std::vector<unsigned> cum_nrec_size;      // per depth: width of the "total records" field
    unsigned nrec_size = 1;                   // width of a child's record count
};

Geometry geometry(const BTreeV2Header& h) {
    Geometry g;
    g.max_nrec.resize(h.depth + 1u);
    g.cum_nrec_size.resize(h.depth + 1u);
    std::vector<std::uint64_t> cum(h.depth + 1u);
    // Leaves hold only records; e.g. node size 512 and record size 16 give (512 - 10) / 16 = 31.
    g.max_nrec[0] = (h.node_size - 10u) / h.record_size;
    cum[0] = g.max_nrec[0];
    g.cum_nrec_size[0] = 0;
    g.nrec_size = enc_size(g.max_nrec[0]);
    for (unsigned u = 1; u <= h.depth; ++u) {
        // A child pointer at depth u is an 8-byte address, the child's record count and, above
        // depth 1, the child subtree's total count; room reserves one more pointer than records.
        const std::uint64_t ptr = 8 + g.nrec_size + (u > 1 ? g.cum_nrec_size[u - 1] : 0);
        const std::uint64_t room = h.node_size > 10 + ptr ? h.node_size - (10 + ptr) : 0;
        g.max_nrec[u] = room / (h.record_size + ptr);
        std::uint64_t c;
        // Records under a depth-u subtree: each of max+1 children holds cum[u-1], plus max records
        // of its own; overflow marks the total undefined.
        if (!mul_ok(g.max_nrec[u] + 1, cum[u - 1], c) || !add_ok(c, g.max_nrec[u], c)) c = kUndef;
        cum[u] = c;
        g.cum_nrec_size[u] = std::min(8u, enc_size(c));
    }
    return g;
}

struct Walker {
    const FileView& f;
    const BTreeV2Header& h;
    const std::function<Status(const std::uint8_t*)>& visit;
    Geometry g;
    std::unordered_set<std::uint64_t> seen;

    Status node(std::uint64_t addr, unsigned depth, std::uint64_t nrec) {
        if (!seen.insert(addr).second) return fail("v2 B-tree node at 0x" + hex(addr) + " is referenced twice (cycle)");
        if (nrec > g.max_nrec[depth])
            return fail("v2 B-tree node at 0x" + hex(addr) + " claims " + std::to_string(nrec) + " records");
        WRF_TRY(const std::uint8_t* p, f.at(addr, h.node_size, "v2 B-tree node"));
        const char* sig = depth == 0 ? "BTLF" : "BTIN";
        if (std::memcmp(p, sig, 4) != 0) return fail(std::string("Expected ") + sig + " at 0x" + hex(addr));
        const std::uint64_t recs = 6;
        if (depth == 0) {
            // The leaf checksum covers the 6-byte prefix and the used records only.
            WRF_CHECK(verify_checksum(f, addr, recs + nrec * h.record_size, "v2 B-tree leaf node"));
            for (std::uint64_t i = 0; i < nrec; ++i) WRF_CHECK(visit(p + recs + i * h.record_size));
            return {};
        }
        const unsigned tot = depth > 1 ? g.cum_nrec_size[depth - 1] : 0;
        const std::uint64_t ptr_size = 8 + g.nrec_size + tot;
        const std::uint64_t ptrs = recs + nrec * h.record_size;
        // An internal node holds nrec records and nrec+1 child pointers, which must all fit in
        // node_size.
        if (ptrs + (nrec + 1) * ptr_size > h.node_size)
            return fail("v2 B-tree node at 0x" + hex(addr) + " overflows its node size");
        WRF_CHECK(verify_checksum(f, addr, ptrs + (nrec + 1) * ptr_size, "v2 B-tree internal node"));
        // In-order: child 0, record 0, child 1, record 1, ...
        for (std::uint64_t i = 0; i <= nrec; ++i) {
            const std::uint8_t* cp = p + ptrs + i * ptr_size;
            const std::uint64_t child = le64(cp);
            // The child's total-count field, when present, is skipped; only its record count is
            // passed down, to be checked against that depth's capacity.
            const std::uint64_t child_n = le_n(cp + 8, g.nrec_size);
            if (defined(child)) WRF_CHECK(node(child, depth - 1, child_n));
            if (i < nrec) WRF_CHECK(visit(p + recs + i * h.record_size));
        }
        return {};
    }
};

}  // namespace

Status enumerate_btree_v2(const FileView& f, const BTreeV2Header& h,
                          const std::function<Status(const std::uint8_t*)>& visit) {
    // An empty tree or one with no root is a successful walk with no visits.
    if (!defined(h.root) || h.total_records == 0 || h.root_records == 0) return {};
    Walker w{f, h, visit, geometry(h), {}};
    return w.node(h.root, h.depth, h.root_records);
}

}  // namespace wrf::h5
