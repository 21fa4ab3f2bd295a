// The strict RIP solver's faster routes against the plain ones they stand in
// for: results must agree to the bit, whatever the input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/met/exner_f32.hpp"
#include "core/met/rip_cape.hpp"
#include "core/met/rip_table.hpp"
#include "test_rip_support.hpp"

namespace {

// Computes theta * (p / 100000)^(287 / 1004.5) in double and rounds to float; for p = 50000 Pa the
// factor is about 0.8204, so theta 300 gives about 246.1.
float exner_reference(float theta, float p_pa) {
    return static_cast<float>(static_cast<double>(theta) *
                              std::pow(static_cast<double>(p_pa) / 100000.0, 287.0 / 1004.5));
}

// Compares bits, so +0 and -0 differ, while NaNs match whatever their payload.
bool same_bits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

TEST(RipFastPath, ExnerTemperatureIsBitIdenticalToPow) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<float> theta(150.0f, 700.0f), pres(50.0f, 120000.0f);
    std::vector<float> th, p;
    // Three million random pairs across the stated ranges of theta and pressure.
    for (int i = 0; i < 3'000'000; ++i) {
        th.push_back(theta(rng));
        p.push_back(pres(rng));
    }
    // Outside the table's range and odd values take the plain route.
    const float odd_p[] = {0.0f, -1.0f, 1e-30f, 1e-40f, 3e38f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 100000.0f, 1.0f};
    const float odd_t[] = {0.0f, -5.0f, 300.0f, 3e38f, std::numeric_limits<float>::quiet_NaN()};
    // 9 × 5 = 45 combinations of odd pressures and temperatures are appended.
    for (float pv : odd_p)
        for (float tv : odd_t) {
            th.push_back(tv);
            p.push_back(pv);
        }
    std::vector<float> batch(th.size());
    // The batch routine and the one-value routine must both equal the double-precision reference
    // bit for bit.
    wrf::met::temperatures_f32(th.data(), p.data(), batch.data(), th.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < th.size(); ++i) {
        const float want = exner_reference(th[i], p[i]);
        const bool ok = same_bits(wrf::met::temperature_f32(th[i], p[i]), want) && same_bits(batch[i], want);
        mismatches += !ok;
        // Only the first four mismatches are reported, which keeps the output short while the
        // total is still counted.
        if (!ok && mismatches < 5) ADD_FAILURE() << "theta " << th[i] << " p " << p[i];
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST(RipFastPath, ExnerApproximationStaysFarInsideItsBound) {
    // The rounding decision trusts a 1e-13 relative bound; the approximation
    // must stay orders of magnitude inside it.
    std::mt19937_64 rng(7);
    // Inputs span 1e-4 to 1.3.
    std::uniform_real_distribution<double> x(1e-4, 1.3);
    double worst = 0.0;
    for (int i = 0; i < 1'000'000; ++i) {
        const double v = x(rng), ref = std::pow(v, 287.0 / 1004.5);
        // The relative error is measured against std::pow.
        worst = std::max(worst, std::abs(wrf::met::exner_approx(v) / ref - 1.0));
    }
    // A 2e-15 bound is fifty times inside the 1e-13 that rounding relies on.
    EXPECT_LT(worst, 2e-15);
    // Zero, negative and infinite arguments must give NaN.
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(-0.5)));
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(0.0)));
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(std::numeric_limits<double>::infinity())));
}

