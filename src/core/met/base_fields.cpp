/*
 * Builds the per-time base fields (pressure, geopotential, heights, theta, temperature,
 * destaggered winds and the 2-D surface variables) and keeps each in the file's field store
 * through WrfFile::cached under its key and time. A derived field first looks for a sibling
 * already stored for that time, as pressure_hpa does with "pressure" or temperature with "theta"
 * and "pressure", and reads raw variables through Raw::read with an expected shape only when none
 * is there. Raw values are visited at their stored element type and widened to double point by
 * point. Size checks return dim_mismatch before any loop indexes past the shortest input.
 */
#include "core/met/base_fields.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/unset_buffer.hpp"

namespace wrf::base {

namespace {

namespace c = constants;
using Vec = std::vector<double>;

// Point count above which generate splits its loop across OpenMP threads; fields of this many
// points or fewer run on one thread.
constexpr std::int64_t kParallelMin = 200000;

// Widens whichever element type Raw::visit hands over, so sums such as P + PB are taken in double
// precision even when the file stores floats.
template <class T>
double d(T v) {
    return static_cast<double>(v);
}

// out[i] = op(i) for i < n.
template <class Op>
Vec generate(std::size_t n, Op op) {
    // Each index is written exactly once, so the threads never share an element and need no
    // locking; op must be callable concurrently from several threads.
    Vec out(n);
    const auto nn = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static) if (nn > kParallelMin)
    for (std::int64_t i = 0; i < nn; ++i) out[i] = op(static_cast<std::size_t>(i));
    return out;
}

// The sum of two raw variables at each point, handed to op: P + PB, PH + PHB.
template <class Op>
Vec sum_map(const Raw& a, const Raw& b, std::size_t n, Op op) {
    // The nested visits instantiate the loop once for each pair of stored element types; n comes
    // from the caller, which must keep it within both inputs.
    return a.visit([&](const auto* x) {
        return b.visit([&](const auto* y) { return generate(n, [&](std::size_t i) { return op(d(x[i]) + d(y[i])); }); });
    });
}

// The field stored for time t under the key scheme cached uses, or an empty Field when none is;
// nothing is computed here.
Field stored(const WrfFile& f, const char* name, std::size_t t) { return f.cached_field(cache_key(name, t)); }

// Shapes without the time axis: mass levels, and the vertically staggered levels of PH, PHB and W.
std::vector<std::size_t> mass3(const WrfFile& f) { return {f.nz(), f.ny(), f.nx()}; }
std::vector<std::size_t> w3(const WrfFile& f) { return {f.nz_stag(), f.ny(), f.nx()}; }

// Fails only on too few values; extra values pass. PH + PHB with nz_stag 41 on a 100 x 100 grid
// needs 410000.
Status need_size(std::size_t have, std::size_t n, const char* var) {
    if (have < n)
        return WrfError::dim_mismatch(std::string(var) + " has " + std::to_string(have) +
                                      " values, expected at least " + std::to_string(n));
    return {};
}

// P + PB at every mass point, handed to op.
template <class Op>
Result<Vec> from_pressure(const WrfFile& f, std::size_t t, Op op) {
    // Looping over the shorter of P and PB keeps each index inside both.
    WRF_TRY(auto p, Raw::read(f, "P", t, mass3(f)));
    WRF_TRY(auto pb, Raw::read(f, "PB", t, mass3(f)));
    return sum_map(p, pb, std::min(p.size(), pb.size()), op);
}

// Geopotential destaggered to mass levels, 0.5 * ((PH + PHB)[k] + (PH + PHB)[k + 1]), handed to op
// with the point's index.
template <class Op>
Result<Vec> from_geopotential(const WrfFile& f, std::size_t t, Op op) {
    WRF_TRY(auto ph, Raw::read(f, "PH", t, w3(f)));
    WRF_TRY(auto phb, Raw::read(f, "PHB", t, w3(f)));
    const std::size_t plane = f.ny() * f.nx(), nzs = f.nz_stag();
    // This check keeps a[i + plane] in range: with nzs 3 and plane 4, n is 8, and i = 7 reads
    // index 11, the last of 12.
    WRF_CHECK(need_size(std::min(ph.size(), phb.size()), nzs * plane, "PH + PHB"));
    // Returning here stops nzs - 1 from wrapping round to a huge count.
    if (nzs == 0) return Vec{};
    const std::size_t n = (nzs - 1) * plane;
    return ph.visit([&](const auto* a) {
        return phb.visit([&](const auto* b) {
            return generate(n, [&](std::size_t i) {
                const double lo = d(a[i]) + d(b[i]);
                const double hi = d(a[i + plane]) + d(b[i + plane]);
                return op(0.5 * (lo + hi), i);
            });
        });
    });
}

// Temperature (K) at every mass point, handed to op: theta * (p / p1000) ** kappa from whatever
// of theta and full pressure the store holds, the rest from T, P and PB.
template <class Op>
Result<Vec> from_temperature(const WrfFile& f, std::size_t t, Op op) {
    auto tk = [](double th, double p) { return th * std::pow(p / c::kP1000Pa, c::kKappaWrfPython); };
    // With theta stored, T is never read; otherwise T is read once and kept in traw for every pass
    // below.
    Field th = stored(f, "theta", t);
    std::optional<Raw> traw;
    if (!th) {
        WRF_TRY(auto r, Raw::read(f, "T", t, mass3(f)));
        traw = std::move(r);
    }
    // Gives body the theta source, its length and a map to full theta: stored theta unchanged, raw
    // T as perturbation plus kTheta0. Both branches must yield the same vector type.
    auto with_theta = [&](auto&& body) {
        if (th) return body(th->data(), th->size(), [](double v) { return v; });
        return traw->visit([&](const auto* x) {
            return body(x, traw->size(), [](double v) { return v + c::kTheta0; });
        });
    };
    // With full pressure stored, P and PB are not read; the loop covers the shorter of theta and
    // pressure.
    if (Field fp = stored(f, "pressure", t)) {
        return with_theta([&](const auto* x, std::size_t nx, auto theta) {
            const double* p = fp->data();
            return generate(std::min(nx, fp->size()), [&](std::size_t i) { return op(tk(theta(d(x[i])), p[i])); });
        });
    }
    WRF_TRY(auto p, Raw::read(f, "P", t, mass3(f)));
    WRF_TRY(auto pb, Raw::read(f, "PB", t, mass3(f)));
    return with_theta([&](const auto* x, std::size_t nx, auto theta) {
        return p.visit([&](const auto* a) {
            return pb.visit([&](const auto* b) {
                return generate(std::min({nx, p.size(), pb.size()}), [&](std::size_t i) {
                    return op(tk(theta(d(x[i])), d(a[i]) + d(b[i])));
                });
            });
        });
    });
}

// A 2-D surface variable, read in double with its shape checked as (ny, nx), then stored under
// key.
Result<Field> raw2d(const WrfFile& f, const char* key, const char* var, std::size_t t) {
    return f.cached(key, t, [&] { return f.read_grid(var, t, {f.ny(), f.nx()}); });
}

// Destaggering of a raw wind along one axis: rows of `len` staggered values, or planes apart.
Result<Field> destag(const WrfFile& f, const char* key, const char* var, std::size_t t, std::vector<std::size_t> shape,
                     int axis) {
    return f.cached(key, t, [&]() -> Result<Vec> {
        WRF_TRY(auto raw, Raw::read(f, var, t, shape));
        const std::size_t nz = shape[0], ny = shape[1], nx = shape[2];
        WRF_CHECK(need_size(raw.size(), nz * ny * nx, var));
        // A zero-length staggered axis gives an empty field instead of wrapping the extent minus
        // one.
        if (shape[axis] == 0) return Vec{};
        return raw.visit([&](const auto* a) {
            if (axis == 2) {  // x: rows of nx staggered values
                // With nx_stag 5, mx is 4; i = 9 gives row 2, x 1, and averages a[11] and a[12].
                const std::size_t mx = nx - 1;
                return generate(nz * ny * mx, [&](std::size_t i) {
                    const std::size_t r = i / mx, x = i % mx;
                    return 0.5 * (d(a[r * nx + x]) + d(a[r * nx + x + 1]));
                });
            }
            if (axis == 1) {  // y
                // With staggered ny 3 and nx 4, my is 2; i = 10 gives k 1, rem 2, base 14,
                // averaging a[14] and a[18], one row apart.
                const std::size_t my = ny - 1;
                return generate(nz * my * nx, [&](std::size_t i) {
                    const std::size_t k = i / (my * nx), rem = i % (my * nx);
                    const std::size_t base = k * ny * nx + rem;
                    return 0.5 * (d(a[base]) + d(a[base + nx]));
                });
            }
            // Vertical staggering: neighbours lie a whole plane apart.
            const std::size_t plane = ny * nx;  // z
            return generate((nz - 1) * plane, [&](std::size_t i) { return 0.5 * (d(a[i]) + d(a[i + plane])); });
        });
    });
}

}  // namespace

