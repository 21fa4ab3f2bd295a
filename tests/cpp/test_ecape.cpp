// The entraining-parcel library on analytic soundings, and the six ECAPE grid
// rows on a small written file: one computation per option set, what is and
// is not cached, strict mode, skipped levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cdf_writer.hpp"
#include "core/diag/ecape.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"
#include "ecape/plumeline.hpp"

namespace {

using namespace plumeline;
using Vec = std::vector<double>;

// Quiet NaN, used to poison one level of a profile.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A warm, moist, sheared sounding: 302 K at the ground, 6.8 K/km to 12 km,
// isothermal above; relative humidity from `rh0` down to 10 %; heights
// from `z0` (m) every 250 m to 16 km above it.
struct Sounding {
    // Heights in m, pressure in Pa, temperature and dewpoint in K, and winds in m/s, one entry per
    // level from the ground up.
    Vec z, p, t, td, u, v;
};

// Relative humidity is rh0 - h / rh_drop, clamped to [0.1, 1]. With the defaults, 0.85 at the
// ground falls to 0.35 at 7 km and reaches the 10 % floor at 10.5 km. The dewpoint inverts the
// Magnus formula: t - 29.65 is (t - 273.15) + 243.5, and l = ln(e / 6.112). The loop gives 65
// levels, 0 to 16000 m in 250 m steps. u grows from 5 to 30 m/s up to 6 km, and v rises on a
// quarter sine from 0 to 10 m/s by 3 km.
Sounding make_sounding(double rh0 = 0.85, double z0 = 0.0, double rh_drop = 14000.0) {
    Sounding s;
    for (double h = 0; h <= 16000.0; h += 250.0) {
        const double t = h < 12000.0 ? 302.0 - 0.0068 * h : 302.0 - 0.0068 * 12000.0;
        const double rh = std::clamp(rh0 - h / rh_drop, 0.1, 1.0);
        const double es = 6.112 * std::exp(17.67 * (t - 273.15) / (t - 29.65));
        const double l = std::log(rh * es / 6.112);
        s.z.push_back(z0 + h);
        s.t.push_back(t);
        s.td.push_back(273.15 + 243.5 * l / (17.67 - l));
        s.u.push_back(5.0 + 25.0 * std::min(h, 6000.0) / 6000.0);
        s.v.push_back(10.0 * std::sin(std::min(h, 3000.0) / 3000.0 * M_PI / 2.0));
        if (s.p.empty()) {
            s.p.push_back(100000.0);
        } else {
            // The current temperature has already been pushed, so size() - 2 is the level below.
            // Pressure then follows the hypsometric equation with that layer's mean temperature.
            const double tm = 0.5 * (t + s.t[s.t.size() - 2]);
            s.p.push_back(s.p.back() * std::exp(-9.81 * 250.0 / (287.04 * tm)));
        }
    }
    return s;
}

// Passes the six profiles in the order the library takes them: height, pressure, temperature,
// dewpoint, u, v.
Expected<EcapeParcelResult> run(const Sounding& s, const EcapeParcelOptions& o = {}) {
    return calc_ecape_parcel(s.z, s.p, s.t, s.td, s.u, s.v, o);
}

}  // namespace

TEST(EcapeRelation, PublishedValues) {
    // CAPE 3530 J/kg, NCAPE 760.5 J/kg, inflow 16.66 m/s, psi 0.0034 (sigma 1.6).
    EXPECT_NEAR(ecape_from_relation(3530.0, 760.5, 16.66, 0.0034), 3343.9, 0.05);
    // ECAPE grows with the inflow and shrinks with NCAPE.
    const double slow = ecape_from_relation(2000.0, 0.0, 5.0, 0.003);
    const double fast = ecape_from_relation(2000.0, 0.0, 20.0, 0.003);
    EXPECT_LT(slow, fast);
    EXPECT_LT(slow, 2000.0);
    EXPECT_LT(ecape_from_relation(2000.0, 300.0, 20.0, 0.003), fast);
    // psi falls as its argument grows from 10 km to 12 km. The arguments 0.5 and 1.0 must give the
    // same psi.
    EXPECT_GT(ecape_psi(10000.0), ecape_psi(12000.0));
    EXPECT_EQ(ecape_psi(0.5), ecape_psi(1.0));
}

