// CAPE, effective-layer and Bunkers stacks in the field cache: the keys they
// live under, reuse across variables, recomputation when options change or
// an entry is malformed, and no caching when the cache holds another time.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/diag/cape.hpp"
#include "core/diag/helicity.hpp"
#include "core/registry.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace {

using wrf::ComputeOpts;
using wrf::WrfFile;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// WRF_SHARED_DATA from the environment is used only when it is set and non-empty; otherwise the
// compile-time WRF_SHARED_DATA path is used, and the Katrina file name is appended in both cases.
std::string katrina_path() {
    const char* env = std::getenv("WRF_SHARED_DATA");
    return std::string(env && *env ? env : WRF_SHARED_DATA) + "/wrfout_katrina_classic.nc";
}

// Each test gets a freshly opened file whose cache is prepared for time 0, so requests at time 0
// store their stacks and the tests can look the entries up by key.
class DiagCapeCache : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string path = katrina_path();
        // A missing data file skips the test instead of failing it; GTEST_SKIP in SetUp also stops
        // the test body from running.
        if (!std::ifstream(path).good()) GTEST_SKIP() << "Katrina file not available: " << path;
        auto f = WrfFile::open(path);
        ASSERT_TRUE(f.ok()) << f.error().display();
        file_ = std::move(*f);
        // The stack keys carry no time, so entries are only stored for the time prepared here;
        // NothingIsCachedForAnotherTime shows a time-1 request leaving the cache alone.
        file_->prepare_cache_for_time(0);
        // Stack sizes are checked as multiples of this column count: 4 * ncol_ for CAPE stacks and
        // 6 * ncol_ for effective-layer and Bunkers stacks.
        ncol_ = file_->ny() * file_->nx();
    }
    const WrfFile& f() const { return *file_; }
    // The result is null when no entry exists under the key. Comparing these pointers tells
    // whether a later call reused the same stored vector or stored a replacement.
    const std::vector<double>* entry(const std::string& key) const { return f().cached_field(key).get(); }

    std::unique_ptr<WrfFile> file_;
    std::size_t ncol_ = 0;
};

// Prints the raw IEEE bit pattern in hex, which the key helpers are expected to match. Because the
// sign bit is part of the pattern, 0.0 and -0.0 print differently.
std::string hex_of(double v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
    return buf;
}

}  // namespace

// Surrounding whitespace is dropped and case is folded before matching. Any text that is not then
// exactly "ml" or "mu" falls back to "sb", including the empty string, "surface", an inner space
// ("m l") and a longer word ("mlx").
TEST(DiagCapeKeys, ParcelKindAndKeyParts) {
    struct Case {
        const char* text;
        const char* kind;
    };
    for (const Case& c : std::vector<Case>{{"ml", "ml"},
                                           {" ML ", "ml"},
                                           {"\tMu\n", "mu"},
                                           {"sb", "sb"},
                                           {"", "sb"},
                                           {"surface", "sb"},
                                           {"m l", "sb"},
                                           {"mlx", "sb"}})
        EXPECT_EQ(wrf::normalize_parcel_kind(c.text), c.kind) << '"' << c.text << '"';

    // No top gives "full", and a numeric top gives its bit pattern, so every distinct double has
    // its own key part.
    EXPECT_EQ(wrf::cape_top_key_part(std::nullopt), "full");
    EXPECT_EQ(wrf::cape_top_key_part(3000.0), hex_of(3000.0));
    // Zero and negative zero differ only in the sign bit, so they produce two different keys.
    EXPECT_NE(wrf::cape_top_key_part(0.0), wrf::cape_top_key_part(-0.0));
    // The lake part is "none" for no value, zero, a negative value or NaN; only a positive
    // distance is encoded, as bits.
    EXPECT_EQ(wrf::lake_key_part(std::nullopt), "none");
    EXPECT_EQ(wrf::lake_key_part(0.0), "none");
    EXPECT_EQ(wrf::lake_key_part(-5.0), "none");
    EXPECT_EQ(wrf::lake_key_part(kNaN), "none");
    EXPECT_EQ(wrf::lake_key_part(50.0), hex_of(50.0));
}