// Stored as "pressure", which pressure_hpa and from_temperature look for before reading P and PB.
Result<Field> full_pressure(const WrfFile& f, std::size_t t) {
    return f.cached("pressure", t, [&] { return from_pressure(f, t, [](double p) { return p; }); });
}

Result<Field> pressure_hpa(const WrfFile& f, std::size_t t) {
    return f.cached("pressure_hpa", t, [&]() -> Result<Vec> {
        auto hpa = [](double p) { return p / c::kPaPerHpa; };
        // Reusing stored full pressure avoids reading P and PB again.
        if (Field fp = stored(f, "pressure", t)) return generate(fp->size(), [&](std::size_t i) { return hpa((*fp)[i]); });
        return from_pressure(f, t, hpa);
    });
}

Result<Field> full_geopotential(const WrfFile& f, std::size_t t) {
    return f.cached("geopt", t, [&] { return from_geopotential(f, t, [](double g, std::size_t) { return g; }); });
}

Result<Field> height_msl(const WrfFile& f, std::size_t t) {
    return f.cached("height_msl", t, [&]() -> Result<Vec> {
        auto z = [](double g) { return g / c::kGravityWrf; };
        // Reusing the stored geopotential avoids reading PH and PHB again.
        if (Field g = stored(f, "geopt", t)) return generate(g->size(), [&](std::size_t i) { return z((*g)[i]); });
        return from_geopotential(f, t, [&](double g, std::size_t) { return z(g); });
    });
}