// Each text goes to both parsers. -1 means that parser must reject it. Case, surrounding
// whitespace and single separators (space, hyphen, underscore) are ignored, but a doubled
// separator ("--", two spaces) is rejected. "user" is accepted by both parsers.
TEST(EcapeParsers, Tokens) {
    struct Case {
        const char* text;
        int cape;  // -1: rejected
        int motion;
    };
    const std::vector<Case> cases = {
        {"sb", CapeType::SurfaceBased, -1},       {" Mixed-Layer\t", CapeType::MixedLayer, -1},
        {"MIXED LAYER", CapeType::MixedLayer, -1}, {"mostunstable", CapeType::MostUnstable, -1},
        {"surface_based", CapeType::SurfaceBased, -1}, {"user", CapeType::UserDefined, StormMotionType::UserDefined},
        {"bunkers right", -1, StormMotionType::RightMoving}, {"Bunkers--RM", -1, -1},
        {"LEFT-MOVING", -1, StormMotionType::LeftMoving},   {"mw", -1, StormMotionType::MeanWind},
        {"custom", -1, StormMotionType::UserDefined},       {"mixed  layer", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        auto ct = CapeType::parse_normalized(c.text);
        auto mt = StormMotionType::parse_normalized(c.text);
        EXPECT_EQ(ct.ok() ? int(ct->value) : -1, c.cape) << '"' << c.text << '"';
        EXPECT_EQ(mt.ok() ? int(mt->value) : -1, c.motion) << '"' << c.text << '"';
        // A rejected token reports the option name and the text exactly as given, untrimmed.
        if (!ct.ok()) {
            EXPECT_EQ(ct.error().kind, EcapeErrorKind::InvalidOption);
            EXPECT_EQ(ct.error().value, c.text);  // as passed, before trimming
            EXPECT_EQ(ct.error().option, "cape_type");
        }
        if (!mt.ok()) EXPECT_EQ(mt.error().option, "storm_motion_type");
    }
}

TEST(EcapeLibrary, RejectedProfiles) {
    const Sounding good = make_sounding();
    struct Case {
        const char* what;
        std::function<void(Sounding&, EcapeParcelOptions&)> edit;
        EcapeErrorKind kind;
    };
    // The three combined cases fix the order of checks: finiteness first, then height, then
    // pressure at the same level.
    const std::vector<Case> cases = {
        {"empty", [](Sounding& s, EcapeParcelOptions&) { s = Sounding{}; }, EcapeErrorKind::EmptyProfile},
        {"short u", [](Sounding& s, EcapeParcelOptions&) { s.u.pop_back(); }, EcapeErrorKind::LengthMismatch},
        {"short dewpoint", [](Sounding& s, EcapeParcelOptions&) { s.td.pop_back(); }, EcapeErrorKind::LengthMismatch},
        {"repeated pressure", [](Sounding& s, EcapeParcelOptions&) { s.p[5] = s.p[4]; },
         EcapeErrorKind::PressureNotDecreasing},
        {"repeated height", [](Sounding& s, EcapeParcelOptions&) { s.z[5] = s.z[4]; },
         EcapeErrorKind::HeightNotIncreasing},
        // Height is checked before pressure at one level, finiteness before both.
        {"both repeated", [](Sounding& s, EcapeParcelOptions&) { s.z[5] = s.z[4]; s.p[5] = s.p[4]; },
         EcapeErrorKind::HeightNotIncreasing},
        {"NaN dewpoint above a bad height", [](Sounding& s, EcapeParcelOptions&) { s.z[5] = s.z[4]; s.td[5] = kNaN; },
         EcapeErrorKind::NonFiniteValue},
        {"infinite wind", [](Sounding& s, EcapeParcelOptions&) { s.v[0] = INFINITY; }, EcapeErrorKind::NonFiniteValue},
        {"user parcel", [](Sounding&, EcapeParcelOptions& o) { o.cape_type = CapeType::UserDefined; },
         EcapeErrorKind::UnsupportedParcelType},
    };
    // Each case edits a fresh copy of the good sounding and default options, so cases cannot
    // affect one another.
    for (const Case& c : cases) {
        Sounding s = good;
        EcapeParcelOptions o;
        c.edit(s, o);
        auto r = run(s, o);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
    }
}

// Each parcel kind is run with pseudoadiabatic and reversible ascent, and each run is compared
// with a zero-entrainment run of the same options.
TEST(EcapeLibrary, EntrainingParcelOfEachKind) {
    const Sounding s = make_sounding();
    for (auto kind : {CapeType::SurfaceBased, CapeType::MixedLayer, CapeType::MostUnstable}) {
        for (bool pseudo : {true, false}) {
            EcapeParcelOptions o;
            o.cape_type = kind;
            o.pseudoadiabatic = pseudo;
            auto r = run(s, o);
            ASSERT_TRUE(r.ok());
            SCOPED_TRACE(std::to_string(int(kind)) + (pseudo ? " pseudo" : " reversible"));
            // An entraining parcel: less buoyant than the undilute one, ECAPE close to its CAPE.
            EcapeParcelOptions undilute = o;
            undilute.entrainment_rate = 0.0;
            auto u = run(s, undilute);
            ASSERT_TRUE(u.ok());
            EXPECT_GT(r->cape, 1000.0);
            EXPECT_LT(r->cape, u->cape);
            EXPECT_GT(r->ecape, 0.0);
            EXPECT_LT(std::abs(r->ecape - r->cape), 0.25 * r->cape);
            EXPECT_LE(r->cin, 0.0);
            ASSERT_TRUE(r->lfc && r->el);
            EXPECT_LT(*r->lfc, *r->el);
            const auto& pr = r->profile;
            // The ascent is sampled every 20 m (checked below) and never holds more than 20001
            // samples. Each profile list must match the height list in length.
            ASSERT_GT(pr.height.size(), 100u);
            EXPECT_LE(pr.height.size(), 20001u);
            for (const auto* list : {&pr.pressure, &pr.temperature, &pr.qv, &pr.qt, &pr.buoyancy})
                EXPECT_EQ(list->size(), pr.height.size());
            EXPECT_DOUBLE_EQ(pr.height[1] - pr.height[0], 20.0);
            // The ascent continues above the top input level, so its last pressure is below the
            // sounding's lowest.
            EXPECT_LT(pr.pressure.back(), s.p.back());  // lifted through the top level
        }
    }
}

TEST(EcapeLibrary, FixedRatesAndColumnsWithoutCape) {
    // Too dry to saturate before the top: no CAPE.
    const Sounding dry = make_sounding(0.05);
    EcapeParcelOptions o;
    o.entrainment_rate = 0.0;
    auto undilute = run(dry, o);
    ASSERT_TRUE(undilute.ok());
    EXPECT_EQ(undilute->cape, 0.0);
    // With zero entrainment the parcel's ascent is still returned even though it yields no CAPE.
    EXPECT_FALSE(undilute->profile.height.empty());  // the undilute ascent is returned
    EXPECT_FALSE(undilute->lfc);                     // and it never rises freely
    EXPECT_LE(undilute->cin, 0.0);
    // With a fixed positive rate and no CAPE there is no second ascent. The CIN reported is the
    // undilute run's, compared exactly.
    o.entrainment_rate = 1e-4;
    auto zero = run(dry, o);
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->profile.height.empty());
    EXPECT_FALSE(zero->lfc || zero->el);
    EXPECT_EQ(zero->ecape, 0.0);
    EXPECT_EQ(zero->cin, undilute->cin);  // run 1's CIN
    // Clearing the rate lets the library derive one. On this column that also gives no ascent.
    o.entrainment_rate.reset();
    auto derived = run(dry, o);
    ASSERT_TRUE(derived.ok());
    EXPECT_TRUE(derived->profile.height.empty());

    // A negative fixed rate entrains nothing.
    const Sounding s = make_sounding();
    EcapeParcelOptions neg, none;
    neg.entrainment_rate = -1e-3;
    none.entrainment_rate = 0.0;
    // A negative fixed rate must give exactly the CAPE of a zero rate.
    EXPECT_EQ(run(s, neg)->cape, run(s, none)->cape);
}

