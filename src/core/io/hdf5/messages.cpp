/*
 * Parses the bodies of single HDF5 object header messages into plain structs: dataspace, datatype,
 * data layout, filter pipeline, fill value, link, link and attribute info, attribute and symbol
 * table. Each parser reads one message's bytes through a Cursor and checks its bad flag after
 * groups of reads. A short or unsupported message becomes a fail result. parse_attribute reuses
 * parse_datatype and parse_dataspace on its embedded pieces. Every name passes through
 * decode_text, so names come out as UTF-8 with bad bytes replaced.
 */
#include "core/io/hdf5/messages.hpp"

namespace wrf::h5 {

// The product of all extents: a null space gives 0 and rank 0 gives 1. If the product overflows,
// the result is kUndef.
std::uint64_t Dataspace::count() const {
    if (null) return 0;
    std::uint64_t n = 1;
    for (auto d : dims)
        if (!mul_ok(n, d, n)) return kUndef;
    return n;
}

// Strips trailing NULs, then copies each well-formed UTF-8 sequence. Any byte that does not start
// a valid sequence becomes one U+FFFD, and the scan moves on by one byte, so a broken 3-byte
// sequence yields three replacements.
std::string decode_text(const std::uint8_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        // The lead byte sets the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3 and
        // 11110xxx gives 4. Continuation bytes and 0xF8 and above give 0, which is invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool good = len > 0 && i + len <= n;
        for (std::size_t k = 1; good && k < len; ++k) good = (p[i + k] & 0xC0) == 0x80;
        // Lead bytes 0xC0 and 0xC1 could only encode ASCII overlong.
        if (good && len == 2) good = c >= 0xC2;
        if (good && len == 3) {
            const unsigned cp = (c & 0x0F) << 12 | (p[i + 1] & 0x3F) << 6 | (p[i + 2] & 0x3F);
            // Rejects overlong 3-byte forms and the UTF-16 surrogate range.
            good = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
        }
        if (good && len == 4) {
            const unsigned cp = (c & 0x07) << 18 | (p[i + 1] & 0x3F) << 12 | (p[i + 2] & 0x3F) << 6 | (p[i + 3] & 0x3F);
            // Rejects overlong forms and values above U+10FFFF, which also catches lead bytes 0xF5
            // to 0xF7.
            good = cp >= 0x10000 && cp <= 0x10FFFF;
        }
        if (good) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Version 1 skips five bytes after the flags. Version 2 has a type byte, where 2 marks a null
// space. Each extent is read as 64 bits, and maximum extents follow only when flag bit 0 is set.
Result<Dataspace> parse_dataspace(const std::uint8_t* p, std::size_t n) {
    Dataspace s;
    Cursor c(p, n);
    const std::uint8_t version = c.u8();
    const std::uint8_t rank = c.u8();
    const std::uint8_t flags = c.u8();
    if (c.bad) return fail("Dataspace message too short");
    if (version == 1) {
        c.skip(5);
    } else if (version == 2) {
        const std::uint8_t type = c.u8();
        if (type == 2) s.null = true;
    } else {
        return fail("Unsupported dataspace version " + std::to_string(version));
    }
    // Rank is capped before the extents are read.
    if (rank > 32) return fail("Dataspace rank " + std::to_string(rank) + " exceeds 32");
    for (unsigned i = 0; i < rank; ++i) s.dims.push_back(c.u64());
    if (flags & 1)
        for (unsigned i = 0; i < rank; ++i) s.maxdims.push_back(c.u64());
    if (c.bad) return fail("Dataspace message too short for rank " + std::to_string(rank));
    // The overflow is recorded here instead of leaving a wrapped element count.
    s.overflow = s.count() == kUndef;
    return s;
}

// Depth is capped at 8 because enumeration and variable-length types recurse into base types
// stored from byte 8. The class is the low nibble of byte 0, the first class-bit byte is byte 1,
// and the element size sits at offset 4.
static Result<ElemType> parse_datatype_depth(const std::uint8_t* p, std::size_t n, int depth) {
    if (depth > 8) return fail("Datatype nesting too deep");
    if (n < 8) return fail("Datatype message too short");
    ElemType t;
    t.raw_class = p[0] & 0x0F;
    const std::uint8_t b0 = p[1];
    t.size = le32(p + 4);
    switch (t.raw_class) {
        case 0:
            // Class bit 3 marks a signed integer, and bit 0 marks big-endian byte order.
            t.cls = (b0 & 0x08) ? TypeClass::Int : TypeClass::UInt;
            t.big_endian = b0 & 1;
            if (t.size != 1 && t.size != 2 && t.size != 4 && t.size != 8)
                return fail("Unsupported integer size " + std::to_string(t.size));
            break;
        case 1:
            t.cls = TypeClass::Float;
            // Class bit 6 marks VAX float order, which is refused.
            if (b0 & 0x40) return fail("Unsupported VAX float byte order");
            t.big_endian = b0 & 1;
            if (t.size != 2 && t.size != 4 && t.size != 8)
                return fail("Unsupported float size " + std::to_string(t.size));
            break;
        case 3: t.cls = TypeClass::String; break;
        case 7:
            t.cls = TypeClass::Reference;
            t.ref_type = b0 & 0x0F;
            break;
        case 8: {  // enumeration: values are stored as the base integer type
            WRF_TRY(ElemType base, parse_datatype_depth(p + 8, n - 8, depth + 1));
            if (base.cls != TypeClass::Int && base.cls != TypeClass::UInt)
                return fail("Unsupported enumeration base type");
            // The base type itself is returned, so enumeration values read as plain integers, and
            // raw_class becomes the base's 0.
            return base;
        }
        case 9: {
            t.cls = TypeClass::VarLen;
            // The element type of the sequence is kept as the single entry of base. t.size stays
            // the variable-length type's own size.
            WRF_TRY(ElemType base, parse_datatype_depth(p + 8, n - 8, depth + 1));
            t.base.push_back(std::move(base));
            break;
        }
        default: return fail("Unsupported datatype class " + std::to_string(t.raw_class));
    }
    // This check also covers strings, references and variable-length types, whose sizes are not
    // otherwise checked.
    if (t.size == 0) return fail("Datatype of size 0");
    return t;
}

// When used is given, it receives the full length n.
Result<ElemType> parse_datatype(const std::uint8_t* p, std::size_t n, std::size_t* used) {
    if (used) *used = n;
    return parse_datatype_depth(p, n, 0);
}

// Only layout versions 3 to 5 are accepted. Compact data points into the message, contiguous gives
// an address and size, chunked is parsed below, and virtual is refused.
Result<Layout> parse_layout(const std::uint8_t* p, std::size_t n) {
    if (n < 2) return fail("Layout message too short");
    Layout l;
    Cursor c(p, n);
    l.version = c.u8();
    if (l.version < 3 || l.version > 5)
        return fail("Unsupported layout message version " + std::to_string(l.version));
    const std::uint8_t cls = c.u8();
    switch (cls) {
        case 0: {
            l.cls = LayoutClass::Compact;
            std::uint16_t size = c.u16();
            l.compact = c.take(size);
            l.compact_size = size;
            // take yields null when the declared size overruns the message, which also sets bad.
            if (c.bad) return fail("Compact layout data runs past its message");
            return l;
        }
        case 1:
            l.cls = LayoutClass::Contiguous;
            l.address = c.u64();
            l.size = c.u64();
            if (c.bad) return fail(l.version == 3 ? "Contiguous layout too short" : "Contiguous layout v4 too short");
            return l;
        case 2: break;
        case 3: return fail("Virtual dataset layout is not supported");
        default: return fail("Unsupported layout class " + std::to_string(cls));
    }
    // ndims counts the chunk extents plus one final value, the element size, so at least 2 are
    // needed. For example, a [Time, nz, ny, nx] dataset has ndims 5: four extents, then the
    // element size. In version 3 the index address comes before them.
    l.cls = LayoutClass::Chunked;
    unsigned ndims = 0;
    if (l.version == 3) {
        ndims = c.u8();
        l.address = c.u64();
        if (ndims < 2 || ndims > 33) return fail("Chunked layout has dimensionality " + std::to_string(ndims));
        for (unsigned i = 0; i + 1 < ndims; ++i) l.chunk.push_back(c.u32());
        l.chunk_elem_size = c.u32();
        if (c.bad) return fail("Chunked layout message too short");
        l.index = ChunkIndexType::BTreeV1;
    } else {
        l.flags = c.u8();
        ndims = c.u8();
        // From version 4, each extent and the element size take enc bytes (1 to 8). An index-type
        // byte and its index-specific fields come next, and the index address comes last.
        const unsigned enc = c.u8();
        if (ndims < 2 || ndims > 33) return fail("Chunked layout has dimensionality " + std::to_string(ndims));
        if (enc < 1 || enc > 8) return fail("Chunked layout has dimension size width " + std::to_string(enc));
        for (unsigned i = 0; i + 1 < ndims; ++i) l.chunk.push_back(c.u(enc));
        l.chunk_elem_size = static_cast<std::uint32_t>(c.u(enc));
        const std::uint8_t idx = c.u8();
        if (c.bad) return fail("Chunked layout message too short");
        switch (idx) {
            case 1:
                l.index = ChunkIndexType::SingleChunk;
                // Flag bit 1 marks a filtered single chunk, which also stores its filtered size
                // and filter mask.
                if (l.flags & 0x02) {
                    l.single_filtered_size = c.u64();
                    l.single_filter_mask = c.u32();
                }
                break;
            case 2: l.index = ChunkIndexType::Implicit; break;
            case 3:
                l.index = ChunkIndexType::FixedArray;
                l.fa_page_bits = c.u8();
                break;
            case 4:
                l.index = ChunkIndexType::ExtensibleArray;
                l.ea_max_bits = c.u8();
                l.ea_idx_elmts = c.u8();
                l.ea_min_ptrs = c.u8();
                l.ea_min_elmts = c.u8();
                l.ea_page_bits = c.u8();
                break;
            case 5:
                l.index = ChunkIndexType::BTreeV2;
                c.skip(6);  // node size, split and merge percentages: taken from the B-tree header
                break;
            default: return fail("Unsupported chunk index type " + std::to_string(idx));
        }
        l.address = c.u64();
        if (c.bad) return fail("Chunked layout message too short");
    }
    // The nonzero rule is applied to every index type once parsing is done.
    for (auto d : l.chunk)
        if (d == 0) return fail("Chunked layout has a chunk dimension of 0");
    return l;
}

// Version 1 skips six bytes after the count, always has a name length, pads names to 8 bytes and
// pads an odd parameter count with 4 bytes. Version 2 carries a name only for ids of 256 and up,
// with no padding. For example, a version 1 name of length 5 consumes 8 bytes.
Result<std::vector<Filter>> parse_filters(const std::uint8_t* p, std::size_t n) {
    Cursor c(p, n);
    const std::uint8_t version = c.u8();
    const std::uint8_t count = c.u8();
    if (c.bad) return fail("Filter pipeline message too short");
    if (version != 1 && version != 2) return fail("Unsupported filter pipeline version " + std::to_string(version));
    if (count > 32) return fail("Filter pipeline lists " + std::to_string(count) + " filters");
    if (version == 1) c.skip(6);
    std::vector<Filter> out;
    for (unsigned i = 0; i < count; ++i) {
        Filter f;
        f.id = c.u16();
        std::uint16_t name_len = 0;
        const bool has_name = version == 1 || f.id >= 256;
        if (has_name) name_len = c.u16();
        f.flags = c.u16();
        const std::uint16_t nvals = c.u16();
        if (has_name && name_len) {
            const std::size_t padded = version == 1 ? (name_len + 7u) / 8u * 8u : name_len;
            const std::uint8_t* nm = c.take(padded);
            // If the name runs past the message, it stays empty, and the truncation is caught by
            // the bad check below.
            if (nm) f.name = decode_text(nm, name_len);
        }
        for (unsigned k = 0; k < nvals; ++k) f.params.push_back(c.u32());
        if (version == 1 && (nvals & 1)) c.skip(4);
        if (c.bad) return fail("Filter pipeline message truncated");
        out.push_back(std::move(f));
    }
    return out;
}

// Returns no value when the message marks the fill undefined or its size is 0; otherwise the bytes
// are copied. The old fill message is just a u32 size and the bytes.
Result<std::optional<std::vector<std::uint8_t>>> parse_fill(const Message& m) {
    Cursor c(m.data, m.size);
    std::optional<std::vector<std::uint8_t>> none;
    auto value = [&]() -> Result<std::optional<std::vector<std::uint8_t>>> {
        const std::uint32_t size = c.u32();
        const std::uint8_t* v = c.take(size);
        if (c.bad) return fail("Fill value message truncated");
        if (size == 0) return none;
        return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v, v + size));
    };
    if (m.type == msg::kFillOld) return value();
    const std::uint8_t version = c.u8();
    if (version == 1 || version == 2) {
        c.skip(2);
        const std::uint8_t defined_flag = c.u8();
        if (c.bad) return fail("Fill value message truncated");
        // Versions 1 and 2 skip two bytes before the defined flag. Only version 2 honours that
        // flag; version 1 always reads a value.
        if (version == 2 && !defined_flag) return none;
        return value();
    }
    if (version == 3) {
        const std::uint8_t flags = c.u8();
        if (c.bad) return fail("Fill value message truncated");
        // In version 3, flag bit 5 says a value follows.
        if (!(flags & 0x20)) return none;
        return value();
    }
    return fail("Unsupported fill value message version " + std::to_string(version));
}