// Each column's six values are contiguous, column c at offset 6 * c, so column 0 stays all NaN.
// Value 0 is the base index, 1 the base height, 2 the top height, 3 the CAPE and 5 the EL height;
// value 4 is not checked here.
TEST(DiagCapeKeys, EffectiveLayerGridWrapping) {
    const std::size_t ncol = 3;
    std::vector<double> v(6 * ncol, kNaN);
    // Column 1: surface-based layer with an EL; column 2: elevated, no EL.
    const double c1[6] = {0, 0, 850, 2100, 1, 11000};
    const double c2[6] = {4, 900, 1500, 350, 0, kNaN};
    std::copy(c1, c1 + 6, v.begin() + 6);
    std::copy(c2, c2 + 6, v.begin() + 12);
    auto field = std::make_shared<const std::vector<double>>(v);
    auto g = wrf::EffectiveLayerGrid::from_stacked(field, ncol);
    ASSERT_TRUE(g.has_value());
    // A column of NaN yields no layer.
    EXPECT_FALSE(g->layer(0).has_value());
    auto l1 = g->layer(1);
    ASSERT_TRUE(l1.has_value());
    EXPECT_EQ(l1->base_index, 0u);
    EXPECT_EQ(l1->top_height, 850.0);
    EXPECT_EQ(l1->cape, 2100.0);
    ASSERT_TRUE(l1->el_height.has_value());
    EXPECT_EQ(*l1->el_height, 11000.0);
    auto l2 = g->layer(2);
    ASSERT_TRUE(l2.has_value());
    EXPECT_EQ(l2->base_index, 4u);
    EXPECT_EQ(l2->base_height, 900.0);
    // A NaN in the EL slot becomes an empty el_height rather than a NaN height.
    EXPECT_FALSE(l2->el_height.has_value());
    // Index 3 equals ncol, so the lookup returns nothing instead of reading the 19th value.
    EXPECT_FALSE(g->layer(3).has_value());  // past the grid

    // With ncol 3 the grid needs exactly 18 values; 0, one short and one over are all refused, and
    // so is a null field.
    for (std::size_t len : {0u, 17u, 19u}) {
        auto bad = std::make_shared<const std::vector<double>>(len, 0.0);
        EXPECT_FALSE(wrf::EffectiveLayerGrid::from_stacked(bad, ncol).has_value()) << len;
    }
    EXPECT_FALSE(wrf::EffectiveLayerGrid::from_stacked(nullptr, ncol).has_value());
}

TEST_F(DiagCapeCache, OneStackServesCapeCinLclLfc) {
    ComputeOpts o;
    ASSERT_TRUE(wrf::compute_sbcape(f(), 0, o).ok());
    // The key is parcel kind, top part and lake part, joined by underscores, in that order.
    const std::string key = "cape_stack_sb_full_none";
    const auto* stack = entry(key);
    ASSERT_NE(stack, nullptr);
    // The stack is stored plane by plane: value k of column c sits at k * ncol_ + c, as the CIN
    // and LCL checks below show.
    EXPECT_EQ(stack->size(), 4 * ncol_);
    // If this count is unchanged after the calls below, they read nothing from the file and were
    // answered from the cached stack.
    const auto reads = f().reads_issued();

    // The same stack answers these: no new entry replaces it.
    auto cin = wrf::compute_sbcin(f(), 0, o);
    auto lcl = wrf::compute_lcl(f(), 0, o);
    auto lfc = wrf::compute_lfc(f(), 0, o);
    ComputeOpts surface_text;
    surface_text.parcel_type = " Surface ";
    // " Surface " normalises to "sb", so the generic CAPE request maps onto the same key as
    // sbcape.
    auto cape = wrf::compute_cape_generic(f(), 0, surface_text);
    ASSERT_TRUE(cin.ok() && lcl.ok() && lfc.ok() && cape.ok());
    EXPECT_EQ(entry(key), stack);
    EXPECT_EQ(f().reads_issued(), reads);
    // CIN is plane 1 and LCL is plane 2 of the stack; columns 5 and 7 are sample columns.
    EXPECT_EQ((*cin)[5], (*stack)[ncol_ + 5]);
    EXPECT_EQ((*lcl)[7], (*stack)[2 * ncol_ + 7]);

    // Parcel texts that normalise to "ml" share one mixed-layer stack.
    ASSERT_TRUE(wrf::compute_mlcape(f(), 0, o).ok());
    const auto* ml = entry("cape_stack_ml_full_none");
    ASSERT_NE(ml, nullptr);
    // Each spelling normalises to "ml"; both the LCL request and the cape2d request must reuse the
    // entry stored by mlcape.
    for (const char* text : {"ML", " ml ", "Ml\t"}) {
        ComputeOpts k;
        k.parcel_type = text;
        ASSERT_TRUE(wrf::compute_lcl(f(), 0, k).ok());
        ASSERT_TRUE(wrf::compute_cape2d(f(), 0, k).ok());
        EXPECT_EQ(entry("cape_stack_ml_full_none"), ml) << text;
    }
}

