// How a program that uses the library ends: exit() from a callback, returning from main
// after a stream or with one running, and unloading while a callback ends its own
// acquisition (also while that end waits out a read that hangs). Each case runs the child program in a process of its own and checks how that
// process ended; a sanitizer's report ends the child with a status of its own, so the same
// cases catch use of freed memory and races under the asan and tsan builds.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct ChildEnd {
  bool bExited = false;  // false: killed by a signal, or still running at the guard
  int Status = -1;       // the exit status, or the signal
  bool bHung = false;
};

// Runs the child with these arguments; kills it when it outlives the guard.
ChildEnd RunChild(const std::vector<std::string>& args) {
  // The emulator's words (tab-separated, none natively), then the child and its arguments.
  std::vector<std::string> copies;
  const std::string emulator = LIFECYCLE_EMULATOR;
  for (size_t from = 0; from < emulator.size();) {
    const size_t tab = std::min(emulator.find('\t', from), emulator.size());
    copies.push_back(emulator.substr(from, tab - from));
    from = tab + 1;
  }
  copies.push_back(LIFECYCLE_CHILD_PATH);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ChildEnd end;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return end;
  }
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int wstatus = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > guard) {
      end.bHung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end.bExited = WIFEXITED(wstatus);
  end.Status = end.bExited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
  return end;
}

struct Case {
  std::vector<std::string> args;
  int status;  // the exit status the program asked for
};

void PrintTo(const Case& c, std::ostream* os) {
  for (const std::string& arg : c.args) *os << arg << ' ';
  *os << "-> " << c.status;
}

class LifecycleTest : public ::testing::TestWithParam<Case> {};

TEST_P(LifecycleTest, TheProcessEndsAsTheProgramSays) {
  const Case& c = GetParam();
  const ChildEnd end = RunChild(c.args);
  EXPECT_FALSE(end.bHung) << "the process did not end";
  EXPECT_TRUE(end.bExited) << "ended by signal " << end.Status;
  EXPECT_EQ(end.Status, c.status);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const std::string& arg : info.param.args)
    for (char ch : arg) name += (ch == '-') ? '_' : ch;
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Ends, LifecycleTest,
    ::testing::Values(Case{{"exit-in-callback"}, 2},                 //
                      Case{{"return-after-end", "callback"}, 0},     //
                      Case{{"return-after-end", "poll"}, 0},         //
                      Case{{"return-running", "callback"}, 3},       //
                      Case{{"return-running", "poll"}, 3},           //
                      Case{{"exit-while-calling", "callback"}, 0},   //
                      Case{{"exit-while-calling", "poll"}, 0},       //
                      Case{{"unload-while-ending"}, 0},              //
                      Case{{"unload-while-ending", "hung"}, 0}),
    CaseName);

}  // namespace
