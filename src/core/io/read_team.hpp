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

// The OpenMP thread count when idle workers sleep (OMP_WAIT_POLICY=PASSIVE): threads sharing a
// core with another program still add to the read, whose small pieces keep the wait at the end
// short. With spinning workers, which would take the caller's core, the count is cut to the
// cores other processes' running threads leave free (at least 1): with one core held by
// another program the read runs on the calling thread alone. 1 inside a parallel region.
int read_team_size();

// Waits until ready() holds: a few turns of relax(), then the core goes to other threads between
// looks, since the thread awaited may be parked behind another program.
template <class Ready>
void wait_until(Ready ready) {
    for (int spins = 0; !ready(); ++spins) {
        if (spins < 2000)
            relax();
        else
            std::this_thread::yield();
    }
}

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
