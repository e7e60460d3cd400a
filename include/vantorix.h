/*
 * vantorix: images of smoothed particles (SPH) as a camera sees them.
 *
 * A host loads libvantorix.so at run time, looks up `findVantorix` by name
 * and calls it with VTX_NARGS untyped pointers to its own scalars and arrays.
 * One call (1) fills every zero smoothing length with the distance to the
 * DesDensNgb-th nearest particle, unless VTX_FLAG_USE_HSML is set, and then
 * (2) renders the image into Value and ValueQuantity, unless
 * VTX_FLAG_HSML_ONLY is set. It returns 0; failures end the process with one
 * of the exit statuses below and a message.
 *
 * Progress, parameters and timings are written to standard output. The run
 * state is process-wide: make one call at a time per process. Parallel loops
 * use OpenMP with its default team size (OMP_NUM_THREADS).
 */
#ifndef VANTORIX_H
#define VANTORIX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of the argument vector, in order, and the pointee of each slot.
 * All lengths share the host's length unit; angles are radians. */
enum vantorix_slot {
    VTX_NUMPART = 0,        /* int: number of particles N                     */
    VTX_P = 1,              /* float[N][3]: positions (x, y, z); permuted and
                               restored in place when smoothing lengths are
                               computed                                        */
    VTX_HSML = 2,           /* float[N]: smoothing lengths; zero entries are
                               filled unless VTX_FLAG_USE_HSML is set          */
    VTX_MASS = 3,           /* float[N]: weight each particle deposits         */
    VTX_QUANTITY = 4,       /* float[N]: quantity whose weighted mean is imaged*/
    VTX_XMIN = 5,           /* float: image extent along epsX from CamPos      */
    VTX_XMAX = 6,           /* float                                           */
    VTX_YMIN = 7,           /* float: lower image edge along epsY              */
    VTX_YMAX = 8,           /* float: upper edge (printed only)                */
    VTX_ZMIN = 9,           /* float: depth range along CamDir from CamPos     */
    VTX_ZMAX = 10,          /* float                                           */
    VTX_XPIXELS = 11,       /* int: image width in pixels                      */
    VTX_YPIXELS = 12,       /* int: image height in pixels                     */
    VTX_ZPIXELS = 13,       /* int: number of depth slices                     */
    VTX_DESDENSNGB = 14,    /* int: neighbour count defining a smoothing length*/
    VTX_HMAX = 15,          /* float: largest smoothing length                 */
    VTX_CAMPOS = 16,        /* float[3]: camera position                       */
    VTX_CAMDIR = 17,        /* float[3]: viewing direction; made unit length in
                               place (or rebuilt from CamAngle when null)      */
    VTX_CAMANGLE = 18,      /* float[3]: theta, phi (rebuild of a null CamDir),
                               roll of the image axes about CamDir             */
    VTX_CAMFOV = 19,        /* float[2]: field-of-view half-angles x, y;
                               CamFOV[0] > 0.001 selects perspective           */
    VTX_VALUE = 20,         /* float[Xpixels][Ypixels][2]: output weights,
                               channel 0 attenuated, channel 1 plain           */
    VTX_VALUEQUANTITY = 21, /* float[Xpixels][Ypixels][2]: output mean
                               quantities, weighted as the two channels above  */
    VTX_FLAG_USE_HSML = 22, /* int: nonzero uses Hsml unchanged                */
    VTX_TAU = 23,           /* float: attenuation scale                        */
    VTX_FLAG_HSML_ONLY = 24,/* int: nonzero stops after the smoothing lengths  */
    VTX_NARGS = 25
};