TEST(EcapeLibrary, StrongEntrainmentLeavesNoLfc) {
    // The undilute parcel has CAPE; one entraining 1 %/m never rises freely,
    // so no LFC is reported for it although its ascent has one of sorts.
    const Sounding s = make_sounding();
    EcapeParcelOptions o;
    o.entrainment_rate = 0.01;
    auto r = run(s, o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cape, 0.0);
    EXPECT_FALSE(r->lfc);
    EXPECT_FALSE(r->profile.height.empty());
}

TEST(EcapeLibrary, UndefinedDerivedRateKeepsUndiluteValues) {
    // No level in the inflow layer: no storm-relative inflow, so ECAPE 0; a
    // saturated-looking column gives no NCAPE either, and the derived rate
    // would divide by zero.
    const Sounding s = make_sounding(1.0, 0.0, 1e9);
    EcapeParcelOptions o;
    o.inflow_bottom = 50000.0;
    o.inflow_top = 60000.0;
    auto r = run(s, o);
    ASSERT_TRUE(r.ok());
    EcapeParcelOptions u = o;
    u.entrainment_rate = 0.0;
    auto undilute = run(s, u);
    ASSERT_TRUE(undilute.ok());
    ASSERT_GT(undilute->cape, 0.0);
    ASSERT_EQ(undilute->ncape, 0.0);
    EXPECT_EQ(undilute->ecape, 0.0);  // no inflow, no ECAPE
    EXPECT_EQ(r->ecape, 0.0);
    // The entraining run must fall back to the undilute CAPE and CIN exactly, with no ascent
    // profile and a finite NCAPE.
    EXPECT_EQ(r->cape, undilute->cape);
    EXPECT_EQ(r->cin, undilute->cin);
    EXPECT_TRUE(r->profile.height.empty());  // no second ascent
    EXPECT_FALSE(r->lfc || r->el);
    EXPECT_TRUE(std::isfinite(r->ncape));
}