namespace {

using riptest::Column;
using wrf::met::CapeWorkspace;

// Equality that accepts NaN against NaN, since NaN marks an absent CAPE, CIN or level.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Soundings of every kind the solver meets: moist and dry, inversions,
// saturated and supersaturated layers, warm or cold air aloft, tops above the
// table's 40 hPa, a few levels or many, now and then a near-zero mixing ratio.
Column random_column(std::mt19937_64& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    riptest::SoundingSpec spec;
    // n falls in 2..59, since u stays below 1.
    spec.n = 2 + static_cast<std::size_t>(u(rng) * 58);
    spec.t0 = 270.0 + 40.0 * u(rng);
    // One column in ten is nearly dry; the others get up to 0.025.
    spec.q0 = u(rng) < 0.1 ? 1e-6 : 0.025 * u(rng);
    // Columns of fewer than five levels top out at 3000 m, the rest between 8 and 30 km.
    spec.top = spec.n < 5 ? 3000.0 : 8000.0 + 22000.0 * u(rng);
    spec.terrain = u(rng) < 0.3 ? 1500.0 * u(rng) : 0.0;
    // Three columns in ten get air aloft between 3 K colder and 3 K warmer.
    spec.warm_aloft = u(rng) < 0.3 ? 6.0 * (u(rng) - 0.5) : 0.0;
    Column c = riptest::sounding(spec);
    const double noise_t = u(rng) * 1.5, noise_q = u(rng) * 0.3;
    // An inversion of up to 8 K, at most 800 m deep, whose base lies between 500 and 3500 m.
    const double inv_lo = 500.0 + 3000.0 * u(rng), inv_top = inv_lo + 800.0 * u(rng), inv = 8.0 * u(rng);
    for (std::size_t k = 0; k < c.t.size(); ++k) {
        c.t[k] += noise_t * (u(rng) - 0.5);
        if (c.z[k] > inv_lo && c.z[k] < inv_top) c.t[k] += inv;
        c.q[k] *= 1.0 + noise_q * (u(rng) - 0.5);
        // Roughly one level in twenty has its mixing ratio tripled.
        if (u(rng) < 0.05) c.q[k] *= 3.0;  // supersaturated now and then
    }
    return c;
}

}  // namespace

TEST(RipFastPath, LevelWiseDriverMatchesSingleParcelLifts) {
    std::mt19937_64 rng(42);
    // Separate workspaces keep the reference lifts from sharing buffers with the driver.
    auto ws = CapeWorkspace::with_levels(60), ref_ws = CapeWorkspace::with_levels(60);
    std::size_t parcels = 0, with_cape = 0;
    for (int i = 0; i < 1500; ++i) {
        const Column c = random_column(rng);
        const std::size_t n = c.p.size();
        std::vector<double> cape(n), cin(n);
        const auto st = wrf::met::cape3d_column_into(c.p, c.t, c.q, c.z, cape, cin, ws);
        // The reference: each parcel on its own, through the checked lift.
        std::string first_error;
        // The top level is left out because the driver sets it to zero; the loop stops at the
        // first failing lift.
        for (std::size_t s = 0; s + 1 < n && first_error.empty(); ++s) {
            const double gamma = 9.81 / 1004.5 * (1.0 + 0.887 * c.q[s]);
            const auto r = wrf::met::lift_parcel(c.p, c.t, c.q, c.z, s, c.t[s], c.q[s], gamma, ref_ws);
            if (!r.ok()) {
                first_error = r.error().msg;
                break;
            }
            // Once the driver has failed, its outputs are not compared, but lifting continues so
            // that the first failing level can be found.
            if (!st.ok()) continue;
            ++parcels;
            with_cape += !std::isnan(r->cape);
            ASSERT_TRUE(same(cape[s], r->cape)) << "column " << i << " level " << s << ": " << cape[s] << " vs " << r->cape;
            ASSERT_TRUE(same(cin[s], r->cin)) << "column " << i << " level " << s << ": " << cin[s] << " vs " << r->cin;
        }
        // The driver must fail exactly when some single lift fails, and with that first failure's
        // message.
        ASSERT_EQ(st.ok(), first_error.empty()) << "column " << i;
        if (!st.ok()) EXPECT_EQ(st.error().msg, first_error) << "column " << i;
    }
    // The sample must hold both kinds of parcel.
    EXPECT_GT(with_cape, parcels / 10);
    // Between 10% and 90% of the parcels must have CAPE.
    EXPECT_LT(with_cape, parcels * 9 / 10);
}

