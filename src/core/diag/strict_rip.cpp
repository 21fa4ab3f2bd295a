/*
 * Reproduces wrf-python's CAPE fields (cape_2d: CAPE, CIN, LCL and LFC per column; cape_3d: CAPE
 * and CIN per level) and RIP's storm-relative helicity. build_wrfpython_cape_inputs reads the CAPE
 * inputs in single precision. fill_cape_tile gathers them 128 columns at a time into column-major
 * scratch, the met column solvers run on that scratch, and the results are rounded back to float
 * into a level-major stack that the file cache can keep. The parallel passes share two trackers:
 * ParallelFailure carries exceptions, and FirstFailure carries solver errors, whose report names
 * the lowest failing column. CAPE computation first checks that the shared pseudoadiabat table is
 * ready and rejects parcel options; helicity rejects custom storm motion.
 */
#include "core/diag/strict_rip.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/format.hpp"
#include "core/met/exner_f32.hpp"
#include "core/met/rip_table.hpp"
#include "core/parallel.hpp"
#include "core/simd/srh_rows.hpp"

// wrf-python prepares its inputs with NumPy in single precision and runs the
// Fortran solver in double precision on the widened values; the float
// arithmetic below mirrors that step for step.

namespace wrf {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.1415926535897932384626433;
constexpr double kRadPerDeg = kPi / 180.0;
constexpr double kDegPerRad = 180.0 / kPi;

// Rounds through float and back, so outputs carry single-precision values; e.g. 0.1 becomes
// 0.100000001490116...
double round_f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// Size check shared by this file; only an exact match passes.
Status size_check(const char* what, std::size_t got, std::size_t expected, const char* name) {
    if (got == expected) return {};
    return WrfError::dim_mismatch(std::string(what) + " expected " + std::to_string(expected) + " values for " + name +
                                  ", got " + std::to_string(got));
}

// Reads a variable as floats and requires exactly n values.
Result<FieldFloats> read_sized(const WrfFile& f, const char* var, std::size_t t, std::size_t n) {
    WRF_TRY(auto v, f.read_var_f32(var, t));
    WRF_CHECK(validate_strict_input_size(v.size(), n, var));
    return v;
}

// The lowest failing column of a parallel pass and its message; the column
// index decides, so the report does not depend on scheduling.
class FirstFailure {
public:
    // True for columns beyond the lowest failure so far, whose work could not change the report.
    // It reads without the lock, and first_ only ever falls, so a stale value only costs extra
    // work.
    bool skip(std::size_t c) const { return c > first_.load(std::memory_order_relaxed); }
    void record(std::size_t c, std::string msg) {
#pragma omp critical(wrf_strict_rip_failure)
        {
            // Keeps the smaller column, so whichever thread records first, the lowest index and
            // its message win.
            if (c < first_.load(std::memory_order_relaxed)) {
                first_.store(c, std::memory_order_relaxed);
                msg_ = std::move(msg);
            }
        }
    }
    // kNone means no failure has been recorded.
    bool failed() const { return first_.load() != kNone; }
    std::string text() const { return "column " + std::to_string(first_.load()) + ": " + msg_; }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> first_{kNone};
    std::string msg_;
};

// The CAPE solvers depend on the shared pseudoadiabat table; a failed initialization is reported
// with its stored error.
Status lookup_ready(const char* which) {
    const met::PseudoadiabatCell& cell = met::pseudoadiabat_cell();
    if (cell.table) return {};
    return WrfError::compute(std::string("strict wrf-python ") + which + " lookup initialization failed: " + cell.error);
}

}  // namespace

// Rejects every parcel option that is set and names all of them, e.g. top_m and lake_interp give
// "top_m, lake_interp".
Status validate_wrfpython_cape_opts(const ComputeOpts& o) {
    std::string names;
    auto add = [&](bool given, const char* name) {
        if (!given) return;
        if (!names.empty()) names += ", ";
        names += name;
    };
    add(o.parcel_type.has_value(), "parcel_type");
    add(o.top_m.has_value(), "top_m");
    add(o.lake_interp.has_value(), "lake_interp");
    add(o.parcel_pressure.has_value(), "parcel_pressure");
    add(o.parcel_temperature.has_value(), "parcel_temperature");
    add(o.parcel_dewpoint.has_value(), "parcel_dewpoint");
    if (names.empty()) return {};
    return WrfError::invalid_param("strict wrf-python CAPE fixes parcel semantics and does not accept: " + names);
}

