#include "core/diag/basic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "core/constants.hpp"
#include "core/memory.hpp"
#ifdef _OPENMP
#include <omp.h>
#endif
#include "core/met/thermo.hpp"
#include "core/simd/basic_rows.hpp"

namespace wrf {

namespace {

using Vec = std::vector<double>;

constexpr double kG = constants::kGravityWrf;
constexpr double kVirt = met::thermo::kVirtualFactor;
constexpr std::int64_t kParallelMin = 100000;
constexpr std::size_t kChunk = 16384;  // by_chunks' chunk: a multiple of every vector width

// out[i] for i < n from a kernel over ranges, in chunks handed out as threads come free: a
// thread slowed by another process on its core takes fewer of them. Chunk edges are a multiple
// of every vector width, so the values do not depend on the thread count. The output is the
// caller's last dropped result when one fits, filled as it is with no zeros written first.
template <class Kernel>
Vec by_chunks(std::size_t n, Kernel kernel) {
    Vec out = unset_doubles(n);
    const auto chunks = static_cast<std::int64_t>((n + kChunk - 1) / kChunk);
#pragma omp parallel for schedule(dynamic, 1) if (static_cast<std::int64_t>(n) > kParallelMin)
    for (std::int64_t c = 0; c < chunks; ++c) {
        const std::size_t i0 = static_cast<std::size_t>(c) * kChunk;
        kernel(i0, std::min(kChunk, n - i0), out.data() + i0);
    }
    return out;
}

// The inputs of RawMass straight from a classic file's pages: each chunk's values are converted
// into the thread's own small buffers as the row reaches them, so the single-precision copies of
// the whole variables are never written and read back.
struct MappedMass {
    std::optional<F32Slab> P, PB, T, Q, W;
    std::size_t n = 0, plane = 0;

