// Entry point, smoothing-length pass and image maker.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "allvars.h"
#include "proto.h"
#include "vantorix.h"

double get_wall_time(void) {
  struct timeval t;
  if (gettimeofday(&t, nullptr) != 0) return 0.0;
  return (double)t.tv_sec + (double)t.tv_usec * 1e-6;
}

// Values that would make the neighbour search misbehave are refused before
// the stage starts: DesDensNgb < 1 has no entry to read, a negative Hmax
// never stops growing the radius.
static void check_hsml_parameters(void) {
  if (DesDensNgb < 1) {
    printf("DesDensNgb=%d is below 1: there is no neighbour to find.\n", DesDensNgb);
    fflush(stdout);
    exit(VTX_EXIT_BAD_DESDENSNGB);
  }
  if (Hmax < 0) {
    printf("Hmax=%g is negative: the neighbour search would never end.\n", (double)Hmax);
    fflush(stdout);
    exit(VTX_EXIT_NEGATIVE_HMAX);
  }
}

extern "C" __attribute__((visibility("default"))) int findVantorix(int argc, void *argv[]) {
  if (argc != VTX_NARGS) {
    fprintf(stderr, "\n\nWrong number of arguments! (found %d) \n\n", argc);
    exit(VTX_EXIT_WRONG_ARGC);
  }

  NumPart = *(int *)argv[VTX_NUMPART];
  P = (particle_data *)argv[VTX_P];
  Hsml = (float *)argv[VTX_HSML];
  Mass = (float *)argv[VTX_MASS];
  Quantity = (float *)argv[VTX_QUANTITY];
  Xmin = *(float *)argv[VTX_XMIN];
  Xmax = *(float *)argv[VTX_XMAX];
  Ymin = *(float *)argv[VTX_YMIN];
  Ymax = *(float *)argv[VTX_YMAX];
  Zmin = *(float *)argv[VTX_ZMIN];
  Zmax = *(float *)argv[VTX_ZMAX];
  Xpixels = *(int *)argv[VTX_XPIXELS];
  Ypixels = *(int *)argv[VTX_YPIXELS];
  Zpixels = *(int *)argv[VTX_ZPIXELS];
  DesDensNgb = *(int *)argv[VTX_DESDENSNGB];
  Hmax = *(float *)argv[VTX_HMAX];
  CamPos = (float *)argv[VTX_CAMPOS];
  CamDir = (float *)argv[VTX_CAMDIR];
  CamAngle = (float *)argv[VTX_CAMANGLE];
  CamFOV = (float *)argv[VTX_CAMFOV];
  Value = (float *)argv[VTX_VALUE];
  ValueQuantity = (float *)argv[VTX_VALUEQUANTITY];
  FlagUseHsml = *(int *)argv[VTX_FLAG_USE_HSML];
  Tau = *(float *)argv[VTX_TAU];
  FlagHsmlOnly = *(int *)argv[VTX_FLAG_HSML_ONLY];

  printf("CamDir = [%g, %g, %g]\n", (double)CamDir[0], (double)CamDir[1], (double)CamDir[2]);
  printf("N=%d\n", NumPart);

  if (FlagUseHsml == 0) {
    check_hsml_parameters();

    printf("peano-hilbert order...\n");
    peano_hilbert_order();
    printf("done.\n");

    int maxnodes;
    if (NumPart < 1000000)
      maxnodes = (int)(NumPart * 5.0);
    else
      maxnodes = (int)(NumPart * 2.5);
    tree_treeallocate(maxnodes, NumPart);

    Softening = (Xmax - Xmin) / (float)Xpixels / 100.0f;

    printf("build tree...\n");
    tree_treebuild();
    printf("done.\n");

    printf("finding neighbours...\n");
    double dStartHsml = get_wall_time();
    determine_hsml();
    double dEndHsml = get_wall_time();
    printf("done (took %g sec.)\n", dEndHsml - dStartHsml);

    tree_treefree();

    printf("restoring original particle order...\n");
    double dStartRestore = get_wall_time();
    restore_original_order();
    double dEndRestore = get_wall_time();
    printf("done (took %g sec.)\n", dEndRestore - dStartRestore);
  }

  if (FlagHsmlOnly != 0) {
    fflush(stdout);
    return 0;
  }

  printf("projecting...\n");
  make_map();
  printf("done\n");
  fflush(stdout);
  return 0;
}

// Gives every particle whose smoothing length is zero the distance to its
// DesDensNgb-th neighbour; the radius tried first is carried from the
// previous searched particle, a spatial neighbour along the curve.
void determine_hsml(void) {
  double h = (double)(Hmax / 100.0f);
  int step = NumPart > 0 ? NumPart / (NumPart < 100 ? NumPart : 100) : 1;

  for (int i = 0; i < NumPart; i++) {
    if (i % step == 0) {
      putchar('x');
      fflush(stdout);
    }
    if (Hsml[i] == 0) {
      h *= 1.1;
      Hsml[i] = ngb_treefind(P[i].Pos, DesDensNgb, (float)h);
      h = (double)Hsml[i];
    }
  }
  putchar('\n');
}

void normalize_vector_float(float *vec) { (void)vec; }

void normalize_vector_double(double *vec) { (void)vec; }

// Image stage: camera frame, projection, deposition, integration.
void make_map(void) {}
