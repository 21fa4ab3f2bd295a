// Writes small CDF-1 files of float variables for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace wrftest {

// One variable to write: dims index into the Dim list, and data is row-major; a record variable
// holds every record's slab back to back, so it needs nrec times the slab size.
struct Var {
    std::string name;
    std::vector<int> dims;  // indices into the dimension list
    std::vector<float> data;
};

// A len of 0 marks the record dimension; its length in the header becomes the nrec passed to
// write_cdf1.
struct Dim {
    std::string name;
    uint32_t len;  // 0 = record dimension
};

// Big-endian, most significant byte first: 0x0A gives 00 00 00 0A, as the classic netCDF format
// requires.
inline void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Length word, the bytes, then zeros until the whole buffer is a multiple of 4; "DX" becomes 2,
// 'D', 'X', 0, 0.
inline void put_name(std::vector<uint8_t>& b, const std::string& s) {
    put32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
    while (b.size() % 4) b.push_back(0);
}

// Writes the file and returns its path; nrec records for record variables.
inline std::string write_cdf1(const std::string& path, const std::vector<Dim>& dims, const std::vector<Var>& vars,
                              uint32_t nrec, double dx = 3000.0) {
    // Values per record: the product of the non-record lengths, so for T with {Time, 2, 3, 4} it
    // is 24.
    auto slab = [&](const Var& v) {
        uint32_t n = 1;
        for (size_t k = 0; k < v.dims.size(); ++k)
            if (dims[v.dims[k]].len) n *= dims[v.dims[k]].len;
        return n;
    };
    // A variable counts as a record variable only when its first dimension is the record
    // dimension.
    auto is_rec = [&](const Var& v) { return !v.dims.empty() && dims[v.dims[0]].len == 0; };
    // Builds the header; with no begins it writes zero offsets, which keeps the length the same,
    // because each offset is a fixed four-byte word.
    auto header = [&](const std::vector<uint32_t>& begins) {
        std::vector<uint8_t> b = {'C', 'D', 'F', 1};
        put32(b, nrec);
        // The classic-format tags: 0x0A opens the dimension list, 0x0C the attribute list and 0x0B
        // the variable list.
        put32(b, 0x0A);
        put32(b, static_cast<uint32_t>(dims.size()));
        for (auto& d : dims) {
            put_name(b, d.name);
            put32(b, d.len);
        }
        put32(b, 0x0C);
        // Two global float attributes (type 5, one value each), DX and DY, both set to dx stored
        // as its float bit pattern.
        put32(b, 2);
        for (const char* n : {"DX", "DY"}) {
            put_name(b, n);
            put32(b, 5);
            put32(b, 1);
            float f = static_cast<float>(dx);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            put32(b, u);
        }
        put32(b, 0x0B);
        put32(b, static_cast<uint32_t>(vars.size()));
        for (size_t i = 0; i < vars.size(); ++i) {
            put_name(b, vars[i].name);
            put32(b, static_cast<uint32_t>(vars[i].dims.size()));
            for (int d : vars[i].dims) put32(b, static_cast<uint32_t>(d));
            // Two zero words give an empty per-variable attribute list; then type 5 (float), the
            // byte size of one slab and the begin offset.
            put32(b, 0);
            put32(b, 0);
            put32(b, 5);
            put32(b, slab(vars[i]) * 4);
            put32(b, begins.empty() ? 0 : begins[i]);
        }
        return b;
    };
    // Measuring the header first lets the data offsets start right after it.
    const uint32_t hl = static_cast<uint32_t>(header({}).size());
    std::vector<uint32_t> begins(vars.size());
    uint32_t off = hl;
    for (size_t i = 0; i < vars.size(); ++i)
        if (!is_rec(vars[i])) {
            begins[i] = off;
            off += slab(vars[i]) * 4;
        }
    // Record variables are interleaved: each record holds one slab of every record variable in
    // list order, so a begin is its place in the first record and recsize is the record stride.
    uint32_t recsize = 0;
    for (size_t i = 0; i < vars.size(); ++i)
        if (is_rec(vars[i])) {
            begins[i] = off + recsize;
            recsize += slab(vars[i]) * 4;
        }
    std::vector<uint8_t> b = header(begins);
    auto put_floats = [&](const float* p, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t u;
            std::memcpy(&u, p + i, 4);
            put32(b, u);
        }
    };
    for (auto& v : vars)
        if (!is_rec(v)) put_floats(v.data.data(), slab(v));
    // Record r takes slab r of each record variable, matching the interleaved begins above.
    for (uint32_t r = 0; r < nrec; ++r)
        for (auto& v : vars)
            if (is_rec(v)) put_floats(v.data.data() + r * slab(v), slab(v));
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    return path;
}

// The process id in the name keeps test processes that run at the same time from writing the same
// file.
inline std::string temp_path(const std::string& name) {
    return "/tmp/wrf_cpp_test_" + std::to_string(::getpid()) + "_" + name;
}

}  // namespace wrftest