TEST_F(DiagCapeCache, OptionsThatChangeTheStackGetTheirOwnKey) {
    ComputeOpts o;
    ASSERT_TRUE(wrf::compute_sbcape(f(), 0, o).ok());
    struct Case {
        const char* what;
        ComputeOpts opts;
        std::string key;
    };
    ComputeOpts top;
    top.top_m = 3000.0;
    ComputeOpts no_lake;
    // lake_interp 0 is encoded as "none", so this case expects the default key, not a new one.
    no_lake.lake_interp = 0.0;
    const std::vector<Case> cases = {
        {"top_m", top, "cape_stack_sb_" + hex_of(3000.0) + "_none"},
        {"lake_interp 0 is no correction", no_lake, "cape_stack_sb_full_none"},
    };
    for (const Case& c : cases) {
        auto r = wrf::compute_sbcape(f(), 0, c.opts);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().display();
        const auto* e = entry(c.key);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(e->size(), 4 * ncol_) << c.what;
    }
    // A lake correction needs LU_INDEX, which this file lacks: the read error
    // comes back unchanged and nothing is stored under the lake key.
    ComputeOpts lake;
    lake.lake_interp = 50.0;
    auto lr = wrf::compute_sbcape(f(), 0, lake);
    ASSERT_FALSE(lr.ok());
    EXPECT_EQ(lr.error().display(), "variable not found in WRF file: LU_INDEX");
    // The failed request must leave nothing under its key, so a later call cannot pick up a
    // partial stack.
    EXPECT_EQ(entry("cape_stack_sb_full_" + hex_of(50.0)), nullptr);

    // sb3cape is sbcape with top_m = 3000, from the same entry.
    const auto* limited = entry("cape_stack_sb_" + hex_of(3000.0) + "_none");
    ComputeOpts ignored_top;
    // sb3cape always uses a 3000 m top, so this 500 m top must not create or select a different
    // key.
    ignored_top.top_m = 500.0;
    auto sb3 = wrf::compute_sb3cape(f(), 0, ignored_top);
    ASSERT_TRUE(sb3.ok());
    EXPECT_EQ(entry("cape_stack_sb_" + hex_of(3000.0) + "_none"), limited);
    // The sb3cape result matches the leading values of the stored stack, which is plane 0.
    EXPECT_TRUE(std::equal(sb3->begin(), sb3->end(), limited->begin()));
}

TEST_F(DiagCapeCache, MalformedEntryIsRecomputed) {
    const std::string key = "cape_stack_mu_full_none";
    // A three-value entry cannot be a four-plane stack for this grid, so mucape must rebuild it
    // and store the full-size result under the same key.
    f().store_cached_field(key, std::vector<double>(3, 1.0));
    auto r = wrf::compute_mucape(f(), 0, ComputeOpts{});
    ASSERT_TRUE(r.ok());
    ASSERT_NE(entry(key), nullptr);
    EXPECT_EQ(entry(key)->size(), 4 * ncol_);

    const std::string eff = "effective_layer_stack_0_none";
    // This entry is one value short of 6 * ncol_, so even an off-by-one length is rejected and
    // recomputed.
    f().store_cached_field(eff, std::vector<double>(6 * ncol_ - 1, 0.0));
    ASSERT_TRUE(wrf::effective_inflow_layer_grid(f(), 0, ComputeOpts{}).ok());
    EXPECT_EQ(entry(eff)->size(), 6 * ncol_);

    // With no motion method given, the Bunkers columns go under the pressure-weighted key.
    f().store_cached_field("bunkers_stack_pw", std::vector<double>(2, 0.0));
    ASSERT_TRUE(wrf::compute_bunkers_columns(f(), 0, std::nullopt).ok());
    EXPECT_EQ(entry("bunkers_stack_pw")->size(), 6 * ncol_);
}

