// CF packing and missing values of a variable, applied as netCDF4-python does
// by default: stored values equal to _FillValue or missing_value read as NaN,
// the others as stored * scale_factor + add_offset.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace wrf {

struct Packing {
    double scale = 1.0;
    double offset = 0.0;
    bool scaled = false;          // scale_factor or add_offset present
    std::vector<double> missing;  // stored values that mean "no data"

    bool active() const { return scaled || !missing.empty(); }

    // Takes the attribute `name` with its values (as f64) into account.
    void take(const std::string& name, const std::vector<double>& v) {
        if (v.empty()) return;
        if (name == "scale_factor") {
            scale = v[0];
            scaled = true;
        } else if (name == "add_offset") {
            offset = v[0];
            scaled = true;
        } else if (name == "_FillValue") {
            missing.push_back(v[0]);
        } else if (name == "missing_value") {
            missing.insert(missing.end(), v.begin(), v.end());
        }
    }

    static bool wanted(const std::string& name) {
        return name == "scale_factor" || name == "add_offset" || name == "_FillValue" || name == "missing_value";
    }

    // In place over stored values already converted to f64.
    void apply(double* v, std::size_t n) const {
        const std::int64_t nn = static_cast<std::int64_t>(n);
        const double s = scale, o = offset;
        const bool sc = scaled;
        const double* miss = missing.data();
        const std::size_t nm = missing.size();
#pragma omp parallel for schedule(static) if (nn > 200000)
        for (std::int64_t i = 0; i < nn; ++i) {
            double x = v[i];
            bool gone = false;
            for (std::size_t k = 0; k < nm; ++k) gone |= x == miss[k];
            if (gone)
                x = std::numeric_limits<double>::quiet_NaN();
            else if (sc)
                x = x * s + o;
            v[i] = x;
        }
    }
};

}  // namespace wrf
