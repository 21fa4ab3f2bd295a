#include "core/met/rip_cape.hpp"
#include "core/constants.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/met/rip_table.hpp"
#include "core/met/rip_theta_e_simd.hpp"

// Expressions below keep RIP's operation order (and its constants as computed
// values) on purpose: the results must agree with wrf-python's to the last bit
// before rounding to single precision.

namespace wrf::met {

namespace {

constexpr double kG = constants::kGravityWrf;
constexpr double kCp = constants::kCpWrf;
constexpr double kRd = constants::kRdWrf;
constexpr double kEps = constants::kEpsilon;
constexpr double kGamma = kRd / kCp;        // R/cp
constexpr double kGammaMd = 0.608 - 0.887;  // moist correction of R/cp
constexpr double kCpmd = 0.887;             // moist correction of cp
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMissingTemp = 1e9;  // table entries above this are missing

double virtual_t(double t, double w) { return t * (kEps + w) / (kEps * (1.0 + w)); }

double tlcl_from(double t, double e) { return 2840.0 / (std::log(std::pow(t, 3.5) / e) - 4.805) + 55.0; }

double theta_e(double t, double p, double w, double tlcl) {
    return t * std::pow(1000.0 / p, kGamma * (1.0 + kGammaMd * w)) *
           std::exp((3376.0 / tlcl - 2.54) * w * (1.0 + 0.81 * w));
}

WrfError at_level(const char* what, std::size_t k) { return WrfError::compute(what + std::to_string(k)); }

// Two levels at a time for the division-bound passes (each lane's IEEE
// division and arithmetic are those of the scalar code).
using V2 = double __attribute__((vector_size(16)));
V2 load2(const double* p) {
    V2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store2(double* p, V2 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

CapeWorkspace CapeWorkspace::with_levels(std::size_t n) {
    CapeWorkspace ws;
    ws.buoy.reserve(2 * n + 1);
    ws.zrel.reserve(2 * n + 1);
    ws.energy.reserve(2 * n + 1);
    ws.size_levels(n);  // once here, so that no column allocates
    ws.starts.reserve(n);
    ws.t_neg.reserve(n);
    return ws;
}

void CapeWorkspace::size_levels(std::size_t n) {
    if (p_cell.size() == n && lev_x.size() == n) return;
    p_cell.resize(n);
    for (auto* v : {&tv_env, &p_frac, &p_frac_c, &p_dry, &lev_b, &lev_h, &lev_t, &lev_x}) v->resize(n);
}

Status validate_profile(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                        std::span<const double> z) {
    const std::size_t n = p.size();

    if (n < 2) return WrfError::compute("RIP CAPE requires at least two vertical levels");
    if (t.size() != n || q.size() != n || z.size() != n)
        return WrfError::compute("RIP CAPE profile arrays have different lengths");
    // Every check at once on vector lanes; only a failing column walks the
    // levels again for the first fault's message.
    if (rip_profile_ok(p.data(), t.data(), q.data(), z.data(), n)) return {};
    for (std::size_t k = 0; k < n; ++k) {
        const bool ok = std::isfinite(p[k]) && p[k] > 0 && std::isfinite(t[k]) && t[k] > 0 && std::isfinite(q[k]) &&
                        q[k] > -kEps && q[k] < 1 && std::isfinite(z[k]);
        if (!ok) return at_level("invalid RIP CAPE input at vertical level ", k);
    }
    for (std::size_t k = 0; k + 1 < n; ++k)
        if (p[k + 1] >= p[k]) return WrfError::compute("RIP CAPE pressure must decrease from surface to model top");
    for (std::size_t k = 0; k + 1 < n; ++k)
        if (z[k] >= z[k + 1]) return WrfError::compute("RIP CAPE height must increase from surface to model top");
    return {};
}

namespace {

// The lift itself, level by level with every check: the reference the
// level-wise passes below must match, and their fallback.
Result<RipParcelResult> lift(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                             std::span<const double> z, std::size_t s, double tp, double wp, double gamma,
                             CapeWorkspace& ws) {
    const std::size_t n = p.size();
    auto env_tv = [&](std::size_t k) { return virtual_t(t[k], q[k]); };

    const double e = std::max(1e-20, wp * p[s] / (kEps + wp));
    const double tlcl = tlcl_from(tp, e);
    const double thte = theta_e(tp, p[s], wp, tlcl);
    const double zlcl = z[s] + (tp - tlcl) / gamma;
    if (!std::isfinite(tlcl) || !std::isfinite(thte) || !std::isfinite(zlcl))
        return at_level("invalid RIP parcel thermodynamics at vertical level ", s);

    // Below the LCL the parcel keeps the start level's own moisture.
    const double qs = q[s];
    const double dry_lapse = kG / (kCp * (1.0 + kCpmd * qs));
    const double tv_lcl = tlcl * (kEps + qs) / (kEps * (1.0 + qs));

    auto& buoy = ws.buoy;
    auto& zrel = ws.zrel;
    auto& energy = ws.energy;
    buoy.clear();
    zrel.clear();
    energy.clear();

    const bool start_saturated = z[s] >= zlcl;
    bool saturated = start_saturated;
    std::size_t lcl_index = 0;
    bool lcl_found = start_saturated;
    const PseudoadiabatTable* table = nullptr;
    std::size_t j_cell = 0, i_cell = 0;  // the parcel's table cells

    for (std::size_t k = s; k < n; ++k) {
        double tv_parcel, tv_env, height;
        bool at_lcl = false;
        if (z[k] < zlcl) {
            const double tlift = t[s] - dry_lapse * (z[k] - z[s]);
            tv_env = env_tv(k);
            tv_parcel = tlift * (kEps + qs) / (kEps * (1.0 + qs));
            height = z[k];
        } else if (!saturated) {
            if (k == 0) return WrfError::compute("RIP LCL interpolation has no lower model level");
            // The LCL sample takes this level's place.
            const double facden = 1.0 / (z[k] - z[k - 1]);
            const double w_lo = (z[k] - zlcl) * facden, w_hi = (zlcl - z[k - 1]) * facden;
            const double t_env = t[k - 1] * w_lo + t[k] * w_hi;
            const double q_env = q[k - 1] * w_lo + q[k] * w_hi;
            tv_env = virtual_t(t_env, q_env);
            tv_parcel = tv_lcl;
            height = zlcl;
            saturated = true;
            at_lcl = true;
        } else {
            if (!table) {
                const PseudoadiabatCell& cell = pseudoadiabat_cell();
                if (!cell.table) return WrfError::compute(cell.error);
                table = &*cell.table;
                j_cell = theta_e_cell(*table, thte);
            }
            double tlift;
            if (p[k] <= table->prs[kPsadiN - 1]) {
                tlift = thte * std::pow(p[k] / 1000.0, kGamma);  // above the table: dry
            } else {
                i_cell = pressure_cell_from(*table, p[k], i_cell);
                WRF_TRY(tlift, pseudoadiabat_in_cell(*table, j_cell, i_cell, thte, p[k]));
            }
            const double es = 6.112 * std::exp(17.67 * (tlift - 273.15) / (tlift - 29.65));
            const double wlift = kEps * es / (p[k] - es);
            tv_env = env_tv(k);
            tv_parcel = tlift * (kEps + wlift) / (kEps * (1.0 + wlift));
            height = z[k];
        }
        const double b = kG * (tv_parcel - tv_env) / tv_env;
        if (!std::isfinite(tv_parcel) || !std::isfinite(tv_env) || tv_env == 0.0)
            return at_level("non-finite RIP buoyancy at vertical level ", k);
        const double r = height - z[s];
        if (!buoy.empty() && b * buoy.back() < 0.0) {
            const double bp = buoy.back(), rp = zrel.back();
            buoy.push_back(0.0);
            zrel.push_back(rp + bp / (bp - b) * (r - rp));
        }
        buoy.push_back(b);
        zrel.push_back(r);
        if (at_lcl) {
            lcl_index = buoy.size() - 1;
            lcl_found = true;
        }
    }
    if (buoy.empty()) return WrfError::compute("RIP parcel lift produced no buoyancy samples");
    const std::size_t last = buoy.size() - 1;
    if (!lcl_found) lcl_index = last;

    energy.push_back(0.0);
    for (std::size_t j = 1; j <= last; ++j)
        energy.push_back(energy[j - 1] + 0.5 * (zrel[j] - zrel[j - 1]) * (buoy[j - 1] + buoy[j]));

    std::size_t el = 0;
    bool el_found = false;
    for (std::size_t k = last + 1; k-- > lcl_index;)
        if (buoy[k] >= 0.0) {
            el = k;
            el_found = true;
            break;
        }

    RipParcelResult res{};
    std::size_t lfc_index = last;
    if (!el_found) {
        res.cape = kNaN;
        res.cin = kNaN;
    } else {
        double emin = 9e9;
        for (std::size_t k = lcl_index; k <= el; ++k)
            if (energy[k] < emin) {
                emin = energy[k];
                lfc_index = k;
            }
        res.cape = std::max(energy[el] - emin, 0.1);
        res.cin = std::max(-emin, 0.1);
        if (res.cape < 100.0) res.cin = kNaN;
    }
    res.lcl = zrel[lcl_index];
    res.lfc = zrel[lfc_index];
    return res;
}


// A parcel's LCL temperature, theta-e and LCL height, as lift() derives them.
ParcelStart parcel_start(double p_s, double z_s, double tp, double wp, double gamma) {
    const double e = std::max(1e-20, wp * p_s / (kEps + wp));
    const double tlcl = tlcl_from(tp, e);
    return {tlcl, theta_e(tp, p_s, wp, tlcl), z_s + (tp - tlcl) / gamma};
}

// The column's shared per-level data (see CapeWorkspace) from level `from`
// up, the table cells from level `cells_from` up (no lift reads lower ones);
// false when an environmental virtual temperature is unusable, so that
// lift() must judge.
bool prepare_levels(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                    const PseudoadiabatTable& tab, CapeWorkspace& ws, std::size_t from = 0,
                    std::size_t cells_from = 0) {
    const std::size_t n = p.size();
    ws.size_levels(n);
    double* tv = ws.tv_env.data();
    std::size_t k2 = from;
    for (; k2 + 2 <= n; k2 += 2) {
        const V2 tk = load2(t.data() + k2), w = load2(q.data() + k2);
        store2(tv + k2, tk * (kEps + w) / (kEps * (1.0 + w)));  // virtual_t, two levels at once
    }
    for (; k2 < n; ++k2) tv[k2] = virtual_t(t[k2], q[k2]);
    bool env_ok = true;
    for (std::size_t k = from; k < n; ++k) env_ok &= std::isfinite(tv[k]) & (tv[k] != 0.0);
    std::size_t i = 0;
    for (std::size_t k = cells_from; k < n; ++k) {
        if (p[k] <= tab.prs[kPsadiN - 1]) {
            ws.p_cell[k] = CapeWorkspace::kAboveTable;
            ws.p_frac[k] = 0.0;
            ws.p_frac_c[k] = 0.0;
            ws.p_dry[k] = std::pow(p[k] / 1000.0, kGamma);
            continue;
        }
        // Up the axis from the level below's cell; the table's top pressure
        // is below p[k], so the walk stops there at the latest.
        if (tab.prs[i] < p[k]) i = 0;
        while (tab.prs[i + 1] >= p[k]) ++i;
        const std::size_t cell = std::min<std::size_t>(i, kPsadiN - 3);
        const double fi = (tab.prs[cell] - p[k]) / (tab.prs[cell] - tab.prs[cell + 1]);
        ws.p_cell[k] = static_cast<std::uint32_t>(cell);
        ws.p_frac[k] = fi;
        ws.p_frac_c[k] = 1.0 - fi;
        ws.p_dry[k] = 0.0;
    }
    return env_ok;
}

// The parcel temperature (K) below which lift() certainly finds negative
// buoyancy at level k, or -inf; worked out once per column and level, on
// first need. Buoyancy rises with the parcel temperature where the vapour
// pressure stays below half the pressure, so one checked point that lift()'s
// own arithmetic puts clearly below the air's virtual temperature bounds every
// colder parcel, rounding included.
double negative_below(std::span<const double> p, CapeWorkspace& ws, std::size_t k) {
    if (!std::isnan(ws.t_neg[k])) return ws.t_neg[k];
    // Parcels scan down from the top, so every level below k is still open
    // too: work out a block of them together, their exp chains side by side.
    constexpr std::size_t kBlock = 8;
    const std::size_t k0 = k + 1 >= kBlock ? k + 1 - kBlock : 0, m = k + 1 - k0;
    auto vapour = [](double tk) { return 6.112 * std::exp(17.67 * (tk - 273.15) / (tk - 29.65)); };
    // The temperature whose saturated virtual temperature is the air's, by a few fixed-point steps.
    double tk[kBlock], es[kBlock];
    bool usable[kBlock];
    for (std::size_t j = 0; j < m; ++j) {
        tk[j] = ws.tv_env[k0 + j];
        usable[j] = true;
    }
    for (int it = 0; it < 3; ++it) {
        for (std::size_t j = 0; j < m; ++j) es[j] = vapour(tk[j]);
        for (std::size_t j = 0; j < m; ++j) {
            const double pk = p[k0 + j], te = ws.tv_env[k0 + j];
            usable[j] = usable[j] && es[j] < 0.5 * pk;
            const double w = kEps * es[j] / (pk - es[j]);
            tk[j] = usable[j] ? te * kEps * (1.0 + w) / (kEps + w) : te;
        }
    }
    for (std::size_t j = 0; j < m; ++j) {
        double& slot = ws.t_neg[k0 + j];
        slot = -std::numeric_limits<double>::infinity();
        if (!usable[j]) continue;
        const double pk = p[k0 + j], te = ws.tv_env[k0 + j];
        for (const double margin : {0.05, 1.0}) {
            const double lo = tk[j] - margin;
            const double e_lo = vapour(lo);
            const double w = kEps * e_lo / (pk - e_lo);
            const double excess = lo * (kEps + w) / (kEps * (1.0 + w)) - te;
            if (lo > 100.0 && e_lo < 0.5 * pk && excess < -1e-9 * te) {
                slot = lo;
                break;
            }
        }
    }
    return ws.t_neg[k];
}

// True when lift()'s arithmetic certainly gives a negative buoyancy to a
// saturated parcel at tl (K) against the virtual temperature te at pk (hPa),
// with no per-column set-up: below freezing the exp of the vapour pressure is
// at most the reciprocal of its inverse's truncated series, and the parcel's
// virtual temperature grows with its vapour pressure.
inline bool certainly_negative(double tl, double pk, double te) {
    if (!(tl > 100.0) || !(tl <= 273.15)) return false;
    const double y = -(17.67 * (tl - 273.15) / (tl - 29.65));
    const double series =
        1.0 + y * (1.0 + y * (1.0 / 2 + y * (1.0 / 6 + y * (1.0 / 24 + y * (1.0 / 120 + y * (1.0 / 720 +
        y * (1.0 / 5040 + y * (1.0 / 40320))))))));
    const double es = 6.112 / series * (1.0 + 1e-12);
    if (!(es < 0.5 * pk)) return false;
    const double w = kEps * es / (pk - es);
    return tl * (kEps + w) / (kEps * (1.0 + w)) < te * (1.0 - 1e-12);
}

// How lift_levels finds the top levels it need not lift exactly.
enum class TopCut {
    kShared,  // negative_below's per-column thresholds, for many parcels per column (CAPE and CIN only)
    kBound,   // certainly_negative, for a column's single parcel
};

// lift() with the shared per-level data, its arithmetic operation for
// operation, in passes whose levels do not wait on each other, so that the
// divisions and the exp of one level overlap those of the next instead of
// queueing behind the buoyancy-sign test. Returns false, result untouched,
// when any level needs one of lift()'s checks (a missing table entry, a
// non-finite value); the caller reruns lift() for its exact result or message.
template <TopCut cut>
bool lift_levels(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                 std::span<const double> z, std::size_t s, const ParcelStart& start,
                 const PseudoadiabatTable& table, CapeWorkspace& ws, RipParcelResult& out) {
    const std::size_t n = p.size();
    const double tlcl = start.tlcl, thte = start.thte, zlcl = start.zlcl;
    if (!std::isfinite(tlcl) || !std::isfinite(thte) || !std::isfinite(zlcl)) return false;

    const double qs = q[s];
    const double dry_lapse = kG / (kCp * (1.0 + kCpmd * qs));
    const double* __restrict tve = ws.tv_env.data();
    const double* __restrict zc = z.data();
    const double* __restrict pc = p.data();
    double* __restrict b = ws.lev_b.data();
    double* __restrict h = ws.lev_h.data();

    // Below the LCL: dry ascent with the start level's moisture. Non-finite
    // buoyancy is caught by the sample pass below.
    const bool start_saturated = z[s] >= zlcl;
    std::size_t k = s;
    while (k < n && zc[k] < zlcl) ++k;
    {
        const double ts = t[s], zs = z[s];
        const double num = kEps + qs, den = kEps * (1.0 + qs);
        std::size_t kk = s;
        for (; kk + 2 <= k; kk += 2) {
            const V2 zk = load2(zc + kk), te = load2(tve + kk);
            const V2 tlift = ts - dry_lapse * (zk - zs);
            const V2 tv_parcel = tlift * num / den;
            store2(b + kk, kG * (tv_parcel - te) / te);
            store2(h + kk, zk);
        }
        for (; kk < k; ++kk) {
            const double tlift = ts - dry_lapse * (zc[kk] - zs);
            const double tv_parcel = tlift * num / den;
            b[kk] = kG * (tv_parcel - tve[kk]) / tve[kk];
            h[kk] = zc[kk];
        }
    }
    // Levels s .. end - 1 are lifted exactly (see below).
    std::size_t end = n;
    // The sample from which the EL and LFC are sought; without an LCL in the
    // column, the last one.
    std::size_t lcl_level = start_saturated ? s : n - 1;
    if (k < n && !start_saturated) {
        if (k == 0) return false;
        const double facden = 1.0 / (z[k] - z[k - 1]);
        const double w_lo = (z[k] - zlcl) * facden, w_hi = (zlcl - z[k - 1]) * facden;
        const double t_env = t[k - 1] * w_lo + t[k] * w_hi;
        const double q_env = q[k - 1] * w_lo + q[k] * w_hi;
        const double tv_env = virtual_t(t_env, q_env);
        const double tv_parcel = tlcl * (kEps + qs) / (kEps * (1.0 + qs));
        if (!std::isfinite(tv_parcel) || !std::isfinite(tv_env) || tv_env == 0.0) return false;
        b[k] = kG * (tv_parcel - tv_env) / tv_env;
        h[k] = zlcl;
        lcl_level = k++;
    }
    if (k < n) {
        // Along the pseudoadiabat: table temperature, its exp argument, the
        // exp, then saturated mixing ratio and buoyancy, each a pass.
        const std::size_t j_cell = theta_e_cell(table, thte);
        const double* t_row = table.temps.data() + j_cell * kPsadiN;
        const double fj = (thte - table.thte[j_cell]) / (table.thte[j_cell + 1] - table.thte[j_cell]);
        const double gj = 1.0 - fj;
        double* __restrict tl = ws.lev_t.data();
        double* __restrict x = ws.lev_x.data();
        bool ok = true;
        // Without branches: a level above the table reads cell 0 (its
        // fractions are 0) and takes the dry value instead.
        const std::uint32_t* __restrict cells = ws.p_cell.data();
        const double* __restrict frac = ws.p_frac.data();
        const double* __restrict frac_c = ws.p_frac_c.data();
        const double* __restrict dry = ws.p_dry.data();
        auto table_t = [&](std::size_t kk) {
            const std::uint32_t cell = cells[kk];
            const bool above = cell == CapeWorkspace::kAboveTable;
            const std::size_t i = above ? 0 : cell;
            const double t00 = t_row[i], t01 = t_row[i + 1];
            const double t10 = t_row[kPsadiN + i], t11 = t_row[kPsadiN + i + 1];
            const double fi = frac[kk], gi = frac_c[kk];
            const double interp = gi * gj * t00 + fi * gj * t01 + gi * fj * t10 + fi * fj * t11;
            tl[kk] = above ? thte * dry[kk] : interp;
            ok &= above | ((t00 <= kMissingTemp) & (t01 <= kMissingTemp) & (t10 <= kMissingTemp) &
                           (t11 <= kMissingTemp));
        };
        // The uppermost levels where the parcel is certainly colder than the
        // air in virtual temperature add nothing: the EL lies below them and
        // no zero is crossed among them. Only the lowest of them is lifted
        // exactly, for the crossing into it. A single parcel finds them on
        // the way down, each level's table temperature as it comes.
        std::size_t top = n;
        if constexpr (cut == TopCut::kBound) {
            while (top > k) {
                table_t(top - 1);
                if (!certainly_negative(tl[top - 1], pc[top - 1], tve[top - 1])) break;
                --top;
            }
            for (std::size_t kk = k; kk + 1 < top; ++kk) table_t(kk);
            if (!ok) return false;
        } else {
            for (std::size_t kk = k; kk < n; ++kk) table_t(kk);
            if (!ok) return false;
            while (top > k && tl[top - 1] > 100.0 && tl[top - 1] < negative_below(p, ws, top - 1)) --top;
        }
        end = std::min(n, top + 1);
        std::size_t kk = k;
        for (; kk + 2 <= end; kk += 2) {
            const V2 tv = load2(tl + kk);
            store2(x + kk, 17.67 * (tv - 273.15) / (tv - 29.65));
        }
        for (; kk < end; ++kk) x[kk] = 17.67 * (tl[kk] - 273.15) / (tl[kk] - 29.65);
        for (kk = k; kk < end; ++kk) x[kk] = std::exp(x[kk]);
        for (kk = k; kk + 2 <= end; kk += 2) {
            const V2 es = 6.112 * load2(x + kk), te = load2(tve + kk);
            const V2 wlift = kEps * es / (load2(pc + kk) - es);
            const V2 tv_parcel = load2(tl + kk) * (kEps + wlift) / (kEps * (1.0 + wlift));
            store2(b + kk, kG * (tv_parcel - te) / te);
            store2(h + kk, load2(zc + kk));
        }
        for (; kk < end; ++kk) {
            const double es = 6.112 * x[kk];
            const double wlift = kEps * es / (pc[kk] - es);
            const double tv_parcel = tl[kk] * (kEps + wlift) / (kEps * (1.0 + wlift));
            b[kk] = kG * (tv_parcel - tve[kk]) / tve[kk];
            h[kk] = zc[kk];
        }
    }

    // The samples in order, a zero inserted at each sign change, integrated
    // on the way; the EL is the last non-negative sample from the LCL on and
    // the CIN the least energy between the LCL and it.
    bool in_range = start_saturated;
    bool el_found = false;
    double emin = 9e9, el_energy = 0.0, el_emin = 0.0;
    // Heights of the least energy so far (the last sample until one is
    // found, as in lift()), of the least energy below the EL, of the LCL.
    const double r_last = (end < n ? zc[n - 1] : h[n - 1]) - z[s];
    double r_min = r_last, r_lfc = 0.0, r_lcl = 0.0;
    double bp = 0.0, rp = 0.0, ep = 0.0;
    for (std::size_t kk = s; kk < end; ++kk) {
        const double bk = b[kk], r = h[kk] - z[s];
        // A non-finite temperature shows here; lift() names it.
        if (!std::isfinite(bk)) return false;
        double energy = 0.0;
        if (kk != s) {
            if (bk * bp < 0.0) {
                const double rc = rp + bp / (bp - bk) * (r - rp);
                const double ec = ep + 0.5 * (rc - rp) * (bp + 0.0);
                if (in_range) {
                    if (ec < emin) {
                        emin = ec;
                        r_min = rc;
                    }
                    el_found = true;
                    el_energy = ec;
                    el_emin = emin;
                    r_lfc = r_min;
                }
                bp = 0.0;
                rp = rc;
                ep = ec;
            }
            energy = ep + 0.5 * (r - rp) * (bp + bk);
        }
        if (kk == lcl_level && !in_range) {
            in_range = true;
            r_lcl = r;
        }
        // Selections rather than branches: the signs flip at the LFC and EL.
        const bool lower = in_range & (energy < emin);
        emin = lower ? energy : emin;
        r_min = lower ? r : r_min;
        const bool at_el = in_range & (bk >= 0.0);
        el_found |= at_el;
        el_energy = at_el ? energy : el_energy;
        el_emin = at_el ? emin : el_emin;
        r_lfc = at_el ? r_min : r_lfc;
        bp = bk;
        rp = r;
        ep = energy;
    }
    // Many parcels per column want CAPE and CIN only: the heights are left
    // alone, so that their tracking above drops out.
    if constexpr (cut != TopCut::kShared) {
        out.lcl = r_lcl;
        out.lfc = el_found ? r_lfc : r_last;
    }
    if (!el_found) {
        out.cape = kNaN;
        out.cin = kNaN;
        return true;
    }
    out.cape = std::max(el_energy - el_emin, 0.1);
    out.cin = out.cape < 100.0 ? kNaN : std::max(-el_emin, 0.1);
    return true;
}

// The single parcel's lift on its own, not merged into its caller: the
// column-wide registers it would share there cost more than the call.
[[gnu::noinline]] bool lift_single(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                                   std::span<const double> z, std::size_t s, const ParcelStart& start,
                                   const PseudoadiabatTable& table, CapeWorkspace& ws, RipParcelResult& out) {
    return lift_levels<TopCut::kBound>(p, t, q, z, s, start, table, ws, out);
}

}  // namespace

Result<RipParcelResult> lift_parcel(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                                    std::span<const double> z, std::size_t s, double tp, double wp, double gamma,
                                    CapeWorkspace& ws) {
    const std::size_t n = p.size();
    if (s >= n || t.size() != n || q.size() != n || z.size() != n)
        return WrfError::compute("RIP parcel start level " + std::to_string(s) + " is outside the profile");
    return lift(p, t, q, z, s, tp, wp, gamma, ws);
}

Result<RipParcelResult> lift_parcel_levels(std::span<const double> p, std::span<const double> t,
                                           std::span<const double> q, std::span<const double> z, std::size_t s,
                                           double tp, double wp, double gamma, CapeWorkspace& ws) {
    const std::size_t n = p.size();
    if (s >= n || t.size() != n || q.size() != n || z.size() != n)
        return WrfError::compute("RIP parcel start level " + std::to_string(s) + " is outside the profile");
    const PseudoadiabatCell& cell = pseudoadiabat_cell();
    if (cell.table) {
        // The lift reads no level below the start, and the table from the LCL on.
        const ParcelStart start = parcel_start(p[s], z[s], tp, wp, gamma);
        std::size_t k_lcl = s;
        while (k_lcl < n && z[k_lcl] < start.zlcl) ++k_lcl;
        RipParcelResult r;
        if (prepare_levels(p, t, q, *cell.table, ws, s, k_lcl) &&
            lift_single(p, t, q, z, s, start, *cell.table, ws, r))
            return r;
    }
    return lift(p, t, q, z, s, tp, wp, gamma, ws);
}

Status cape3d_column_into(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                          std::span<const double> z, std::span<double> cape, std::span<double> cin,
                          CapeWorkspace& ws) {
    WRF_CHECK(validate_profile(p, t, q, z));
    const std::size_t n = p.size();
    if (cape.size() != n || cin.size() != n)
        return WrfError::compute("RIP CAPE 3D output arrays have the wrong length");
    std::fill(cape.begin(), cape.end(), 0.0);
    std::fill(cin.begin(), cin.end(), 0.0);
    // Every parcel meets the same environment and pressures: each level's
    // virtual temperature and table cell once per column.
    const PseudoadiabatCell& cell = pseudoadiabat_cell();
    const bool fast = cell.table && prepare_levels(p, t, q, *cell.table, ws);
    // wrf-python places this driver's LCL with (g/cp)(1 + 0.887 q), the
    // moisture factor multiplied rather than dividing.
    auto gamma_at = [&](std::size_t s) { return kG / kCp * (1.0 + kCpmd * q[s]); };
    // Every parcel's start first: their pow/log/exp chains then overlap.
    if (fast) {
        ws.t_neg.assign(n, kNaN);
        ws.starts.resize(n);
        for (std::size_t s = 0; s + 1 < n; ++s) ws.starts[s] = parcel_start(p[s], z[s], t[s], q[s], gamma_at(s));
    }
    for (std::size_t s = 0; s + 1 < n; ++s) {
        const double gamma = gamma_at(s);
        RipParcelResult fr;
        if (fast && lift_levels<TopCut::kShared>(p, t, q, z, s, ws.starts[s], *cell.table, ws, fr)) {
            cape[s] = fr.cape;
            cin[s] = fr.cin;
            continue;
        }
        WRF_TRY(const RipParcelResult r, lift(p, t, q, z, s, t[s], q[s], gamma, ws));
        cape[s] = r.cape;
        cin[s] = r.cin;
    }
    return {};
}

double rip_theta_e(double t, double p, double q) {
    const double qc = std::max(q, 1e-15);
    const double tlcl = tlcl_from(t, qc * p / (kEps + qc));
    return theta_e(t, p, qc, tlcl);
}

namespace {

constexpr double kThetaEApproxBound = 5e-5;  // relative, far above the screen's error

}  // namespace

std::size_t max_theta_e_level(std::span<const double> p, std::span<const double> t, std::span<const double> q,
                              std::span<const double> z, double terrain) {
    const std::size_t n = p.size();
    // Levels from kend up are all above 3 km (see below), whatever the profile.
    std::size_t kend = n;
    while (kend > 0 && !(z[kend - 1] - terrain < 3000.0)) --kend;
    // Scanning downwards, the first strictly higher value wins: ties keep the upper level.
    auto exact_scan = [&](auto&& take) {
        std::size_t s = 0;
        double best = -1.0;
        for (std::size_t k = kend; k-- > 0;) {
            if (!(z[k] - terrain < 3000.0) || !take(k)) continue;
            const double th = rip_theta_e(t[k], p[k], q[k]);
            if (th > best) {
                best = th;
                s = k;
            }
        }
        return std::pair{s, best};
    };
    // Approximate values first; only levels that might be the maximum get the
    // exact (costlier) one. A level more than twice the bound below the
    // approximate maximum is certainly below the exact maximum.
    thread_local std::vector<double> approx;  // per thread, grown once
    approx.resize(n);
    // The screen up to the last level below 3 km, all lanes at once.
    rip_theta_e_screen(t.data(), p.data(), q.data(), approx.data(), kend);
    double top = -1.0;
    bool all_finite = true;
    for (std::size_t k = 0; k < kend; ++k) {
        if (!(z[k] - terrain < 3000.0)) continue;
        all_finite &= std::isfinite(approx[k]);
        top = std::max(top, approx[k]);
    }
    auto full_scan = [&] { return exact_scan([](std::size_t) { return true; }).first; };
    if (!all_finite || !(top > 0)) return full_scan();
    const double cut = top * (1.0 - 2.0 * kThetaEApproxBound);
    const auto [s, best] = exact_scan([&](std::size_t k) { return !(approx[k] < cut); });
    // A candidate whose exact value contradicts the bound: let the full scan decide.
    if (!std::isfinite(best) || !(best > top * (1.0 - kThetaEApproxBound))) return full_scan();
    return s;
}

Result<Cape2dColumn> cape2d_column_with_workspace(std::span<const double> p, std::span<const double> t,
                                                  std::span<const double> q, std::span<const double> z,
                                                  double terrain, double psfc, CapeWorkspace& ws) {
    WRF_CHECK(validate_profile(p, t, q, z));
    if (!std::isfinite(terrain) || !std::isfinite(psfc) || !(psfc > 0))
        return WrfError::compute("invalid terrain or surface pressure for RIP CAPE");
    const std::size_t n = p.size();

    const std::size_t s = max_theta_e_level(p, t, q, z, terrain);

    // Pressure depth of a 500 m layer centred on the start level, kept above the ground.
    const double dp = 500.0 * p[s] * kG / (kRd * virtual_t(t[s], q[s]));
    if (!std::isfinite(dp) || !(dp > 0)) return WrfError::compute("invalid pressure depth for RIP 500 m parcel average");
    const double pb = std::min(p[s] + 0.5 * dp, psfc);
    const double pt = pb - dp;
    if (!(pt > 0)) return WrfError::compute("invalid pressure depth for RIP 500 m parcel average");

    double sum_w = 0, sum_q = 0, sum_th = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const double lower = k == 0 ? psfc : 0.5 * (p[k - 1] + p[k]);
        const double upper = 0.5 * (p[k] + p[k + 1]);
        if (lower <= pt) break;
        if (upper >= pb) continue;
        const double qk = std::max(q[k], 1e-15);
        const double th = t[k] * std::pow(1000.0 / p[k], kGamma * (1.0 + kGammaMd * qk));
        const double lo = std::max(pt, upper), hi = std::min(pb, lower);
        if (hi > lo) {
            sum_q += qk * (hi - lo);
            sum_th += th * (hi - lo);
            sum_w += hi - lo;
        }
    }
    if (!std::isfinite(sum_w) || !(sum_w > 0))
        return WrfError::compute("RIP 500 m parcel did not intersect a model layer");
    const double qbar = sum_q / sum_w;
    const double tp = (sum_th / sum_w) * std::pow(p[s] / 1000.0, kGamma * (1.0 + kGammaMd * q[s]));
    if (!std::isfinite(tp) || !std::isfinite(qbar))
        return WrfError::compute("RIP 500 m parcel average produced non-finite properties");

    const double gamma = kG / (kCp * (1.0 + kCpmd * qbar));
    WRF_TRY(const RipParcelResult r, lift_parcel_levels(p, t, q, z, s, tp, qbar, gamma, ws));
    return Cape2dColumn{r.cape, r.cin, r.lcl + z[s] - terrain, r.lfc + z[s] - terrain};
}

}  // namespace wrf::met
