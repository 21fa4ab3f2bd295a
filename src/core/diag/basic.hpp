// Plain model fields: pressure, heights, temperatures, humidity, winds, slp, omega, pw.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/met/moisture.hpp"
#include "core/options.hpp"

namespace wrf {

// Every compute entry point is declared through this macro, so all of them share one signature.
// Each takes the open file, a time index and the request options, and returns either a flat vector
// of doubles or an error. A name added to the list below gets a declaration that matches the
// others.
#define WRF_DECLARE_COMPUTE(name) \
    Result<std::vector<double>> name(const WrfFile& f, std::size_t t, const ComputeOpts& opts)

WRF_DECLARE_COMPUTE(compute_pressure_hpa);
WRF_DECLARE_COMPUTE(compute_pressure);
WRF_DECLARE_COMPUTE(compute_height);
WRF_DECLARE_COMPUTE(compute_height_agl);
WRF_DECLARE_COMPUTE(compute_geopt);
WRF_DECLARE_COMPUTE(compute_terrain);
WRF_DECLARE_COMPUTE(compute_t2);
WRF_DECLARE_COMPUTE(compute_tv2m);
WRF_DECLARE_COMPUTE(compute_temp);
WRF_DECLARE_COMPUTE(compute_tc);
WRF_DECLARE_COMPUTE(compute_theta);
WRF_DECLARE_COMPUTE(compute_ua);
WRF_DECLARE_COMPUTE(compute_va);
WRF_DECLARE_COMPUTE(compute_wa);
WRF_DECLARE_COMPUTE(compute_lat);
WRF_DECLARE_COMPUTE(compute_lon);
WRF_DECLARE_COMPUTE(compute_theta_e);
WRF_DECLARE_COMPUTE(compute_tv);
WRF_DECLARE_COMPUTE(compute_twb);
WRF_DECLARE_COMPUTE(compute_td);
WRF_DECLARE_COMPUTE(compute_rh);
WRF_DECLARE_COMPUTE(compute_slp);
WRF_DECLARE_COMPUTE(compute_omega);
WRF_DECLARE_COMPUTE(compute_pw);
WRF_DECLARE_COMPUTE(compute_rh2m);
WRF_DECLARE_COMPUTE(compute_dp2m);
WRF_DECLARE_COMPUTE(compute_mixing_ratio);
WRF_DECLARE_COMPUTE(compute_specific_humidity);
WRF_DECLARE_COMPUTE(compute_wspd);
WRF_DECLARE_COMPUTE(compute_wdir);
WRF_DECLARE_COMPUTE(compute_uvmet);
WRF_DECLARE_COMPUTE(compute_uvmet10);
WRF_DECLARE_COMPUTE(compute_wspd10);
WRF_DECLARE_COMPUTE(compute_wdir10);

}  // namespace wrf
