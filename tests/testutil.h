// Shared fixtures for the tests: the host-side argument vector, stdout
// capture at the file-descriptor level, the library loaded with dlopen and
// child-process helpers for the paths that end the process.
#ifndef VANTORIX_TESTUTIL_H
#define VANTORIX_TESTUTIL_H

#include <string>

#include "hostcall.h"

typedef int (*FindVantorixFn)(int, void **);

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