    // by_chunks with the chunk's inputs in hand: kernel(P, PB, T, Q, W, out, len), T and W null
    // when not asked for; W from the chunk's first point on, plane values past its end too.
    template <class Kernel>
    Vec rows(Kernel kernel) const {
        const std::size_t w_len = W ? kChunk + plane : 0;
        const std::size_t per = 4 * kChunk + w_len;
#ifdef _OPENMP
        const std::size_t threads = static_cast<std::size_t>(std::max(omp_get_max_threads(), 1));
#else
        const std::size_t threads = 1;
#endif
        FieldFloats scratch(threads * per);
        return by_chunks(n, [&](std::size_t i0, std::size_t len, double* o) {
#ifdef _OPENMP
            float* b = scratch.data() + static_cast<std::size_t>(omp_get_thread_num()) * per;
#else
            float* b = scratch.data();
#endif
            float *p = b, *pb = b + kChunk, *t = T ? b + 2 * kChunk : nullptr, *q = b + 3 * kChunk;
            float* w = W ? b + 4 * kChunk : nullptr;
            P->get(i0, len, p);
            PB->get(i0, len, pb);
            Q->get(i0, len, q);
            if (T) T->get(i0, len, t);
            if (W) W->get(i0, len + plane, w);
            kernel(p, pb, t, q, w, o, len);
        });
    }
};

std::optional<MappedMass> mapped_mass(const WrfFile& f, std::size_t t, bool need_theta, bool need_w,
                                      std::initializer_list<const char*> cached_keys) {
    bool cached = true;
    for (const char* key : cached_keys) cached = cached && f.cached_field(cache_key(key, t));
    if (cached || !f.backend().is_classic()) return std::nullopt;
    const std::size_t plane = f.ny() * f.nx(), nz = f.nz();
    MappedMass m;
    m.plane = plane;
    m.n = nz * plane;
    auto slab = [&](const char* name, std::size_t levels, std::optional<F32Slab>& into) {
        into = f.grid_f32_slab(name, t, {levels, f.ny(), f.nx()});
        return into && into->size() >= levels * plane;
    };
    if (!slab("P", nz, m.P) || !slab("PB", nz, m.PB) || !slab("QVAPOR", nz, m.Q)) return std::nullopt;
    if (need_theta && !slab("T", nz, m.T)) return std::nullopt;
    if (need_w && (f.nz_stag() < nz + 1 || !slab("W", f.nz_stag(), m.W))) return std::nullopt;
    return m;
}

// out[i] = op(i) for i < n, chunk by chunk as by_chunks hands them out.
template <class Op>
Vec generate(std::size_t n, Op op) {
    return by_chunks(n, [&](std::size_t i0, std::size_t len, double* o) {
        for (std::size_t i = 0; i < len; ++i) o[i] = op(i0 + i);
    });
}

std::size_t common(std::initializer_list<std::size_t> sizes) { return std::min(sizes); }

// WRF's COSALPHA and SINALPHA come from the grid itself and already carry the hemisphere:
// the same rotation holds north and south of the equator.
struct Rotation {
    Field cosa, sina;
    double c(std::size_t col) const { return (*cosa)[col]; }
    double s(std::size_t col) const { return (*sina)[col]; }
};

Result<Rotation> rotation(const WrfFile& f, std::size_t t) {
    WRF_TRY(auto c, f.cosalpha(t));
    WRF_TRY(auto s, f.sinalpha(t));
    const std::size_t plane = f.ny() * f.nx();
    if (c->size() < plane || s->size() < plane)
        return WrfError::dim_mismatch("COSALPHA and SINALPHA must hold " + std::to_string(plane) + " values");
    return Rotation{c, s};
}

// Earth-relative components of a grid-relative wind: u_earth then v_earth.
Result<Vec> rotate_to_earth(const WrfFile& f, std::size_t t, const Vec& u, const Vec& v) {
    WRF_TRY(auto rot, rotation(f, t));
    const std::size_t n = std::min(u.size(), v.size()), plane = f.ny() * f.nx();
    Vec out(2 * n);
    const std::int64_t nn = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(guided) if (nn > kParallelMin)
    for (std::int64_t i = 0; i < nn; ++i) {
        const std::size_t col = static_cast<std::size_t>(i) % plane;
        const double c = rot.c(col), s = rot.s(col);
        out[i] = u[i] * c - v[i] * s;
        out[n + i] = v[i] * c + u[i] * s;
    }
    return out;
}

Vec direction_from_earth(const Vec& uv) {
    const std::size_t n = uv.size() / 2;
    return generate(n, [&](std::size_t i) {
        double d = 270.0 - std::atan2(uv[n + i], uv[i]) * 57.29577951308232;
        if (d < 0) d += 360.0;
        else if (d >= 360.0) d -= 360.0;
        return d;
    });
}

// Pressure (hPa), temperature and moisture at mass points for the element-wise humidity rows.
// Uses the cached hPa and degC fields when this time already has them; otherwise derives them
// point by point from the cached full pressure and theta with the accessors' own arithmetic, so
// the values are identical but three full-size intermediate fields are never built.
struct MassThermo {
    Field fp, th, q, phpa, tc;
    std::size_t n = 0;
    double p_hpa(std::size_t i) const { return phpa ? (*phpa)[i] : (*fp)[i] / 100.0; }
    double t_c(std::size_t i) const {
        return tc ? (*tc)[i] : (*th)[i] * std::pow((*fp)[i] / 100000.0, 0.2857142857) - 273.15;
    }
};

Result<MassThermo> mass_thermo(const WrfFile& f, std::size_t t) {
    MassThermo m;
    WRF_TRY(m.q, f.qvapor(t));
    m.phpa = f.cached_field(cache_key("pressure_hpa", t));
    m.tc = f.cached_field(cache_key("temp_c", t));
    if (m.phpa && m.tc) {
        m.n = common({m.phpa->size(), m.tc->size(), m.q->size()});
        return m;
    }
    m.phpa = m.tc = nullptr;
    WRF_TRY(m.fp, f.full_pressure(t));
    WRF_TRY(m.th, f.full_theta(t));
    m.n = common({m.fp->size(), m.th->size(), m.q->size()});
    return m;
}

// The file's single-precision inputs of the element-wise rows at time t, read once each, so a
// row is one pass over them instead of building double-precision pressure, theta and
// temperature fields first. Empty when the base fields are already cached for this time (they
// serve then) or a variable is missing, not stored in single precision or off the grid (the
// cached route reports that).
struct RawMass {
    FieldFloats P, PB, T, Q, W;  // W on staggered levels, only when asked for
    std::size_t n = 0, plane = 0;
};

std::optional<RawMass> raw_mass(const WrfFile& f, std::size_t t, bool need_theta, bool need_w,
                                std::initializer_list<const char*> cached_keys) {
    bool cached = true;
    for (const char* key : cached_keys) cached = cached && f.cached_field(cache_key(key, t));
    if (cached) return std::nullopt;
    const std::size_t plane = f.ny() * f.nx(), nz = f.nz();
    RawMass m;
    m.plane = plane;
    m.n = nz * plane;
    auto read = [&](const char* name, std::size_t levels, FieldFloats& into) {
        if (!f.fits_f32(name)) return false;
        auto r = f.read_grid_f32(name, t, {levels, f.ny(), f.nx()});
        if (!r.ok() || r->size() < levels * plane) return false;
        into = std::move(*r);
        return true;
    };
    if (!read("P", nz, m.P) || !read("PB", nz, m.PB) || !read("QVAPOR", nz, m.Q)) return std::nullopt;
    if (need_theta && !read("T", nz, m.T)) return std::nullopt;
    if (need_w && (f.nz_stag() < nz + 1 || !read("W", f.nz_stag(), m.W))) return std::nullopt;
    return m;
}

}  // namespace

#define WRF_COPY_ROW(fn, accessor)                                              \
    Result<Vec> fn(const WrfFile& f, std::size_t t, const ComputeOpts&) {       \
        WRF_TRY(auto x, f.accessor(t));                                         \
        return f.hand_over(std::move(x));                                       \
    }

WRF_COPY_ROW(compute_pressure_hpa, pressure_hpa)
WRF_COPY_ROW(compute_pressure, full_pressure)
WRF_COPY_ROW(compute_height, height_msl)
WRF_COPY_ROW(compute_height_agl, height_agl)
WRF_COPY_ROW(compute_geopt, full_geopotential)
WRF_COPY_ROW(compute_terrain, terrain)
WRF_COPY_ROW(compute_temp, temperature)
WRF_COPY_ROW(compute_tc, temperature_c)
WRF_COPY_ROW(compute_theta, full_theta)
WRF_COPY_ROW(compute_ua, u_destag)
WRF_COPY_ROW(compute_va, v_destag)
WRF_COPY_ROW(compute_wa, w_destag)
WRF_COPY_ROW(compute_lat, xlat)
WRF_COPY_ROW(compute_lon, xlong)
WRF_COPY_ROW(compute_mixing_ratio, qvapor)

#undef WRF_COPY_ROW

Result<Vec> compute_t2(const WrfFile& f, std::size_t t, const ComputeOpts& opts) { return f.t2_for_opts(t, opts); }

Result<Vec> compute_tv2m(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto t2, f.t2_for_opts(t, opts));
    WRF_TRY(auto q2, f.q2_for_opts(t, opts));
    return generate(common({t2.size(), q2.size()}),
                    [&](std::size_t i) { return t2[i] * (1.0 + kVirt * std::max(q2[i], 0.0)); });
}

