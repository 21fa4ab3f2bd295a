// The field store: its budget and eviction order, the keys, and that a store kept small
// changes no result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/dispatch.hpp"
#include "core/field_store.hpp"
#include "core/io/wrf_file.hpp"

using namespace wrf;

TEST(CoreStore, BudgetEvictsLeastRecentlyUsed) {
    FieldStore s;
    s.prepare_for_time(0);
    const std::size_t field = 100 * sizeof(double);
    s.set_budget(3 * field);
    s.put("a_0", std::vector<double>(100, 1.0));
    s.put("b_0", std::vector<double>(100, 2.0));
    Field held = s.put("c_0", std::vector<double>(100, 3.0));
    EXPECT_EQ(s.bytes(), 3 * field);
    ASSERT_TRUE(s.find("a_0"));  // a is now the most recent; b the oldest
    s.put("d_0", std::vector<double>(100, 4.0));
    EXPECT_LE(s.bytes(), s.budget());
    EXPECT_FALSE(s.find("b_0"));
    EXPECT_TRUE(s.find("a_0") && s.find("d_0"));
    EXPECT_EQ(s.evictions(), 1u);
    // A field let go stays valid with whoever holds it.
    s.set_budget(field);
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ((*held)[99], 3.0);
    // Larger than the whole budget: handed back, not kept.
    Field big = s.put("e_0", std::vector<double>(200, 5.0));
    EXPECT_EQ(big->size(), 200u);
    EXPECT_FALSE(s.find("e_0"));
    EXPECT_LE(s.bytes(), s.budget());
    // Replacing a key keeps one entry and counts its bytes once.
    s.set_budget(FieldStore::kDefaultBudget);
    s.put("a_0", std::vector<double>(100, 1.0));
    s.put("a_0", std::vector<double>(100, 7.0));
    EXPECT_EQ((*s.find("a_0"))[0], 7.0);
    EXPECT_EQ(s.bytes(), s.count() * field);
    // Another time starts empty.
    s.prepare_for_time(1);
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.bytes(), 0u);
}

TEST(CoreStore, KeysAreBuiltInOnePlace) {
    EXPECT_EQ(cache_key("pressure", 2).text, "pressure_2");
    EXPECT_EQ(FieldKey::with_options("cape_stack", {"sb", "none", "none"}).text, "cape_stack_sb_none_none");
}

namespace {

std::string shared_file(const char* name) {
    const char* env = std::getenv("WRF_SHARED_DATA");
    return std::string(env && *env ? env : WRF_SHARED_DATA) + "/" + name;
}

}  // namespace

// Rows that share base fields and stacks, asked at one time in a row, give the same bits when
// the store may keep nothing (every field recomputed or formed another way) as with its
// default budget.
TEST(CoreStore, EvictionChangesNoResult) {
    const char* rows[] = {"height", "height_agl", "tc", "theta", "pressure", "rh", "td", "slp", "ua", "va", "wa",
                          "avo", "dbz", "sbcape", "mlcin", "lcl", "srh", "cape_2d", "tc"};
    for (const char* file : {"wrfout_katrina_classic.nc", "wrfout_katrina_nc4.nc"}) {
        const std::string path = shared_file(file);
        if (!std::ifstream(path).good()) GTEST_SKIP() << "Katrina file not available: " << path;
        auto roomy = WrfFile::open(path);
        auto tight = WrfFile::open(path);
        ASSERT_TRUE(roomy.ok() && tight.ok());
        (*tight)->field_store().set_budget(0);
        ComputeOpts opts;
        for (std::size_t t : {std::size_t{1}, std::size_t{1}, std::size_t{2}})
            for (const char* row : rows) {
                auto a = getvar(**roomy, row, t, opts);
                auto b = getvar(**tight, row, t, opts);
                ASSERT_EQ(a.ok(), b.ok()) << row;
                if (!a.ok()) {  // the cut-down NetCDF-4 file has no map rotation
                    ASSERT_EQ(a.error().kind, ErrKind::VarNotFound) << row << ": " << a.error().display();
                    EXPECT_EQ(a.error().display(), b.error().display());
                    continue;
                }
                ASSERT_EQ(a->data.size(), b->data.size()) << row;
                EXPECT_EQ(0, std::memcmp(a->data.data(), b->data.data(), a->data.size() * sizeof(double)))
                    << file << " " << row << " at " << t;
            }
        EXPECT_EQ((*tight)->field_store().bytes(), 0u);
        EXPECT_GT((*roomy)->field_store().count(), 0u);
    }
}

// Building a stack of all times, a row that hands back a stored field takes it out of the
// store: moved when nobody else holds it, copied when someone does, and copied (store
// untouched) in an ordinary request.
TEST(CoreStore, HandOverMovesOnlyAFieldNobodyElseHolds) {
    const std::string path = shared_file("wrfout_katrina_classic.nc");
    if (!std::ifstream(path).good()) GTEST_SKIP() << "Katrina file not available: " << path;
    auto f = WrfFile::open(path);
    ASSERT_TRUE(f.ok());
    const WrfFile& file = **f;
    file.prepare_cache_for_time(0);
    auto put = [&](const char* key) { return file.store_cached_field(key, std::vector<double>(1000, 2.5)); };

    Field a = put("a_0");
    std::vector<double> copy = file.hand_over(a);
    EXPECT_TRUE(file.cached_field("a_0"));
    EXPECT_NE(copy.data(), a->data());

    file.set_handing_over(true);
    Field held = put("b_0");
    Field b = held;
    std::vector<double> shared = file.hand_over(std::move(b));
    EXPECT_FALSE(file.cached_field("b_0"));
    EXPECT_NE(shared.data(), held->data());
    EXPECT_EQ(held->size(), 1000u);
    EXPECT_EQ((*held)[999], 2.5);

    Field c = put("c_0");
    const double* where = c->data();
    std::vector<double> moved = file.hand_over(std::move(c));
    EXPECT_FALSE(file.cached_field("c_0"));
    EXPECT_EQ(moved.data(), where);
    EXPECT_EQ(moved.size(), 1000u);

    // Not the store's: copied, whatever the mode.
    Field own = std::make_shared<const std::vector<double>>(10, 1.0);
    EXPECT_NE(file.hand_over(own).data(), own->data());
    file.set_handing_over(false);
    EXPECT_FALSE(file.field_store().forget(own));
}
