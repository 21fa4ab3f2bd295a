// The strict RIP solver's faster routes against the plain ones they stand in
// for: results must agree to the bit, whatever the input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/met/exner_f32.hpp"
#include "core/met/rip_cape.hpp"
#include "test_rip_support.hpp"

namespace {

float exner_reference(float theta, float p_pa) {
    return static_cast<float>(static_cast<double>(theta) *
                              std::pow(static_cast<double>(p_pa) / 100000.0, 287.0 / 1004.5));
}

bool same_bits(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

}  // namespace

TEST(RipFastPath, ExnerTemperatureIsBitIdenticalToPow) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<float> theta(150.0f, 700.0f), pres(50.0f, 120000.0f);
    std::size_t mismatches = 0;
    for (int i = 0; i < 3'000'000; ++i) {
        const float th = theta(rng), p = pres(rng);
        mismatches += !same_bits(wrf::met::temperature_f32(th, p), exner_reference(th, p));
    }
    EXPECT_EQ(mismatches, 0u);
    // Outside the table's range and odd values take the plain route.
    const float odd_p[] = {0.0f, -1.0f, 1e-30f, 1e-40f, 3e38f, std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 100000.0f, 1.0f};
    const float odd_t[] = {0.0f, -5.0f, 300.0f, 3e38f, std::numeric_limits<float>::quiet_NaN()};
    for (float p : odd_p)
        for (float th : odd_t)
            EXPECT_TRUE(same_bits(wrf::met::temperature_f32(th, p), exner_reference(th, p))) << th << " " << p;
}

TEST(RipFastPath, ExnerApproximationStaysFarInsideItsBound) {
    // The rounding decision trusts a 1e-13 relative bound; the approximation
    // must stay orders of magnitude inside it.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> x(1e-4, 1.3);
    double worst = 0.0;
    for (int i = 0; i < 1'000'000; ++i) {
        const double v = x(rng), ref = std::pow(v, 287.0 / 1004.5);
        worst = std::max(worst, std::abs(wrf::met::exner_approx(v) / ref - 1.0));
    }
    EXPECT_LT(worst, 2e-15);
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(-0.5)));
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(0.0)));
    EXPECT_TRUE(std::isnan(wrf::met::exner_approx(std::numeric_limits<double>::infinity())));
}
