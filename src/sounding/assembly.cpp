/*
 * Turns a sounding column into the analysed sounding. The column is validated and becomes a
 * sounding profile with winds in knots, and every profile parameter is computed from it. The
 * profile is then converted back into SI arrays for the entraining-parcel library. Each of three
 * parcel types is run twice, once with the library's entrainment and once with entrainment set to
 * zero. The entraining run supplies ECAPE and NCAPE; the undiluted run supplies CAPE, CIN, shallow
 * CAPE and the LFC and EL heights.
 */
#include "sounding/assembly.hpp"

#include <algorithm>
#include <cmath>

namespace wrf::sounding {

namespace {

constexpr double kMsToKt = 1.9438444924406046;
constexpr double kKtToMs = 0.5144444444444445;

// Both runs of a parcel start from these options, so the entraining and undiluted results differ
// only in entrainment_rate.
plumeline::EcapeParcelOptions options_for(plumeline::CapeType type) {
    plumeline::EcapeParcelOptions o;
    o.cape_type = type;
    o.mixed_layer_depth = 10000.0;
    o.inflow_bottom = 0.0;
    o.inflow_top = 1000.0;
    o.storm_motion_type = plumeline::StormMotionType::RightMoving;
    o.pseudoadiabatic = true;
    return o;
}

plumeline::Expected<plumeline::EcapeParcelResult> run(const EcapeProfileInputs& in,
                                                       const plumeline::EcapeParcelOptions& o) {
    return plumeline::calc_ecape_parcel(in.height_m, in.pressure_pa, in.temperature_k, in.dewpoint_k, in.u_ms, in.v_ms,
                                        o);
}

}  // namespace

SoundingResult<skewt::Profile> to_parvel_profile(const SoundingColumn& c) {
    // The column must pass validation before any conversion, so the profile never sees mismatched
    // lengths, non-finite values or non-monotonic pressure or height.
    if (auto e = c.validate()) return std::move(*e);
    std::vector<double> u(c.u_ms.size()), v(c.v_ms.size());
    for (std::size_t k = 0; k < u.size(); ++k) u[k] = c.u_ms[k] * kMsToKt;
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = c.v_ms[k] * kMsToKt;
    // Missing latitude or longitude becomes NaN, and the last field is always NaN here.
    skewt::StationInfo st{c.metadata.source, c.metadata.valid_time, c.metadata.lat.value_or(NAN),
                          c.metadata.lon.value_or(NAN), NAN};
    auto p = skewt::Profile::from_uv(c.pressure_hpa, c.height_m_msl, c.temperature_c, c.dewpoint_c, u, v,
                                     c.omega_pa_s, std::move(st));
    // Profile construction errors are carried on as sounding profile errors holding their display
    // text.
    if (!p.ok()) return SoundingError::profile(p.error().display());
    return std::move(p).value();
}

EcapeProfileInputs ecape_inputs(const skewt::Profile& prof) {
    EcapeProfileInputs in;
    for (std::size_t k = 0; k < prof.pres.size(); ++k) {
        const double p = prof.pres[k] * 100.0, z = prof.hght[k];
        const double t = prof.tmpc[k] + 273.15, td = prof.dwpc[k] + 273.15;
        const double u = prof.u[k] * kKtToMs, v = prof.v[k] * kKtToMs;
        // A level with any non-finite value, or a non-positive pressure, temperature or dewpoint,
        // is dropped rather than failing the whole profile. The six arrays therefore stay equally
        // long but may be shorter than the profile.
        if (!(std::isfinite(p) && p > 0 && std::isfinite(z) && std::isfinite(t) && t > 0 && std::isfinite(td) &&
              td > 0 && std::isfinite(u) && std::isfinite(v)))
            continue;
        in.pressure_pa.push_back(p);
        in.height_m.push_back(z);
        in.temperature_k.push_back(t);
        in.dewpoint_k.push_back(td);
        in.u_ms.push_back(u);
        in.v_ms.push_back(v);
    }
    // The surface height is the first kept level, which need not be the profile's first level.
    if (!in.height_m.empty()) in.surface_height_m = in.height_m.front();
    return in;
}

// Trapezoid integral of positive buoyancy from the parcel profile's first height up to that height
// plus depth. For example, with heights 0 and 1000, buoyancy -0.01 and 0.03 and depth 3000, the
// crossing is at g = 0.25, so the sum is 0.5 * 0.03 * 1000 * 0.75 = 11.25.
double positive_buoyancy_to_depth(const plumeline::EcapeParcelResult& r, double depth) {
    const auto& z = r.profile.height;
    const auto& b = r.profile.buoyancy;
    // Without a usable profile, the result is 0 only when the run's CAPE is exactly zero, and NaN
    // otherwise.
    if (z.size() < 2 || z.size() != b.size()) return r.cape == 0.0 ? 0.0 : NAN;
    const double top = z[0] + depth;
    double sum = 0.0;
    for (std::size_t i = 1; i < z.size(); ++i) {
        const double z0 = z[i - 1], z1 = z[i];
        if (!(std::isfinite(z0) && std::isfinite(z1) && z0 < top && z0 < z1 && std::isfinite(b[i - 1]) &&
              std::isfinite(b[i])))
            continue;
        const double dz = std::min(z1, top) - z0;
        if (dz <= 0) continue;
        // For a segment that reaches past the top, f is the fraction below the top, and b1 becomes
        // the buoyancy linearly interpolated at the cut.
        const double f = std::clamp(dz / (z1 - z0), 0.0, 1.0);
        const double b0 = b[i - 1], b1 = b0 + (b[i] - b0) * f;
        if (b0 <= 0 && b1 <= 0) continue;
        if (b0 >= 0 && b1 >= 0) {
            sum += dz * (b0 + b1) / 2.0;
        } else if (b0 < 0 && b1 > 0) {
            // On a sign change, only the triangle on the positive side of the zero crossing, at
            // fraction g along the segment, is counted.
            const double g = std::clamp(-b0 / (b1 - b0), 0.0, 1.0);
            sum += 0.5 * b1 * dz * (1.0 - g);
        } else {
            const double g = std::clamp(b0 / (b0 - b1), 0.0, 1.0);
            sum += 0.5 * b0 * dz * g;
        }
    }
    return sum;
}

EcapeSummary verified_ecape_parcel(const EcapeProfileInputs& in, plumeline::CapeType type) {
    auto a = run(in, options_for(type));
    auto undiluted = options_for(type);
    undiluted.entrainment_rate = 0.0;
    auto b = run(in, undiluted);
    EcapeSummary s;
    // If either run fails, every field of the summary stays NaN.
    if (!a.ok() || !b.ok()) return s;
    s.ecape = a->ecape;
    s.ncape = a->ncape;
    s.cape = b->cape;
    s.cin = b->cin;
    s.cape_0_3km = positive_buoyancy_to_depth(*b, 3000.0);
    s.cape_0_6km = positive_buoyancy_to_depth(*b, 6000.0);
    // LFC and EL are made relative to the first kept level.
    if (b->lfc) s.lfc_agl = *b->lfc - in.surface_height_m;
    if (b->el) s.el_agl = *b->el - in.surface_height_m;
    return s;
}

SoundingResult<NativeSounding> NativeSounding::from_column(const SoundingColumn& column) {
    auto prof = to_parvel_profile(column);
    if (!prof.ok()) return std::move(prof).error();
    skewt::ComputedParams params = skewt::compute_all_params(*prof);
    std::array<EcapeSummary, 3> parcels{};
    const EcapeProfileInputs in = ecape_inputs(*prof);
    // With fewer than three usable levels, all three summaries stay NaN. Their order matches
    // ecape_parcels: surface-based, mixed-layer, then most-unstable.
    if (in.pressure_pa.size() >= 3) {
        parcels[0] = verified_ecape_parcel(in, plumeline::CapeType::SurfaceBased);
        parcels[1] = verified_ecape_parcel(in, plumeline::CapeType::MixedLayer);
        parcels[2] = verified_ecape_parcel(in, plumeline::CapeType::MostUnstable);
    }
    // The entraining values in the parameter record too, so the base image's table shows them.
    params.sb_ecape = parcels[0].ecape, params.sb_ncape = parcels[0].ncape;
    params.ml_ecape = parcels[1].ecape, params.ml_ncape = parcels[1].ncape;
    params.mu_ecape = parcels[2].ecape, params.mu_ncape = parcels[2].ncape;
    return NativeSounding{std::move(params), column.metadata, std::move(prof).value(), parcels};
}

}  // namespace wrf::sounding
