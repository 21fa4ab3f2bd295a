// NetCDF-4 (HDF5) backend: the program's own read-only HDF5 reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unset_buffer.hpp"

namespace wrf {

class Hdf5File {
public:
    static Result<std::unique_ptr<Hdf5File>> open(const std::string& path);
    // Same as open, over bytes already in memory (tests, fuzzing).
    static Result<std::unique_ptr<Hdf5File>> from_bytes(std::vector<std::uint8_t> bytes);
    ~Hdf5File();

    // Backend operations.
    bool has_dataset(const std::string& name) const;
    Result<std::vector<std::size_t>> dataset_shape(const std::string& name) const;
    // One time of a time-dependent variable, else the whole variable.
    Result<std::vector<double>> read_f64_slice(const std::string& name, std::size_t time) const;
    // The same values narrowed to single precision.
    Result<FieldFloats> read_f32_slice(const std::string& name, std::size_t time) const;
    Result<std::vector<std::uint8_t>> read_u8(const std::string& name) const;
    Result<double> global_attr_f64(const std::string& name) const;
    // Whole vertical columns of a [Time, nz, ny, nx] dataset at the horizontal points cols
    // (j * nx + i), point after point: out[p * nz + k]; only the chunks holding them are read.
    Result<std::vector<double>> read_f64_columns(const std::string& name, std::size_t time,
                                                 const std::vector<std::size_t>& cols) const;

    // Rows [j0, j0 + rows) of every level of one time of a [Time, ..., ny, nx] dataset, level
    // after level: out[(k * rows + r) * nx + i], the values read_f64_slice gives there. Only the
    // chunks the band crosses are read.
    Status read_f64_rows(const std::string& name, std::size_t time, std::size_t j0, std::size_t rows,
                         double* out) const;
    // Rows along y that one stored piece holds: a chunk's extent (1 when not chunked), so a reader
    // by rows in multiples of it decodes each chunk once.
    Result<std::size_t> row_block(const std::string& name) const;

    // The whole dataset as f64.
    Result<std::vector<double>> read_f64(const std::string& name) const;
    // Dimension names from the dataset's dimension scales (empty without them).
    Result<std::vector<std::string>> dimension_names(const std::string& name) const;
    // Whether every stored value reads back exactly in single precision.
    Result<bool> fits_f32(const std::string& name) const;
    // Length of a dimension by name, from its dimension scale.
    std::optional<std::size_t> dim_len(const std::string& name) const;
    // Whether read_f64_slice takes one index of the leading axis.
    Result<bool> is_time_sliced(const std::string& name) const;
    // How the data is stored: "contiguous", "compact", or the chunk index
    // ("btree1", "single", "implicit", "farray", "earray", "btree2").
    Result<std::string> storage_kind(const std::string& name) const;
    // Root group member names, in no particular order.
    std::vector<std::string> dataset_names() const;

    struct Impl;

private:
    Hdf5File() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wrf
