/*
 * Tests reach the library through dlopen and check what it prints by pointing file descriptor 1 at
 * a temporary file. In-process calls use StdoutCapture, which restores the descriptor in Finish().
 * Death tests call PrepareChild() in the child and ChildStdout() in the parent, and the two meet
 * through a file name both can compute.
 */
#include "testutil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __lsan_do_leak_check(void);
#endif

int HostCall::CallShared() {
  FindVantorixFn f = LoadSharedEntryPoint();
  if (!f) return -1;
  return f(VTX_NARGS, Argv());
}

FindVantorixFn LoadSharedEntryPoint() {
  // Kept for the life of the process; a failed dlopen leaves it null, so the next call tries
  // again.
  static void *handle = nullptr;
  if (!handle) handle = dlopen(VANTORIX_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    ADD_FAILURE() << "dlopen(" << VANTORIX_SO_PATH << "): " << dlerror();
    return nullptr;
  }
  void *sym = dlsym(handle, "findVantorix");
  if (!sym) {
    ADD_FAILURE() << "dlsym(findVantorix): " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<FindVantorixFn>(sym);
}

StdoutCapture::StdoutCapture() {
  // Text buffered earlier must reach the old target before descriptor 1 is switched.
  fflush(stdout);
  char tmpl[] = "/tmp/vtx_stdout_XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

std::string StdoutCapture::Finish() {
  if (done_) return "";
  // Flushed while descriptor 1 still points at the file, or the tail of the text would be lost
  // from the capture.
  fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  done_ = true;
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path_.c_str());
  return ss.str();
}

StdoutCapture::~StdoutCapture() { Finish(); }

static std::string ChildStdoutPath(bool in_child) {
  const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
  // Both sides use the parent's pid: if the parent is 500, the child's getppid() also gives 500.
  long pid = in_child ? (long)getppid() : (long)getpid();
  std::string name = std::string(t->test_suite_name()) + "." + t->name();
  for (char &ch : name)
    if (ch == '/') ch = '_';  // parameterised tests have slashes in their names
  return "/tmp/vtx_child_" + std::to_string(pid) + "_" + name + ".out";
}

void PrepareChild() {
#if defined(__SANITIZE_ADDRESS__)
  // Checks now and disables the check at exit: the library's fatal paths end
  // the process with its blocks still allocated.
  __lsan_do_leak_check();
#endif
  fflush(stdout);
  std::string path = ChildStdoutPath(true);
  // Truncation drops output left by an earlier child of the same test, so read each child's text
  // before starting another.
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

std::string ChildStdout() {
  std::string path = ChildStdoutPath(false);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path.c_str());
  return ss.str();
}

int CountChar(const std::string &s, char c) {
  int n = 0;
  for (char x : s) n += (x == c);
  return n;
}

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Children are re-executed, never forked copies: the OpenMP run time does
  // not survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
