// The table of named variables that getvar computes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

// Every compute function: (file, time index, options) -> flat values.
using ComputeFn = Result<std::vector<double>> (*)(const WrfFile&, std::size_t, const ComputeOpts&);

struct VarDef {
    std::string_view name;
    std::vector<std::string_view> aliases;
    std::string_view description;
    std::string_view units;
    ComputeFn compute;  // null: not available in this build yet
    bool is_3d;
};

// All rows, in published order.
std::span<const VarDef> registry();
// Lower-cases the name and searches names, then aliases.
const VarDef* get_var_def(std::string_view name);

}  // namespace wrf