Result<Field> height_agl(const WrfFile& f, std::size_t t) {
    return f.cached("height_agl", t, [&]() -> Result<Vec> {
        const std::size_t plane = f.ny() * f.nx();
        // Terrain must cover one horizontal plane; an empty plane is rejected too, since i % plane
        // would then divide by zero.
        auto check_ter = [&](const Field& ter) -> Status {
            if (plane == 0 || ter->size() < plane)
                return WrfError::dim_mismatch("HGT has " + std::to_string(ter->size()) + " values, expected " +
                                              std::to_string(plane));
            return {};
        };
        Field z = stored(f, "height_msl", t);
        // Height above sea level wins; the geopotential is looked up only when it is absent.
        Field g = z ? Field{} : stored(f, "geopt", t);
        if (z || g) {
            WRF_TRY(auto ter, terrain(f, t));
            WRF_CHECK(check_ter(ter));
            const double* tt = ter->data();
            // tt[i % plane] takes the terrain under each point's column: with plane 4, i = 9 uses
            // tt[1].
            if (z) return generate(z->size(), [&](std::size_t i) { return (*z)[i] - tt[i % plane]; });
            return generate(g->size(), [&](std::size_t i) { return (*g)[i] / c::kGravityWrf - tt[i % plane]; });
        }
        // Heights first, so a file without PH reports PH as before; the terrain is read after.
        WRF_TRY(auto ph, Raw::read(f, "PH", t, w3(f)));
        WRF_TRY(auto phb, Raw::read(f, "PHB", t, w3(f)));
        const std::size_t nzs = f.nz_stag();
        WRF_CHECK(need_size(std::min(ph.size(), phb.size()), nzs * plane, "PH + PHB"));
        WRF_TRY(auto ter, terrain(f, t));
        WRF_CHECK(check_ter(ter));
        // Checked only after terrain, so a missing HGT is still reported when nz_stag is zero.
        if (nzs == 0) return Vec{};
        const double* tt = ter->data();
        return ph.visit([&](const auto* a) {
            return phb.visit([&](const auto* b) {
                return generate((nzs - 1) * plane, [&](std::size_t i) {
                    const double lo = d(a[i]) + d(b[i]);
                    const double hi = d(a[i + plane]) + d(b[i + plane]);
                    // The height_msl formula minus terrain in one pass, storing neither
                    // geopotential nor height above sea level.
                    return 0.5 * (lo + hi) / c::kGravityWrf - tt[i % plane];
                });
            });
        });
    });
}

