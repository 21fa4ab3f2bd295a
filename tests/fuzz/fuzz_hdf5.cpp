// libFuzzer target for the HDF5 reader: open arbitrary bytes, then read
// every dataset and a few attributes. Build and run with run_fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/io/hdf5/hdf5_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto f = wrf::Hdf5File::from_bytes(std::vector<std::uint8_t>(data, data + size));
    if (!f.ok()) return 0;
    for (const auto& name : (*f)->dataset_names()) {
        (void)(*f)->dataset_shape(name);
        (void)(*f)->read_f64_slice(name, 0);
        (void)(*f)->read_f64_slice(name, 1);
        (void)(*f)->read_u8(name);
    }
    (void)(*f)->global_attr_f64("DX");
    return 0;
}