TEST(RipFastPath, PassesMatchTheCheckedLiftForAnyParcel) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto ws = CapeWorkspace::with_levels(60), ref_ws = CapeWorkspace::with_levels(60);
    for (int i = 0; i < 3000; ++i) {
        const Column c = random_column(rng);
        // s is any level below the top.
        const std::size_t n = c.p.size(), s = static_cast<std::size_t>(u(rng) * (n - 1));
        // Parcels warmer, cooler, moister or drier than their level.
        const double tp = c.t[s] + 4.0 * (u(rng) - 0.5), wp = c.q[s] * (0.5 + u(rng));
        const double gamma = 9.81 / (1004.5 * (1.0 + 0.887 * wp));
        const auto fast = wrf::met::lift_parcel_levels(c.p, c.t, c.q, c.z, s, tp, wp, gamma, ws);
        const auto ref = wrf::met::lift_parcel(c.p, c.t, c.q, c.z, s, tp, wp, gamma, ref_ws);
        ASSERT_EQ(fast.ok(), ref.ok()) << i;
        // When both fail, the messages must match word for word.
        if (!ref.ok()) {
            EXPECT_EQ(fast.error().msg, ref.error().msg);
            continue;
        }
        EXPECT_TRUE(same(fast->cape, ref->cape)) << i;
        EXPECT_TRUE(same(fast->cin, ref->cin)) << i;
        EXPECT_TRUE(same(fast->lcl, ref->lcl)) << i;
        EXPECT_TRUE(same(fast->lfc, ref->lfc)) << i;
    }
}

TEST(RipFastPath, SingleParcelMatchesTheCheckedLiftInNearNeutralAirAloft) {
    // From some level up, air whose virtual temperature is the lifted
    // parcel's own give or take a few units in the last place to a few
    // hundredths of a kelvin: only levels really colder than the air may
    // escape the exact lift, and the result must not change.
    const auto& cell = wrf::met::pseudoadiabat_cell();
    // The table must load, or the message explains why it did not.
    ASSERT_TRUE(cell.table.has_value()) << cell.error;
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double offsets[] = {-3e-2, -1e-6, -1e-12, -1e-15, 0.0, 1e-15, 1e-12, 1e-6, 3e-2};
    // The ratio used to convert between mixing ratio and vapour pressure, and in the
    // virtual-temperature factor.
    constexpr double kEps = 0.622;
    auto ws = CapeWorkspace::with_levels(60), ref_ws = CapeWorkspace::with_levels(60);
    std::size_t cases = 0, with_cape = 0;
    for (int i = 0; i < 3000; ++i) {
        Column c = random_column(rng);
        const std::size_t n = c.p.size();
        // Columns shorter than six levels are skipped, leaving room for a near-neutral stretch
        // aloft.
        if (n < 6) continue;
        // Start levels are 0, 1 or 2.
        const std::size_t s = static_cast<std::size_t>(u(rng) * 3);
        const double tp = c.t[s] + 3.0 * u(rng), wp = c.q[s] * (0.8 + 0.4 * u(rng));
        const double gamma = 9.81 / (1004.5 * (1.0 + 0.887 * wp));
        const double thte = wrf::met::rip_theta_e(tp, c.p[s], wp);
        // The near-neutral stretch starts anywhere from a third of the way up to the top.
        const std::size_t k0 = n / 3 + static_cast<std::size_t>(u(rng) * (n - n / 3));
        for (std::size_t k = k0; k < n; ++k) {
            const auto tl = wrf::met::pseudoadiabat_temperature(*cell.table, thte, c.p[k]);
            // Failed lookups, values of 100 K or below, and NaN are all skipped.
            if (!tl.ok() || !(*tl > 100.0)) continue;
            // Saturation vapour pressure in hPa at the parcel temperature tl.
            const double es = 6.112 * std::exp(17.67 * (*tl - 273.15) / (*tl - 29.65));
            // Saturation mixing ratio at level pressure p[k].
            const double w = kEps * es / (c.p[k] - es);
            // Virtual temperature of the saturated parcel, with no condensate counted.
            const double tv = *tl * (kEps + w) / (kEps * (1.0 + w));
            const double off = offsets[static_cast<std::size_t>(u(rng) * std::size(offsets))];
            // Offsets run from a few units in the last place up to 3% either way.
            const double tv_env = tv * (1.0 + off);
            // Inverts the virtual-temperature relation for the level's own mixing ratio, so that
            // the environment's virtual temperature comes out as tv_env.
            c.t[k] = tv_env * kEps * (1.0 + c.q[k]) / (kEps + c.q[k]);
        }
        const auto fast = wrf::met::lift_parcel_levels(c.p, c.t, c.q, c.z, s, tp, wp, gamma, ws);
        const auto ref = wrf::met::lift_parcel(c.p, c.t, c.q, c.z, s, tp, wp, gamma, ref_ws);
        ASSERT_EQ(fast.ok(), ref.ok()) << i;
        if (!ref.ok()) continue;
        ++cases;
        with_cape += !std::isnan(ref->cape);
        EXPECT_TRUE(same(fast->cape, ref->cape)) << i << ": " << fast->cape << " vs " << ref->cape;
        EXPECT_TRUE(same(fast->cin, ref->cin)) << i;
        EXPECT_TRUE(same(fast->lcl, ref->lcl)) << i;
        EXPECT_TRUE(same(fast->lfc, ref->lfc)) << i << ": " << fast->lfc << " vs " << ref->lfc;
    }
    // At least 1000 usable cases, and more than a tenth of them with CAPE.
    EXPECT_GT(cases, 1000u);
    EXPECT_GT(with_cape, cases / 10);
}

