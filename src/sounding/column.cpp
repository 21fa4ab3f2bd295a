/*
 * Builds one vertical sounding column from a WRF file for one time index. A selection gives either
 * a grid point by i/j, the grid point nearest a latitude and longitude, or every grid point inside
 * a latitude/longitude box. assemble_column gathers pressure, height, temperature, dewpoint, winds
 * and, when available, omega at those points, and reduces each level to a mean or a median. The
 * per-point reader is used when the points are few compared with the grid; otherwise full getvar
 * fields are used. The extract functions cap the dewpoint at the temperature, stamp the selection
 * metadata and validate the column before returning it.
 */
#include "sounding/column.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/dispatch.hpp"
#include "core/format.hpp"
#include "sounding/column_reads.hpp"

namespace wrf::sounding {

namespace {

using Points = std::vector<std::pair<std::size_t, std::size_t>>;

// Fewer points than this share of the grid are read column by column.
constexpr std::size_t kColumnReadShare = 8;

std::string num(double v) { return fmt_f64(v); }

// IEEE total order as an unsigned key: negative NaN first, positive NaN last.
std::uint64_t total_order_key(double x) {
    // A set sign bit means a negative value, so all bits are inverted to reverse its order; a
    // positive value gets the top bit set so it sorts above every negative. For example, -0.0 maps
    // just below +0.0.
    const std::uint64_t b = std::bit_cast<std::uint64_t>(x);
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}

// One level: the plain mean in list order, or the median by total order.
double reduce(std::vector<double>& v, bool median) {
    // The mean sums the values in list order; a single NaN makes the result NaN, and an empty
    // vector gives 0/0 = NaN.
    if (!median) {
        double s = 0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    }
    std::stable_sort(v.begin(), v.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    const std::size_t n = v.size();
    // An even count averages the two middle values, so [1, 2, 3, 4] gives 2.5. NaNs sort to the
    // ends by their sign bit, so they rarely become the median.
    return (n % 2) ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Reduces level-major values field[k * np + p] to one value per level.
std::vector<double> reduce_levels(const std::vector<double>& field, std::size_t nz, std::size_t np, bool median) {
    std::vector<double> out(nz), tmp(np);
    for (std::size_t k = 0; k < nz; ++k) {
        // Each level is copied into a scratch vector because a median sorts its input in place.
        std::copy_n(field.begin() + static_cast<std::ptrdiff_t>(k * np), np, tmp.begin());
        out[k] = reduce(tmp, median);
    }
    return out;
}

std::string time_label(const WrfFile& f, std::size_t t) {
    auto times = f.times();
    // Falls back to a "timeidx=" label when the file's times cannot be read or are too few.
    if (times.ok() && t < times->size()) return (*times)[t];
    return "timeidx=" + std::to_string(t);
}

Status check_time(const WrfFile& f, std::size_t t) {
    // getvar's own check, so both column routes fail alike.
    if (t >= f.nt())
        return WrfError::invalid_param("timeidx " + std::to_string(t) + " out of range (file has " +
                                       std::to_string(f.nt()) + " times)");
    return {};
}

// Longitude difference folded into [-180, 180].
double lon_diff(double a, double b) { return std::remainder(a - b, 360.0); }

// Splits getvar("uvmet") ([2, nz, ny, nx]) into its two components.
SoundingResult<std::pair<VarOutput, VarOutput>> split_uvmet(VarOutput uv, std::size_t nz, std::size_t ny,
                                                            std::size_t nx) {
    // The uvmet data holds every u value first and then every v value, so the two halves split at
    // nz*ny*nx.
    if (uv.shape != std::vector<std::size_t>{2, nz, ny, nx} || uv.data.size() != 2 * nz * ny * nx)
        return SoundingError::bad_shape_3d("uvmet", uv.shape);
    VarOutput u, v;
    const auto half = static_cast<std::ptrdiff_t>(nz * ny * nx);
    u.data.assign(uv.data.begin(), uv.data.begin() + half);
    v.data.assign(uv.data.begin() + half, uv.data.end());
    u.shape = v.shape = {nz, ny, nx};
    return std::make_pair(std::move(u), std::move(v));
}

// The general route: every field through getvar, reduced over the points.
SoundingResult<SoundingColumn> assemble_via_getvar(const WrfFile& f, const Points& pts, bool median, std::size_t t) {
    ComputeOpts plain, degc;
    degc.units = "degC";
    WRF_TRY(auto p, getvar(f, "pressure", t, plain));
    WRF_TRY(auto z, getvar(f, "height", t, plain));
    WRF_TRY(auto tc, getvar(f, "temp", t, degc));
    WRF_TRY(auto td, getvar(f, "td", t, degc));
    // With map rotation present, the earth-relative uvmet winds are used; without it, the
    // grid-relative ua and va are used. The metadata records which of the two was chosen.
    const bool earth = has_map_rotation(f);
    VarOutput u, v;
    if (earth) {
        WRF_TRY(auto uv, getvar(f, "uvmet", t, plain));
        auto parts = split_uvmet(std::move(uv), f.nz(), f.ny(), f.nx());
        if (!parts.ok()) return std::move(parts).error();
        u = std::move(parts->first), v = std::move(parts->second);
    } else {
        WRF_TRY(u, getvar(f, "ua", t, plain));
        WRF_TRY(v, getvar(f, "va", t, plain));
    }
    // Omega is optional: a failed read is ignored and leaves omega_pa_s empty, which validation
    // accepts.
    auto omega = getvar(f, "omega", t, plain);

    auto md = metadata_for_indices(f, pts, t);
    if (!md.ok()) return std::move(md).error();
    SoundingColumn c;
    c.metadata = std::move(*md);
    c.metadata.winds = earth ? kWindsEarthRelative : kWindsGridRelative;
    // Each slot pairs a field with its destination and with the name used in shape errors.
    struct Slot {
        const VarOutput* in;
        std::vector<double>* out;
        const char* name;
    } slots[] = {{&p, &c.pressure_hpa, "pressure"}, {&z, &c.height_m_msl, "height"},
                 {&tc, &c.temperature_c, "temp"},   {&td, &c.dewpoint_c, "td"},
                 {&u, &c.u_ms, earth ? "uvmet" : "ua"}, {&v, &c.v_ms, earth ? "uvmet" : "va"}};
    for (auto& s : slots) {
        auto r = aggregate_profile(*s.in, f, pts, median, s.name);
        if (!r.ok()) return std::move(r).error();
        *s.out = std::move(*r);
    }
    if (omega.ok()) {
        auto r = aggregate_profile(*omega, f, pts, median, "omega");
        if (!r.ok()) return std::move(r).error();
        c.omega_pa_s = std::move(*r);
    }
    return c;
}

void cap_dewpoint(SoundingColumn& c) {
    // Capping runs only over the shorter of the two arrays, so a length mismatch is left for
    // validate to report.
    const std::size_t n = std::min(c.temperature_c.size(), c.dewpoint_c.size());
    for (std::size_t k = 0; k < n; ++k)
        if (c.dewpoint_c[k] > c.temperature_c[k]) c.dewpoint_c[k] = c.temperature_c[k];
}

}  // namespace

const char* box_method_name(BoxSoundingMethod m) {
    switch (m) {
        case BoxSoundingMethod::MeanProfile: return "MeanProfile";
        case BoxSoundingMethod::MedianProfile: return "MedianProfile";
        case BoxSoundingMethod::MostUnstableColumn: return "MostUnstableColumn";
    }
    // Reached only for a value outside the enumerators.
    return "MeanProfile";
}

// ---- errors ----

SoundingError SoundingError::point_out_of_grid(std::size_t i, std::size_t j, std::size_t nx, std::size_t ny) {
    return {Kind::PointOutOfGrid, "point i/j (" + std::to_string(i) + ", " + std::to_string(j) +
                                      ") is outside grid nx=" + std::to_string(nx) + ", ny=" + std::to_string(ny)};
}
SoundingError SoundingError::empty_box() { return {Kind::EmptyBox, "box selection did not include any grid points"}; }
SoundingError SoundingError::too_few_levels(const std::string& field, std::size_t required, std::size_t actual) {
    return {Kind::TooFewLevels, "field `" + field + "` needs at least " + std::to_string(required) + " values, got " +
                                    std::to_string(actual)};
}
SoundingError SoundingError::length_mismatch(const std::string& field, std::size_t expected, std::size_t actual) {
    return {Kind::LengthMismatch, "field `" + field + "` length mismatch: expected " + std::to_string(expected) +
                                      ", got " + std::to_string(actual)};
}
SoundingError SoundingError::invalid_field(const std::string& field, const std::string& message) {
    return {Kind::InvalidField, "field `" + field + "` contains invalid data: " + message};
}
SoundingError SoundingError::bad_shape_3d(const std::string& field, const std::vector<std::size_t>& shape) {
    return {Kind::BadShape3d, "field `" + field + "` expected shape [nz, ny, nx], got " + fmt_shape(shape)};
}
SoundingError SoundingError::bad_shape_2d(const std::string& field, const std::vector<std::size_t>& shape) {
    return {Kind::BadShape2d, "field `" + field + "` expected shape [ny, nx], got " + fmt_shape(shape)};
}

// ---- validation ----

SoundingStatus validate_finite(const char* field, const std::vector<double>& values) {
    for (std::size_t k = 0; k < values.size(); ++k)
        if (!std::isfinite(values[k]))
            return SoundingError::invalid_field(field, "non-finite value at index " + std::to_string(k));
    return std::nullopt;
}

SoundingStatus validate_monotonic_non_increasing(const std::vector<double>& p) {
    // A tolerance of 1e-6 hPa lets equal or nearly equal adjacent levels pass.
    for (std::size_t k = 1; k < p.size(); ++k)
        if (p[k] > p[k - 1] + 1e-6)
            return SoundingError::invalid_field("pressure_hpa", "value increased from " + num(p[k - 1]) + " to " +
                                                                    num(p[k]) + " between levels " +
                                                                    std::to_string(k - 1) + " and " + std::to_string(k));
    return std::nullopt;
}

SoundingStatus validate_monotonic_non_decreasing(const std::vector<double>& h) {
    for (std::size_t k = 1; k < h.size(); ++k)
        if (h[k - 1] > h[k] + 1e-6)
            return SoundingError::invalid_field("height_m_msl", "value decreased from " + num(h[k - 1]) + " to " +
                                                                    num(h[k]) + " between levels " +
                                                                    std::to_string(k - 1) + " and " + std::to_string(k));
    return std::nullopt;
}

SoundingStatus validate_dewpoint_not_above_temperature(const std::vector<double>& t, const std::vector<double>& td) {
    const std::size_t n = std::min(t.size(), td.size());
    // Dewpoint may exceed temperature by up to 0.1 C before the level is rejected.
    for (std::size_t k = 0; k < n; ++k)
        if (td[k] > t[k] + 0.1)
            return SoundingError::invalid_field("dewpoint_c", "dewpoint " + num(td[k]) + " C exceeds temperature " +
                                                                  num(t[k]) + " C at level " + std::to_string(k));
    return std::nullopt;
}

SoundingStatus SoundingColumn::validate() const {
    const std::size_t n = pressure_hpa.size();
    // At least two levels are required; pressure sets the length that the other arrays must match.
    if (n <= 1) return SoundingError::too_few_levels("pressure_hpa", 2, n);
    const std::pair<const char*, const std::vector<double>*> arrays[] = {
        {"pressure_hpa", &pressure_hpa}, {"height_m_msl", &height_m_msl}, {"temperature_c", &temperature_c},
        {"dewpoint_c", &dewpoint_c},     {"u_ms", &u_ms},                 {"v_ms", &v_ms},
        {"omega_pa_s", &omega_pa_s}};
    for (const auto& [name, v] : arrays) {
        // Omega may be empty, but when it is present it must be as long as pressure.
        if (v == &pressure_hpa || (v == &omega_pa_s && v->empty())) continue;
        if (v->size() != n) return SoundingError::length_mismatch(name, n, v->size());
    }
    // Finiteness is checked only after all the lengths agree, and in the order of the array list,
    // so the first failing field is the one reported.
    for (const auto& [name, v] : arrays)
        if (auto e = validate_finite(name, *v)) return e;
    if (auto e = validate_monotonic_non_increasing(pressure_hpa)) return e;
    if (auto e = validate_monotonic_non_decreasing(height_m_msl)) return e;
    return validate_dewpoint_not_above_temperature(temperature_c, dewpoint_c);
}

// ---- selection ----

SoundingResult<std::pair<std::size_t, std::size_t>> nearest_grid_point(const WrfFile& f, std::size_t t, double lat,
                                                                       double lon) {
    WRF_TRY(auto xlat, f.xlat(t));
    WRF_TRY(auto xlon, f.xlong(t));
    const std::size_t nx = f.nx(), ny = f.ny();
    // The shape error reports only the latitude array's size, even when the longitude array is the
    // one that is too short.
    if (nx == 0 || ny == 0 || xlat->size() < nx * ny || xlon->size() < nx * ny)
        return SoundingError::bad_shape_2d("XLAT", {xlat->size()});
    std::size_t best_i = 0, best_j = 0;
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < ny; ++j)
        for (std::size_t i = 0; i < nx; ++i) {
            const double dlat = (*xlat)[j * nx + i] - lat, dlon = lon_diff((*xlon)[j * nx + i], lon);
            const double d = dlat * dlat + dlon * dlon;
            // The distance is squared degrees with no latitude scaling. A strict < keeps the first
            // point in row-major order when two points tie.
            if (d < best) best = d, best_i = i, best_j = j;
        }
    return std::make_pair(best_i, best_j);
}

SoundingResult<Points> points_in_box(const WrfFile& f, std::size_t t, double south, double west, double north,
                                     double east) {
    WRF_TRY(auto xlat, f.xlat(t));
    WRF_TRY(auto xlon, f.xlong(t));
    const std::size_t nx = f.nx(), ny = f.ny();
    // South and north may come in either order. A west greater than east means the box crosses the
    // antimeridian; with west 170 and east -170, a point is inside when its longitude is >= 170 or
    // <= -170.
    const double lo = std::min(south, north), hi = std::max(south, north);
    Points pts;
    const std::size_t n = std::min({nx * ny, xlat->size(), xlon->size()});
    for (std::size_t c = 0; c < n; ++c) {
        const double la = (*xlat)[c], lo_ = (*xlon)[c];
        if (!(lo <= la && la <= hi)) continue;
        const bool in_lon = west <= east ? (west <= lo_ && lo_ <= east) : (lo_ >= west || lo_ <= east);
        // The flat index c = j*nx + i becomes the (i, j) pair.
        if (in_lon) pts.emplace_back(c % nx, c / nx);
    }
    return pts;
}

// ---- assembly ----

SoundingResult<SoundingMetadata> metadata_for_indices(const WrfFile& f, const Points& pts, std::size_t t) {
    WRF_TRY(auto xlat, f.xlat(t));
    WRF_TRY(auto xlon, f.xlong(t));
    const std::size_t nx = f.nx();
    SoundingMetadata md;
    if (!pts.empty()) {
        double slat = 0, slon = 0, sunwrapped = 0;
        bool wrapped = false;
        const double lon0 = (*xlon)[pts[0].second * nx + pts[0].first];
        for (const auto& [i, j] : pts) {
            const double la = (*xlat)[j * nx + i], lo = (*xlon)[j * nx + i];
            slat += la;
            slon += lo;
            // Unwrapped about the first point, so a box across the antimeridian averages to ~180.
            const double d = lon_diff(lo, lon0);
            // A raw jump of more than 180 degrees from the first point marks the box as wrapped.
            // For example, with lon0 = 179 and lo = -179, d is 2 and the unwrapped longitude is
            // 181. The mean of 179 and 181 is 180, which is folded to -180.
            if (std::fabs(lo - lon0) > 180.0) wrapped = true;
            sunwrapped += lon0 + d;
        }
        const double cnt = static_cast<double>(pts.size());
        md.lat = slat / cnt;
        double lon = slon / cnt;
        // Without a wrap, the plain mean of the longitudes is kept.
        if (wrapped) {
            lon = sunwrapped / cnt;
            if (lon >= 180.0) lon -= 360.0;
            if (lon < -180.0) lon += 360.0;
        }
        md.lon = lon;
    }
    // With no points, lat and lon stay unset, but the count and the valid time are still filled.
    md.point_count = pts.size();
    md.valid_time = time_label(f, t);
    return md;
}

SoundingResult<std::vector<double>> aggregate_profile(const VarOutput& field, const WrfFile& f, const Points& pts,
                                                      bool median, const char* name) {
    const std::size_t nz = f.nz(), ny = f.ny(), nx = f.nx();
    // The field must be exactly [nz, ny, nx] for the current grid before any index into it is
    // used.
    if (field.shape.size() != 3 || field.shape[0] != nz || field.shape[1] != ny || field.shape[2] != nx ||
        field.data.size() < nz * ny * nx)
        return SoundingError::bad_shape_3d(name, field.shape);
    const std::size_t np = pts.size();
    std::vector<double> g(nz * np);
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t p = 0; p < np; ++p) g[k * np + p] = field.data[(k * ny + pts[p].second) * nx + pts[p].first];
    return reduce_levels(g, nz, np, median);
}

SoundingResult<SoundingColumn> assemble_column(const WrfFile& f, const Points& pts, bool median, std::size_t t) {
    if (auto st = check_time(f, t); !st.ok()) return std::move(st).error();
    SoundingColumn c;
    const std::optional<PointFields> cols =
        pts.size() * kColumnReadShare <= f.nx() * f.ny() ? read_point_fields(f, t, pts) : std::nullopt;
    if (cols) {
        auto md = metadata_for_indices(f, pts, t);
        if (!md.ok()) return std::move(md).error();
        c.metadata = std::move(*md);
        c.metadata.winds = cols->earth_relative ? kWindsEarthRelative : kWindsGridRelative;
        const std::size_t nz = cols->nz, np = cols->npoints;
        c.pressure_hpa = reduce_levels(cols->pressure_hpa, nz, np, median);
        c.height_m_msl = reduce_levels(cols->height_m, nz, np, median);
        c.temperature_c = reduce_levels(cols->temperature_c, nz, np, median);
        c.dewpoint_c = reduce_levels(cols->dewpoint_c, nz, np, median);
        c.u_ms = reduce_levels(cols->u_ms, nz, np, median);
        c.v_ms = reduce_levels(cols->v_ms, nz, np, median);
        if (!cols->omega_pa_s.empty()) c.omega_pa_s = reduce_levels(cols->omega_pa_s, nz, np, median);
    } else {
        auto r = assemble_via_getvar(f, pts, median, t);
        if (!r.ok()) return r;
        c = std::move(*r);
    }
    // Models without saturation adjustment leave slight supersaturation in updrafts.
    cap_dewpoint(c);
    return c;
}

// ---- extraction ----

SoundingResult<SoundingColumn> extract_point_ij(const WrfFile& f, std::size_t i, std::size_t j, std::size_t t) {
    if (i >= f.nx() || j >= f.ny()) return SoundingError::point_out_of_grid(i, j, f.nx(), f.ny());
    // A single point with the mean gives the point's own values.
    auto c = assemble_column(f, {{i, j}}, false, t);
    if (!c.ok()) return c;
    c->metadata.grid_i = i;
    c->metadata.grid_j = j;
    c->metadata.selection = "point_ij";
    // Validation runs after the dewpoint cap and after the metadata is set.
    if (auto e = c->validate()) return std::move(*e);
    return c;
}

SoundingResult<SoundingColumn> extract_box_latlon(const WrfFile& f, BoxSoundingMethod method, std::size_t t,
                                                  double south, double west, double north, double east) {
    if (auto st = check_time(f, t); !st.ok()) return std::move(st).error();
    auto pts = points_in_box(f, t, south, west, north, east);
    if (!pts.ok()) return std::move(pts).error();
    if (pts->empty()) return SoundingError::empty_box();
    // Placeholder value; both branches below overwrite it.
    SoundingResult<SoundingColumn> c = SoundingError::empty_box();
    if (method == BoxSoundingMethod::MostUnstableColumn) {
        WRF_TRY(auto mu, getvar(f, "mucape", t, ComputeOpts{}));
        if (mu.shape != std::vector<std::size_t>{f.ny(), f.nx()} || mu.data.size() < f.ny() * f.nx())
            return SoundingError::bad_shape_2d("mucape", mu.shape);
        // The column goes to the box point with the largest finite mucape. If no value is finite,
        // the first point of the box is used.
        std::pair<std::size_t, std::size_t> best = pts->front();
        double best_v = -std::numeric_limits<double>::infinity();
        bool found = false;
        for (const auto& [i, j] : *pts) {
            const double v = mu.data[j * f.nx() + i];
            if (!std::isfinite(v)) continue;
            if (!found || v > best_v) best_v = v, best = {i, j}, found = true;
        }
        // extract_point_ij validates the column and sets its own selection, which is overwritten
        // below with the box method.
        c = extract_point_ij(f, best.first, best.second, t);
    } else {
        c = assemble_column(f, *pts, method == BoxSoundingMethod::MedianProfile, t);
    }
    if (!c.ok()) return c;
    auto& md = c->metadata;
    md.selection = box_method_name(method);
    // point_count is the size of the box even for the most-unstable route, whose column comes from
    // one point.
    md.point_count = pts->size();
    md.box_half_height_deg = std::fabs(north - south) * 0.5;
    // Width measured eastward from west, so a box across the antimeridian is as wide as it looks.
    md.box_half_width_deg = (west <= east ? east - west : east - west + 360.0) * 0.5;
    if (auto e = c->validate()) return std::move(*e);
    return c;
}

SoundingResult<SoundingColumn> extract_sounding(const WrfFile& f, const SoundingSelection& sel,
                                                std::optional<std::size_t> timeidx) {
    // Without a time index, the first time is used.
    const std::size_t t = timeidx.value_or(0);
    if (const auto* g = std::get_if<SoundingSelection::GridPoint>(&sel.where)) return extract_point_ij(f, g->i, g->j, t);
    if (const auto* b = std::get_if<SoundingSelection::Box>(&sel.where))
        return extract_box_latlon(f, b->method, t, b->south, b->west, b->north, b->east);
    const auto& ll = std::get<SoundingSelection::LatLon>(sel.where);
    // The time is checked before nearest_grid_point, which reads the latitudes and longitudes at
    // that time.
    if (auto st = check_time(f, t); !st.ok()) return std::move(st).error();
    auto ij = nearest_grid_point(f, t, ll.lat, ll.lon);
    if (!ij.ok()) return std::move(ij).error();
    auto c = extract_point_ij(f, ij->first, ij->second, t);
    // "nearest" replaces the "point_ij" selection set by extract_point_ij.
    if (c.ok()) c->metadata.selection = "nearest";
    return c;
}

}  // namespace wrf::sounding
