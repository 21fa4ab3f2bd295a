// How many threads a large read's parallel region gets.
#pragma once

#include <thread>

namespace wrf {

// One turn of a wait for another thread of the read's team.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The OpenMP thread count, cut to the cores that other processes' running threads leave free
// (at least 1). A team wider than that stalls at its barrier whenever the kernel parks one of
// its threads, and spinning workers take the caller's core: with one core held by another
// program the read then runs on the calling thread alone. 1 inside a parallel region.
int read_team_size();

// For tests: while one lives, read_team_size() gives n on every thread, whatever the load.
class FixedReadTeam {
public:
    explicit FixedReadTeam(int n) noexcept;
    ~FixedReadTeam();
    FixedReadTeam(const FixedReadTeam&) = delete;
    FixedReadTeam& operator=(const FixedReadTeam&) = delete;

private:
    int was_;
};

}  // namespace wrf
