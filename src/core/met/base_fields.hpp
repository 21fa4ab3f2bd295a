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
#include <vector>

#include "core/io/wrf_file.hpp"

namespace wrf::base {

// One raw variable of a time in the precision the file stores it in: single precision when
// every value reads back exactly so, else double. Either widens to the same doubles.
class Raw {
public:
    static Result<Raw> read(const WrfFile& f, const char* name, std::size_t t, const std::vector<std::size_t>& want) {
        Raw r;
        if (f.fits_f32(name)) {
            WRF_TRY(r.f32_, f.read_grid_f32(name, t, want));
            r.single_ = true;
        } else {
            WRF_TRY(r.f64_, f.read_grid(name, t, want));
        }
        return r;
    }
    std::size_t size() const { return single_ ? f32_.size() : f64_.size(); }
    // fn(const float*) or fn(const double*).
    template <class Fn>
    decltype(auto) visit(Fn&& fn) const {
        return single_ ? fn(f32_.data()) : fn(f64_.data());
    }
    // Value i widened to double, for loops that mix several variables.
    double at(std::size_t i) const { return single_ ? static_cast<double>(f32_[i]) : f64_[i]; }

private:
    bool single_ = false;
    FieldFloats f32_;
    std::vector<double> f64_;
};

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