// Flag bits select optional fields. The low two bits give the name-length width 1 << (flags & 3),
// so flags 0x01 means 2 bytes. Bit 3 adds a link type, bit 2 adds an 8-byte creation order and bit
// 4 adds a charset byte. With no type byte the link is hard. Only hard links carry a 64-bit
// address.
Result<Link> parse_link(const std::uint8_t* p, std::size_t n) {
    if (n < 3) return fail("Link message too short");
    Cursor c(p, n);
    const std::uint8_t version = c.u8();
    if (version != 1) return fail("Unsupported link message version " + std::to_string(version));
    const std::uint8_t flags = c.u8();
    std::uint8_t type = 0;
    if (flags & 0x08) type = c.u8();
    if (flags & 0x04) c.skip(8);
    if (flags & 0x10) c.skip(1);
    const std::uint64_t len = c.u(1u << (flags & 3));
    if (c.bad) return fail("Link message too short");
    const std::uint8_t* name = c.take(len);
    if (!name) return fail("Link name extends past data");
    Link l;
    l.name = decode_text(name, len);
    l.hard = type == 0;
    if (l.hard) {
        l.address = c.u64();
        if (c.bad) return fail("Hard link address missing");
    }
    return l;
}

// Shared by link info and attribute info. The version byte is ignored, and flag bit 0 adds a
// maximum creation index whose width differs: 8 for links, 2 for attributes. The heap address and
// the name index address follow.
static Result<DenseInfo> parse_dense_info(const std::uint8_t* p, std::size_t n, unsigned order_width, const char* what) {
    Cursor c(p, n);
    c.u8();
    const std::uint8_t flags = c.u8();
    if (flags & 1) c.skip(order_width);
    DenseInfo d;
    d.heap = c.u64();
    d.name_index = c.u64();
    if (c.bad) return fail(std::string(what) + " message too short");
    return d;
}
Result<DenseInfo> parse_link_info(const std::uint8_t* p, std::size_t n) { return parse_dense_info(p, n, 8, "Link info"); }
Result<DenseInfo> parse_attr_info(const std::uint8_t* p, std::size_t n) {
    return parse_dense_info(p, n, 2, "Attribute info");
}

