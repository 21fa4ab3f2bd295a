// The derived base fields of one time, kept in the file's field store: full pressure, height,
// temperature, destaggered winds and the surface fields the diagnostics start from.
//
// A field asked for is formed straight from the raw variables, in the precision the file
// stores them, with the same double arithmetic as the step-by-step route; an intermediate
// (full pressure, theta, geopotential, height MSL) is only used when the store already holds
// it and is never made just to form another field. One request thus holds its own result and
// one time's raw inputs, not a chain of full-size double intermediates.
#pragma once

#include <cstddef>

#include "core/io/wrf_file.hpp"

namespace wrf::base {

Result<Field> full_pressure(const WrfFile& f, std::size_t t);      // Pa
Result<Field> pressure_hpa(const WrfFile& f, std::size_t t);       // hPa
Result<Field> full_geopotential(const WrfFile& f, std::size_t t);  // m2/s2, mass levels
Result<Field> height_msl(const WrfFile& f, std::size_t t);         // m
Result<Field> height_agl(const WrfFile& f, std::size_t t);         // m
Result<Field> full_theta(const WrfFile& f, std::size_t t);         // K
Result<Field> temperature(const WrfFile& f, std::size_t t);        // K
Result<Field> temperature_c(const WrfFile& f, std::size_t t);      // degC
Result<Field> u_destag(const WrfFile& f, std::size_t t);
Result<Field> v_destag(const WrfFile& f, std::size_t t);
Result<Field> w_destag(const WrfFile& f, std::size_t t);
Result<Field> qvapor(const WrfFile& f, std::size_t t);
// 2-D fields read as they are.
Result<Field> t2(const WrfFile& f, std::size_t t);
Result<Field> q2(const WrfFile& f, std::size_t t);
Result<Field> u10(const WrfFile& f, std::size_t t);
Result<Field> v10(const WrfFile& f, std::size_t t);
Result<Field> psfc(const WrfFile& f, std::size_t t);
Result<Field> xlat(const WrfFile& f, std::size_t t);
Result<Field> xlong(const WrfFile& f, std::size_t t);
Result<Field> terrain(const WrfFile& f, std::size_t t);
Result<Field> cosalpha(const WrfFile& f, std::size_t t);
Result<Field> sinalpha(const WrfFile& f, std::size_t t);

}  // namespace wrf::base