TEST(EcapeLibrary, WithoutElNothingIsEntrained) {
    // The sounding is cut below its EL: the parcel is still buoyant at the top.
    Sounding s = make_sounding();
    // Levels 0 to 29 are kept, so the top height is 29 * 250 = 7250 m.
    const std::size_t keep = 30;  // 7.25 km
    for (Vec* v : {&s.z, &s.p, &s.t, &s.td, &s.u, &s.v}) v->resize(keep);
    auto r = run(s);
    ASSERT_TRUE(r.ok());
    EcapeParcelOptions u;
    u.entrainment_rate = 0.0;
    auto undilute = run(s, u);
    ASSERT_TRUE(undilute.ok());
    // Either outcome is accepted. Without an EL, ECAPE is 0 and the undilute CAPE is kept. With
    // one, the EL must lie within one 20 m step of the top.
    if (!undilute->el) {
        EXPECT_EQ(r->ecape, 0.0);
        EXPECT_EQ(r->cape, undilute->cape);  // derived rate 0: the undilute ascent
    } else {
        // The top sample is buoyant, so an EL is found at the top of the ascent.
        EXPECT_GE(*undilute->el, s.z.back() - 20.0);
    }
}

TEST(EcapeLibrary, StormMotionChoices) {
    const Sounding s = make_sounding();
    auto motion = [&](EcapeParcelOptions o) {
        auto r = run(s, o);
        EXPECT_TRUE(r.ok());
        return std::pair{r->storm_u, r->storm_v};
    };
    // Default-constructed options give the right-moving motion, here named rm.
    EcapeParcelOptions rm, lm, mw, user, only_u, both;
    lm.storm_motion_type = StormMotionType::LeftMoving;
    mw.storm_motion_type = StormMotionType::MeanWind;
    user.storm_motion_type = StormMotionType::UserDefined;
    only_u.storm_u = 3.0;
    both.storm_u = 3.0;
    both.storm_v = -2.0;
    const auto r = motion(rm), l = motion(lm), m = motion(mw);
    // Right and left movers lie 7.5 m/s either side of the mean wind.
    EXPECT_NEAR(std::hypot(r.first - m.first, r.second - m.second), 7.5, 1e-9);
    EXPECT_NEAR(r.first + l.first, 2 * m.first, 1e-9);
    // A user-defined type with no components, or with u alone, falls back to the right-mover
    // values; only both components together are used as given.
    EXPECT_EQ(motion(user), r);
    EXPECT_EQ(motion(only_u), r);  // one component alone is ignored
    EXPECT_EQ(motion(both), std::pair(3.0, -2.0));
}

