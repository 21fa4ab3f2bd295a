"""Small seed files for the HDF5 fuzzer: one per storage layout and chunk
index, both library-version bounds, plus a small NetCDF-4 WRF-like file."""
import os
import sys

import h5py
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import hdf5_fixtures  # noqa: E402


def main(out):
    os.makedirs(out, exist_ok=True)
    a = np.arange(60, dtype="f4").reshape(3, 4, 5)
    for libver in ("earliest", "latest"):
        specs = {
            "contig": dict(data=a),
            "single": dict(data=a, chunks=a.shape, compression="gzip", shuffle=True),
            "farray": dict(data=a, chunks=(2, 3, 2), fletcher32=True),
            "earray": dict(data=a, chunks=(1, 3, 2), maxshape=(None, 4, 5), compression="gzip"),
            "btree2": dict(data=a, chunks=(2, 2, 2), maxshape=(None, None, 5)),
        }
        for name, kw in specs.items():
            with h5py.File(os.path.join(out, "%s_%s.h5" % (name, libver)), "w", libver=libver) as f:
                f.create_dataset("v", **kw)
                f.create_dataset("s", data=np.int16(3))
                for i in range(10 if name == "contig" else 2):
                    f.attrs["a%d" % i] = np.float32(i)
        with h5py.File(os.path.join(out, "group_%s.h5" % libver), "w", libver=libver) as f:
            for i in range(12):
                f.create_dataset("d%d" % i, data=np.arange(i + 1, dtype="i1"))
    hdf5_fixtures.write_netcdf_pair(os.path.join(out, "wrf_nc4.nc"), os.path.join(out, "classic.tmp"),
                                    nt=2, nz=2, ny=3, nx=3)
    os.remove(os.path.join(out, "classic.tmp"))


if __name__ == "__main__":
    main(sys.argv[1])
