#!/bin/sh
# Builds and runs the HDF5 reader fuzzer with clang's libFuzzer, ASan and UBSan,
# seeded with small fixtures written by make_seeds.py (needs h5py, netCDF4):
#
#   apt-get install clang && tests/fuzz/run_fuzz.sh [seconds]
#
# Crashes land in $OUT as crash-*; copy them to tests/fuzz/regressions/ so the
# Hdf5Damaged.FuzzRegressions test keeps them.
#
# Byte-level fuzzing rarely passes the metadata checksums; structured_fuzz.py next to
# this file mutates sizes, addresses, dimensions and chunk shapes (re-sealing checksums)
# and reads each mutant through the Python module under an address-space limit.
set -eu
REPO=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${OUT:-$REPO/build/h5/fuzz}
SECONDS_TO_RUN=${1:-120}
mkdir -p "$OUT/corpus"
python3 "$REPO/tests/fuzz/make_seeds.py" "$OUT/seeds"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-unknown-pragmas -I"$REPO/src" \
  "$REPO/tests/fuzz/fuzz_hdf5.cpp" "$REPO"/src/core/io/hdf5/*.cpp "$REPO/src/core/io/mapped_file.cpp" \
  "$REPO/src/core/format.cpp" "$REPO/src/core/error.cpp" \
  $(pkg-config --cflags --libs libdeflate) -o "$OUT/fuzz_hdf5"
"$OUT/fuzz_hdf5" -max_total_time="$SECONDS_TO_RUN" -max_len=262144 -rss_limit_mb=4096 -timeout=10 \
  -print_final_stats=1 -artifact_prefix="$OUT/" "$OUT/corpus" "$OUT/seeds"