TEST(EcapeLibrary, HeightReferenceChangesPsi) {
    // The same sounding above ground and 1500 m above sea level: CAPE and CIN
    // agree, ECAPE differs because psi reads the EL in the input reference.
    const Sounding agl = make_sounding(0.85, 0.0);
    // Identical profiles, with heights shifted up by 1500 m.
    const Sounding msl = make_sounding(0.85, 1500.0);
    EcapeParcelOptions o;
    o.entrainment_rate = 1e-4;
    auto a = run(agl, o), b = run(msl, o);
    ASSERT_TRUE(a.ok() && b.ok());
    // CAPE agrees to a relative 1e-6 and the EL shifts by exactly 1500 m, yet ECAPE must differ by
    // more than 1 J/kg.
    EXPECT_NEAR(a->cape, b->cape, 1e-6 * a->cape);
    EXPECT_NEAR(*a->el + 1500.0, *b->el, 1e-6);
    EXPECT_GT(std::abs(a->ecape - b->ecape), 1.0);
}

TEST(EcapeLibrary, WorkspaceMatchesAndIsReused) {
    const Sounding s = make_sounding();
    // The workspace is sized to the sounding's level count and is reused by both passes.
    EcapeWorkspace ws(s.z.size());
    EcapeParcelOptions o;
    o.cape_type = CapeType::MixedLayer;
    auto full = run(s, o);
    ASSERT_TRUE(full.ok());
    // Two passes show that reusing the workspace leaves the results, and the profile it holds,
    // equal to the full result.
    for (int pass = 0; pass < 2; ++pass) {
        auto v = calc_ecape_values(ws, s.z, s.p, s.t, s.td, s.u, s.v, o);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->ecape, full->ecape);
        EXPECT_EQ(v->cin, full->cin);
        EXPECT_EQ(ws.profile().temperature, full->profile.temperature);
    }
}

// ---- grid rows ----

