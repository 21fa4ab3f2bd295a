// Datasets: their description from the object header, and reads of a
// hyperslab (the whole dataset or one index of the leading axis).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/io/hdf5/btree_v1.hpp"
#include "core/io/hdf5/format.hpp"
#include "core/io/hdf5/messages.hpp"
#include "core/io/packing.hpp"

namespace wrf::h5 {

struct DatasetInfo {
    std::vector<std::uint64_t> dims;
    std::vector<std::uint64_t> maxdims;  // dims when the dataspace stores none
    ElemType type;
    Layout layout;
    std::vector<Filter> filters;
    std::vector<std::uint8_t> fill;       // one element; empty means zeros
    std::vector<std::string> dim_names;   // from dimension scales; empty when there are none
    bool time_sliced = false;             // the leading axis is time
    Packing packing;                      // CF scale_factor, add_offset, _FillValue, missing_value
    std::uint64_t elem_size() const { return type.size; }
};

// "time" in any letter case.
bool is_time_name(const std::string& s);

// Describes the dataset whose header is at addr; `name_of` maps an object
// address to its link name (for dimension scales).
Result<DatasetInfo> describe_dataset(const FileView& f, std::uint64_t addr,
                                     const std::function<const std::string*(std::uint64_t)>& name_of);

// A box of the dataset: start and count per dimension.
struct Selection {
    std::vector<std::uint64_t> start, count;
    std::uint64_t elements() const {
        std::uint64_t n = 1;
        for (auto c : count) n *= c;
        return n;
    }
};

// Output sink: f64 values, f32 values or the raw element bytes.
struct Sink {
    double* f64 = nullptr;
    float* f32 = nullptr;
    std::uint8_t* raw = nullptr;
};

// Reads the selection into the sink. `chunks` is the dataset's chunk list
// (chunked layouts only). Largest single allocation is capped by `cap`.
// `prepare`, when given, runs once before any value reaches the sink (it may size the memory
// behind it); with several threads it runs on one of them while the others inflate chunks.
Status read_selection(const FileView& f, const DatasetInfo& info, const std::vector<ChunkRecord>* chunks,
                      const Selection& sel, Sink sink, const std::function<void()>& prepare = {});

}  // namespace wrf::h5