TEST(RipFastPath, ThetaEMaximumMatchesTheExactScan) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    auto exact = [](const Column& c, double terrain) {
        std::size_t s = 0;
        // If no level qualifies, s stays 0, the ground-level fallback.
        double best = -1.0;
        // Scanning from the top down with a strict > means that, among equal maxima, the highest
        // level wins.
        for (std::size_t k = c.p.size(); k-- > 0;) {
            // The negated test also skips NaN heights.
            if (!(c.z[k] - terrain < 3000.0)) continue;
            const double th = wrf::met::rip_theta_e(c.t[k], c.p[k], c.q[k]);
            if (th > best) {
                best = th;
                s = k;
            }
        }
        return s;
    };
    for (int i = 0; i < 3000; ++i) {
        Column c = random_column(rng);
        const std::size_t n = c.p.size();
        // Near-ties: a well-mixed layer repeats one level's air with tiny changes,
        // and now and then exactly.
        if (n > 6 && u(rng) < 0.5) {
            const std::size_t k0 = static_cast<std::size_t>(u(rng) * (n - 4));
            for (std::size_t k = k0 + 1; k < k0 + 4; ++k) {
                // Pressure still falls by a relative 1e-9 per level, keeping the column strictly
                // ordered.
                c.p[k] = c.p[k - 1] * (1.0 - 1e-9);
                // Half the time the temperature is copied exactly; otherwise it is nudged by up to
                // 5e-8 relative.
                c.t[k] = c.t[k - 1] * (u(rng) < 0.5 ? 1.0 : 1.0 + 1e-7 * (u(rng) - 0.5));
                c.q[k] = c.q[k - 1];
            }
        }
        // Terrain lies 0 to 200 m below the lowest level.
        const double terrain = c.z[0] - 200.0 * u(rng);
        EXPECT_EQ(wrf::met::max_theta_e_level(c.p, c.t, c.q, c.z, terrain), exact(c, terrain)) << i;
    }
}
