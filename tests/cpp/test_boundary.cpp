// Exceptions thrown inside OpenMP regions come back to the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"

// Iteration 100 throws inside the loop; the catch records it, the other threads skip their
// remaining iterations once failed() is true, and rethrow after the region gives back the original
// bad_alloc.
TEST(ParallelFailure, FirstExceptionIsRethrownAfterTheRegion) {
    const std::int64_t n = 4000;
    std::atomic<std::int64_t> done{0};
    wrf::ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<std::vector<double>> scratch;
        fail.run([&] { scratch.emplace(16); });
#pragma omp for schedule(dynamic, 8)
        for (std::int64_t i = 0; i < n; ++i) {
            // Iterations are skipped rather than left with break, because an OpenMP worksharing
            // loop cannot be exited early.
            if (!scratch || fail.failed()) continue;
            try {
                if (i == 100) throw std::bad_alloc();
                done.fetch_add(1);
            } catch (...) {
                fail.record();
            }
        }
    }
    EXPECT_TRUE(fail.failed());
    EXPECT_LT(done.load(), n);
    EXPECT_THROW(fail.rethrow(), std::bad_alloc);
}

// The scratch set-up throws, so scratch stays empty on every thread and no iteration does work;
// the set-up's length_error is what comes back.
TEST(ParallelFailure, ScratchThatCannotBeHadSkipsTheWorkAndReportsIt) {
    wrf::ParallelFailure fail;
    std::atomic<int> bodies{0};
#pragma omp parallel num_threads(2)
    {
        std::optional<std::vector<double>> scratch;
        fail.run([&] { throw std::length_error("scratch"); });
#pragma omp for
        for (int i = 0; i < 64; ++i) {
            if (!scratch || fail.failed()) continue;
            bodies.fetch_add(1);
        }
    }
    EXPECT_EQ(bodies.load(), 0);
    EXPECT_THROW(fail.rethrow(), std::length_error);
}

TEST(ParallelFailure, NothingToRethrowWithoutAFailure) {
    wrf::ParallelFailure fail;
    // run returns true when its body does not throw.
    EXPECT_TRUE(fail.run([] {}));
    EXPECT_FALSE(fail.failed());
    EXPECT_NO_THROW(fail.rethrow());
}
