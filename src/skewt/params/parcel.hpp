// Parcel analysis of one sounding: parcel starts, dry and moist lifting,
// CAPE/CIN with their levels, downdraft CAPE and the effective inflow layer.
//
// Works on the parcel profile below (pressures descending with index). This
// library's thermodynamics (polynomial saturation vapour pressure with an
// enhancement factor, Wobus moist adiabats) are its own, separate from the
// grid parcel code in core/met.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "skewt/params/profile.hpp"

namespace wrf::skewt::parcel {

inline constexpr double kGravity = 9.80665;
inline constexpr double kKappa = 0.28571426;
inline constexpr double kInvKappa = 3.5000003150000283;

// The four-array profile that parcels are lifted through, with two derived
// arrays: the virtual temperature (the temperature itself where the dewpoint
// is missing, NaN without a temperature) and the lifted theta-e (NaN without
// temperature or dewpoint). Pressures descend with the index,
// undefined ones last, as in a sounding Profile.
struct Profile {
    std::vector<double> pres;     // hPa
    std::vector<double> hght;     // m above sea level
    std::vector<double> tmpc;     // C
    std::vector<double> dwpc;     // C
    std::vector<double> vtmp;     // virtual temperature, C
    std::vector<double> thetae;   // theta-e by lifting to 100 hPa, C
    std::vector<double> ln_pres;  // natural log of pres, for interpolation
    std::vector<double> pi;       // (pres/1000)^kappa, for lifting level to level
    std::vector<double> inv_pi;   // (1000/pres)^kappa
    std::size_t sfc_index = 0;
    std::size_t top_index = 0;  // n - 1

    // The four arrays must have equal lengths (checked: a mismatch throws
    // std::invalid_argument, a caller error).
    static Profile make(std::vector<double> pres, std::vector<double> hght, std::vector<double> tmpc,
                        std::vector<double> dwpc, std::size_t sfc_index);
    // The parcel profile of a sounding profile (its arrays and surface index).
    static Profile from_profile(const skewt::Profile& prof);

    std::size_t size() const { return pres.size(); }
};

enum class ParcelKind : int {
    Surface = 0,
    SurfaceMeanMoisture = 1,
    MostUnstable = 2,
    MixedLayer = 3,
    UserDefined = 4,
};

// A parcel request: the kind and its parameters. depth is the layer depth
// (SurfaceMeanMoisture, MixedLayer) or search depth (MostUnstable) in hPa;
// pres/tmpc/dwpc are the UserDefined start.
struct ParcelRequest {
    ParcelKind kind = ParcelKind::Surface;
    double depth = 0.0;
    double pres = 0.0;
    double tmpc = 0.0;
    double dwpc = 0.0;

    static ParcelRequest surface() { return {}; }
    static ParcelRequest surface_mean_moisture(double depth) { return {ParcelKind::SurfaceMeanMoisture, depth}; }
    static ParcelRequest most_unstable(double depth) { return {ParcelKind::MostUnstable, depth}; }
    static ParcelRequest mixed_layer(double depth) { return {ParcelKind::MixedLayer, depth}; }
    static ParcelRequest user_defined(double p, double t, double td) {
        return {ParcelKind::UserDefined, 0.0, p, t, td};
    }
};

struct ParcelDefinition {
    ParcelRequest request;
    double pres;  // hPa
    double tmpc;  // C
    double dwpc;  // C
};

// Every scalar is NaN until set.
struct ParcelResult {
    std::vector<double> pressure_trace;     // hPa
    std::vector<double> temperature_trace;  // parcel virtual temperature, C
    double pres = NAN, tmpc = NAN, dwpc = NAN;  // starting state
    double cape = NAN;                          // J/kg
    double cin = NAN;                           // J/kg, <= 0
    double lcl_pres = NAN, lcl_hght = NAN;      // hPa, m above the surface
    double lfc_pres = NAN, lfc_hght = NAN;
    double el_pres = NAN, el_hght = NAN;
    double mpl_pres = NAN, mpl_hght = NAN;
    double cape_0c = NAN;
    double cape_3km = NAN, cape_6km = NAN;
    double li_500 = NAN, li_300 = NAN;
    double li_max = NAN, li_max_pres = NAN;
    // Largest environment-minus-parcel virtual temperature (C, floored at 0)
    // below the LFC, set when an LFC is found above a capped layer.
    double cap_strength = NAN, cap_pres = NAN;
    double min_buoyancy = NAN, min_buoyancy_pres = NAN;
    double p_0c = NAN, p_m10c = NAN, p_m20c = NAN, p_m30c = NAN;
    double hght_0c = NAN, hght_m10c = NAN, hght_m20c = NAN, hght_m30c = NAN;  // m above sea level
    double cape_m10c = NAN, cape_m20c = NAN, cape_m30c = NAN;
};

struct DcapeResult {
    std::vector<double> temperature_trace;  // C, surface first
    std::vector<double> pressure_trace;     // hPa, surface first
    double dcape = NAN;                     // J/kg
};

// Shared thermodynamics of the parcel library (C, hPa).
double sat_vappres(double t);               // hPa, polynomial
double mixratio(double p, double t);        // g/kg, with the enhancement factor
double virtemp(double p, double t, double td);  // C
double temp_at_mixratio(double w, double p);    // C
double wobf(double t);
// (p_LCL, T_LCL) of a parcel lifted dry from (p, t, td).
std::pair<double, double> drylift(double p, double t, double td);
// Temperature at p2 of the saturated parcel through (p, t), and the last secant slope.
std::pair<double, double> wetlift(double p, double t, double p2);
// Log-pressure interpolation of a parcel-profile array (NaN outside the profile).
double interp(const Profile& prof, const std::vector<double>& values, double p);

// Pressure where the environmental temperature equals t, NaN if never.
double temp_lvl(const Profile& prof, double t);
// Mean mixing ratio (g/kg) over pbot .. ptop every 1 hPa, and the sample count.
std::pair<double, std::size_t> mean_mixratio(const Profile& prof, double pbot, double ptop);
// Pressure of the most unstable level between pbot and ptop (pbot when none).
double most_unstable_level(const Profile& prof, double pbot, double ptop);

ParcelDefinition define_parcel(const Profile& prof, const ParcelRequest& request);

// Lift the parcel; pbot/ptop default to the surface and top pressures.
ParcelResult parcelx(const Profile& prof, const ParcelDefinition& def, std::optional<double> pbot = std::nullopt,
                     std::optional<double> ptop = std::nullopt);
// As parcelx, but only the starting state, cape and cin are set.
ParcelResult cape(const Profile& prof, const ParcelDefinition& def, std::optional<double> pbot = std::nullopt,
                  std::optional<double> ptop = std::nullopt);

DcapeResult dcape(const Profile& prof);

// (bottom pressure, top pressure) of the effective inflow layer, NaN when none.
// Without mu, the most-unstable (300 hPa) parcel's cape is computed here.
// Lifts already made from the whole profile (mu, and sfc when given) stand in
// for the lift of a level that starts from the same state.
std::pair<double, double> effective_inflow_layer(const Profile& prof, const ParcelResult* mu, double cape_min = 100.0,
                                                 double cin_min = -250.0, const ParcelResult* sfc = nullptr);

}  // namespace wrf::skewt::parcel
