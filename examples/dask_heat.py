"""Heat diffusion over a Dask array on two local worker processes (see the README)."""

import dask.array as da
import numpy as np
import gpgpu.dask as gd
from distributed import Client, LocalCluster

HEAT = (" vec2 dx = vec2(uScale.x, 0.0), dy = vec2(0.0, uScale.y);\n"
        " vec4 c = texture2D(u, location);\n"
        " gl_FragColor = c + 0.2 * (texture2D(u, location - dx) + texture2D(u, location + dx)\n"
        "     + texture2D(u, location - dy) + texture2D(u, location + dy) - 4.0 * c);\n")

if __name__ == "__main__":
    with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        u = da.random.RandomState(1).random_sample((1024, 1024, 4), chunks=(256, 256, 4)).astype(np.float32)
        hot = gd.iterate(HEAT, {"u": u}, passes=64, reach=1, edge="wrap")
        doubled = gd.map_blocks(" gl_FragColor = k * texture2D(u, location);", {"u": hot},
                                params={"k": 2.0})
        print(gd.reduce(doubled, "sum").compute(), gd.reduce(hot, "max").compute())