TEST_F(DiagCapeCache, EffectiveLayerAndMixingRatioAreCached) {
    ComputeOpts o;
    // The inflow layer, effective CAPE and effective SRH all read one effective-layer stack, so
    // its pointer must not change.
    ASSERT_TRUE(wrf::compute_effective_inflow_layer(f(), 0, o).ok());
    const auto* eff = entry("effective_layer_stack_0_none");
    ASSERT_NE(eff, nullptr);
    ASSERT_TRUE(wrf::compute_effective_inflow_cape(f(), 0, o).ok());
    ASSERT_TRUE(wrf::compute_effective_srh(f(), 0, o).ok());
    EXPECT_EQ(entry("effective_layer_stack_0_none"), eff);

    auto mr = wrf::mu_parcel_mixing_ratio_field(f(), 0, o);
    ASSERT_TRUE(mr.ok());
    // The returned shared pointer is the cached vector itself, so a second call hands back the
    // same object.
    EXPECT_EQ(entry("mu_parcel_mixing_ratio_0_none"), mr->get());
    auto again = wrf::mu_parcel_mixing_ratio_field(f(), 0, o);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), mr->get());
    // Every column must get a finite, positive mixing ratio.
    for (double v : **mr) EXPECT_TRUE(std::isfinite(v) && v > 0.0);
}

TEST_F(DiagCapeCache, BunkersStackPerMethod) {
    ComputeOpts o;
    // The mean wind, RM and LM with default options, and RM with explicit PressureWeighted, all
    // share the "pw" stack; no "npw" entry appears until that method is asked for.
    ASSERT_TRUE(wrf::compute_mean_wind_0_6km(f(), 0, o).ok());
    const auto* pw = entry("bunkers_stack_pw");
    ASSERT_NE(pw, nullptr);
    ASSERT_TRUE(wrf::compute_bunkers_rm(f(), 0, o).ok());
    ASSERT_TRUE(wrf::compute_bunkers_lm(f(), 0, o).ok());
    o.storm_motion_method = wrf::StormMotionMethod::PressureWeighted;
    ASSERT_TRUE(wrf::compute_bunkers_rm(f(), 0, o).ok());
    EXPECT_EQ(entry("bunkers_stack_pw"), pw);
    EXPECT_EQ(entry("bunkers_stack_npw"), nullptr);

    o.storm_motion_method = wrf::StormMotionMethod::NonPressureWeighted;
    auto rm = wrf::compute_bunkers_rm(f(), 0, o);
    ASSERT_TRUE(rm.ok());
    const auto* npw = entry("bunkers_stack_npw");
    ASSERT_NE(npw, nullptr);
    // The non-pressure-weighted method gets its own stack instead of overwriting the "pw" one.
    EXPECT_NE(npw, pw);
    EXPECT_EQ((*rm)[3], (*npw)[3]);
}

