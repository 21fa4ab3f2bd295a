// Exceptions and OpenMP regions: an exception that leaves a parallel region ends the process.
// Bodies that can throw (an allocation) catch into a ParallelFailure, which keeps the first
// exception; every thread still passes through the work-sharing loop, skipping the remaining
// work, and the caller rethrows on its own thread once the region is over.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace wrf {

class ParallelFailure {
public:
    // Runs body unless an earlier one failed; a throw is recorded, never propagated.
    template <class F>
    bool run(F&& body) noexcept {
        if (failed()) return false;
        try {
            body();
            return true;
        } catch (...) {
            record();
            return false;
        }
    }
    // From inside a catch handler.
    void record() noexcept {
        std::lock_guard<std::mutex> lock(mu_);
        if (!first_) first_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
    // On the calling thread after the region.
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mu_;
    std::exception_ptr first_;
};

}  // namespace wrf
