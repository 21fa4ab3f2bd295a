/*
 * Reads the two HDF5 heap kinds through the bounds-checked FileView. read_local_heap reads a local
 * heap's header and data segment, and read_global_heap_object walks a global heap collection's
 * object headers until it finds one index. Both check the four-byte signature before trusting any
 * field, and the returned pointers refer to the viewed file bytes.
 */
#include "core/io/hdf5/heaps.hpp"

namespace wrf::h5 {

// The 32-byte header holds the data segment size at offset 8 and its address at offset 24. An
// empty heap, or one whose address is undefined, returns with null data, so callers must check
// data before indexing names.
Result<LocalHeap> read_local_heap(const FileView& f, std::uint64_t addr) {
    WRF_TRY(const std::uint8_t* p, f.at(addr, 32, "local heap"));
    if (std::memcmp(p, "HEAP", 4) != 0) return fail("Expected HEAP at 0x" + hex(addr));
    LocalHeap h;
    h.size = le64(p + 8);
    const std::uint64_t data = le64(p + 24);
    if (h.size == 0 || !defined(data)) return h;
    WRF_TRY(h.data, f.at(data, h.size, "local heap data segment"));
    return h;
}

// The header is read at 16 bytes first to learn the collection size, then the whole collection is
// mapped. Each object has a 16-byte header: a u16 index, six skipped bytes and a u64 length,
// followed by its data.
Result<Span> read_global_heap_object(const FileView& f, std::uint64_t collection, std::uint32_t index) {
    WRF_TRY(const std::uint8_t* p, f.at(collection, 16, "global heap collection"));
    if (std::memcmp(p, "GCOL", 4) != 0) return fail("Expected GCOL at 0x" + hex(collection));
    const std::uint64_t size = le64(p + 8);
    if (size < 16) return fail("global heap collection at 0x" + hex(collection) + " is too small");
    WRF_TRY(p, f.at(collection, size, "global heap collection"));
    Cursor c(p, size, 16);
    while (c.left() >= 16) {
        const std::uint16_t idx = c.u16();
        c.skip(6);
        const std::uint64_t len = c.u64();
        if (idx == 0) break;  // free space: the end of the objects
        const std::uint8_t* d = c.take(len);
        // An object whose length runs past the collection ends the search, and the call reports
        // the index as not found.
        if (!d) break;
        if (idx == index) return Span{d, len};
        // Object data is padded to a multiple of 8. For example, len 13 skips (8 - 5) % 8 = 3
        // bytes and len 16 skips 0. The skip is clamped to what is left.
        c.skip(std::min<std::uint64_t>((8 - len % 8) % 8, c.left()));
    }
    return fail("global heap object " + std::to_string(index) + " not found in collection at 0x" + hex(collection));
}

}  // namespace wrf::h5