TEST_F(DiagCapeCache, NothingIsCachedForAnotherTime) {
    // The stack keys carry no time: a request for a time the cache does not
    // hold computes without storing, so it cannot serve the wrong time.
    ASSERT_GE(f().nt(), 2u);
    auto t0 = wrf::compute_sbcape(f(), 0, ComputeOpts{});
    ASSERT_TRUE(t0.ok());
    auto t1 = wrf::compute_sbcape(f(), 1, ComputeOpts{});
    ASSERT_TRUE(t1.ok());
    // Different values at the two times show that time 1 was really computed, not served from the
    // time-0 stack.
    EXPECT_NE(*t0, *t1);
    // The entry still holds the time-0 values, so the time-1 call did not overwrite it.
    EXPECT_TRUE(std::equal(t0->begin(), t0->end(), entry("cape_stack_sb_full_none")->begin()));
    auto bunk1 = wrf::compute_bunkers_columns(f(), 1, std::nullopt);
    ASSERT_TRUE(bunk1.ok());
    // No Bunkers request was made at time 0 in this test, so any entry here could only have come
    // from the time-1 call.
    EXPECT_EQ(entry("bunkers_stack_pw"), nullptr);

    f().prepare_cache_for_time(1);
    auto again = wrf::compute_sbcape(f(), 1, ComputeOpts{});
    ASSERT_TRUE(again.ok());
    // After the cache is switched to time 1, the cached path returns the same values as the
    // uncached time-1 call and stores its stack.
    EXPECT_EQ(*again, *t1);
    EXPECT_NE(entry("cape_stack_sb_full_none"), nullptr);
}

// Every row of the two families with the option sets that take distinct code
// paths; under the sanitizer build this is the memory check of those paths.
TEST_F(DiagCapeCache, EveryRowRunsWithEachOptionPath) {
    // Each name is looked up through the registry, so a row missing from it fails the test instead
    // of being skipped.
    const char* rows[] = {"sbcape", "sbcin", "mlcape", "mlcin", "mucape", "mucin", "sb3cape", "ml3cape",
                          "mu3cape", "sb6cape", "ml6cape", "mu6cape", "lcl", "lfc", "el", "cape2d", "cape3d",
                          "cape", "cin", "effective_inflow", "effective_cape", "srh1", "srh3", "srh",
                          "effective_srh", "shear_0_1km", "shear_0_6km", "bulk_shear", "bunkers_rm", "bunkers_lm",
                          "mean_wind_0_6km", "mean_wind"};
    // Variant 0 keeps the defaults; the others give a most-unstable parcel with a 2000 m top, a
    // parcel set by pressure, temperature and dewpoint, uniform storm motion, per-column grid
    // motion, and the non-pressure-weighted method with a mean-wind motion type.
    std::vector<ComputeOpts> variants(6);
    variants[1].parcel_type = "mu";
    variants[1].top_m = 2000.0;
    variants[2].parcel_pressure = 850.0;
    variants[2].parcel_temperature = 20.0;
    variants[2].parcel_dewpoint = 18.0;
    variants[3].storm_motion = wrf::StormMotionUniform{4.0, -2.0};
    variants[4].storm_motion = wrf::StormMotionGrid{std::vector<double>(ncol_, 3.0), std::vector<double>(ncol_, 1.0)};
    variants[5].storm_motion_method = wrf::StormMotionMethod::NonPressureWeighted;
    variants[5].storm_motion_type = "mean_wind";
    for (const char* row : rows) {
        const wrf::VarDef* def = wrf::get_var_def(row);
        ASSERT_NE(def, nullptr) << row;
        ASSERT_NE(def->compute, nullptr) << row;
        // 3D rows return nz values per column; a row may stack several fields, so only a whole
        // multiple of this count is required.
        const std::size_t per = def->is_3d ? f().nz() * ncol_ : ncol_;
        for (std::size_t v = 0; v < variants.size(); ++v) {
            auto r = def->compute(f(), 0, variants[v]);
            if (!r.ok()) {
                // Only the documented refusals: an option the row cannot honour.
                EXPECT_EQ(r.error().kind, wrf::ErrKind::InvalidParam) << row << " variant " << v;
                continue;
            }
            EXPECT_EQ(r->size() % per, 0u) << row << " variant " << v;
            EXPECT_FALSE(r->empty()) << row;
        }
    }
    // A grid motion of the wrong size is refused, not read past its end.
    ComputeOpts bad;
    // Three values per grid cannot cover ncol_ columns, and the message reports both lengths.
    bad.storm_motion = wrf::StormMotionGrid{std::vector<double>(3, 0.0), std::vector<double>(3, 0.0)};
    auto r = wrf::compute_srh(f(), 0, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "invalid parameter: storm_motion grids must hold " + std::to_string(ncol_) +
                                       " values each, got 3 and 3");
}
