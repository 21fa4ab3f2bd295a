#include "core/dispatch.hpp"

#include "core/format.hpp"
#include "core/memory.hpp"
#include "core/registry.hpp"
#include "core/text.hpp"
#include "core/units.hpp"

namespace wrf {

namespace {

const char* raw_units(const std::string& upper) {
    static const struct {
        const char* name;
        const char* units;
    } kRaw[] = {
        {"T2", "K"}, {"TSK", "K"}, {"SST", "K"},
        {"LH", "W/m2"}, {"HFX", "W/m2"}, {"GLW", "W/m2"}, {"OLR", "W/m2"}, {"SWDOWN", "W/m2"},
        {"UST", "m/s"}, {"U10", "m/s"}, {"V10", "m/s"},
        {"PSFC", "Pa"},
        {"PBLH", "m"}, {"SNOWH", "m"},
        {"RAINC", "mm"}, {"RAINNC", "mm"}, {"RAINSH", "mm"}, {"SNOWNC", "mm"}, {"GRAUPELNC", "mm"},
        {"UP_HELI_MAX", "m2/s2"},
    };
    for (const auto& r : kRaw)
        if (upper == r.name) return r.units;
    return nullptr;
}

bool names_row(const VarDef& def, std::string_view name) {
    if (def.name == name) return true;
    for (const auto& a : def.aliases)
        if (a == name) return true;
    return false;
}

Status convert_units(std::vector<double>& data, std::string_view from, const std::string& to) {
    WRF_TRY(auto f, parse_units(from));
    WRF_TRY(auto t, parse_units(to));
    return convert_array(data, f, t);
}

Result<VarOutput> getvar_raw(const WrfFile& file, const std::string& name, std::size_t t, const ComputeOpts& opts) {
    const std::string upper = utf8_upper(name);
    // Only a missing variable falls through to the upper-cased name and then to "unknown variable";
    // a variable that exists but cannot be read reports why.
    auto data = file.read_var(name, t);
    if (!data.ok() && data.error().kind == ErrKind::VarNotFound) data = file.read_var(upper, t);
    if (!data.ok()) {
        if (data.error().kind != ErrKind::VarNotFound) return std::move(data).error();
        return WrfError::unknown_var(name + " (not in computed registry and not found as raw variable in file)");
    }
    VarOutput out;
    out.data = std::move(*data);
    auto shape = file.dataset_shape(name);
    if (!shape.ok()) shape = file.dataset_shape(upper);
    auto product = [](const std::vector<std::size_t>& v) {
        std::size_t p = 1;
        for (auto d : v) p *= d;
        return p;
    };
    std::vector<std::size_t> s;
    if (shape.ok()) {
        s = *shape;
        // Drop the time axis only when the read was a time slice: a static [ny, nx] field whose
        // ny happens to equal nt keeps its shape.
        if (s.size() > 1 && s[0] == file.nt()) {
            std::vector<std::size_t> rest(s.begin() + 1, s.end());
            if (product(rest) == out.data.size() || product(s) != out.data.size()) s = std::move(rest);
        }
    }
    if (s.empty() || product(s) != out.data.size()) s = {out.data.size()};
    out.shape = std::move(s);

    const char* src_units = raw_units(upper);
    if (!opts.units) {
        out.units = src_units ? src_units : "";
    } else {
        if (!src_units)
            return WrfError::unit_conversion("cannot convert raw variable '" + name + "' to '" + *opts.units +
                                             "': source units are unknown");
        WRF_CHECK(convert_units(out.data, src_units, *opts.units));
        out.units = *opts.units;
    }
    out.description = "Raw WRF variable: " + name;
    return out;
}

}  // namespace

// The ECAPE rows and the composites built on them parse parcel_type with their own parser.
static bool is_entraining_parcel_row(const VarDef& def) {
    const std::string_view n = def.name;
    return n == "ncape" || n.starts_with("ecape");
}

Result<VarOutput> getvar(const WrfFile& file, const std::string& name, std::optional<std::size_t> timeidx,
                         const ComputeOpts& opts) {
    const std::size_t t = timeidx.value_or(0);
    if (t >= file.nt())
        return WrfError::invalid_param("timeidx " + std::to_string(t) + " out of range (file has " +
                                       std::to_string(file.nt()) + " times)");
    const VarDef* def = get_var_def(name);
    WRF_CHECK(check_options(opts, def && is_entraining_parcel_row(*def)));
    file.prepare_cache_for_time(t);
    // A file variable named exactly so wins over a name that only case-folds onto the registry:
    // "P" is the model's perturbation pressure, "p" the full pressure.
    if (def && !names_row(*def, name) && file.has_var(name)) def = nullptr;
    if (!def) return getvar_raw(file, name, t, opts);
    if (!def->compute)
        return WrfError::compute("variable '" + std::string(def->name) + "' is not available yet in this build");

    WRF_TRY(auto data, def->compute(file, t, opts));
    VarOutput out;
    const std::size_t plane = file.ny() * file.nx();
    const std::size_t e = def->is_3d ? file.nz() * plane : plane;
    std::vector<std::size_t> base =
        def->is_3d ? std::vector<std::size_t>{file.nz(), file.ny(), file.nx()} : std::vector<std::size_t>{file.ny(), file.nx()};
    const std::size_t l = data.size();
    if (l == e) {
        out.shape = base;
    } else if (e > 0 && l % e == 0 && l > 0) {
        out.shape = base;
        out.shape.insert(out.shape.begin(), l / e);
    } else {
        out.shape = base;
    }
    if (!opts.units) {
        out.units = def->units;
    } else {
        WRF_CHECK(convert_units(data, def->units, *opts.units));
        out.units = *opts.units;
    }
    out.data = std::move(data);
    out.description = def->description;
    return out;
}

Result<VarOutput> getvar_all_times(const WrfFile& file, const std::string& name, const ComputeOpts& opts) {
    const std::size_t nt = file.nt();
    if (nt == 0) return WrfError::invalid_param("cannot stack ALL_TIMES for a file with zero timesteps");
    // Each time's stored fields go before its result joins the stack, and freed blocks go back
    // to the system rather than to the reuse pool, whose blocks of other sizes would stay
    // resident beside the growing stack: the stack grows with the result, not with the store
    // or the pool (the next time would empty the store anyway).
    ReturnToSystem direct;
    struct HandOver {
        const WrfFile& f;
        explicit HandOver(const WrfFile& file) : f(file) { f.set_handing_over(true); }
        ~HandOver() { f.set_handing_over(false); }
    } hand_over(file);
    auto between_times = [&] {
        file.release_cache();
        release_free_memory();
    };
    WRF_TRY(auto r0, getvar(file, name, 0, opts));
    between_times();
    VarOutput out;
    out.data.reserve(nt * r0.data.size());
    out.data.insert(out.data.end(), r0.data.begin(), r0.data.end());
    std::vector<double>().swap(r0.data);  // not held beside the stack for the remaining times
    for (std::size_t t = 1; t < nt; ++t) {
        WRF_TRY(auto rt, getvar(file, name, t, opts));
        between_times();
        if (rt.shape != r0.shape)
            return WrfError::dim_mismatch("shape mismatch for ALL_TIMES on '" + name + "': " + fmt_shape(r0.shape) +
                                          " at t=0 vs " + fmt_shape(rt.shape) + " at t=" + std::to_string(t));
        out.data.insert(out.data.end(), rt.data.begin(), rt.data.end());
    }
    release_free_memory();  // the last time's result, freed above
    out.shape = r0.shape;
    out.shape.insert(out.shape.begin(), nt);
    out.units = std::move(r0.units);
    out.description = std::move(r0.description);
    return out;
}

}  // namespace wrf
