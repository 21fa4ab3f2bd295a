// Severe-weather composite parameters on the grid: STP (fixed and effective
// layer), SCP, EHI, the tornadic EHI and tilting-and-stretching, the modified
// VTP, EBWD, the critical angle, SHIP, BRN, DCP, WNDG, ESP and MMP.
//
// The ingredients come from the CAPE, helicity and index families through the
// file's per-time cache, so a composite after its ingredients (or after
// another composite) costs little. Options an ingredient cannot honour are
// cleared in the ingredient's copy of the options; the caller's options are
// never changed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/met/wind.hpp"
#include "core/options.hpp"

namespace wrf {

// Registry entries.
Result<std::vector<double>> compute_stp_generic(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_stp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_stp_effective(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_scp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ehi(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_ehi(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ecape_scp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_tehi(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_tts(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_vtp_mod(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_effective_bulk_wind_difference(const WrfFile& f, std::size_t t,
                                                                   const ComputeOpts& o);
Result<std::vector<double>> compute_critical_angle(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_ship(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_bri(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_dcp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_wndg(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_esp(const WrfFile& f, std::size_t t, const ComputeOpts& o);
Result<std::vector<double>> compute_mmp(const WrfFile& f, std::size_t t, const ComputeOpts& o);

// One column's formulas and profile operations, exposed for the tests.
// Undefined (NaN) CAPE, SRH and ESRH terms count 0 where a formula clamps
// them; other undefined inputs propagate unless the formula gates them.
namespace composites {

using Span = std::span<const double>;
using met::wind::Wind;

double shear_term(double shear);  // m/s: 0 below 12.5, 1.5 from 30, else s/20
double lcl_term(double lcl);      // m AGL: 1 up to 1000, 0 from 2000, linear between

double stp_fixed(double sbcape, double sblcl, double srh1, double shr6);
// Before the effective-layer gate (0 without a surface-based layer).
double stp_effective(double mlcape, double mllcl, double mlcin, double esrh, double ebwd);
double scp(double mucape, double mucin, double esrh, double ebwd);
double tehi(double mlcape, double mlcin, double mllcl, double ml3cape, double sbcin, double srh1, double shr6);
double tts(double mlcape, double mlcin, double mllcl, double ml3cape, double sbcin, double srh1, double shr6);
double vtp_mod(double mlcape, double mlcin, double mllcl, double ml3cape, double esrh, double ebwd, double lr75);
double ship(double mucape, double mu_mixr, double lr75, double t500, double shr6, double frz);
double bri(double sbcape, double brn_shear);
double dcp(double dcape, double mucape, double shr6, double mw6);
double esp(double ml3cape, double mlcape, double lr03);
double wndg(double mlcape, double mlcin, double lr03, double mean_wind);
double mmp(double mucape, double max_shear, double lapse_3_8km, double mean_wind_3_12km);

// Profile operations on columns from the ground up (z in m AGL).
Wind interp_wind_at_height(Span u, Span v, Span z, double h);
double interp_scalar_at_height(Span z, Span f, double h);
// Mean from 0 m to `top`, each step weighted by its pressure thickness.
Wind pressure_weighted_layer_mean(Span u, Span v, Span z, Span p, double top);
// Largest |V(upper) - V(lower)| with the lower level in 0-1000 m and the
// upper in 6000-10000 m; NaN without such a pair.
double max_bulk_shear(Span u, Span v, Span z);
// Angle (degrees) between the storm-relative inflow at the ground and the
// 0-500 m shear; 0 when either vector vanishes.
double critical_angle(Wind storm, Wind surface, Wind at_500m);

}  // namespace composites

}  // namespace wrf