Status validate_strict_input_size(std::size_t got, std::size_t expected, const char* name) {
    return size_check("strict wrf-python CAPE", got, expected, name);
}

Result<WrfPythonCapeInputs> build_wrfpython_cape_inputs(const WrfFile& f, std::size_t t) {
    // ns counts the vertically staggered PH and PHB, which have one more level than the mass
    // fields.
    const std::size_t nxy = f.ny() * f.nx(), nz = f.nz(), n = nxy * nz, ns = nxy * (nz + 1);
    WrfPythonCapeInputs in;
    WRF_TRY(in.p, read_sized(f, "P", t, n));
    WRF_TRY(in.pb, read_sized(f, "PB", t, n));
    WRF_TRY(in.theta, read_sized(f, "T", t, n));
    WRF_TRY(in.qvapor, read_sized(f, "QVAPOR", t, n));
    WRF_TRY(in.ph, read_sized(f, "PH", t, ns));
    WRF_TRY(in.phb, read_sized(f, "PHB", t, ns));
    WRF_TRY(const auto hgt, read_sized(f, "HGT", t, nxy));
    in.terrain.assign(hgt.begin(), hgt.end());
    WRF_TRY(const auto psfc, read_sized(f, "PSFC", t, nxy));
    in.psfc.resize(nxy);
    // Pa to hPa, multiplied in float before being stored.
    for (std::size_t c = 0; c < nxy; ++c) in.psfc[c] = psfc[c] * 0.01f;
    return in;
}

namespace {

// Columns per parallel task: the level-major inputs are gathered a tile at a
// time so that each level's reads are contiguous.
constexpr std::size_t kTile = 128;

// Columns c0 .. c0 + count - 1 into the scratch lists, column j's level k at
// j * nz + k, lowest level first whatever the file order: pressure (hPa),
// temperature, mixing ratio and mass-level height made from the file's
// fields on the way, each step in single precision as wrf-python takes it.
void fill_cape_tile(const WrfPythonCapeInputs& in, std::size_t c0, std::size_t count, std::size_t nxy,
                    std::size_t nz, double* p, double* tk, double* q, double* z) {
    // Full pressure in hPa of file index i, summed and scaled in float.
    auto hpa = [&](std::size_t i) { return (in.pb[i] + in.p[i]) * 0.01f; };
    bool top_down[kTile];
    // A column whose first file level has lower pressure than its last is stored top down and gets
    // its levels reversed, so the scratch always starts at the lowest level.
    for (std::size_t j = 0; j < count; ++j) top_down[j] = hpa(c0 + j) < hpa(c0 + j + (nz - 1) * nxy);
    float p_pa[kTile], theta[kTile], temp[kTile];
    // Walks the file levels in order, so each level's reads for the tile are one contiguous run of
    // count values.
    for (std::size_t fk = 0; fk < nz; ++fk) {
        const std::size_t row = fk * nxy + c0;
        for (std::size_t j = 0; j < count; ++j) {
            p_pa[j] = in.pb[row + j] + in.p[row + j];
            theta[j] = in.theta[row + j] + 300.0f;
        }
        // The tile's rows are short runs far apart in the level-major fields,
        // too short for the hardware to prefetch: ask for those two levels up.
        if (fk + 2 < nz) {
            const std::size_t ahead = row + 2 * nxy;
            // One prefetch per 64-byte line of 16 floats; PH and PHB are fetched at the upper
            // staggered level that the later level will read.
            for (std::size_t j = 0; j < count; j += 64 / sizeof(float)) {
                __builtin_prefetch(in.p.data() + ahead + j);
                __builtin_prefetch(in.pb.data() + ahead + j);
                __builtin_prefetch(in.theta.data() + ahead + j);
                __builtin_prefetch(in.qvapor.data() + ahead + j);
                __builtin_prefetch(in.ph.data() + ahead + nxy + j);
                __builtin_prefetch(in.phb.data() + ahead + nxy + j);
            }
        }
        // Temperature from theta and pressure in Pa for the whole tile level in one float call.
        met::temperatures_f32(theta, p_pa, temp, count);
        for (std::size_t j = 0; j < count; ++j) {
            // Destination level within the column, flipped for top-down columns.
            const std::size_t k = top_down[j] ? nz - 1 - fk : fk;
            const std::size_t dst = j * nz + k, lo = row + j, hi = lo + nxy;
            p[dst] = p_pa[j] * 0.01f;
            tk[dst] = temp[j];
            q[dst] = in.qvapor[lo];
            const float g_hi = in.phb[hi] + in.ph[hi];
            const float g_lo = in.phb[lo] + in.ph[lo];
            // Mass-level height: the mean of the geopotential at the staggered levels below and
            // above, divided by 9.81, all in float.
            z[dst] = (g_hi + g_lo) * 0.5f / 9.81f;
        }
    }
}

// Per-thread buffers for one tile plus the solver workspace, sized once for nz levels so that no
// column allocates.
struct CapeTileScratch {
    std::vector<double> p, tk, q, z;
    met::CapeWorkspace ws;
    explicit CapeTileScratch(std::size_t nz)
        : p(kTile * nz), tk(kTile * nz), q(kTile * nz), z(kTile * nz), ws(met::CapeWorkspace::with_levels(nz)) {}
    // Column j's nz values within a tile-wide buffer.
    std::span<const double> col(const std::vector<double>& v, std::size_t j, std::size_t nz) const {
        return {v.data() + j * nz, nz};
    }
};

}  // namespace