namespace {

// A small grid whose every column holds a sheared, unstable sounding, 22
// levels from 100 m to ~17 km; column (0, 0) lies south of the equator.
std::string write_ecape_grid(const std::string& name, uint32_t ny, uint32_t nx,
                             const std::vector<std::size_t>& blank_columns = {}, float low_psfc_column = -1) {
    using namespace wrftest;
    // Staggered pressures come from the hypsometric equation every 800 m. Each mass-level pressure
    // is the geometric mean of the two staggered pressures around it.
    const uint32_t nz = 22;
    std::vector<Dim> dims = {{"Time", 0},         {"bottom_top", nz},           {"bottom_top_stag", nz + 1},
                             {"south_north", ny}, {"south_north_stag", ny + 1}, {"west_east", nx},
                             {"west_east_stag", nx + 1}};
    const std::size_t plane = std::size_t{ny} * nx, m = nz * plane, ws = (nz + 1) * plane;
    auto temp_at = [](double h) { return h < 12000.0 ? 302.0 - 0.0068 * h : 302.0 - 0.0068 * 12000.0; };
    // Staggered levels every 800 m; mass levels half way.
    std::vector<double> pst(nz + 1);
    pst[0] = 100000.0;
    for (uint32_t k = 1; k <= nz; ++k) {
        const double tm = temp_at(800.0 * (k - 0.5));
        pst[k] = pst[k - 1] * std::exp(-9.81 * 800.0 / (287.04 * tm));
    }
    std::vector<float> T(m), P(m, 0.0f), PB(m), Q(m), U(nz * ny * (nx + 1)), V(nz * (ny + 1) * nx);
    std::vector<float> PH(ws, 0.0f), PHB(ws);
    // Mass level k sits at 800 * (k + 0.5) m, so 400 m, 1200 m, up to 17200 m. T is stored as
    // potential temperature minus 300 K, using the exponent 2/7. Vapour pressure here is in Pa
    // (611.2), and q follows from rh * es at that pressure.
    for (uint32_t k = 0; k < nz; ++k) {
        const double h = 800.0 * (k + 0.5);
        const double p = std::sqrt(pst[k] * pst[k + 1]);
        const double t = temp_at(h);
        const double rh = std::clamp(0.85 - h / 14000.0, 0.1, 1.0);
        const double es = 611.2 * std::exp(17.67 * (t - 273.15) / (t - 29.65));
        const double q = 0.622 * rh * es / (p - rh * es);
        for (std::size_t c = 0; c < plane; ++c) {
            // Adds 0, 0.3, 0.6, 0.9 or 1.2 K by c % 5, so columns 0 and 5 match and neighbours
            // differ.
            const double bump = 0.3 * static_cast<double>(c % 5);  // columns differ a little
            T[k * plane + c] = static_cast<float>((t + bump) * std::pow(100000.0 / p, 0.2857142857) - 300.0);
            PB[k * plane + c] = static_cast<float>(p);
            Q[k * plane + c] = static_cast<float>(q);
        }
        const double us = 5.0 + 25.0 * std::min(h, 6000.0) / 6000.0;
        const double vs = 10.0 * std::sin(std::min(h, 3000.0) / 3000.0 * M_PI / 2.0);
        for (std::size_t i = 0; i < std::size_t{ny} * (nx + 1); ++i) U[k * ny * (nx + 1) + i] = static_cast<float>(us);
        for (std::size_t i = 0; i < std::size_t{ny + 1} * nx; ++i) V[k * (ny + 1) * nx + i] = static_cast<float>(vs);
    }
    // PHB grows 9.81 * 800 per staggered level, so staggered level k is 800 k m high and PH is
    // left at zero.
    for (uint32_t k = 0; k <= nz; ++k)
        for (std::size_t c = 0; c < plane; ++c) PHB[k * plane + c] = static_cast<float>(9.81 * 800.0 * k);
    // Screen-level humidity is 85 % at 301.5 K. SINALPHA and COSALPHA satisfy sin^2 + cos^2 = 1.
    // Only column 0 lies south of the equator, at latitude -10.
    std::vector<float> psfc(plane, 100000.0f), t2(plane, 301.5f), q2(plane), u10(plane, 5.0f), v10(plane, 0.5f);
    std::vector<float> lat(plane, 35.0f), sina(plane, 0.1f), cosa(plane, static_cast<float>(std::sqrt(0.99)));
    lat[0] = -10.0f;
    const double es2 = 611.2 * std::exp(17.67 * (301.5 - 273.15) / (301.5 - 29.65));
    for (auto& x : q2) x = static_cast<float>(0.622 * 0.85 * es2 / (100000.0 - 0.85 * es2));
    // A surface pressure below the lowest model level's: that level lies under the ground.
    if (low_psfc_column >= 0) psfc[static_cast<std::size_t>(low_psfc_column)] = PB[static_cast<std::size_t>(low_psfc_column)] - 50.0f;
    // A blanked column has NaN temperature at every level and at 2 m.
    for (std::size_t c : blank_columns) {
        for (uint32_t k = 0; k < nz; ++k) T[k * plane + c] = NAN;
        t2[c] = NAN;
    }
    std::vector<Var> vars = {
        {"T", {0, 1, 3, 5}, T},           {"P", {0, 1, 3, 5}, P},         {"PB", {0, 1, 3, 5}, PB},
        {"QVAPOR", {0, 1, 3, 5}, Q},      {"PH", {0, 2, 3, 5}, PH},       {"PHB", {0, 2, 3, 5}, PHB},
        {"HGT", {0, 3, 5}, std::vector<float>(plane, 0.0f)},               {"PSFC", {0, 3, 5}, psfc},
        {"T2", {0, 3, 5}, t2},            {"Q2", {0, 3, 5}, q2},          {"U10", {0, 3, 5}, u10},
        {"V10", {0, 3, 5}, v10},          {"U", {0, 1, 3, 6}, U},         {"V", {0, 1, 4, 5}, V},
        {"XLAT", {0, 3, 5}, lat},         {"SINALPHA", {0, 3, 5}, sina},  {"COSALPHA", {0, 3, 5}, cosa},
    };
    return write_cdf1(temp_path(name), dims, vars, 1);
}

// Writes a 3 x 4 grid (12 columns) and opens it. The file is deleted when this object goes out of
// scope. `f` stays null if opening fails, which each test checks before use. The time-0 cache is
// prepared here, so tests can read cached fields directly.
struct GridFile {
    std::string path;
    std::unique_ptr<wrf::WrfFile> f;
    explicit GridFile(const std::string& name, const std::vector<std::size_t>& blank = {}, float low_psfc = -1) {
        path = write_ecape_grid(name, 3, 4, blank, low_psfc);
        auto r = wrf::WrfFile::open(path);
        if (r.ok()) f = std::move(*r);
        if (f) f->prepare_cache_for_time(0);
    }
    ~GridFile() { std::remove(path.c_str()); }
};

}  // namespace

