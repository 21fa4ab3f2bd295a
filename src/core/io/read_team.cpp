#include "core/io/read_team.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace wrf {

namespace {

std::atomic<int> g_fixed{0};

// Small /proc text file into buf; its length, or -1.
int read_proc(const char* path, char* buf, int cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(cap - 1));
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    return static_cast<int>(n);
}

// Running or runnable threads of the whole system ("4/158" in /proc/loadavg), or -1.
int running_system() {
    char buf[128];
    if (read_proc("/proc/loadavg", buf, sizeof buf) < 0) return -1;
    const char* p = buf;
    for (int field = 0; field < 3; ++field) {
        p = std::strchr(p, ' ');
        if (!p) return -1;
        ++p;
    }
    return std::atoi(p);
}

// Running or runnable threads of this process, the caller included: its own idle OpenMP
// workers may still be spinning after the previous region, and are no competition.
int running_here() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 1;
    int n = 0;
    char path[288], buf[512];  // room for any d_name
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        if (read_proc(path, buf, sizeof buf) < 0) continue;
        // The state follows the parenthesised name, which may itself hold ") ".
        const char* close = std::strrchr(buf, ')');
        if (close && close[1] == ' ' && close[2] == 'R') ++n;
    }
    ::closedir(d);
    return std::max(n, 1);
}

int usable_cpus() {
    static const int cpus = [] {
        cpu_set_t set;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
        return static_cast<int>(std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L));
    }();
    return cpus;
}

// Whether idle OpenMP workers sleep (OMP_WAIT_POLICY=PASSIVE, which wrfnative sets unless the
// user chose) rather than spin.
bool passive_workers() {
    static const bool passive = [] {
        const char* p = std::getenv("OMP_WAIT_POLICY");
        return p && ::strcasecmp(p, "passive") == 0;
    }();
    return passive;
}

}  // namespace

FixedReadTeam::FixedReadTeam(int n) noexcept : was_(g_fixed.exchange(n)) {}
FixedReadTeam::~FixedReadTeam() { g_fixed.store(was_); }

int read_team_size() {
#ifdef _OPENMP
    if (omp_in_parallel()) return 1;
    if (const int n = g_fixed.load(std::memory_order_relaxed); n > 0) return n;
    const int max = omp_get_max_threads();
    if (max <= 1) return 1;
    // With idle workers asleep the whole team pays even on busy cores: the kernel shares a core
    // between all its runnable threads, so two of ours beside another program get more of the
    // machine than the caller alone, and pieces handed out as threads come free keep the wait at
    // the end short (one core spun by another process, load ~5: classic reads 18 % and
    // NetCDF-4 reads 11 % less wall than the caller alone, same CPU; no spinner: the same).
    if (passive_workers()) return max;
    const int all = running_system();
    if (all < 0) return max;
    const int others = std::max(all - running_here(), 0);
    return std::clamp(usable_cpus() - others, 1, max);
#else
    return 1;
#endif
}

}  // namespace wrf
