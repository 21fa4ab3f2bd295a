/*
 * Reads the raw WRF variables only at the requested horizontal points and turns them into
 * per-level sounding fields. read_point_fields first checks that the dimensions and each
 * variable's shape match the plain mass and staggered layout, returning nothing on any mismatch.
 * It then fetches columns through the file's column reader, reorders them level-major, averages
 * the staggered faces onto mass levels, and runs the dewpoint, unit and omega conversions. Winds
 * are rotated only when has_map_rotation finds both rotation variables.
 */
#include "sounding/column_reads.hpp"

#include <algorithm>
#include <cmath>

#include "core/simd/basic_rows.hpp"
#include "core/units.hpp"

namespace wrf::sounding {

namespace {

using Points = std::vector<std::pair<std::size_t, std::size_t>>;

bool shape_is(const WrfFile& f, const char* var, std::size_t nz, std::size_t ny, std::size_t nx) {
    auto s = f.dataset_shape(var);
    // The shape must equal [nt, nz, ny, nx] exactly; a failed shape lookup counts as a mismatch.
    return s.ok() && *s == std::vector<std::size_t>{f.nt(), nz, ny, nx};
}

// Columns of var at the given horizontal indices, level-major: out[k * n + p].
std::optional<std::vector<double>> columns(const WrfFile& f, const char* var, std::size_t t,
                                           const std::vector<std::size_t>& cols, std::size_t nz) {
    auto r = f.read_var_columns(var, t, cols);
    // A read that does not give nz values for each column refuses the whole read.
    if (!r.ok() || r->size() != cols.size() * nz) return std::nullopt;
    const std::size_t n = cols.size();
    std::vector<double> out(n * nz);
    // The reader returns point-major data (p * nz + k); this transposes it, e.g. n=2, nz=3:
    // p0k0,p0k1,p0k2,p1k0,… becomes k0p0,k0p1,k1p0,….
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t k = 0; k < nz; ++k) out[k * n + p] = (*r)[p * nz + k];
    return out;
}

}  // namespace

bool has_map_rotation(const WrfFile& file) { return file.has_var("COSALPHA") && file.has_var("SINALPHA"); }

