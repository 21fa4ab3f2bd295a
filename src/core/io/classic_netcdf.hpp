// Classic NetCDF (CDF-1, CDF-2, CDF-5) reader over a read-only memory map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/unset_buffer.hpp"
#include "core/io/mapped_file.hpp"
#include "core/io/packing.hpp"

namespace wrf {

enum class NcType : std::uint8_t {
    Byte = 1, Char = 2, Short = 3, Int = 4, Float = 5, Double = 6,
    UByte = 7, UShort = 8, UInt = 9, Int64 = 10, UInt64 = 11,
};

const char* nc_type_name(NcType t);
std::size_t nc_type_size(NcType t);

struct NcDim {
    std::string name;
    std::uint64_t len = 0;  // 0 for the record dimension in the header
};

struct NcAttr {
    std::string name;
    NcType type = NcType::Char;
    std::uint64_t nelems = 0;
    std::uint64_t offset = 0;  // of the values in the file
};

struct NcVar {
    std::string name;
    std::vector<std::size_t> dimids;
    std::vector<NcAttr> attrs;
    NcType type = NcType::Char;
    std::uint64_t begin = 0;
    bool is_record = false;
    std::uint64_t slab_elems = 0;  // elements per record (record vars) or in total
    Packing packing;
};

class ClassicNetcdfFile {
public:
    static Result<std::unique_ptr<ClassicNetcdfFile>> open(const std::string& path);
    // Parses an already-mapped file; used by open and by the tests.
    static Result<std::unique_ptr<ClassicNetcdfFile>> from_map(MappedFile map);

    // Backend operations.
    bool has_dataset(const std::string& name) const;
    Result<std::vector<std::size_t>> dataset_shape(const std::string& name) const;
    Result<std::vector<double>> read_f64_slice(const std::string& name, std::size_t time) const;
    // The same values narrowed to single precision.
    Result<FieldFloats> read_f32_slice(const std::string& name, std::size_t time) const;
    Result<std::vector<std::uint8_t>> read_u8(const std::string& name) const;
    Result<double> global_attr_f64(const std::string& name) const;
    // Length of a dimension by name (the record dimension: the number of records).
    std::optional<std::size_t> dim_len(const std::string& name) const;
    Result<std::vector<std::string>> dimension_names(const std::string& name) const;
    // Whether read_f64_slice takes one index of the leading axis.
    Result<bool> is_time_sliced(const std::string& name) const;
    // Whole vertical columns of a [Time, nz, ny, nx] variable at the horizontal points
    // cols (j * nx + i of the variable's own grid), point after point: out[p * nz + k].
    // The values read_f64_slice gives there; only the touched bytes are read.
    Result<std::vector<double>> read_f64_columns(const std::string& name, std::size_t time,
                                                 const std::vector<std::size_t>& cols) const;
    // Rows [j0, j0 + rows) of every level of one time of a [Time, ..., ny, nx] variable, level
    // after level: out[(k * rows + r) * nx + i], the values read_f64_slice gives there. Only the
    // band's bytes are read, and their pages leave the process again.
    Status read_f64_rows(const std::string& name, std::size_t time, std::size_t j0, std::size_t rows,
                         double* out) const;

    // Where one time of an unpacked float variable lies in the map: n big-endian IEEE values
    // from file offset off. nullopt for any other storage, a time out of range or a shrunk file.
    struct FloatSlab {
        std::uint64_t off = 0, n = 0;
    };
    std::optional<FloatSlab> float_slab(const std::string& name, std::size_t time) const;
    const MappedFile& map() const { return map_; }

    int version() const { return version_; }
    std::uint64_t numrecs() const { return numrecs_; }
    const std::vector<NcDim>& dims() const { return dims_; }
    const std::vector<NcVar>& vars() const { return vars_; }
    const std::vector<NcAttr>& global_attrs() const { return gatts_; }

private:
    ClassicNetcdfFile() = default;
    Status parse_header();
    Status validate_layout();
    void read_packing();
    const NcVar* find_var(const std::string& name) const;
    std::vector<std::size_t> shape_of(const NcVar& v) const;
    bool time_sliced(const NcVar& v) const;
    // Converts n elements of a big-endian slab at file offset off, then lets its pages go.
    template <class Out>
    void convert(const NcVar& v, std::uint64_t off, std::uint64_t n, Out* out) const;
    // The conversion itself.
    template <class Out>
    void convert_values(const NcVar& v, std::uint64_t off, std::uint64_t n, Out* out) const;
    template <class Vec>
    Result<Vec> read_slice(const std::string& name, std::size_t time) const;
    template <class Vec>
    Result<Vec> read_raw(const NcVar& v, std::size_t time) const;

    MappedFile map_;
    int version_ = 1;
    std::uint64_t numrecs_ = 0;
    std::uint64_t recsize_ = 0;
    std::size_t record_dim_ = SIZE_MAX;
    std::size_t time_dim_ = SIZE_MAX;  // the record dimension, else one named time in any case, else that of Times
    std::vector<NcDim> dims_;
    std::vector<NcAttr> gatts_;
    std::vector<NcVar> vars_;
    std::unordered_map<std::string, std::size_t> var_index_;
};

}  // namespace wrf