// cape_2d as a [4, ny, nx] stack (CAPE, CIN, LCL, LFC), computed once per time and then served
// from the file cache.
Result<Field> wrfpython_cape2d_stack(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(validate_wrfpython_cape_opts(o));
    return f.cached("cape2d_wrfpython_stack", t, [&]() -> Result<std::vector<double>> {
        WRF_CHECK(lookup_ready("cape_2d"));
        const std::size_t nxy = f.ny() * f.nx(), nz = f.nz();
        // The solver needs at least two levels; this is checked before any read.
        if (nz <= 1) return WrfError::dim_mismatch("strict wrf-python CAPE requires at least two vertical levels");
        WRF_TRY(const auto in, build_wrfpython_cape_inputs(f, t));

        // Entries stay NaN until written; a failure leaves some of them NaN but also turns the
        // whole result into an error.
        std::vector<double> stack(4 * nxy, kNaN);
        FirstFailure failure;
        // Ceiling division: e.g. 300 columns make 3 tiles, the last holding 44.
        const std::int64_t ntile = static_cast<std::int64_t>((nxy + kTile - 1) / kTile);
        ParallelFailure fail;
#pragma omp parallel
        {
            // Each thread builds its scratch inside the parallel region; an allocation exception
            // is recorded through fail, and that thread then skips its tiles.
            std::optional<CapeTileScratch> sc_slot;
            fail.run([&] { sc_slot.emplace(nz); });
#pragma omp for schedule(dynamic, 1)
            for (std::int64_t ti = 0; ti < ntile; ++ti) {
                // Tiles are still claimed after a failure but do nothing, because an OpenMP loop
                // cannot be left early.
                if (!sc_slot || fail.failed()) continue;
                try {
                    CapeTileScratch& sc = *sc_slot;
                    const std::size_t c0 = static_cast<std::size_t>(ti) * kTile, count = std::min(kTile, nxy - c0);
                    // A tile that starts past an earlier failing column cannot change the report.
                    if (failure.skip(c0)) continue;
                    fill_cape_tile(in, c0, count, nxy, nz, sc.p.data(), sc.tk.data(), sc.q.data(), sc.z.data());
                    for (std::size_t j = 0; j < count; ++j) {
                        const std::size_t c = c0 + j;
                        auto r = met::cape2d_column_with_workspace(sc.col(sc.p, j, nz), sc.col(sc.tk, j, nz),
                                                                   sc.col(sc.q, j, nz), sc.col(sc.z, j, nz),
                                                                   in.terrain[c], in.psfc[c], sc.ws);
                        if (!r.ok()) {
                            // A failing column ends its tile; the later columns of that tile stay
                            // NaN.
                            failure.record(c, r.error().msg);
                            break;
                        }
                        stack[c] = round_f32(r->cape);
                        stack[nxy + c] = round_f32(r->cin);
                        stack[2 * nxy + c] = round_f32(r->lcl);
                        stack[3 * nxy + c] = round_f32(r->lfc);
                    }
                } catch (...) {
                    fail.record();
                }
            }
        }
        // Exceptions are rethrown outside the parallel region, before any solver failure is
        // reported.
        fail.rethrow();
        if (failure.failed()) return WrfError::compute("strict wrf-python cape_2d failed: " + failure.text());
        return stack;
    });
}