std::optional<PointFields> read_point_fields(const WrfFile& f, std::size_t t, const Points& points) {
    const std::size_t nx = f.nx(), ny = f.ny(), nz = f.nz(), n = points.size();
    if (nz == 0 || n == 0 || t >= f.nt()) return std::nullopt;
    // Each staggered dimension must be exactly one longer than its mass dimension, or the face
    // indices below would be wrong.
    if (f.nx_stag() != nx + 1 || f.ny_stag() != ny + 1 || f.nz_stag() != nz + 1) return std::nullopt;
    for (const char* v : {"P", "PB", "T", "QVAPOR"})
        if (!shape_is(f, v, nz, ny, nx)) return std::nullopt;
    if (!shape_is(f, "PH", nz + 1, ny, nx) || !shape_is(f, "PHB", nz + 1, ny, nx) ||
        !shape_is(f, "U", nz, ny, nx + 1) || !shape_is(f, "V", nz, ny + 1, nx))
        return std::nullopt;
    // A W of another shape makes getvar's omega fail in its own way; leave that to it.
    const bool has_w = f.has_var("W");
    if (has_w && !shape_is(f, "W", nz + 1, ny, nx)) return std::nullopt;

    // U rows hold nx+1 faces, so the faces around mass point i are i and i+1. V rows hold nx
    // faces, so its two faces sit one row apart. Example: nx=4, i=1, j=2 gives mass 9, U faces 11
    // and 12, V faces 9 and 13.
    std::vector<std::size_t> mass(n), u_lo(n), u_hi(n), v_lo(n), v_hi(n);
    for (std::size_t p = 0; p < n; ++p) {
        const auto [i, j] = points[p];
        if (i >= nx || j >= ny) return std::nullopt;
        mass[p] = j * nx + i;
        u_lo[p] = j * (nx + 1) + i, u_hi[p] = u_lo[p] + 1;
        v_lo[p] = j * nx + i, v_hi[p] = v_lo[p] + nx;
    }
    auto P = columns(f, "P", t, mass, nz), PB = columns(f, "PB", t, mass, nz);
    auto T = columns(f, "T", t, mass, nz), Q = columns(f, "QVAPOR", t, mass, nz);
    auto PH = columns(f, "PH", t, mass, nz + 1), PHB = columns(f, "PHB", t, mass, nz + 1);
    auto U0 = columns(f, "U", t, u_lo, nz), U1 = columns(f, "U", t, u_hi, nz);
    auto V0 = columns(f, "V", t, v_lo, nz), V1 = columns(f, "V", t, v_hi, nz);
    if (!P || !PB || !T || !Q || !PH || !PHB || !U0 || !U1 || !V0 || !V1) return std::nullopt;

    PointFields out;
    out.nz = nz, out.npoints = n;
    const std::size_t m = nz * n;
    std::vector<double> full_p(m), tk(m);
    out.pressure_hpa.resize(m), out.height_m.resize(m), out.temperature_c.resize(m), out.dewpoint_c.resize(m);
    out.u_ms.resize(m), out.v_ms.resize(m);
    for (std::size_t x = 0; x < m; ++x) {
        // The base-field arithmetic of the file's accessors, value by value.
        full_p[x] = (*P)[x] + (*PB)[x];
        out.pressure_hpa[x] = full_p[x] / 100.0;
        // T plus 300 is potential temperature; multiplying by (p/100000)^0.2857… gives kelvin,
        // which stays in temperature_c until the Celsius conversion.
        tk[x] = ((*T)[x] + 300.0) * std::pow(full_p[x] / 100000.0, 0.2857142857);
        out.temperature_c[x] = tk[x];
        // PH and PHB are level-major with nz+1 levels, so x+n is the same point one face higher.
        // Averaging the two geopotentials and dividing by 9.81 gives the mass-level height.
        const double g0 = (*PH)[x] + (*PHB)[x], g1 = (*PH)[x + n] + (*PHB)[x + n];
        out.height_m[x] = 0.5 * (g0 + g1) / 9.81;
        out.u_ms[x] = 0.5 * ((*U0)[x] + (*U1)[x]);
        out.v_ms[x] = 0.5 * ((*V0)[x] + (*V1)[x]);
    }
    // getvar's own dewpoint and omega kernels, so the columns hold their bits.
    simd::td_f64(out.pressure_hpa.data(), 1.0, Q->data(), out.dewpoint_c.data(), m);
    // getvar("temp", units="degC") converts kelvin with the unit converter.
    if (!convert_array(out.temperature_c, WrfUnits::Kelvin, WrfUnits::Celsius).ok()) return std::nullopt;

    out.earth_relative = has_map_rotation(f);
    if (out.earth_relative) {
        auto cosa = f.cosalpha(t), sina = f.sinalpha(t), lat = f.xlat(t);
        const std::size_t plane = ny * nx;
        if (!cosa.ok() || !sina.ok() || !lat.ok() || (*cosa)->size() < plane || (*sina)->size() < plane ||
            (*lat)->size() < plane)
            return std::nullopt;
        for (std::size_t k = 0; k < nz; ++k)
            for (std::size_t p = 0; p < n; ++p) {
                const std::size_t x = k * n + p, col = mass[p];
                const double c = (**cosa)[col];
                // South of the equator the sine is negated before the rotation.
                const double s = (**lat)[col] < 0 ? -(**sina)[col] : (**sina)[col];
                const double u = out.u_ms[x], v = out.v_ms[x];
                out.u_ms[x] = u * c - v * s;
                out.v_ms[x] = v * c + u * s;
            }
    }

    if (has_w) {
        if (auto W = columns(f, "W", t, mass, nz + 1)) {
            out.omega_pa_s.resize(m);
            std::vector<double> theta(m), w(m);
            for (std::size_t x = 0; x < m; ++x) {
                theta[x] = (*T)[x] + 300.0;
                // W is staggered vertically like PH, so it is averaged the same way onto mass
                // levels.
                w[x] = 0.5 * ((*W)[x] + (*W)[x + n]);
            }
            simd::omega_f64(full_p.data(), theta.data(), Q->data(), w.data(), out.omega_pa_s.data(), m);
        } else {
            // When W exists but its columns cannot be read, the whole read fails, so it never
            // yields a column without omega.
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace wrf::sounding
