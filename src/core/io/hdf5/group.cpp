/*
 * Gathers a group's hard links and an object's attributes from the messages of its object header.
 * Links come, in this order, from link messages in the header, from an old-style symbol table
 * (SNOD nodes reached through a v1 B-tree, with names in a local heap), and from dense storage. In
 * dense storage a v2 B-tree name index yields heap IDs into a fractal heap whose objects are link
 * or attribute messages. Attributes come from attribute messages first, then from dense storage. A
 * parse error in a link message fails the whole call, while an attribute that fails to parse is
 * skipped.
 */
#include "core/io/hdf5/group.hpp"

#include "core/io/hdf5/btree_v1.hpp"
#include "core/io/hdf5/btree_v2.hpp"
#include "core/io/hdf5/fractal_heap.hpp"
#include "core/io/hdf5/heaps.hpp"

#include <functional>
#include <optional>

namespace wrf::h5 {

namespace {

Status symbol_table_links(const FileView& f, const SymbolTable& st, std::vector<Link>& out) {
    WRF_TRY(LocalHeap heap, read_local_heap(f, st.heap));
    WRF_TRY(auto nodes, btree_v1_group_nodes(f, st.btree));
    for (std::uint64_t node : nodes) {
        // Each node has an 8-byte header with the entry count at byte 6, followed by 40-byte
        // entries. Once the count is known, the second at() call bounds all n entries before any
        // entry is read.
        WRF_TRY(const std::uint8_t* p, f.at(node, 8, "symbol table node"));
        if (std::memcmp(p, "SNOD", 4) != 0) return fail("Expected SNOD at 0x" + hex(node));
        const std::uint16_t n = le16(p + 6);
        WRF_TRY(p, f.at(node, 8 + 40ull * n, "symbol table node"));
        for (unsigned i = 0; i < n; ++i) {
            const std::uint8_t* e = p + 8 + 40 * i;
            const std::uint64_t name_off = le64(e), addr = le64(e + 8);
            // Entries with an undefined address or a name offset past the heap's end are skipped.
            if (!defined(addr) || name_off >= heap.size) continue;
            const std::uint8_t* s = heap.data + name_off;
            // strnlen is bounded by the rest of the heap, so an unterminated name stops at the
            // heap's end; an empty name skips the entry.
            const std::size_t len = strnlen(reinterpret_cast<const char*>(s), heap.size - name_off);
            if (len == 0) continue;
            out.push_back(Link{decode_text(s, len), true, addr});
        }
    }
    return {};
}

// Heap IDs from the records of a dense name index.
Status dense_ids(const FileView& f, std::uint64_t btree, const std::function<Status(const std::uint8_t*, std::size_t)>& use) {
    WRF_TRY(auto h, read_btree_v2_header(f, btree));
    // skip is where the heap ID starts in a record and len is how many bytes follow it. Example:
    // type 5 with 11-byte records skips the 4-byte hash and leaves a 7-byte ID. Types 8 and 9
    // start with the ID and drop the trailing fields.
    std::size_t skip = 0, len = h.record_size;
    switch (h.type) {
        case 5: skip = 4; len = h.record_size - 4; break;                      // name hash, ID
        case 6: skip = 8; len = h.record_size - 8; break;                      // creation order, ID
        case 8: len = h.record_size >= 9 ? h.record_size - 9 : 0; break;       // ID, flags, order, hash
        case 9: len = h.record_size >= 5 ? h.record_size - 5 : 0; break;       // ID, flags, order
        default: return fail("v2 B-tree at 0x" + hex(btree) + " has unexpected type " + std::to_string(h.type));
    }
    // A record must leave at least one ID byte.
    if (len == 0 || skip >= h.record_size) return fail("v2 B-tree at 0x" + hex(btree) + " has records too small");
    return enumerate_btree_v2(f, h, [&](const std::uint8_t* r) { return use(r + skip, len); });
}

}  // namespace

Result<std::vector<Link>> read_group_links(const FileView& f, const ObjectHeader& oh, const SymbolTable* scratch) {
    std::vector<Link> out;
    std::optional<SymbolTable> st;
    std::optional<DenseInfo> dense;
    for (const Message& m : oh.messages) {
        if (m.type == msg::kLink) {
            auto l = parse_link(m.data, m.size);
            if (!l.ok()) return fail("group at 0x" + hex(oh.address) + ": " + l.error().msg);
            // Only hard links are kept.
            if (l->hard) out.push_back(std::move(*l));
        } else if (m.type == msg::kSymbolTable) {
            WRF_TRY(st, parse_symbol_table(m.data, m.size));
        } else if (m.type == msg::kLinkInfo) {
            WRF_TRY(dense, parse_link_info(m.data, m.size));
        }
    }
    // The cached scratch table is used only when the header has no symbol table message of its
    // own.
    if (!st && scratch) st = *scratch;
    if (st) WRF_CHECK(symbol_table_links(f, *st, out));
    // Dense storage is read only when both the heap and the name index have defined addresses.
    if (dense && defined(dense->heap) && defined(dense->name_index)) {
        WRF_TRY(FractalHeap heap, FractalHeap::open(f, dense->heap));
        WRF_CHECK(dense_ids(f, dense->name_index, [&](const std::uint8_t* id, std::size_t n) -> Status {
            // The ID handed to the heap is clipped to the heap's own ID length.
            WRF_TRY(Span obj, heap.object(id, std::min<std::size_t>(n, heap.id_length())));
            auto l = parse_link(obj.data, obj.size);
            if (!l.ok()) return fail("dense link in heap at 0x" + hex(dense->heap) + ": " + l.error().msg);
            if (l->hard) out.push_back(std::move(*l));
            return {};
        }));
    }
    return out;
}

Result<std::vector<Attribute>> read_attributes(const FileView& f, const ObjectHeader& oh) {
    std::vector<Attribute> out;
    std::optional<DenseInfo> dense;
    for (const Message& m : oh.messages) {
        if (m.type == msg::kAttribute) {
            auto a = parse_attribute(m.data, m.size);
            if (a.ok()) out.push_back(std::move(*a));  // an attribute we cannot parse is not fatal
        } else if (m.type == msg::kAttrInfo) {
            // A malformed attribute info message fails the call, unlike a malformed attribute.
            WRF_TRY(dense, parse_attr_info(m.data, m.size));
        }
    }
    if (dense && defined(dense->heap) && defined(dense->name_index)) {
        WRF_TRY(FractalHeap heap, FractalHeap::open(f, dense->heap));
        WRF_CHECK(dense_ids(f, dense->name_index, [&](const std::uint8_t* id, std::size_t n) -> Status {
            WRF_TRY(Span obj, heap.object(id, std::min<std::size_t>(n, heap.id_length())));
            auto a = parse_attribute(obj.data, obj.size);
            if (a.ok()) out.push_back(std::move(*a));
            return {};
        }));
    }
    return out;
}

}  // namespace wrf::h5
