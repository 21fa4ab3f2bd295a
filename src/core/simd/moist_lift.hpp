// The parcel buoyancy of many pressures at once on the widest vector unit the CPU has: the grid
// CAPE integral's inner loop (Exner factor, moist-adiabat secant solve, mixing ratios, virtual
// temperature excess). Each lane runs the scalar formulas' IEEE operations in their order, so a
// lane's result does not depend on its neighbours; only the logarithms and exponentials come
// from vector code (within a few units in the last place of std::log / std::exp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wrf::simd {

// What the buoyancy of one lifted parcel depends on (see thermo::cape_cin_core).
struct ParcelLanes {
    double p_lcl;  // hPa
    double theta;  // K, dry branch
    double w0;     // g/kg, dry branch
    double thm;    // degC, saturated-adiabat label
    double wthm;   // wobus(thm)
    double ln_ref;  // std::log(1000)
};

// out[i] = ln x[i] for n values; lanes outside (0, DBL_MAX] (and NaN) take std::log.
void log_lanes(const double* x, double* out, std::size_t n);

// For n pressures x (hPa) with their ln x and the environment's temperature and dewpoint (degC)
// there: es = parcel minus environment virtual temperature (K); tp = the moist parcel
// temperature (degC, NaN on the dry branch); rate = the secant's last slope (NaN where none).
// guess_t / guess_rate (nullptr for none, NaN lanes for none) start a lane's secant from an
// estimate instead of the dry adiabat. Every array holds n rounded up to a multiple of 8
// values; the lanes past n are read and written but mean nothing.
void parcel_excess_lanes(const ParcelLanes& pr, const double* x, const double* lnx, const double* env_t,
                         const double* env_td, const double* guess_t, const double* guess_rate, double* es, double* tp,
                         double* rate, std::size_t n);

// The environment (degC) at n pressures x (ln x in lnx) of a column of levels levels (p, lnp, t,
// td) by linear interpolation in ln p between levels idx[i] and idx[i] + 1, where that pair is the
// first one bracketing x (the pair the column search finds). idx[i] outside [0, levels - 1) or a
// pair that does not qualify leaves ok[i] = 0 for the caller's search. Returns whether every lane
// qualified. Every array holds n rounded up to a multiple of 8 values.
bool env_lanes(const double* p, const double* lnp, const double* t, const double* td, std::size_t levels,
               const std::int64_t* idx, const double* x, const double* lnx, double* env_t, double* env_td,
               unsigned char* ok, std::size_t n);

// out[i] = ln(a[i] / b[i]) for the close pressures of one integration step: the series
// 2 atanh(u), u = (a - b) / (a + b), where u < 1/8 (to an ulp or two of std::log), std::log
// elsewhere (also NaN). Any n.
void ln_ratio_lanes(const double* a, const double* b, double* out, std::size_t n);

}  // namespace wrf::simd
