#include "core/io/hdf5/hdf5_file.hpp"

namespace wrf {

// Placeholder until the HDF5 reader lands: every NetCDF-4 file is refused clearly.
struct Hdf5File::Impl {};

Hdf5File::~Hdf5File() = default;

Result<std::unique_ptr<Hdf5File>> Hdf5File::open(const std::string& path) {
    return WrfError::netcdf("NetCDF-4/HDF5 files are not supported by this build: " + path);
}

bool Hdf5File::has_dataset(const std::string&) const { return false; }
Result<std::vector<std::size_t>> Hdf5File::dataset_shape(const std::string& name) const {
    return WrfError::var_not_found(name);
}
Result<std::vector<double>> Hdf5File::read_f64_slice(const std::string& name, std::size_t) const {
    return WrfError::var_not_found(name);
}
Result<std::vector<std::uint8_t>> Hdf5File::read_u8(const std::string& name) const {
    return WrfError::var_not_found(name);
}
Result<double> Hdf5File::global_attr_f64(const std::string& name) const { return WrfError::attr_not_found(name); }

}  // namespace wrf
