// The analysed sounding: the column as a sounding profile, every sounding parameter and the
// entraining-parcel summaries of three parcels.
#pragma once

#include <array>
#include <vector>

#include "ecape/plumeline.hpp"
#include "skewt/params/params.hpp"
#include "skewt/params/profile.hpp"
#include "sounding/column.hpp"

namespace wrf::sounding {

// Heights in metres, energies in J/kg; NaN where unknown.
struct EcapeSummary {
    double ecape = NAN;       // entraining CAPE (derived entrainment)
    double ncape = NAN;       // its NCAPE
    double cape = NAN;        // undiluted parcel (entrainment 0)
    double cin = NAN;
    double cape_0_3km = NAN;  // undiluted positive buoyancy over the 3 km above the parcel's start
    double cape_0_6km = NAN;
    double lfc_agl = NAN;
    double el_agl = NAN;
};

struct EcapeProfileInputs {
    std::vector<double> pressure_pa, height_m, temperature_k, dewpoint_k, u_ms, v_ms;
    double surface_height_m = NAN;
};

struct NativeSounding {
    skewt::ComputedParams params;
    SoundingMetadata metadata;
    skewt::Profile profile;
    std::array<EcapeSummary, 3> ecape_parcels;  // surface-based, mixed-layer, most-unstable

    static SoundingResult<NativeSounding> from_column(const SoundingColumn& column);
};

SoundingResult<skewt::Profile> to_parvel_profile(const SoundingColumn& column);
EcapeProfileInputs ecape_inputs(const skewt::Profile& profile);
// Parcel types: plumeline::CapeType::SurfaceBased, MixedLayer or MostUnstable.
EcapeSummary verified_ecape_parcel(const EcapeProfileInputs& in, plumeline::CapeType type);
double positive_buoyancy_to_depth(const plumeline::EcapeParcelResult& result, double depth);

}  // namespace wrf::sounding