Result<Vec> compute_rh(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    if (auto m = mapped_mass(f, t, true, false, {"pressure", "theta"}))
        return m->rows([](const float* P, const float* PB, const float* T, const float* Q, const float*, double* o,
                          std::size_t len) { simd::rh_f32(P, PB, T, Q, o, len); });
    if (auto r = raw_mass(f, t, true, false, {"pressure", "theta"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::rh_f32(r->P.data() + i0, r->PB.data() + i0, r->T.data() + i0, r->Q.data() + i0, o, len);
        });
    WRF_TRY(auto m, mass_thermo(f, t));
    return generate(m.n, [&](std::size_t i) { return relative_humidity(m.p_hpa(i), m.t_c(i), (*m.q)[i]); });
}

Result<Vec> compute_td(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    // One kernel for every route (and the sounding columns): the same air gives the same bits.
    if (auto m = mapped_mass(f, t, false, false, {"pressure", "qvapor"}))
        return m->rows([](const float* P, const float* PB, const float*, const float* Q, const float*, double* o,
                          std::size_t len) { simd::td_f32(P, PB, Q, o, len); });
    if (auto r = raw_mass(f, t, false, false, {"pressure", "qvapor"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::td_f32(r->P.data() + i0, r->PB.data() + i0, r->Q.data() + i0, o, len);
        });
    WRF_TRY(auto q, f.qvapor(t));
    // hPa field if this time has it, else full pressure divided in the kernel exactly as that field is.
    Field p = f.cached_field(cache_key("pressure_hpa", t));
    const double div = p ? 1.0 : 100.0;
    if (!p) {
        WRF_TRY(p, f.full_pressure(t));
    }
    return by_chunks(common({p->size(), q->size()}), [&](std::size_t i0, std::size_t len, double* o) {
        simd::td_f64(p->data() + i0, div, q->data() + i0, o, len);
    });
}

Result<Vec> compute_twb(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    if (auto m = mapped_mass(f, t, true, false, {"pressure", "theta"}))
        return m->rows([](const float* P, const float* PB, const float* T, const float* Q, const float*, double* o,
                          std::size_t len) { simd::twb_f32(P, PB, T, Q, o, len); });
    if (auto r = raw_mass(f, t, true, false, {"pressure", "theta"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::twb_f32(r->P.data() + i0, r->PB.data() + i0, r->T.data() + i0, r->Q.data() + i0, o, len);
        });
    WRF_TRY(auto m, mass_thermo(f, t));
    return generate(m.n, [&](std::size_t i) {
        const double p = m.p_hpa(i);
        const double td = dewpoint_from_vapor_pressure(vapor_pressure(p, (*m.q)[i]));
        return met::thermo::wet_bulb_temperature(p, m.t_c(i), td) + 273.15;
    });
}

Result<Vec> compute_tv(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    if (auto m = mapped_mass(f, t, true, false, {"temp", "qvapor"}))
        return m->rows([](const float* P, const float* PB, const float* T, const float* Q, const float*, double* o,
                          std::size_t len) { simd::tv_f32(P, PB, T, Q, o, len); });
    if (auto r = raw_mass(f, t, true, false, {"temp", "qvapor"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::tv_f32(r->P.data() + i0, r->PB.data() + i0, r->T.data() + i0, r->Q.data() + i0, o, len);
        });
    WRF_TRY(auto tk, f.temperature(t));
    WRF_TRY(auto q, f.qvapor(t));
    return generate(common({tk->size(), q->size()}),
                    [&](std::size_t i) { return (*tk)[i] * (1.0 + kVirt * std::max((*q)[i], 0.0)); });
}

Result<Vec> compute_theta_e(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    if (auto m = mapped_mass(f, t, true, false, {"pressure", "theta"}))
        return m->rows([](const float* P, const float* PB, const float* T, const float* Q, const float*, double* o,
                          std::size_t len) { simd::theta_e_f32(P, PB, T, Q, o, len); });
    if (auto r = raw_mass(f, t, true, false, {"pressure", "theta"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::theta_e_f32(r->P.data() + i0, r->PB.data() + i0, r->T.data() + i0, r->Q.data() + i0, o, len);
        });
    WRF_TRY(auto m, mass_thermo(f, t));
    return generate(m.n, [&](std::size_t i) { return theta_e_bolton(m.p_hpa(i), m.t_c(i), (*m.q)[i]); });
}

Result<Vec> compute_omega(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    // One kernel for every route (and the sounding columns): the same air gives the same bits.
    if (auto m = mapped_mass(f, t, true, true, {"pressure", "w_destag", "theta", "qvapor"})) {
        const std::size_t plane = m->plane;
        return m->rows([plane](const float* P, const float* PB, const float* T, const float* Q, const float* W,
                               double* o, std::size_t len) { simd::omega_f32(P, PB, T, Q, W, plane, o, len); });
    }
    if (auto r = raw_mass(f, t, true, true, {"pressure", "w_destag", "theta", "qvapor"}))
        return by_chunks(r->n, [&](std::size_t i0, std::size_t len, double* o) {
            simd::omega_f32(r->P.data() + i0, r->PB.data() + i0, r->T.data() + i0, r->Q.data() + i0,
                            r->W.data() + i0, r->plane, o, len);
        });
    WRF_TRY(auto p, f.full_pressure(t));
    WRF_TRY(auto w, f.w_destag(t));
    WRF_TRY(auto th, f.full_theta(t));
    WRF_TRY(auto q, f.qvapor(t));
    return by_chunks(common({p->size(), w->size(), th->size(), q->size()}),
                     [&](std::size_t i0, std::size_t len, double* o) {
                         simd::omega_f64(p->data() + i0, th->data() + i0, q->data() + i0, w->data() + i0, o, len);
                     });
}

Result<Vec> compute_specific_humidity(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto q, f.qvapor(t));
    return generate(q->size(), [&](std::size_t i) { return (*q)[i] / (1.0 + (*q)[i]); });
}

Result<Vec> compute_rh2m(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto t2, f.t2_for_opts(t, opts));
    WRF_TRY(auto q2, f.q2_for_opts(t, opts));
    return generate(common({ps->size(), t2.size(), q2.size()}),
                    [&](std::size_t i) { return relative_humidity((*ps)[i] / 100.0, t2[i] - 273.15, q2[i]); });
}

Result<Vec> compute_dp2m(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto ps, f.psfc(t));
    WRF_TRY(auto q2, f.q2_for_opts(t, opts));
    return generate(common({ps->size(), q2.size()}), [&](std::size_t i) {
        return dewpoint_from_vapor_pressure(vapor_pressure((*ps)[i] / 100.0, q2[i]));
    });
}

Result<Vec> compute_pw(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto p, f.full_pressure(t));
    WRF_TRY(auto q, f.qvapor(t));
    const std::size_t plane = f.ny() * f.nx(), nz = f.nz();
    if (p->size() < nz * plane || q->size() < nz * plane)
        return WrfError::dim_mismatch("pressure and QVAPOR must hold nz*ny*nx values");
    // Summing level pairs in either order gives the same result, so no reversal is needed.
    return generate(plane, [&](std::size_t c) {
        double sum = 0;
        for (std::size_t k = 0; k + 1 < nz; ++k) {
            const double q0 = std::max((*q)[k * plane + c], 0.0), q1 = std::max((*q)[(k + 1) * plane + c], 0.0);
            sum += 0.5 * (q0 + q1) * std::fabs((*p)[k * plane + c] - (*p)[(k + 1) * plane + c]);
        }
        return sum / kG;
    });
}

Result<Vec> compute_wspd(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto u, f.u_destag(t));
    WRF_TRY(auto v, f.v_destag(t));
    return generate(common({u->size(), v->size()}), [&](std::size_t i) { return std::hypot((*u)[i], (*v)[i]); });
}