TEST(EcapeGrid, SixRowsFromOneComputation) {
    GridFile g("ecape_once.nc");
    ASSERT_TRUE(g.f);
    const wrf::WrfFile& f = *g.f;
    wrf::ComputeOpts o;
    // ecape_fields_computed counts full ECAPE computations, so the test can tell a fresh
    // computation from a cache hit.
    const auto before = wrf::ecape_fields_computed();
    auto e = wrf::compute_ecape(f, 0, o);
    ASSERT_TRUE(e.ok()) << e.error().display();
    EXPECT_EQ(wrf::ecape_fields_computed(), before + 1);
    const auto key = wrf::ecape_cache_key(o);
    ASSERT_TRUE(key);
    // The key lists, in order: parcel type, motion type, entrainment, ascent, lake_interp,
    // storm-motion override, strict flag. Each default option appears as a word.
    EXPECT_EQ(*key, "ecape_stack_sb_bunkers_rm_auto_default_none_default_silent");
    auto cached = f.cached_field(*key);
    ASSERT_TRUE(cached);
    // The cached field holds the six planes of 12 columns each, one after another.
    ASSERT_EQ(cached->size(), 6u * 12u);
    // The five other rows must come from the cached field; the counter below must not move.
    for (auto fn : {wrf::compute_ncape, wrf::compute_ecape_cape, wrf::compute_ecape_cin, wrf::compute_ecape_lfc,
                    wrf::compute_ecape_el}) {
        auto r = fn(f, 0, o);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->size(), 12u);
    }
    EXPECT_EQ(wrf::ecape_fields_computed(), before + 1);  // served from the cache
    // Every column rises: ECAPE, an LFC below the EL, values in the planes' order.
    auto fields = wrf::compute_ecape_fields(f, 0, o);
    ASSERT_TRUE(fields.ok());
    for (std::size_t c = 0; c < 12; ++c) {
        EXPECT_EQ(fields->ecape()[c], (*e)[c]);
        EXPECT_GT(fields->ecape()[c], 100.0) << c;
        EXPECT_GT(fields->cape()[c], fields->ecape()[c] * 0.5) << c;
        EXPECT_LE(fields->cin()[c], 0.0);
        EXPECT_GT(fields->el()[c], fields->lfc()[c]) << c;
    }
    // Options that change the result get their own computation, once.
    for (auto edit : std::vector<std::function<void(wrf::ComputeOpts&)>>{
             [](wrf::ComputeOpts& x) { x.entrainment_rate = 1e-4; },
             [](wrf::ComputeOpts& x) { x.ecape_strict = true; },
             [](wrf::ComputeOpts& x) { x.pseudoadiabatic = false; },
             [](wrf::ComputeOpts& x) { x.storm_motion = wrf::StormMotionUniform{4.0, 2.0}; },
         }) {
        wrf::ComputeOpts x;
        edit(x);
        const auto n0 = wrf::ecape_fields_computed();
        ASSERT_TRUE(wrf::compute_ecape(f, 0, x).ok());
        ASSERT_TRUE(wrf::compute_ecape_el(f, 0, x).ok());
        EXPECT_EQ(wrf::ecape_fields_computed(), n0 + 1) << *wrf::ecape_cache_key(x);
    }
}

