// Column CAPE/CIN after NCAR RIP's parcel method, as wrf-python's cape_2d and
// cape_3d use it: dry ascent to the LCL, then along a pseudoadiabat from the
// lookup table; buoyancy integrated over height.
//
// Columns run from the lowest model level upwards: p (hPa), t (K), q (kg/kg),
// z (m above sea level). Errors carry the solver's message as WrfError::Compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace wrf::met {

// Where a parcel's lift turns moist: LCL temperature (K), its theta-e (K) and
// LCL height (m).
struct ParcelStart {
    double tlcl, thte, zlcl;
};

// Scratch for one thread: buoyancy, height above the parcel start and
// accumulated buoyant energy of the samples of one lift, sized 2n + 1 so that
// lifting through n levels never allocates; and, for the level-wise passes,
// the column's environmental virtual temperature (n) with each level's
// pressure cell of the pseudoadiabat table and its weights (or, above the
// table, the dry factor (p/1000)^(R/cp)), and their per-level buffers (n each).
struct CapeWorkspace {
    std::vector<double> buoy, zrel, energy;
    std::vector<double> tv_env;
    std::vector<std::uint32_t> p_cell;  // kAboveTable: at or above the table's top pressure
    std::vector<double> p_frac, p_frac_c, p_dry;
    std::vector<double> lev_b, lev_h, lev_t, lev_x;
    std::vector<ParcelStart> starts;  // the level-wise driver's parcels
    std::vector<double> t_neg;        // per level: parcels colder than this have negative buoyancy (NaN: not yet known)
    static constexpr std::uint32_t kAboveTable = 0xffffffffu;
    static CapeWorkspace with_levels(std::size_t n);
    // The per-level lists at n levels.
    void size_levels(std::size_t n);
};

struct RipParcelResult {
    double cape;  // J/kg, NaN when there is no non-negative buoyancy at or above the LCL
    double cin;   // J/kg magnitude, NaN as cape, or when cape < 100
    double lcl;   // m above the start level
    double lfc;   // m above the start level
};

struct Cape2dColumn {
    double cape, cin;
    double lcl, lfc;  // m above ground
};

Status validate_profile(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                        std::span<const double> z);

// Lifts one parcel from level s with temperature tp, mixing ratio wp, and the
// lapse rate gamma (K/m) that places its LCL. Does not validate the profile.
Result<RipParcelResult> lift_parcel(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                                    std::span<const double> z, std::size_t s, double tp, double wp, double gamma,
                                    CapeWorkspace& ws);

// lift_parcel's results through the level-wise passes (one exp and the
// divisions of many levels in flight at once); lift_parcel itself wherever
// a level needs its checks, so results and messages are the same.
Result<RipParcelResult> lift_parcel_levels(std::span<const double> p, std::span<const double> t,
                                           std::span<const double> q, std::span<const double> z, std::size_t s,
                                           double tp, double wp, double gamma, CapeWorkspace& ws);

// Every level but the top as a parcel start; cape and cin have length n.
Status cape3d_column_into(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                          std::span<const double> z, std::span<double> cape, std::span<double> cin,
                          CapeWorkspace& ws);

// RIP's theta-e (K) at t (K), p (hPa), q (kg/kg; at least 1e-15 is used).
double rip_theta_e(double t, double p, double q);

// The level of highest theta-e in the lowest 3000 m above the terrain (the
// uppermost of equal ones; 0 when none qualifies).
std::size_t max_theta_e_level(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                              std::span<const double> z, double terrain);

// The 500 m mean parcel around the highest theta-e in the lowest 3000 m.
Result<Cape2dColumn> cape2d_column_with_workspace(std::span<const double> p, std::span<const double> t,
                                                  std::span<const double> q, std::span<const double> z,
                                                  double terrain, double psfc, CapeWorkspace& ws);

}  // namespace wrf::met