// Version 1 pads the name, datatype and dataspace to multiples of 8, so name_size 9 consumes 16
// bytes. Version 3 has one extra byte after the sizes. Flag bits 0 and 1 mark shared types, which
// are refused.
Result<Attribute> parse_attribute(const std::uint8_t* p, std::size_t n) {
    if (n < 6) return fail("Attribute message too short");
    Cursor c(p, n);
    const std::uint8_t version = c.u8();
    if (version < 1 || version > 3) return fail("Unsupported attribute version " + std::to_string(version));
    const std::uint8_t flags = c.u8();
    const std::uint16_t name_size = c.u16(), dt_size = c.u16(), ds_size = c.u16();
    if (version == 3) c.skip(1);
    if (c.bad) return fail("Attribute message too short");
    if (flags & 0x03) return fail("Shared attribute datatypes are not supported");
    auto pad = [&](std::size_t k) { return version == 1 ? (k + 7) / 8 * 8 : k; };
    const std::uint8_t* name = c.take(pad(name_size));
    if (!name) return fail("Attribute name overflow");
    Attribute a;
    a.name = decode_text(name, name_size);
    const std::uint8_t* dt = c.take(pad(dt_size));
    if (!dt) return fail("Attribute datatype overflow");
    const std::uint8_t* ds = c.take(pad(ds_size));
    if (!ds) return fail("Attribute dataspace overflow");
    // Datatype and dataspace failures are not returned; a.type and a.space then keep their
    // defaults.
    auto t = parse_datatype(dt, dt_size);
    if (t.ok()) a.type = *t;
    auto s = parse_dataspace(ds, ds_size);
    if (s.ok()) a.space = *s;
    // The attribute's raw values are whatever bytes remain in the message.
    a.data = p + c.pos;
    a.size = c.left();
    return a;
}

// Two 64-bit addresses: the group's B-tree, then its local heap.
Result<SymbolTable> parse_symbol_table(const std::uint8_t* p, std::size_t n) {
    Cursor c(p, n);
    SymbolTable s;
    s.btree = c.u64();
    s.heap = c.u64();
    if (c.bad) return fail("Symbol table message too short");
    return s;
}

}  // namespace wrf::h5