// Doubles enter the key as the hex of their bit pattern. " ML " is trimmed and lowercased to "ml",
// and pseudoadiabatic false becomes "0".
TEST(EcapeGrid, CacheKeys) {
    wrf::ComputeOpts o;
    o.parcel_type = " ML ";
    o.storm_motion_type = "mean_wind";
    o.entrainment_rate = 2e-4;
    o.pseudoadiabatic = false;
    o.lake_interp = 5.0;
    o.ecape_strict = true;
    char rate[24], lake[24];
    std::snprintf(rate, sizeof rate, "%llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(2e-4)));
    std::snprintf(lake, sizeof lake, "%llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(5.0)));
    EXPECT_EQ(*wrf::ecape_cache_key(o), std::string("ecape_stack_ml_mean_wind_") + rate + "_0_" + lake + "_default_strict");
    o = {};
    // A uniform motion turns the motion type into user_defined. -0.0 is encoded as
    // 8000000000000000, so the sign of zero changes the key.
    o.storm_motion = wrf::StormMotionUniform{1.0, -0.0};
    EXPECT_EQ(*wrf::ecape_cache_key(o), "ecape_stack_sb_user_defined_auto_default_none_uniform_3ff0000000000000_"
                                        "8000000000000000_silent");
    // A grid of storm motions has no key, so such requests cannot be cached.
    o.storm_motion = wrf::StormMotionGrid{Vec(12, 1.0), Vec(12, 2.0)};
    EXPECT_FALSE(wrf::ecape_cache_key(o));
}

TEST(EcapeGrid, GridStormMotionIsNeverCached) {
    GridFile g("ecape_grid_motion.nc");
    ASSERT_TRUE(g.f);
    wrf::ComputeOpts grid, uniform;
    grid.storm_motion = wrf::StormMotionGrid{Vec(12, 4.0), Vec(12, 2.0)};
    // The non-pressure-weighted method is accepted together with a motion vector grid.
    grid.storm_motion_method = wrf::StormMotionMethod::NonPressureWeighted;  // accepted with a vector
    uniform.storm_motion = wrf::StormMotionUniform{4.0, 2.0};
    const auto n0 = wrf::ecape_fields_computed();
    auto a = wrf::compute_ecape(*g.f, 0, grid);
    auto b = wrf::compute_ecape(*g.f, 0, grid);
    ASSERT_TRUE(a.ok() && b.ok());
    // Two identical grid-motion requests must both compute.
    EXPECT_EQ(wrf::ecape_fields_computed(), n0 + 2);
    auto c = wrf::compute_ecape(*g.f, 0, uniform);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(*a, *c);  // the same vector everywhere gives the uniform result
    wrf::ComputeOpts rm;
    // The default right mover differs from the 4, 2 m/s motion.
    EXPECT_NE(*wrf::compute_ecape(*g.f, 0, rm), *a);
}

TEST(EcapeGrid, StrictModeCountsFailedColumns) {
    // Columns 1 and 7 are blanked with NaN temperatures.
    GridFile g("ecape_strict.nc", {1, 7});
    ASSERT_TRUE(g.f);
    wrf::ComputeOpts o;
    auto silent = wrf::compute_ecape_fields(*g.f, 0, o);
    ASSERT_TRUE(silent.ok());
    // In default mode a failed column is zero in all six planes, while a good column such as 2
    // keeps positive ECAPE.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(silent->plane(i)[1], 0.0);
        EXPECT_EQ(silent->plane(i)[7], 0.0);
    }
    EXPECT_GT(silent->ecape()[2], 0.0);
    o.ecape_strict = true;
    auto strict = wrf::compute_ecape_el(*g.f, 0, o);
    ASSERT_FALSE(strict.ok());
    EXPECT_EQ(strict.error().kind, wrf::ErrKind::Compute);
    // The message counts failed columns by cause.
    EXPECT_EQ(strict.error().msg,
              "ECAPE strict mode found 2 failed columns (2 insufficient-column, 0 solver-error); default mode "
              "silently zero-fills these columns");
    // A strict request that fails leaves nothing cached under its key.
    EXPECT_FALSE(g.f->cached_field(*wrf::ecape_cache_key(o)));  // nothing cached
}

TEST(EcapeGrid, StormMotionTypeCheck) {
    // Python canonicalises storm_motion_type first; C++ callers reach this check.
    GridFile g("ecape_motion_type.nc");
    ASSERT_TRUE(g.f);
    wrf::ComputeOpts o;
    // A doubled hyphen is not a valid motion type, and the error lists the three canonical names.
    o.storm_motion_type = "Bunkers--RM";
    auto r = wrf::compute_ecape(*g.f, 0, o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(),
              "invalid parameter: unsupported ECAPE storm_motion_type 'Bunkers--RM'; expected 'bunkers_rm', "
              "'bunkers_lm', or 'mean_wind'");
    // Surrounding spaces and case are forgiven, so this form is accepted.
    o.storm_motion_type = " Bunkers Right ";
    EXPECT_TRUE(wrf::compute_ecape(*g.f, 0, o).ok());
    // Setting top_m on otherwise default options leaves ecape_cache_key empty.
    EXPECT_FALSE(wrf::ecape_cache_key(wrf::ComputeOpts{.top_m = 1.0}));
}

TEST(EcapeGrid, LevelsBelowTheSurfaceAreSkipped) {
    // Column 5's surface pressure is below its lowest model level's: that level is left out
    // and the column is still lifted (a strict request succeeds).
    GridFile g("ecape_low_psfc.nc", {}, 5);
    ASSERT_TRUE(g.f);
    wrf::ComputeOpts o;
    o.ecape_strict = true;
    auto r = wrf::compute_ecape_fields(*g.f, 0, o);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_GT(r->ecape()[5], 0.0);
    EXPECT_GT(r->cape()[5], 0.0);
}
