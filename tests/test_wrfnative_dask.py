"""wrfnative.getvar with chunks: lazy dask results equal to the eager ones, threaded and distributed."""

import numpy as np
import pytest

import wrfnative as wn

pytest.importorskip("xarray")
da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")

# (name, timeidx, chunks, blocks along the time axis)
CASES = [
    ("sbcape", wn.ALL_TIMES, "file", (2, 2, 2)),
    ("sbcape", wn.ALL_TIMES, "time", (1,) * 6),
    ("cape_2d", slice(1, 5), "file", (1, 2, 1)),
    ("tc", 3, "time", None),
]


@pytest.mark.parametrize("name, timeidx, chunks, blocks", CASES)
def test_threaded_equals_eager(synthetic_series, name, timeidx, chunks, blocks):
    lazy = wn.getvar(synthetic_series, name, timeidx=timeidx, chunks=chunks)
    eager = wn.getvar(synthetic_series, name, timeidx=timeidx)
    assert isinstance(lazy.data, da.Array)
    assert lazy.dims == eager.dims
    taxis = lazy.dims.index("Time") if "Time" in lazy.dims else None
    if blocks is not None:
        assert lazy.data.chunks[taxis] == blocks
    with dask.config.set(scheduler="threads", num_workers=2):
        got = lazy.compute()
    np.testing.assert_array_equal(got.values, eager.values)
    for c in ("Time", "XLAT", "XLONG"):
        np.testing.assert_array_equal(got[c].values, eager[c].values)
    assert got.attrs == eager.attrs


def test_bare_dask_array(synthetic_series):
    lazy = wn.getvar(synthetic_series, "slp", timeidx=wn.ALL_TIMES, meta=False, chunks="file")
    assert isinstance(lazy, da.Array)
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"),
                                  wn.getvar(synthetic_series, "slp", timeidx=wn.ALL_TIMES, meta=False))


def test_tasks_open_their_files_in_the_worker(synthetic_series):
    """The graph holds paths, not open files: it pickles whole, as a cluster needs."""
    import pickle

    lazy = wn.getvar(synthetic_series, "slp", timeidx=wn.ALL_TIMES, meta=False, chunks="time")
    graph = dict(lazy.__dask_graph__())
    blob = pickle.dumps(graph)
    assert len(graph) >= 6
    np.testing.assert_array_equal(dask.compute(pickle.loads(pickle.dumps(lazy)), scheduler="sync")[0],
                                  lazy.compute(scheduler="sync"))
    assert b"WrfFile" not in blob


@pytest.mark.slow
def test_distributed_two_processes_equal_eager(synthetic_series):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        eager = wn.getvar(synthetic_series, "sbcape", timeidx=wn.ALL_TIMES)
        lazy = wn.getvar(synthetic_series, "sbcape", timeidx=wn.ALL_TIMES, chunks="file")
        np.testing.assert_array_equal(lazy.compute().values, eager.values)  # the default Client
        # Passing the client starts the tasks there at once.
        other = wn.getvar(synthetic_series, "cape_2d", timeidx=slice(1, None), chunks="time", client=client)
        np.testing.assert_array_equal(other.compute().values,
                                      wn.getvar(synthetic_series, "cape_2d", timeidx=slice(1, None)).values)