namespace {

// Key shared by the cached stack and the cache probe in compute_cape3d_wrfpython.
constexpr const char* kCape3dKey = "cape3d_wrfpython_stack";

// The [2, nz, ny, nx] CAPE, CIN stack of time t, computed afresh.
Result<std::vector<double>> cape3d_stack_values(const WrfFile& f, std::size_t t) {
    WRF_CHECK(lookup_ready("cape_3d"));
    const std::size_t nxy = f.ny() * f.nx(), nz = f.nz();
    if (nz <= 1) return WrfError::dim_mismatch("strict wrf-python CAPE requires at least two vertical levels");
    WRF_TRY(const auto in, build_wrfpython_cape_inputs(f, t));

    // Each tile writes only its own columns, straight into the stack, so
    // no batch buffer beyond the tile's own is needed.
    const std::size_t cin_off = nxy * nz;
    // Layout [2, nz, ny, nx]: CAPE levels first, CIN from cin_off = nz * nxy.
    std::vector<double> stack(2 * nxy * nz, kNaN);
    FirstFailure failure;
    const std::int64_t ntile = static_cast<std::int64_t>((nxy + kTile - 1) / kTile);
    ParallelFailure fail;
#pragma omp parallel
    {
        std::optional<CapeTileScratch> sc_slot;
        fail.run([&] { sc_slot.emplace(nz); });
        // Column-major CAPE and CIN of the tile (j * nz + k), filled by the solver and transposed
        // below.
        std::optional<std::vector<double>> cape_slot;
        fail.run([&] { cape_slot.emplace(kTile * nz); });
        std::optional<std::vector<double>> cin_slot;
        fail.run([&] { cin_slot.emplace(kTile * nz); });
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t ti = 0; ti < ntile; ++ti) {
            if (!sc_slot || !cape_slot || !cin_slot || fail.failed()) continue;
            try {
                CapeTileScratch& sc = *sc_slot;
                std::vector<double>& cape = *cape_slot;
                std::vector<double>& cin = *cin_slot;
                const std::size_t c0 = static_cast<std::size_t>(ti) * kTile, count = std::min(kTile, nxy - c0);
                if (failure.skip(c0)) continue;
                fill_cape_tile(in, c0, count, nxy, nz, sc.p.data(), sc.tk.data(), sc.q.data(), sc.z.data());
                // done counts the columns finished before any failure, and only those are copied
                // out.
                std::size_t done = 0;
                for (; done < count; ++done) {
                    const std::size_t j = done;
                    const Status st = met::cape3d_column_into(
                        sc.col(sc.p, j, nz), sc.col(sc.tk, j, nz), sc.col(sc.q, j, nz), sc.col(sc.z, j, nz),
                        std::span<double>(cape.data() + j * nz, nz), std::span<double>(cin.data() + j * nz, nz), sc.ws);
                    if (!st.ok()) {
                        failure.record(c0 + j, st.error().msg);
                        break;
                    }
                }
                // Level-major copy: at each level the tile's columns land contiguously at k * nxy
                // + c0.
                for (std::size_t k = 0; k < nz; ++k)
                    for (std::size_t j = 0; j < done; ++j) {
                        stack[k * nxy + c0 + j] = round_f32(cape[j * nz + k]);
                        stack[cin_off + k * nxy + c0 + j] = round_f32(cin[j * nz + k]);
                    }
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    if (failure.failed()) return WrfError::compute("strict wrf-python cape_3d failed: " + failure.text());
    return stack;
}

}  // namespace

// Cached [2, nz, ny, nx] stack, shared by the CAPE-only and CIN-only requests.
Result<Field> wrfpython_cape3d_stack(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(validate_wrfpython_cape_opts(o));
    return f.cached(kCape3dKey, t, [&] { return cape3d_stack_values(f, t); });
}

Result<std::vector<double>> wrfpython_cape2d_component(const WrfFile& f, std::size_t t, const ComputeOpts& o,
                                                       std::size_t component) {
    WRF_TRY(const Field stack, wrfpython_cape2d_stack(f, t, o));
    // The stack holds 4 * nxy values, so component 2 (LCL) spans [2 * nxy, 3 * nxy).
    const std::size_t nxy = stack->size() / 4;
    return std::vector<double>(stack->begin() + component * nxy, stack->begin() + (component + 1) * nxy);
}

Result<std::vector<double>> compute_cape2d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // The aggregate mixes four quantities, so any unit request is refused.
    if (o.units)
        return WrfError::invalid_param(
            "cape2d_wrfpython is a mixed-unit aggregate; request mcape_wrfpython, mcin_wrfpython, lcl_wrfpython, or "
            "lfc_wrfpython for unit conversion");
    WRF_TRY(const Field stack, wrfpython_cape2d_stack(f, t, o));
    return *stack;
}

// Components by stack position: 0 CAPE, 1 CIN, 2 LCL, 3 LFC.
Result<std::vector<double>> compute_mcape_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 0);
}
Result<std::vector<double>> compute_mcin_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 1);
}
Result<std::vector<double>> compute_lcl_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 2);
}
Result<std::vector<double>> compute_lfc_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 3);
}

