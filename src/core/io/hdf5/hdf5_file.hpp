// NetCDF-4 (HDF5) backend: the program's own reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace wrf {

class Hdf5File {
public:
    static Result<std::unique_ptr<Hdf5File>> open(const std::string& path);
    ~Hdf5File();

    // Backend operations.
    bool has_dataset(const std::string& name) const;
    Result<std::vector<std::size_t>> dataset_shape(const std::string& name) const;
    Result<std::vector<double>> read_f64_slice(const std::string& name, std::size_t time) const;
    Result<std::vector<std::uint8_t>> read_u8(const std::string& name) const;
    Result<double> global_attr_f64(const std::string& name) const;

    struct Impl;

private:
    Hdf5File() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wrf
