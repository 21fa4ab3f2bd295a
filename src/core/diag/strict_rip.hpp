// Variables that reproduce NCAR wrf-python's RIP-based cape_2d, cape_3d and
// storm-relative helicity, including its single-precision input arithmetic.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/met/rip_cape.hpp"
#include "core/options.hpp"
#include "core/unset_buffer.hpp"

namespace wrf {

// Registry entries.
Result<std::vector<double>> compute_cape2d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mcape_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mcin_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lcl_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lfc_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cape3d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cape3d_only_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_cin3d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_srh_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// The model fields of one time step that wrf-python's CAPE starts from, in
// single precision; columns are made from them as wrf-python makes them.
struct WrfPythonCapeInputs {
    FieldFloats p, pb, theta;    // Pa, Pa, K perturbation: nz*ny*nx, file order
    FieldFloats qvapor;          // kg/kg
    FieldFloats ph, phb;         // m2/s2, (nz+1)*ny*nx
    std::vector<float> terrain;  // m, ny*nx
    std::vector<float> psfc;     // hPa, ny*nx
};

Status validate_wrfpython_cape_opts(const ComputeOpts& o);
Status validate_strict_input_size(std::size_t got, std::size_t expected, const char* name);
Result<WrfPythonCapeInputs> build_wrfpython_cape_inputs(const WrfFile& f, std::size_t t);

// Cached stacks: [4, ny, nx] MCAPE, MCIN, LCL, LFC and [2, nz, ny, nx] CAPE, CIN.
Result<Field> wrfpython_cape2d_stack(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<Field> wrfpython_cape3d_stack(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> wrfpython_cape2d_component(const WrfFile& f, std::size_t t, const ComputeOpts& o,
                                                       std::size_t component);

}  // namespace wrf
