// The two core entry points: one variable at one time, or stacked over all times.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/io/wrf_file.hpp"
#include "core/options.hpp"

namespace wrf {

Result<VarOutput> getvar(const WrfFile& file, const std::string& name, std::optional<std::size_t> timeidx,
                         const ComputeOpts& opts);
Result<VarOutput> getvar_all_times(const WrfFile& file, const std::string& name, const ComputeOpts& opts);

}  // namespace wrf
