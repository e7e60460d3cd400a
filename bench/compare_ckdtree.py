"""k-th nearest neighbour distances with scipy's cKDTree, for bench/compare.

    python3 compare_ckdtree.py POSFILE N K WORKERS OUTFILE REPEAT

POSFILE holds N*3 float32. The tree is built from the float32 array as a
user would pass it (cKDTree converts to double) and queried for the K-th
neighbour only (k=[K]); the query point is its own first neighbour. OUTFILE
receives the N distances as float64. Prints one JSON line with the best
build, query and total times and the peak memory of the run.
"""
import json
import sys
import time

import numpy as np
from scipy.spatial import cKDTree


def status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return -1


def reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main():
    posfile, n, k, workers, outfile, repeat = sys.argv[1:7]
    n, k, workers, repeat = int(n), int(k), int(workers), int(repeat)
    pos = np.fromfile(posfile, dtype=np.float32, count=3 * n).reshape(n, 3)
    rss_before = status_kb("VmRSS:")
    hwm_ok = reset_hwm()
    best = None
    dist = None
    for _ in range(repeat):
        dist = None
        t0 = time.perf_counter()
        tree = cKDTree(pos)
        t1 = time.perf_counter()
        dist, _ = tree.query(pos, k=[k], workers=workers)
        t2 = time.perf_counter()
        del tree
        if best is None or t2 - t0 < best[2]:
            best = (t1 - t0, t2 - t1, t2 - t0)
    hwm = status_kb("VmHWM:")
    np.ascontiguousarray(dist[:, 0], dtype=np.float64).tofile(outfile)
    print(json.dumps({"workers": workers, "build_s": best[0], "query_s": best[1],
                      "total_s": best[2], "rss_before_kb": rss_before, "hwm_kb": hwm,
                      "hwm_reset": hwm_ok}))


if __name__ == "__main__":
    main()