Result<std::vector<double>> compute_cape3d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_CHECK(validate_wrfpython_cape_opts(o));
    // Uses a stack already cached, e.g. by an earlier CAPE-only or CIN-only request.
    if (const Field hit = f.cached_field(cache_key(kCape3dKey, t))) return *hit;
    // The whole stack goes to the caller: hand it over rather than keep a
    // cached copy, which would cost a second fresh 2 x nz x ny x nx buffer.
    return cape3d_stack_values(f, t);
}

Result<std::vector<double>> compute_cape3d_only_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(const Field stack, wrfpython_cape3d_stack(f, t, o));
    // The first half is CAPE over all levels, the second half CIN.
    const std::size_t half = stack->size() / 2;
    return std::vector<double>(stack->begin(), stack->begin() + half);
}

Result<std::vector<double>> compute_cin3d_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    WRF_TRY(const Field stack, wrfpython_cape3d_stack(f, t, o));
    const std::size_t half = stack->size() / 2;
    return std::vector<double>(stack->begin() + half, stack->end());
}

// ---- storm-relative helicity ----

namespace {

// RIP's storm motion from the 3-10 km mean wind: 0.75 of its speed, turned
// 30 degrees (to the right in the north); (cu, cv).
std::pair<double, double> rip_storm_motion(double su, double sv, double sdh, double lat) {
    // su and sv are depth-weighted wind sums, so dividing by the layer depth sdh gives the mean
    // wind; non-finite means give NaN motion.
    const double ua = su / sdh, va = sv / sdh;
    if (!std::isfinite(ua) || !std::isfinite(va)) return {kNaN, kNaN};
    // sqrt of the sum of squares, not hypot: the peer's rounding.
    const double speed = std::sqrt(ua * ua + va * va);
    // Direction the mean wind comes from, in degrees; a calm mean wind gets 0.
    const double dir = (ua == 0.0 && va == 0.0) ? 0.0 : kDegPerRad * (kPi + std::atan2(ua, va));
    // E.g. mean wind (0, 10) m/s: dir 180, turned 210 in the north, speed 7.5, motion (3.75, 6.50)
    // m/s.
    double turned = lat >= 0 ? dir + 30.0 : dir - 30.0;
    if (turned > 360.0) turned -= 360.0;
    const double bsp = 0.75 * speed;
    // The minus signs turn the from-direction back into the direction of motion.
    return {-bsp * std::sin(turned * kRadPerDeg), -bsp * std::cos(turned * kRadPerDeg)};
}

// Helicity of one row of columns, as RIP does it per column: levels must be
// finite with height rising, else 0; the mean wind over the layers from the
// first level above 3 km to the last below 10 km (AGL) sets the storm motion;
// the sum runs over the layers up to the first level above depth. The level
// pass and the sums run in vector lanes across the row (simd/srh_rows); the
// storm motion's libm calls stay here, per column.
struct SrhRow {
    // Row scratch reused for every row a thread handles: winds as floats, and per-column validity,
    // top level, layer depth, wind sums and storm motion as doubles.
    std::vector<float> u, v;  // nz * nx, level-major
    std::vector<double> ok, ktop, sdh, su, sv, cu, cv;
    SrhRow(std::size_t nz, std::size_t nx)
        : u(nz * nx), v(nz * nx), ok(nx), ktop(nx), sdh(nx), su(nx), sv(nx), cu(nx), cv(nx) {}
};

void srh_row(SrhRow& r, const simd::SrhRipInputs& in, std::size_t j, const double* __restrict ter,
             const double* __restrict lat, double depth, double* __restrict out) {
    const std::size_t nx = in.nx;
    // With fewer than three levels the whole row is 0, without a level pass.
    if (in.nz < 3) {
        std::fill(out, out + nx, 0.0);
        return;
    }
    // Vector pass that fills the row's winds, per-column validity, top level and storm-motion
    // layer sums.
    simd::srh_rip_layers(in, j, ter, depth,
                         simd::SrhRipLayers{r.u.data(), r.v.data(), r.ok.data(), r.ktop.data(), r.sdh.data(),
                                            r.su.data(), r.sv.data()});
    for (std::size_t i = 0; i < nx; ++i) {
        // A column gets a storm motion only with a valid level pass, a finite latitude and a
        // positive, finite layer depth.
        bool ok = r.ok[i] != 0 && std::isfinite(lat[i]) && std::isfinite(r.sdh[i]) && r.sdh[i] > 0;
        double cu = 0.0, cv = 0.0;
        if (ok) {
            std::tie(cu, cv) = rip_storm_motion(r.su[i], r.sv[i], r.sdh[i], lat[i]);
            ok = std::isfinite(cu) && std::isfinite(cv);
        }
        r.cu[i] = cu;
        r.cv[i] = cv;
        // ktop -1 marks the column as failed for the helicity pass.
        if (!ok) r.ktop[i] = -1.0;
    }
    // Sums each column's helicity against its own storm motion.
    simd::srh_rip_helicity(r.u.data(), r.v.data(), nx, r.ktop.data(), r.cu.data(), r.cv.data(), out);
}

}  // namespace