/* Exit statuses with which a call ends the process. */
enum vantorix_exit_status {
    VTX_EXIT_NODE_BUDGET = 1,      /* octree node budget exhausted            */
    VTX_EXIT_WRONG_ARGC = 2,       /* argc is not VTX_NARGS (message on
                                      standard error, nothing on standard
                                      output, run state untouched)            */
    VTX_EXIT_ALLOC_TREE = 3,       /* node block, neighbour list or the
                                      search index                            */
    VTX_EXIT_ALLOC_NEXTNODE = 4,   /* 'Nextnode' array                        */
    VTX_EXIT_ALLOC_FATHER = 5,     /* 'Father' array                          */
    VTX_EXIT_ALLOC_GRID = 6,       /* depth grid cannot be allocated          */
    VTX_EXIT_GRID_TOO_LARGE = 7,   /* Xpixels*Ypixels*Zpixels or
                                      2*Xpixels*Ypixels beyond the int range  */
    VTX_EXIT_BAD_DESDENSNGB = 8,   /* DesDensNgb below 1                      */
    VTX_EXIT_NEGATIVE_HMAX = 9,    /* Hmax negative                           */
    VTX_EXIT_ALLOC_PEANO = 10,     /* Peano-Hilbert sort vectors              */
    VTX_EXIT_NEGATIVE_NUMPART = 11,/* NumPart below 0                         */
    VTX_EXIT_BAD_POSITIONS = 12,   /* positions spread beyond what the
                                      neighbour search can measure            */
    VTX_EXIT_BAD_FOV = 13,         /* field-of-view half-angle at or above
                                      pi/2, or NaN                            */
    VTX_EXIT_THREADS = 14,         /* the thread team cannot be started       */
    VTX_EXIT_CAMERA = 101          /* camera frame consistency test failed    */
};

