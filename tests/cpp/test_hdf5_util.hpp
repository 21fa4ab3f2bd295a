// Shared helpers of the HDF5 reader tests: fixtures written once per run
// by tests/hdf5_fixtures.py (h5py and netCDF4-python).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hdf5_test {

// Directory holding the fixtures, or empty when they cannot be written
// (no python3 with h5py and netCDF4).
inline const std::string& fixture_dir() {
    static const std::string dir = [] {
        namespace fs = std::filesystem;
        const fs::path repo = fs::path(__FILE__).parent_path().parent_path().parent_path();
        const fs::path out = fs::temp_directory_path() / ("wrf_hdf5_fixtures_" + std::to_string(::getpid()));
        const std::string cmd = "python3 '" + (repo / "tests" / "hdf5_fixtures.py").string() + "' '" +
                                out.string() + "' > /dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return std::string();
        static const std::string keep = out.string();
        std::atexit([] { std::filesystem::remove_all(keep); });
        return out.string();
    }();
    return dir;
}

inline std::vector<std::uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace hdf5_test

#define HDF5_NEED_FIXTURES()                 \
    if (hdf5_test::fixture_dir().empty()) \
    GTEST_SKIP() << "fixtures need python3 with h5py and netCDF4 (tests/hdf5_fixtures.py failed)"