Result<std::vector<double>> compute_srh_wrfpython(const WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // RIP fixes the storm motion, so any custom motion option is refused.
    if (o.storm_motion || o.storm_motion_method)
        return WrfError::invalid_param(
            "srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for custom or Bunkers motion");
    // Default depth is 3000 m; the depth must stay below 10 km.
    const double depth = o.depth_m.value_or(3000.0);
    if (!std::isfinite(depth) || depth <= 0 || depth >= 10000)
        return WrfError::invalid_param("srh_wrfpython depth_m must be finite and in (0, 10000) m, got " +
                                       fmt_f64(depth));

    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), nxy = nx * ny;
    auto sized = [&](const char* var, std::size_t n) -> Result<FieldFloats> {
        WRF_TRY(auto v, f.read_var_f32(var, t));
        WRF_CHECK(size_check("srh_wrfpython", v.size(), n, var));
        return v;
    };
    // Expected sizes follow the staggering: U has nx + 1 points per row, V has ny + 1 rows, and PH
    // and PHB have nz + 1 levels.
    WRF_TRY(const auto U, sized("U", nz * ny * (nx + 1)));
    WRF_TRY(const auto V, sized("V", nz * (ny + 1) * nx));
    WRF_TRY(const auto PH, sized("PH", (nz + 1) * nxy));
    WRF_TRY(const auto PHB, sized("PHB", (nz + 1) * nxy));
    WRF_TRY(const Field ter, f.terrain(t));
    WRF_TRY(const Field lat, f.xlat(t));
    WRF_CHECK(size_check("srh_wrfpython", ter->size(), nxy, "HGT"));
    WRF_CHECK(size_check("srh_wrfpython", lat->size(), nxy, "XLAT"));

    // Starts at 0; a row left undone by a failure would read 0, but any failure is rethrown below.
    std::vector<double> out(nxy, 0.0);
    const simd::SrhRipInputs in{U.data(), V.data(), PH.data(), PHB.data(), nz, ny, nx};
    ParallelFailure fail;
#pragma omp parallel
    {
        // Each thread builds its own row scratch; a failed allocation leaves it empty, and that
        // thread skips its rows.
        std::optional<SrhRow> row_slot;
        fail.run([&] { row_slot.emplace(nz, nx); });
        // Dynamic rows: a worker slowed by other load on its core takes fewer.
#pragma omp for schedule(dynamic, 2)
        for (std::int64_t jj = 0; jj < static_cast<std::int64_t>(ny); ++jj) {
            if (!row_slot || fail.failed()) continue;
            try {
                const std::size_t j = static_cast<std::size_t>(jj);
                // Row j's terrain, latitude and output each start at j * nx.
                srh_row(*row_slot, in, j, ter->data() + j * nx, lat->data() + j * nx, depth, out.data() + j * nx);
            } catch (...) {
                fail.record();
            }
        }
    }
    fail.rethrow();
    return out;
}

}  // namespace wrf
