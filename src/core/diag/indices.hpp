// Column indices: lapse rates, freezing and wet-bulb-zero heights, K index,
// Total Totals, layer-mean moisture and humidity, LCL, convective and maximum
// temperatures, wet-bulb potential temperature, the Fosberg, Haines and
// Hot-Dry-Windy fire-weather indices and downdraft CAPE.
//
// None of them fails on bad data: a column without an answer is NaN or 0 as
// each row states; errors come only from reading the base fields.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

// Registry entries.
Result<std::vector<double>> compute_lapse_rate(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lapse_rate_0_3km(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lapse_rate_700_500(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_freezing_level(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_wet_bulb_0(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_k_index(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_total_totals(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mean_mixr(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_low_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mid_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_dgz_rh(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_lcl_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_convective_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_max_temp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_theta_w(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_fosberg(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_haines(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_hdw(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_dcape(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// Downdraft CAPE grid, cached under "dcape_{t}_{lake}" (reads lake_interp).
Result<Field> dcape_field(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// Column operations, exposed for the composites and the tests. Columns run
// from the ground up; pressures in hPa, temperatures in degC.
namespace indices {

// Value of x at pressure P, linear in pressure, from the first pair of
// entries (scanning upward) whose pressures and values are finite and
// bracket P inclusively; NaN without one or with unequal lengths.
double value_at_pressure(std::span<const double> p, std::span<const double> x, double P);

// Mean mixing ratio (g/kg) of the layer from pressure b up to c (b > c),
// sampled every 1 hPa; NaN when there is no layer or no finite sample.
double layer_mean_mixing_ratio(std::span<const double> p, std::span<const double> td, double b, double c);

// Pressure-weighted mean relative humidity (%) of the layer b..c, same samples.
double layer_mean_rh(std::span<const double> p, std::span<const double> t, std::span<const double> td, double b,
                     double c);

// Downdraft CAPE (J/kg) of a surface-augmented column (entry 0 the surface).
double downdraft_cape(std::span<const double> p, std::span<const double> t, std::span<const double> td,
                      std::span<const double> z);

// Pressure (hPa) in the middle of the downdraft source layer of such a column, NaN
// when there is none. `exhaustive` takes every layer's mean instead of ruling
// layers out by bounds first (the same answer, slower).
double downdraft_source_pressure(std::span<const double> p, std::span<const double> t,
                                 std::span<const double> td, bool exhaustive = false);

// Haines index (950-850 hPa form) of a model column; NaN where 950 or 850 hPa
// is never crossed (below ground).
double haines_index(std::span<const double> p, std::span<const double> t, std::span<const double> q);

double fosberg_index(double t2_k, double q2, double psfc_pa, double u10, double v10);
double hot_dry_windy(double t2_k, double q2, double psfc_pa, double u10, double v10);

}  // namespace indices

}  // namespace wrf
