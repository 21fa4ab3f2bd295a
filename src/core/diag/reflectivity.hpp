// Simulated radar reflectivity and cloud diagnostics from hydrometeor mixing ratios.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

Result<std::vector<double>> compute_dbz(const WrfFile& f, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_maxdbz(const WrfFile& f, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ctt(const WrfFile& f, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cloudfrac(const WrfFile& f, std::size_t t, const ComputeOpts& opts);

namespace refl {

struct DbzSwitches {
    bool varint = false;
    bool liqskin = false;
    bool snow_present = true;  // false: rain in air below freezing is scored as snow
};

// Reflectivity (dBZ, >= -30) of one point: T in K, p in Pa, mixing ratios in kg/kg.
double dbz_point(double t_k, double p_pa, double qv, double qr, double qs, double qg, const DbzSwitches& sw);

}  // namespace refl

}  // namespace wrf
