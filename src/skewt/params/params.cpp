// The full parameter set of one sounding.
#include "skewt/params/params.hpp"

#include <algorithm>
#include <cmath>

#include "skewt/params/indices.hpp"
#include "skewt/params/winds.hpp"

namespace wrf::skewt {

namespace {

// Builds the full ComputedParams of one profile. It lifts surface, mixed-layer and most-unstable
// parcels, finds the effective inflow layer, then derives storm motions, helicity, shears and
// thermodynamic indices, and last the composites built from them. The order in compute_all_params
// matters: parcels before the effective layer, right_mover before helicity and critical angle,
// effective layer and most-unstable parcel before the effective bulk wind difference, and
// everything before the composites. A composite is absent when any of its inputs is unusable,
// except ship and vtp_mod, which are set to 0 when their shear or lapse-rate inputs are absent.
// Shears are turned from knots into m/s with kKtToMs before they feed composites.
constexpr double kKtToMs = 0.514444;

OptF64 fin_opt(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// Present only when usable (finite and not the missing marker).
bool all_usable(std::initializer_list<OptF64> xs) {
    // An absent optional or a present but unusable value fails the check.
    for (const auto& x : xs)
        if (!x || !usable(*x)) return false;
    return true;
}

OptF64 u(double x) { return usable(x) ? OptF64{x} : std::nullopt; }

double mag(const WindUV& w) { return std::hypot(w.u, w.v); }

template <class T>
std::optional<T> ok(winds::WindResult<T>&& r) {
    // The WindResult's error is dropped; only presence matters here.
    if (!r) return std::nullopt;
    return std::move(r).value();
}

WindUV shear_to(const Profile& prof, double p) {
    auto s = winds::wind_shear(prof, prof.sfc_pres(), p);
    // A failed shear gives NaN components, so mag yields NaN and fin_opt drops it downstream.
    return s ? *s : WindUV{NAN, NAN};
}

// Terms of the composites.
double lcl_term(double lcl) { return lcl < 1000.0 ? 1.0 : lcl > 2000.0 ? 0.0 : (2000.0 - lcl) / 1000.0; }
// Example: cin -125 gives (−125+200)/150 = 0.5.
double cin_term(double cin) { return cin > -50.0 ? 1.0 : cin < -200.0 ? 0.0 : (cin + 200.0) / 150.0; }
// Example: 25 m/s gives 1.25. The term is 0 below 12.5 and 1.5 above 30.
double shear_term_15(double s) { return s < 12.5 ? 0.0 : s > 30.0 ? 1.5 : s / 20.0; }

}  // namespace

namespace composites {

OptF64 stp_fixed(OptF64 sbcape, OptF64 sb_lcl, OptF64 srh01, OptF64 shear06) {
    if (!all_usable({sbcape, sb_lcl, srh01, shear06})) return std::nullopt;
    // The shear term is 0 below 12.5 m/s and is capped at 30/20 = 1.5, so 20 m/s gives 1.
    const double st = *shear06 < 12.5 ? 0.0 : std::min(*shear06, 30.0) / 20.0;
    return fin_opt(*sbcape / 1500.0 * lcl_term(*sb_lcl) * (*srh01 / 150.0) * st);
}

OptF64 stp_cin(OptF64 mlcape, OptF64 esrh, OptF64 ebwd, OptF64 ml_lcl, OptF64 mlcin) {
    if (!all_usable({mlcape, esrh, ebwd, ml_lcl, mlcin})) return std::nullopt;
    // The product is clamped at 0, so negative helicity cannot give a negative score.
    return fin_opt(std::max(
        0.0, *mlcape / 1500.0 * (*esrh / 150.0) * shear_term_15(*ebwd) * lcl_term(*ml_lcl) * cin_term(*mlcin)));
}

OptF64 scp(OptF64 mucape, OptF64 esrh, OptF64 ebwd) {
    if (!all_usable({mucape, esrh, ebwd})) return std::nullopt;
    // The shear term is 0 below 10 m/s and reaches its cap of 1 at 20.
    const double st = *ebwd < 10.0 ? 0.0 : std::min(*ebwd, 20.0) / 20.0;
    return fin_opt(*mucape / 1000.0 * (*esrh / 50.0) * st);
}

OptF64 ehi(OptF64 cape, OptF64 srh) {
    if (!all_usable({cape, srh})) return std::nullopt;
    return fin_opt(*cape * *srh / 160000.0);
}

namespace {
// Any one of strong surface CIN, mixed-layer CIN below -100, or an LCL above 1700 m makes tehi and
// tts return 0 instead of absent.
bool capped(double sbcin, double mlcin, double ml_lcl) { return sbcin < -200.0 || mlcin < -100.0 || ml_lcl > 1700.0; }
}  // namespace

OptF64 tehi(OptF64 mlcape, OptF64 srh01, OptF64 ml_cape3, OptF64 shear06, OptF64 sbcin, OptF64 mlcin, OptF64 ml_lcl) {
    if (!all_usable({mlcape, srh01, ml_cape3, shear06, sbcin, mlcin, ml_lcl})) return std::nullopt;
    if (capped(*sbcin, *mlcin, *ml_lcl)) return 0.0;
    const double b = *ml_cape3 > 300.0 ? 1.5 : *ml_cape3 / 200.0;
    // With mlcape above 1500, a small 3 km CAPE no longer pulls the term below 1. Example:
    // ml_cape3 100 gives b = 0.5, but c3 = 1 when mlcape is 2000.
    const double c3 = (*mlcape > 1500.0 && b <= 1.0) ? 1.0 : b;
    return fin_opt(std::max(0.0, *mlcape * *srh01 / 160000.0 * c3 * shear_term_15(*shear06)));
}

OptF64 tts(OptF64 mlcape, OptF64 srh01, OptF64 ml_cape3, OptF64 shear06, OptF64 sbcin, OptF64 mlcin, OptF64 ml_lcl) {
    if (!all_usable({mlcape, srh01, ml_cape3, shear06, sbcin, mlcin, ml_lcl})) return std::nullopt;
    if (capped(*sbcin, *mlcin, *ml_lcl)) return 0.0;
    const double m = *mlcape < 2000.0 ? 1.0 : *mlcape > 3000.0 ? 1.5 : *mlcape / 2000.0;
    // The 3 km CAPE is capped at 150 before weighting, and m rises from 1 at 2000 J/kg to 1.5
    // above 3000.
    return fin_opt(std::max(0.0, m * (std::min(*ml_cape3, 150.0) * *srh01 / 6500.0) * shear_term_15(*shear06)));
}

}  // namespace composites

double lapse_rate_agl(const Profile& prof, double z1, double z2) {
    // Mismatched arrays, or a layer thinner than 1 m, give NaN.
    if (prof.hght.size() != prof.tmpc.size() || !(std::abs(z2 - z1) > 1.0)) return NAN;
    const double zs = prof.sfc_hght();
    // Between consecutive levels where both height and temperature are defined.
    auto t_at = [&](double z) {
        bool have = false;
        double h0 = 0.0, t0 = 0.0;
        for (std::size_t i = 0; i < prof.size(); ++i) {
            const double h1 = prof.hght[i], t1 = prof.tmpc[i];
            if (!std::isfinite(h1) || !std::isfinite(t1)) continue;
            // Unlike indices::lapse_rate, this interpolates temperature linearly in height between
            // defined levels, and the bracket may run in either direction.
            if (have && ((h0 <= z && z <= h1) || (h1 <= z && z <= h0))) {
                if (std::abs(h1 - h0) < 1e-6) return t0;
                return t0 + (t1 - t0) * (z - h0) / (h1 - h0);
            }
            have = true;
            h0 = h1;
            t0 = t1;
        }
        return static_cast<double>(NAN);
    };
    const double t1 = t_at(zs + z1), t2 = t_at(zs + z2);
    // When either height lies outside the defined levels, t_at returns NaN and so does the result.
    return -(t2 - t1) / (z2 - z1) * 1000.0;
}

ComputedParams compute_all_params(const Profile& prof) {
    using namespace parcel;
    ComputedParams c;
    // The parcel profile is built once and shared by every parcel, DCAPE and effective-layer call.
    const parcel::Profile pp = parcel::Profile::from_profile(prof);
    const double ps = prof.sfc_pres();
    const double zs = prof.sfc_hght();
    auto p_agl = [&](double z) { return prof.pres_at_height(zs + z); };
    auto agl = [&](double p) {
        const double h = prof.interp_hght(p);
        return std::isfinite(h) ? h - zs : static_cast<double>(NAN);
    };

    const ParcelDefinition sb_def = define_parcel(pp, ParcelRequest::surface());
    const ParcelDefinition mu_def = define_parcel(pp, ParcelRequest::most_unstable(300.0));
    c.sb_parcel = parcelx(pp, sb_def);
    c.ml_parcel = parcelx(pp, define_parcel(pp, ParcelRequest::mixed_layer(100.0)));
    // Often the surface parcel is the most unstable one: the same start lifts the same way.
    if (mu_def.pres == sb_def.pres && mu_def.tmpc == sb_def.tmpc && mu_def.dwpc == sb_def.dwpc)
        c.mu_parcel = c.sb_parcel;
    else
        c.mu_parcel = parcelx(pp, mu_def);
    c.dcape = parcel::dcape(pp);
    // eb and et are pressures. The effective-layer helicity and bulk shear below use them only
    // after agl turns them into heights above ground.
    const auto [eb, et] = effective_inflow_layer(pp, &c.mu_parcel, 100.0, -250.0, &c.sb_parcel);
    c.eff_inflow_bottom = fin_opt(eb);
    c.eff_inflow_top = fin_opt(et);

    // The 0-6 km mean wind comes from the Bunkers motion's samples.
    std::optional<winds::WindResult<WindUV>> mean06;
    // The Bunkers call may fill mean06 with its 0-6 km mean wind. When it does not, mean_wind is
    // computed directly further down.
    if (auto bk = ok(winds::non_parcel_bunkers_motion(prof, &mean06))) {
        c.right_mover = bk->first;
        c.left_mover = bk->second;
    }
    if (auto cf = ok(winds::corfidi_mcs_motion(prof))) {
        c.corfidi_upshear = cf->first;
        c.corfidi_downshear = cf->second;
    }
    // rm is read after the Bunkers step, so all helicities and the critical angle use whatever
    // right_mover holds at this point.
    const WindUV rm = c.right_mover;
    if (auto h = ok(winds::helicity(prof, 0.0, 1000.0, rm.u, rm.v))) {
        c.srh_0_1km = fin_opt(h->total);
        c.srh_0_1km_positive = h->positive;
        c.srh_0_1km_negative = h->negative;
    }
    if (auto h = ok(winds::helicity(prof, 0.0, 3000.0, rm.u, rm.v))) {
        c.srh_0_3km = fin_opt(h->total);
        c.srh_0_3km_positive = h->positive;
        c.srh_0_3km_negative = h->negative;
    }
    const double eb_h = agl(eb), et_h = agl(et);
    // Effective helicity needs finite heights with the base below the top; otherwise it stays
    // absent.
    if (std::isfinite(eb_h) && std::isfinite(et_h) && eb_h < et_h)
        if (auto h = ok(winds::helicity(prof, eb_h, et_h, rm.u, rm.v))) c.effective_srh = fin_opt(h->total);

    c.shear_0_1km = shear_to(prof, p_agl(1000.0));
    c.shear_0_3km = shear_to(prof, p_agl(3000.0));
    const double p6 = p_agl(6000.0);
    c.shear_0_6km = shear_to(prof, p6);
    c.shear_0_8km = shear_to(prof, p_agl(8000.0));
    // Effective bulk wind difference: from the effective-layer base to half
    // the most-unstable equilibrium-level height above it.
    const double el_msl = c.mu_parcel.el_hght + zs;
    // Example: eb_h 0, zs 200 and el_hght 10000 give el_msl 10200, base 200, and a top at 5200 m
    // MSL.
    if (std::isfinite(eb_h) && std::isfinite(el_msl)) {
        const double base = eb_h + zs;
        const double ptop = prof.pres_at_height(base + (el_msl - base) / 2.0);
        if (auto s = ok(winds::wind_shear(prof, eb, ptop))) c.effective_bulk_shear = fin_opt(mag(*s) * kKtToMs);
    }
    if (!mean06) mean06.emplace(winds::mean_wind(prof, ps, p6));
    if (auto m = ok(std::move(*mean06))) c.mean_wind_0_6km = *m;

    c.k_index = indices::k_index(prof);
    c.total_totals = indices::t_totals(prof);
    const double t850 = prof.interp_tmpc(850.0), t500 = prof.interp_tmpc(500.0), d850 = prof.interp_dwpc(850.0);
    c.vertical_totals = fin_opt(t850 - t500);
    c.cross_totals = fin_opt(d850 - t500);
    c.precip_water = indices::precip_water(prof);
    c.convective_temperature = indices::conv_t(prof);
    c.max_temperature =
        fin_opt((prof.interp_tmpc(ps - 100.0) + 273.15 + 2.0) * std::pow(ps / (ps - 100.0), parcel::kKappa) - 273.15);
    c.lapse_0_3km = indices::lapse_rate(prof, 0.0, 3000.0, false);
    c.lapse_3_6km = indices::lapse_rate(prof, 3000.0, 6000.0, false);
    c.lapse_700_500 = indices::lapse_rate(prof, 700.0, 500.0, true);
    c.lapse_850_500 = indices::lapse_rate(prof, 850.0, 500.0, true);
    // The freezing and wet-bulb-zero pressures are stored as heights above ground.
    if (auto p = indices::temp_lvl(prof, false, 0.0)) c.freezing_level = fin_opt(agl(*p));
    if (auto p = indices::temp_lvl(prof, true, 0.0)) c.wet_bulb_zero = fin_opt(agl(*p));

    c.thetae_diff = indices::thetae_diff(prof);
    c.mean_mixratio = indices::mean_mixratio(prof);
    c.mean_rh = indices::mean_relh(prof);
    c.mean_rh_700_500 = indices::mean_relh(prof, 700.0, 500.0);
    if (auto a = ok(winds::critical_angle(prof, rm.u, rm.v))) c.critical_angle = fin_opt(*a);
    // Each wind is interpolated at the pressure of its AGL height and stored through comp2vec.
    for (auto [z, dst] : {std::pair{1000.0, &c.wind_1km}, std::pair{6000.0, &c.wind_6km}}) {
        const WindUV w = prof.interp_wind(p_agl(z));
        *dst = comp2vec(w.u, w.v);
    }

    // Composites.
    namespace cm = composites;
    const ParcelResult &sb = c.sb_parcel, &ml = c.ml_parcel, &mu = c.mu_parcel;
    // The 0-6 km shear in m/s feeds stp_fixed, tehi, tts and ship.
    const OptF64 shear06 = fin_opt(mag(c.shear_0_6km) * kKtToMs);
    c.stp_fixed = cm::stp_fixed(u(sb.cape), u(sb.lcl_hght), c.srh_0_1km, shear06);
    c.stp_cin = cm::stp_cin(u(ml.cape), c.effective_srh, c.effective_bulk_shear, u(ml.lcl_hght), u(ml.cin));
    c.scp = cm::scp(u(mu.cape), c.effective_srh, c.effective_bulk_shear);
    c.ehi_0_1km = cm::ehi(u(sb.cape), c.srh_0_1km);
    c.ehi_0_3km = cm::ehi(u(sb.cape), c.srh_0_3km);
    c.tehi = cm::tehi(u(ml.cape), c.srh_0_1km, u(ml.cape_3km), shear06, u(sb.cin), u(ml.cin), u(ml.lcl_hght));
    c.tts = cm::tts(u(ml.cape), c.srh_0_1km, u(ml.cape_3km), shear06, u(sb.cin), u(ml.cin), u(ml.lcl_hght));
    if (shear06 && c.lapse_700_500) {
        double mr = NAN;
        // The mixing ratio comes from the most-unstable parcel's starting pressure and dewpoint. A
        // non-positive pressure leaves it NaN, and ship then returns absent.
        if (mu.pres > 0.0) {
            const double e = vappres(mu.dwpc);
            mr = 1000.0 * 0.62197 * e / (mu.pres - e);
        }
        // A missing freezing level becomes NaN, which also makes ship absent.
        const double frz = nan_or(c.freezing_level);
        c.ship = indices::ship(mu.cape, mr, *c.lapse_700_500, t500, *shear06, frz);
    } else {
        c.ship = 0.0;
    }
    if (c.lapse_700_500 && c.effective_bulk_shear && c.effective_srh)
        c.vtp_mod = indices::vtp_mod(ml.cape, *c.effective_srh, *c.effective_bulk_shear, ml.lcl_hght, ml.cin,
                                     ml.cape_3km, *c.lapse_700_500);
    else
        c.vtp_mod = 0.0;
    return c;
}

}  // namespace wrf::skewt
