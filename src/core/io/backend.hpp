// The closed choice of storage backends behind WrfFile.
#pragma once

#include <memory>
#include <variant>

#include "core/io/classic_netcdf.hpp"
#include "core/io/hdf5/hdf5_file.hpp"

namespace wrf {

// Owns one reader, classic NetCDF at index 0 or HDF5 at index 1. Most queries are forwarded to the
// reader held through std::visit, so both readers must offer each forwarded member under the same
// name with a compatible return type.
class FileBackend {
public:
    explicit FileBackend(std::unique_ptr<ClassicNetcdfFile> f) : v_(std::move(f)) {}
    explicit FileBackend(std::unique_ptr<Hdf5File> f) : v_(std::move(f)) {}

    bool is_classic() const { return v_.index() == 0; }
    // Null for an HDF5 file; the backend keeps ownership of the pointer it returns.
    const ClassicNetcdfFile* classic() const {
        const auto* c = std::get_if<0>(&v_);
        return c ? c->get() : nullptr;
    }

    bool has_dataset(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->has_dataset(name); }, v_);
    }
    Result<std::vector<std::size_t>> dataset_shape(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->dataset_shape(name); }, v_);
    }
    Result<std::vector<double>> read_f64_slice(const std::string& name, std::size_t time) const {
        return std::visit([&](const auto& b) { return b->read_f64_slice(name, time); }, v_);
    }
    Result<FieldFloats> read_f32_slice(const std::string& name, std::size_t time) const {
        return std::visit([&](const auto& b) { return b->read_f32_slice(name, time); }, v_);
    }
    // Whether every stored value of the variable reads back exactly in single precision
    // (false when it is absent).
    bool fits_f32(const std::string& name) const {
        // For classic files the answer comes from the variable list. An unscaled variable stored
        // as float, or as a byte or short integer, signed or unsigned, reads back exactly. Any
        // other type, any scaled variable and an absent name give false.
        if (const auto* c = std::get_if<0>(&v_)) {
            for (const auto& var : (*c)->vars())
                if (var.name == name)
                    return !var.packing.scaled && (var.type == NcType::Float || var.type == NcType::Short || var.type == NcType::UShort ||
                           var.type == NcType::Byte || var.type == NcType::UByte);
            return false;
        }
        // HDF5 files ask their own reader; an error from it counts as not fitting.
        auto r = std::get<1>(v_)->fits_f32(name);
        return r.ok() && *r;
    }
    Result<std::vector<double>> read_f64_columns(const std::string& name, std::size_t time,
                                                 const std::vector<std::size_t>& cols) const {
        return std::visit([&](const auto& b) { return b->read_f64_columns(name, time, cols); }, v_);
    }
    Status read_f64_rows(const std::string& name, std::size_t time, std::size_t j0, std::size_t rows,
                         double* out) const {
        return std::visit([&](const auto& b) { return b->read_f64_rows(name, time, j0, rows, out); }, v_);
    }
    // Rows along y of one stored piece (1 when rows are stored apart).
    std::size_t row_block(const std::string& name) const {
        // Classic files always give 1, and an HDF5 lookup error also falls back to 1.
        if (is_classic()) return 1;
        auto r = std::get<1>(v_)->row_block(name);
        return r.ok() ? *r : 1;
    }
    Result<std::vector<std::uint8_t>> read_u8(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->read_u8(name); }, v_);
    }
    std::optional<std::size_t> dim_len(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->dim_len(name); }, v_);
    }
    Result<std::vector<std::string>> dimension_names(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->dimension_names(name); }, v_);
    }
    Result<bool> is_time_sliced(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->is_time_sliced(name); }, v_);
    }
    Result<double> global_attr_f64(const std::string& name) const {
        return std::visit([&](const auto& b) { return b->global_attr_f64(name); }, v_);
    }

private:
    // The order of the alternatives fixes is_classic and the get<0>/get<1> calls above; index 0
    // must stay the classic reader.
    std::variant<std::unique_ptr<ClassicNetcdfFile>, std::unique_ptr<Hdf5File>> v_;
};

}  // namespace wrf