/* Choices, in three groups: faults mended (with the exit status a call now
 * ends with, if any), behaviour chosen where it is left open, and faster
 * internal forms that keep every output bit for bit.
 *
 * Mended faults:
 *  - A wrong argument count writes its message to standard error and ends the
 *    process with VTX_EXIT_WRONG_ARGC (2), not with a success status.
 *  - With VTX_FLAG_USE_HSML zero, DesDensNgb < 1 and a Hmax that is negative
 *    or NaN are refused before the smoothing-length stage starts, with a
 *    message on standard output: VTX_EXIT_BAD_DESDENSNGB (8) /
 *    VTX_EXIT_NEGATIVE_HMAX (9).
 *  - A negative NumPart is refused right after the two opening lines, before
 *    any allocation and whichever stages are asked for: a message and
 *    VTX_EXIT_NEGATIVE_NUMPART (11).
 *  - Smoothing-length stage, before any allocation: positions whose spread
 *    along an axis exceeds 1e38 (NaN coordinates left out), or an infinite
 *    coordinate, are refused with a message and VTX_EXIT_BAD_POSITIONS (12),
 *    so that the octree's cube and every distance are finite floats. A
 *    squared distance beyond the float range (neighbours farther apart than
 *    about 1.8e19), which used to give an infinite length, or below the
 *    normal floats (nearer than about 1.1e-19), which gave 0 or a few
 *    significant bits, is measured in double: the length is the double
 *    square's root rounded to float once (lengths whose float square is a
 *    normal float keep the single-precision root of that square, bit for
 *    bit). A search radius whose float square overflows or underflows is
 *    squared in double. So a length is finite for finite positions and a
 *    finite Hmax, and a set costs the same at any scale.
 *  - Smoothing lengths are the exact k-th neighbour distances on every
 *    set (where Hmax does not bind), whatever its scales: zooms (10^4
 *    particles in a 10^-3 cube inside a box of 1000 lost a fifth of their
 *    lengths), a particle far out along one axis, images much wider or
 *    narrower than the particles, coincident clumps. The octree no longer
 *    decides what the search may skip: it prunes with the bounds of the
 *    particles actually below (see the search index below). Its cubes are
 *    formed from the parent's centre in double, so that offsets small
 *    against the coordinates are kept (a float centre lost them and
 *    particles sat outside their nodes), and the root's cube is widened,
 *    where rounding left a particle outside it, to the next float.
 *  - Only particles at one position (NaN counting as the lower half of
 *    every split) take a random octant below a thousandth of the softening;
 *    distinct ones always go by their coordinates, however close. Further
 *    particles at that position join the slot of the one there (so do any
 *    that no cube could part, or that meet in a node of side 0), threaded
 *    one after the other: any number of coincident or NaN particles build
 *    in time linear in their number (once quadratic, and a stack overflow
 *    from about 70,000). Threading keeps an explicit stack as deep as the
 *    tree, at most about 400 levels.
 *  - The octree's softening is (Xmax - Xmin) / Xpixels / 100; where that is
 *    not a finite positive length (Xpixels < 1, Xmax <= Xmin, NaN or
 *    infinite bounds) it is formed for one pixel over the particles' widest
 *    extent (1 if they all coincide), as the Python front end asks for it,
 *    so that the smoothing lengths never depend on such image slots.
 *  - The node budget (5 per particle below 10^6 particles, 2.5 above)
 *    saturates at 2147483647 for more than 858993459 particles. When it
 *    runs out ("node budget of N exhausted at particle i; building again
 *    with M nodes"), the node store doubles and the tree is built again from
 *    the same state and the same drand48 sequence, so a tree that fits the
 *    first budget is bit for bit the one a single build gives. Only where
 *    node indices would leave the int range (INT_MAX - NumPart nodes) does
 *    the build end with the node-budget message (VTX_EXIT_NODE_BUDGET, 1); a
 *    larger store that cannot be allocated ends with VTX_EXIT_ALLOC_TREE (3).
 *  - The octree's box starts at +-1e35; an axis whose coordinates all lie
 *    beyond that takes their own bounds, so that coincident particles there
 *    find each other.
 *  - The node-block size is counted in size_t, so maxnodes + 1 cannot
 *    overflow; a zero-byte per-particle array is no failure.
 *  - A Peano-Hilbert vector (mp, the sort's scratch of the same size, Id or
 *    ReturnID) that cannot be allocated prints "Failed to allocate N entries
 *    for the Peano-Hilbert vector 'name' (X MB)" and ends the process with
 *    VTX_EXIT_ALLOC_PEANO (10).
 *  - Key cells: all particles at one point (extent 0) are all in cell
 *    (0, 0, 0); a cell coordinate beyond the grid is clamped to 0..1023, and
 *    a NaN one is 0, so the conversion to int is always defined.
 *  - A search radius that growing by 1.26 leaves unchanged (0, or the
 *    smallest subnormal, when 0 < Hmax < about 2e-43) gives up with Hmax
 *    instead of searching forever.
 *  - Sizes: when Xpixels*Ypixels*Zpixels or 2*Xpixels*Ypixels lies outside
 *    -2147483647..2147483647, the call prints a message (the products formed
 *    in 128 bits and printed whole) and ends the process with
 *    VTX_EXIT_GRID_TOO_LARGE (7) before the camera frame, so neither CamDir
 *    nor the outputs are touched.
 *  - Fields of view: a NaN CamFOV[0], and in perspective (CamFOV[0] > 0.001)
 *    a half-angle CamFOV[0] or |CamFOV[1]| at or above pi/2 or NaN, would
 *    draw particles behind the camera and lose those in front (a host
 *    passing degrees): refused after the size check, before the camera
 *    frame, with a message and VTX_EXIT_BAD_FOV (13).
 *  - A footprint more than 1024 pixels across (a particle next to a
 *    perspective camera, a deep zoom) is normalised by the kernel's integral
 *    over the plane, 2 pi (KERNEL_CENTRE/8 + 3/320 (KERNEL_OUTER -
 *    KERNEL_INNER)) h^2 for h pixels, within 1e-13 relative of the pixel
 *    sum, and deposited over the image pixels only: its cost is bounded by
 *    the image. Footprints up to 1024 pixels are summed pixel by pixel as
 *    before, bit for bit.
 *  - The depth grid cannot be allocated: a message naming the array and the
 *    bytes, then VTX_EXIT_ALLOC_GRID (6); the outputs are not yet cleared.
 *  - Deposition is race-free: a team deposits in tiles of the depth grid,
 *    one thread a tile (below); if the tiles' lists cannot be allocated, a
 *    footprint row is added to image column ix while holding that column's
 *    lock (per-cell atomic additions if the locks cannot be allocated);
 *    alone, a thread adds directly.
 *  - Particles that cannot be placed are skipped silently: a NaN depth (NaN
 *    position, CamPos or CamDir); a NaN slice quotient (NaN Zmin or Zmax, or
 *    an infinite depth range); a projected position or smoothing length that
 *    makes a footprint bound NaN or farther than 2147483646 pixels from the
 *    image origin (non-finite values, NaN axes or pixel size, or a footprint
 *    too wide to index). In perspective a particle at or behind the camera
 *    (zeta <= 0) deposits nothing, whatever its length (a negative Hmax or
 *    Hsml over the negative pixel size once gave it a positive one).
 *  - The thread team is formed once at the start of a call that runs a
 *    stage (the OpenMP run time keeps its threads for the later regions).
 *    If a thread cannot be created (an address-space limit, too many
 *    threads), the run time's own line ("libgomp: Thread creation failed")
 *    goes to standard error, and the call prints "Could not start a team of
 *    N threads ..." and ends the process with VTX_EXIT_THREADS (14), not
 *    with the run time's status 1, which is the node budget's. Exit
 *    handlers the host registered before the library's first call do not
 *    run then.
 *
 * Behaviour chosen where it is open:
 *  - Particles with equal Peano-Hilbert keys keep their index order (a stable
 *    sort by key), so whether they are moved, and the radius carried from one
 *    search to the next, never depend on the C library's qsort.
 *  - A particle at a NaN position finds no neighbour and gets Hmax (at
 *    once: the radius would only grow until it gives up).
 *  - A pixel count below one makes a depth grid of 0 cells ("Setting up
 *    temporary arrays with 0 elements"); pixels that exist are still written
 *    (zero when Zpixels < 1), nothing outside 2*Xpixels*Ypixels is.
 *  - The image is bit for bit that of the particles added in index order,
 *    at any thread count. (Only where a team falls back to column locks does
 *    the order of additions into a cell vary, and the image may then differ
 *    in the last bits from run to run.)
 *  - Zmax == Zmin: only particles at exactly that depth are drawn, into the
 *    slice nearest the camera (the slice quotient 0/0 is taken as 0).
 *  - Tau <= 0 is the opaque limit Tau -> 0+: a slice with positive weight
 *    hides everything behind it (channel 0 keeps only the nearest non-empty
 *    slice). Tau = +inf means no attenuation. Empty slices dim nothing at
 *    any Tau, NaN included, also where an infinite or NaN depth range makes
 *    their perspective depth NaN: a column without weight is four zeros,
 *    never NaN. A NaN Tau makes channel 0 (weight and mean) NaN in every
 *    column that holds weight; channel 1 does not depend on Tau.
 *  - A weight beyond the float range (a mass over a minute pixel area) is
 *    +inf, and the sums and means it enters may be NaN.
 *
 * Faster internal forms, every output bit for bit:
 *  - The neighbour search runs in parallel and gives bit for bit the
 *    smoothing lengths and output of the one-particle-after-the-other pass:
 *    a length depends on the radius carried from the previous particle only
 *    through where the growing radius stops, so every particle's k-th
 *    smallest squared distance is found first, in parallel, and the chain
 *    of radii follows it particle by particle. The progress marks appear as
 *    the search gets through the particles (in the tree's order). When its
 *    scratch (8 bytes per particle and about 0.15 MB per thread, more for
 *    searches over many particles) cannot be allocated, the
 *    one-after-the-other pass runs instead.
 *  - P and Hsml are permuted into curve order and back in parallel through a
 *    temporary copy (16 bytes per particle, smaller than the node store held
 *    in between); the arrays end bit for bit as the in-place cycle walk
 *    leaves them, and that walk runs when the copy cannot be allocated.
 *  - The depth grid is held slice by slice (a footprint row contiguous in
 *    every slice) and the deposition evaluates kernel rows several pixels at
 *    a time with cached weights; working memory per thread is fixed (about
 *    0.5 MB), whatever the image size.
 *  - A team cuts the depth grid into tiles of about equal work, two a
 *    thread: between slices where that leaves the tiles about as even (a
 *    footprint lies in one slice), else across columns and rows, each side
 *    of a cut given tiles in proportion to its work, which is estimated per
 *    particle beforehand from its placement, its footprint rows and the
 *    pixels it sums and deposits. Each tile's particles are deposited
 *    in index order, their footprints cut to the tile, so every cell sums in
 *    index order without locks; threads take the tiles largest first as
 *    they become free. A footprint spanning tiles has its normalisation sum
 *    formed once, by the first tile to reach it (the others wait for it if
 *    they reach it meanwhile), and each further tile evaluates the kernel
 *    over its own part. Threads take a tile's particles a piece at a time,
 *    so that a tile moves on to another thread when its thread is slow.
 *    Particles are taken a chunk at a time: a quarter of them, at least
 *    524288 and at most 2097152 (fewer chunks, fewer barriers); a chunk's
 *    bookkeeping takes about 41 bytes per particle of the chunk (21 to 86
 *    MB). One team makes all chunks, with four barriers a chunk; a thread
 *    that finds only tiles held by others places the next chunk meanwhile,
 *    and the team clears the depth grid beside the first chunk's placing.
 *  - Along a footprint row the pixels inside the kernel are one run (the
 *    rounded distances fall and then rise), and pixels outside it are passed
 *    over, as the plain form passes them over. A quotient mass * w / sum /
 *    pixweight is formed as (mass * w) * (1 / (sum * pixweight)), within 5
 *    units in the last place of the two divisions' double, wherever that
 *    rounds to the same float: more than 16 such units from a point halfway
 *    between two floats, and in the range of normal floats; elsewhere by
 *    the two divisions.
 *  - Footprints of at most 2 x 2 pixels (such as particles a host raises to
 *    about one pixel) are deposited pixel by pixel without the row machinery.
 *  - The curve order's bounding box and stable key sort run in parallel (a
 *    team's radix sort from 65536 particles on), with the one order a stable
 *    sort has.
 *  - The sort and the tiles split their work by the team the runtime gives,
 *    which may be smaller than OMP_NUM_THREADS (a call from inside the
 *    host's own parallel region, dynamic teams); a smaller team once sorted
 *    or deposited only its own shares and read unset counts.
 *  - From 65536 particles a team builds the octree: the top levels split
 *    the particles by octant (each cube keeping index order) until cubes
 *    hold about NumPart / (32 threads), threads build those cubes' subtrees
 *    into pools of their own, and every node takes the number the
 *    one-thread build gives it (the particle whose arrival makes it, then
 *    depth); random octants are drawn in the one-thread build's order. The
 *    nodes, links, masses, budget messages and drand48 state are bit for bit
 *    those of the one-thread build. Scratch: 24 bytes per particle and 56
 *    per node made; when it cannot be had, one thread builds.
 *  - Search index, built with the tree: the positions in the tree's walk
 *    order (NaN for a particle with a coordinate that is not finite) and the
 *    bounds of each run of 8, gathered 8 to a node of an implicit tree
 *    (about 20 bytes per particle, released with the tree). Every search
 *    walks it; a run or node is skipped only where each particle in it fails
 *    the search's own axis test, so a search counts and lists what the walk
 *    over the tree's cubes would, were every particle inside its cube, in
 *    walk order.
 *  - The parallel search takes particles in groups of 32 consecutive in the
 *    walk: one walk gathers the runs within a radius of the group's bounds
 *    (guessed from the group before), and each member forms its squared
 *    distances to them several at a time in vector lanes, each lane with the
 *    plain loop's operations in its order, skipping runs whose bounds lie
 *    beyond a guess of its own; it is exact wherever k of them lie within
 *    the gathered radius, else searched alone with a radius that holds its
 *    k nearest. At least k particles at a particle's position give 0 at
 *    once.
 *  - The kernel rows and the search's squared distances run on the widest
 *    vector unit the processor has, SSE2, AVX2 or AVX-512 (F and VL),
 *    chosen at run time; every width does the plain form's operations lane
 *    by lane and gives the same image and length bits, and each is tested
 *    against the plain form wherever the processor runs it. The
 *    environment variable VANTORIX_SIMD=sse2 or avx2 caps the width for a
 *    call (avx512 leaves the default); an unknown value is reported on
 *    standard error and ignored. The neighbour search stops at AVX2: its
 *    AVX-512 form runs only where a test names it, until it has been held
 *    against the plain form on hardware that has AVX-512.
 */

int findVantorix(int argc, void *argv[]);

#ifdef __cplusplus
}
#endif

#endif /* VANTORIX_H */
