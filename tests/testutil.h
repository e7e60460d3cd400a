// Shared fixtures for the tests: a host-side argument vector, stdout
// capture at the file-descriptor level, the library loaded with dlopen and
// child-process helpers for the paths that end the process.
#ifndef VANTORIX_TESTUTIL_H
#define VANTORIX_TESTUTIL_H

#include <string>
#include <vector>

#include "vantorix.h"

typedef int (*FindVantorixFn)(int, void **);

// The host's side of one call: every scalar and array behind the 25 slots.
struct HostCall {
  int NumPart = 0;
  std::vector<float> Pos;  // 3 * NumPart
  std::vector<float> Hsml, Mass, Quantity;
  float Xmin = -1, Xmax = 1, Ymin = -1, Ymax = 1, Zmin = -1, Zmax = 1;
  int Xpixels = 8, Ypixels = 8, Zpixels = 1;
  int DesDensNgb = 4;
  float Hmax = 1;
  float CamPos[3] = {0, 0, 0};
  float CamDir[3] = {0, 0, -1};
  float CamAngle[3] = {0, 0, 0};
  float CamFOV[2] = {0, 0};
  std::vector<float> Value, ValueQuantity;  // sized by SizeOutputs()
  int FlagUseHsml = 0;
  float Tau = 1;
  int FlagHsmlOnly = 0;

  void *argv[VTX_NARGS];

  // Resizes the particle arrays to n particles (zero-filled, mass 1).
  void SetParticles(int n);
  // Sizes Value and ValueQuantity to 2 * Xpixels * Ypixels (at least 1).
  void SizeOutputs();
  // Fills argv with pointers to the members above.
  void **Argv();
  // Calls the statically linked entry point.
  int Call();
  // Calls through the shared library, loaded with dlopen.
  int CallShared();
};

// Loads the built libvantorix.so and returns findVantorix (fails the test
// and returns null if either step fails).
FindVantorixFn LoadSharedEntryPoint();

// Captures what is written to file descriptor 1 (printf and friends).
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  std::string Finish();  // stops capturing and returns the text

 private:
  int saved_fd_ = -1;
  std::string path_;
  bool done_ = false;
};

// For death tests (run in a re-executed child): call first inside the
// statement. It sends the child's standard output to a file that
// ChildStdout() reads in the parent after the EXPECT_EXIT, and turns off the
// leak check at exit (the library ends the process without releasing).
void PrepareChild();
std::string ChildStdout();

// Counts occurrences of c in s.
int CountChar(const std::string &s, char c);

#endif