Result<Field> full_theta(const WrfFile& f, std::size_t t) {
    return f.cached("theta", t, [&]() -> Result<Vec> {
        // Stored as "theta", which from_temperature takes in place of reading T.
        WRF_TRY(auto th, Raw::read(f, "T", t, mass3(f)));
        return th.visit([&](const auto* x) {
            return generate(th.size(), [&](std::size_t i) { return d(x[i]) + c::kTheta0; });
        });
    });
}

Result<Field> temperature(const WrfFile& f, std::size_t t) {
    return f.cached("temp", t, [&] { return from_temperature(f, t, [](double tk) { return tk; }); });
}

Result<Field> temperature_c(const WrfFile& f, std::size_t t) {
    return f.cached("temp_c", t, [&]() -> Result<Vec> {
        auto celsius = [](double tk) { return tk - c::kZeroCelsius; };
        // Reusing stored kelvin temperature avoids recomputing theta and pressure.
        if (Field tk = stored(f, "temp", t)) return generate(tk->size(), [&](std::size_t i) { return celsius((*tk)[i]); });
        return from_temperature(f, t, celsius);
    });
}

Result<Field> u_destag(const WrfFile& f, std::size_t t) {
    // Each shape carries the staggered extent on the axis being averaged, so the result has the
    // mass-grid size there.
    return destag(f, "u_destag", "U", t, {f.nz(), f.ny(), f.nx_stag()}, 2);
}
Result<Field> v_destag(const WrfFile& f, std::size_t t) {
    return destag(f, "v_destag", "V", t, {f.nz(), f.ny_stag(), f.nx()}, 1);
}
Result<Field> w_destag(const WrfFile& f, std::size_t t) {
    return destag(f, "w_destag", "W", t, {f.nz_stag(), f.ny(), f.nx()}, 0);
}

Result<Field> qvapor(const WrfFile& f, std::size_t t) {
    // Read straight in the mass shape; no derivation.
    return f.cached("qvapor", t, [&] { return f.read_grid("QVAPOR", t, mass3(f)); });
}

Result<Field> t2(const WrfFile& f, std::size_t t) { return raw2d(f, "t2", "T2", t); }
Result<Field> q2(const WrfFile& f, std::size_t t) { return raw2d(f, "q2", "Q2", t); }
Result<Field> u10(const WrfFile& f, std::size_t t) { return raw2d(f, "u10", "U10", t); }
Result<Field> v10(const WrfFile& f, std::size_t t) { return raw2d(f, "v10", "V10", t); }
Result<Field> psfc(const WrfFile& f, std::size_t t) { return raw2d(f, "psfc", "PSFC", t); }
Result<Field> xlat(const WrfFile& f, std::size_t t) { return raw2d(f, "xlat", "XLAT", t); }
Result<Field> xlong(const WrfFile& f, std::size_t t) { return raw2d(f, "xlong", "XLONG", t); }
// Stored as "terrain", the field height_agl subtracts.
Result<Field> terrain(const WrfFile& f, std::size_t t) { return raw2d(f, "terrain", "HGT", t); }
Result<Field> cosalpha(const WrfFile& f, std::size_t t) { return raw2d(f, "cosalpha", "COSALPHA", t); }
Result<Field> sinalpha(const WrfFile& f, std::size_t t) { return raw2d(f, "sinalpha", "SINALPHA", t); }

}  // namespace wrf::base