Result<Vec> compute_wspd10(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto u, f.u10(t));
    WRF_TRY(auto v, f.v10(t));
    return generate(common({u->size(), v->size()}), [&](std::size_t i) { return std::hypot((*u)[i], (*v)[i]); });
}

Result<Vec> compute_uvmet(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto u, f.u_destag(t));
    WRF_TRY(auto v, f.v_destag(t));
    return rotate_to_earth(f, t, *u, *v);
}

Result<Vec> compute_uvmet10(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    WRF_TRY(auto u, f.u10(t));
    WRF_TRY(auto v, f.v10(t));
    return rotate_to_earth(f, t, *u, *v);
}

Result<Vec> compute_wdir(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto uv, compute_uvmet(f, t, opts));
    return direction_from_earth(uv);
}

Result<Vec> compute_wdir10(const WrfFile& f, std::size_t t, const ComputeOpts& opts) {
    WRF_TRY(auto uv, compute_uvmet10(f, t, opts));
    return direction_from_earth(uv);
}

namespace {

// Sea-level pressure (hPa) from the surface pressure, the pressure 100 hPa above it, the height
// and virtual temperature interpolated there, and the height of the lowest level.
double slp_from_levels(double psfc, double pt, double zc, double tvc, double z0) {
    const double ts = tvc * std::pow(psfc / pt, 0.1901630988786952);
    const double t0 = tvc + 0.0065 * zc;
    const double tsl = (t0 >= 290.66 && ts <= 290.66) ? 290.66 : 290.66 - 0.005 * (ts - 290.66) * (ts - 290.66);
    return psfc * std::exp(19.62 * z0 / (287.0 * (tsl + ts))) * 0.01;
}

// Sea-level pressure of one column from its level accessors (Pa, m, K).
template <class PF, class ZF, class TVF>
double slp_column(std::size_t nz, PF P, ZF Z, TVF TV) {
    const double psfc = P(0), pt = psfc - 10000.0;
    std::size_t k = nz - 1;
    for (std::size_t kk = 0; kk < nz; ++kk)
        if (psfc - P(kk) >= 10000.0) {
            k = kk;
            break;
        }
    // A column of one level has no lower neighbour: use the level itself.
    const std::size_t lo = k > 0 ? k - 1 : k;
    double zc, tvc;
    if (std::fabs(P(k) - P(lo)) < 1.0) {
        zc = Z(k);
        tvc = TV(k);
    } else {
        const double w = (std::log(pt) - std::log(P(lo))) / (std::log(P(k)) - std::log(P(lo)));
        zc = Z(lo) + w * (Z(k) - Z(lo));
        tvc = TV(lo) + w * (TV(k) - TV(lo));
    }
    return slp_from_levels(psfc, pt, zc, tvc, Z(0));
}

double virtual_temperature(double tk, double q) { return tk * (1.0 + 0.608 * std::max(q, 0.0)); }

// slp straight from the raw variables of the time, one pair at a time in their own single
// precision: what a column needs of each (its levels k and k - 1 and the ground) is kept and
// the variable dropped before the next is read, so no 3-D field is ever held in double.
// Every value is formed with the arithmetic of the base-field accessors and slp_column, so
// the result is the same to the last bit. Empty when a variable is missing, not stored in
// single precision, or short; the caller then takes the cached route.
std::optional<Vec> slp_from_raw(const WrfFile& f, std::size_t t) {
    const std::size_t plane = f.ny() * f.nx(), nz = f.nz(), nzs = f.nz_stag();
    if (nzs < nz + 1) return std::nullopt;
    for (const char* n : {"P", "PB", "T", "QVAPOR", "PH", "PHB"})
        if (!f.fits_f32(n)) return std::nullopt;
    // A variable off the grid (or without a time axis) sends the caller to the cached route,
    // whose reads report it.
    auto read = [&](const char* name, std::size_t levels) -> std::optional<FieldFloats> {
        auto r = f.read_grid_f32(name, t, {levels, f.ny(), f.nx()});
        if (!r.ok() || r->size() < levels * plane) return std::nullopt;
        return std::move(*r);
    };
    struct Column {
        double psfc, pt, w, pk, plo, tvk, tvlo;
        std::size_t k, lo;
        bool flat;
    };
    std::vector<Column> col(plane);
    const auto n = static_cast<std::int64_t>(plane);
    {
        auto P = read("P", nz);
        if (!P) return std::nullopt;
        auto PB = read("PB", nz);
        if (!PB) return std::nullopt;
#pragma omp parallel for schedule(guided) if (n * static_cast<std::int64_t>(nz) > kParallelMin)
        for (std::int64_t ci = 0; ci < n; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            auto pres = [&](std::size_t k) {
                return static_cast<double>((*P)[k * plane + c]) + static_cast<double>((*PB)[k * plane + c]);
            };
            Column& m = col[c];
            m.psfc = pres(0);
            m.pt = m.psfc - 10000.0;
            m.k = nz - 1;
            for (std::size_t kk = 0; kk < nz; ++kk)
                if (m.psfc - pres(kk) >= 10000.0) {
                    m.k = kk;
                    break;
                }
            m.lo = m.k > 0 ? m.k - 1 : m.k;
            m.pk = pres(m.k);
            m.plo = pres(m.lo);
            m.flat = std::fabs(m.pk - m.plo) < 1.0;
            m.w = m.flat ? 0.0 : (std::log(m.pt) - std::log(m.plo)) / (std::log(m.pk) - std::log(m.plo));
        }
    }
    {
        auto T = read("T", nz);
        if (!T) return std::nullopt;
#pragma omp parallel for schedule(guided) if (n > kParallelMin)
        for (std::int64_t ci = 0; ci < n; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            Column& m = col[c];
            auto tk = [&](std::size_t k, double p) {
                return (static_cast<double>((*T)[k * plane + c]) + 300.0) * std::pow(p / 100000.0, 0.2857142857);
            };
            m.tvk = tk(m.k, m.pk);
            m.tvlo = tk(m.lo, m.plo);
        }
    }
    {
        auto Q = read("QVAPOR", nz);
        if (!Q) return std::nullopt;
#pragma omp parallel for schedule(guided) if (n > kParallelMin)
        for (std::int64_t ci = 0; ci < n; ++ci) {
            const auto c = static_cast<std::size_t>(ci);
            Column& m = col[c];
            m.tvk = virtual_temperature(m.tvk, static_cast<double>((*Q)[m.k * plane + c]));
            m.tvlo = virtual_temperature(m.tvlo, static_cast<double>((*Q)[m.lo * plane + c]));
        }
    }
    auto PH = read("PH", nzs);
    if (!PH) return std::nullopt;
    auto PHB = read("PHB", nzs);
    if (!PHB) return std::nullopt;
    return generate(plane, [&](std::size_t c) {
        const Column& m = col[c];
        auto geo = [&](std::size_t k) {
            return static_cast<double>((*PH)[k * plane + c]) + static_cast<double>((*PHB)[k * plane + c]);
        };
        auto Z = [&](std::size_t k) { return 0.5 * (geo(k) + geo(k + 1)) / kG; };
        return slp_from_levels(m.psfc, m.pt, m.flat ? Z(m.k) : Z(m.lo) + m.w * (Z(m.k) - Z(m.lo)),
                               m.flat ? m.tvk : m.tvlo + m.w * (m.tvk - m.tvlo), Z(0));
    });
}

}  // namespace

