/*
 * Walks version 1 B-trees of an HDF5 file: group trees yield the addresses of their symbol nodes,
 * and chunk trees yield one ChunkRecord per leaf key. Both entry points run one recursive walk
 * with their own key size and leaf callback. The walk checks each node's signature, type and
 * level, and a visited set kept for one call turns a node reached twice into an error.
 */
#include "core/io/hdf5/btree_v1.hpp"

#include <unordered_set>

namespace wrf::h5 {

namespace {

// Visits a type-0 or type-1 tree. Children must sit exactly one level lower,
// which bounds the depth; a visited set stops shared or looping nodes.
template <class Leaf>
Status walk(const FileView& f, std::uint64_t addr, int want_level, std::uint8_t type, std::size_t key_size,
            std::unordered_set<std::uint64_t>& seen, Leaf&& leaf) {
    // Only the first 24 header bytes are fetched here, since the entry count that sizes the rest
    // lies inside them.
    WRF_TRY(const std::uint8_t* p, f.at(addr, 24, "B-tree node"));
    if (std::memcmp(p, "TREE", 4) != 0) return fail("Expected TREE at 0x" + hex(addr));
    if (p[4] != type)
        return fail(type == 0 ? "Expected B-tree v1 node_type=0 (group), got " + std::to_string(p[4])
                              : "Expected B-tree v1 node_type=1 (raw data chunks), got " + std::to_string(p[4]));
    if (!seen.insert(addr).second) return fail("B-tree node at 0x" + hex(addr) + " is referenced twice (cycle)");
    const int level = p[5];
    if (want_level >= 0 && level != want_level)
        return fail("B-tree node at 0x" + hex(addr) + " has level " + std::to_string(level) + ", expected " +
                    std::to_string(want_level));
    const std::uint16_t entries = le16(p + 6);
    // N children are framed by N+1 keys, each child an 8-byte address after its key; e.g. 3
    // entries with 8-byte keys give 3 * 16 + 8 = 56 bytes.
    const std::uint64_t body = static_cast<std::uint64_t>(entries) * (key_size + 8) + key_size;
    WRF_TRY(p, f.at(addr, 24 + body, "B-tree node"));
    for (unsigned i = 0; i < entries; ++i) {
        const std::uint8_t* key = p + 24 + i * (key_size + 8);
        const std::uint64_t child = le64(key + key_size);
        if (level > 0) {
            if (defined(child)) WRF_CHECK(walk(f, child, level - 1, type, key_size, seen, leaf));
        } else {
            WRF_CHECK(leaf(key, child));
        }
    }
    return {};
}

}  // namespace

Result<std::vector<std::uint64_t>> btree_v1_group_nodes(const FileView& f, std::uint64_t root) {
    std::vector<std::uint64_t> out;
    std::unordered_set<std::uint64_t> seen;
    WRF_CHECK(walk(f, root, -1, 0, 8, seen, [&](const std::uint8_t*, std::uint64_t child) -> Status {
        if (defined(child)) out.push_back(child);
        return {};
    }));
    return out;
}

Result<std::vector<ChunkRecord>> btree_v1_chunks(const FileView& f, std::uint64_t root, unsigned rank) {
    std::vector<ChunkRecord> out;
    std::unordered_set<std::uint64_t> seen;
    // For rank 2 this is a 4-byte size, a 4-byte filter mask, then three 8-byte offsets, 32 bytes
    // in all; only the first rank offsets are kept.
    const std::size_t key_size = 8 + 8 * (rank + 1);
    WRF_CHECK(walk(f, root, -1, 1, key_size, seen, [&](const std::uint8_t* key, std::uint64_t child) -> Status {
        ChunkRecord r;
        r.size = le32(key);
        r.filter_mask = le32(key + 4);
        r.offset.resize(rank);
        for (unsigned k = 0; k < rank; ++k) r.offset[k] = le64(key + 8 + 8 * k);
        r.address = child;
        out.push_back(std::move(r));
        return {};
    }));
    return out;
}

}  // namespace wrf::h5
