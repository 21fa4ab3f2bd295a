/*
 * Checks the HDF5 signature and reads the superblock to find the root group's object header, for
 * versions 0 to 3 with 8-byte offsets and lengths only. For versions 0 and 1 it also takes the
 * B-tree and heap addresses cached in the root entry.
 */
#include "core/io/hdf5/superblock.hpp"

namespace wrf::h5 {

Result<Superblock> read_superblock(const FileView& f) {
    static const std::uint8_t sig[8] = {0x89, 0x48, 0x44, 0x46, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!f.contains(0, 8) || std::memcmp(f.base, sig, 8) != 0) return fail("Not an HDF5 file");
    WRF_TRY(const std::uint8_t* p, f.at(0, 9, "superblock"));
    Superblock s;
    s.version = p[8];
    if (s.version <= 1) {
        // Version 1 has 4 more bytes before the addresses. The root entry follows four 8-byte
        // addresses at base + 32 and is 40 bytes long, so version 0 needs 24 + 72 = 96 bytes.
        const std::uint64_t base = s.version == 0 ? 24 : 28;
        WRF_TRY(p, f.at(0, base + 72, "superblock"));
        if (p[13] != 8 || p[14] != 8)
            return fail("Unsupported offset_size=" + std::to_string(p[13]) + " length_size=" + std::to_string(p[14]));
        const std::uint8_t* root = p + base + 32;  // root symbol table entry
        s.root = le64(root + 8);
        // Cache type 1 means the scratch area holds the B-tree address and then the heap address.
        if (le32(root + 16) == 1) {
            s.has_scratch = true;
            s.scratch.btree = le64(root + 24);
            s.scratch.heap = le64(root + 32);
        }
    } else if (s.version <= 3) {
        WRF_TRY(p, f.at(0, 48, "superblock"));
        if (p[9] != 8 || p[10] != 8)
            return fail("Unsupported offset_size=" + std::to_string(p[9]) + " length_size=" + std::to_string(p[10]));
        // Versions 2 and 3 take 48 bytes: the root address at bytes 36 to 43, then a checksum over
        // the first 44.
        WRF_CHECK(verify_checksum(f, 0, 44, "superblock"));
        s.root = le64(p + 36);
    } else {
        return fail("Unsupported superblock version " + std::to_string(s.version));
    }
    if (!defined(s.root) || !f.contains(s.root, 1)) return fail("Root group address 0x" + hex(s.root) + " lies outside the file");
    return s;
}

}  // namespace wrf::h5
