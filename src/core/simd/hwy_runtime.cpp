// The three entry points of Highway's runtime that dynamic dispatch needs, defined here so the
// module links no libhwy.so (which would pull a system libstdc++ into the wheel). The target
// choice is made once, at the first dispatched call, from the CPU's own feature bits.
#include <hwy/targets.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace hwy {

int64_t SupportedTargets() {
    int64_t t = HWY_SCALAR | HWY_EMU128;
#if HWY_ARCH_X86 && defined(__GNUC__)
    __builtin_cpu_init();
    // The feature sets Highway compiles each target for; the OS must also save the registers,
    // which __builtin_cpu_supports checks (XGETBV) for the AVX families.
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("f16c") && __builtin_cpu_supports("popcnt");
    if (avx2) t |= HWY_AVX2;
    if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
        t |= HWY_AVX3;
#endif
    return t;
}

ChosenTarget& GetChosenTarget() {
    static ChosenTarget chosen;
    return chosen;
}

void Abort(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fprintf(stderr, "Abort at %s:%d: ", file, line);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::abort();
}

}  // namespace hwy
