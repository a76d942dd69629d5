// A run killed at any moment loses nothing: after the kill, a run to the end
// leaves every file converted once, and a restore gives back every original
// byte for byte. Here the kills land at moments spread over each run (which
// can catch a file halfway through its new image), from a fixed seed;
// kill_calls_test.cpp kills at system calls.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "kill_tree.h"

using clock_type = std::chrono::steady_clock;

namespace {

clock_type::duration time_of_run(const char* mode) {
  auto start = clock_type::now();
  run_to_end(mode);
  return clock_type::now() - start;
}

// Starts a run of the given mode and kills it `delay` later.
std::function<void(const char*)> kill_after(clock_type::duration delay) {
  return [delay](const char* mode) {
    kelvor_process kelvor(mode);
    std::this_thread::sleep_for(delay);
    kelvor.kill();
  };
}

// With one worker and with several (KELVOR_JOBS).
class KillMidRun : public testing::TestWithParam<int> {};

TEST_P(KillMidRun, AtAnyTimeLosesNothing) {
  scoped_env jobs("KELVOR_JOBS", std::to_string(GetParam()));
  kill_tree files = make_kill_tree();
  scoped_temp_dir dir;
  lay_out_kill_tree(files);
  std::pair<const char*, clock_type::duration> runs[] = {{"", time_of_run("")},
                                                         {"-r", time_of_run("-r")}};
  std::mt19937 random(2025);
  const int points = 12;
  for (auto [mode, length] : runs)
    for (int k = 0; k < points; ++k) {
      // Spread over the whole run, each point jittered within its slice.
      double at = (k + std::uniform_real_distribution<double>(0, 1)(random)) / points;
      auto delay = std::chrono::duration_cast<clock_type::duration>(length * at);
      std::string what = std::string(" after a kill at ") + std::to_string(at) + " of the " +
                         (*mode ? "restore" : "convert") + " run";
      kill_trial(files, mode, kill_after(delay), what);
      if (testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Jobs, KillMidRun, testing::Values(1, 3));

// A large bitmap takes long enough to convert that kills spread over the run
// land while it is being halved: it must still be the original or wholly
// converted, never part of each.
TEST(KillMidRun, ALargeBitmapIsNeverLeftPartConverted) {
  scoped_temp_dir dir;
  kill_tree files;
  files["data/images/big.bmp"].data = make_bmp(2000, 1500, 24, 5);
  lay_out_kill_tree(files);
  auto length = time_of_run("");
  files["data/images/big.bmp"].converted = read_file("data/images/big.bmp");
  const int points = 16;
  for (int k = 1; k < points; ++k) {
    auto delay = length * k / points;
    std::string what = " after a kill at " + std::to_string(k) + "/" + std::to_string(points) +
                       " of the convert run";
    kill_trial(files, "", kill_after(delay), what);
    if (testing::Test::HasFailure()) return;
  }
}

}  // namespace