Result<Vec> compute_slp(const WrfFile& f, std::size_t t, const ComputeOpts&) {
    const std::size_t plane = f.ny() * f.nx(), nz = f.nz();
    if (nz == 0) return Vec(plane, std::nan(""));
    // The cached base fields serve when another row of this time has built them.
    const bool cached = f.cached_field(cache_key("pressure", t)) && f.cached_field(cache_key("temp", t)) &&
                        f.cached_field(cache_key("qvapor", t)) && f.cached_field(cache_key("height_msl", t));
    if (!cached)
        if (auto v = slp_from_raw(f, t)) return std::move(*v);
    WRF_TRY(auto p, f.full_pressure(t));
    WRF_TRY(auto tk, f.temperature(t));
    WRF_TRY(auto q, f.qvapor(t));
    WRF_TRY(auto z, f.height_msl(t));
    for (const Field* x : {&p, &tk, &q, &z})
        if ((*x)->size() < nz * plane)
            return WrfError::dim_mismatch("slp inputs must hold nz*ny*nx values");
    return generate(plane, [&](std::size_t c) {
        return slp_column(
            nz, [&](std::size_t k) { return (*p)[k * plane + c]; }, [&](std::size_t k) { return (*z)[k * plane + c]; },
            [&](std::size_t k) { return virtual_temperature((*tk)[k * plane + c], (*q)[k * plane + c]); });
    });
}

}  // namespace wrf
