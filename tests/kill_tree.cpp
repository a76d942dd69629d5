// The kill tests' tree and checks; see kill_tree.h.
#include "kill_tree.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

// The images are made and converted in a temporary directory of this function's own, gone on
// return, so the result holds only bytes and a caller can lay them out in its own directory.
kill_tree make_kill_tree() {
  scoped_temp_dir dir;
  kill_tree files;
  for (int i = 0; i < 2; ++i) {
    test_image image = noise_rgb(1024, 640, i);
    image.interlace = i;
    write_png("p.png", image);
    files["data/images/p" + std::to_string(i) + ".png"].data = read_file("p.png");
  }
  // The widths vary the row padding: 1021 pixels take 3063 bytes and 1 of padding, 1022 take 3066
  // and 2. The negative height stores the rows top-down.
  files["data/models/world/castle/tex/b0.bmp"].data = make_bmp(1021, 700, 24, 0);
  files["data/models/world/castle/tex/b1.bmp"].data = make_bmp(1022, -700, 24, 1);
  files["data/models/objects/tex/b2.bmp"].data = make_bmp(1500, 1000, 8, 2);
  lay_out_kill_tree(files);
  run_to_end("");
  for (auto& [name, file] : files) file.converted = read_file(name);
  return files;
}

void lay_out_kill_tree(const kill_tree& files) {
  make_data_tree();
  // Without this, copies and bookkeeping from an earlier trial would carry over into the next.
  fs::remove_all("backup");
  std::string list;
  for (const auto& [name, file] : files) {
    write_file(name, file.data);
    list += name + "\n";
  }
  write_text("kelvor.lst", list);
}

void run_to_end(const char* mode) { EXPECT_EQ(run_kelvor(mode).status, 0) << mode; }

void expect_no_temporary_file(const std::string& trial) {
  // The walk takes in backup too. Only names that begin with ".kelvor-" count, so the directory
  // backup/.kelvor passes.
  for (const auto& e : fs::recursive_directory_iterator("."))
    EXPECT_NE(e.path().filename().string().rfind(".kelvor-", 0), 0u) << e.path() << trial;
}

namespace {

// After a kill and a run to the end: every backup copy is whole, and every
// file converted once.
void expect_converted_once(const kill_tree& files, const std::string& trial) {
  for (const auto& [name, file] : files) {
    EXPECT_TRUE(read_file("backup/" + name) == file.data) << name << trial;
    EXPECT_TRUE(read_file(name) == file.converted) << name << trial;
  }
  expect_no_temporary_file(trial);
}

void expect_originals(const kill_tree& files, const std::string& trial) {
  for (const auto& [name, file] : files) {
    EXPECT_TRUE(read_file(name) == file.data) << name << trial;
    EXPECT_FALSE(exists("backup/" + name)) << name << trial;
  }
  expect_no_temporary_file(trial);
}

}  // namespace

void kill_trial(const kill_tree& files, const char* mode,
                const std::function<void(const char*)>& kill, const std::string& what) {
  lay_out_kill_tree(files);
  // A restore needs a converted tree to undo.
  if (*mode) run_to_end("");
  kill(mode);
  run_to_end(mode);
  if (!*mode) expect_converted_once(files, what);
  // After a killed restore this is a second full restore, which must also exit with 0 and leave
  // the originals alone.
  run_to_end("-r");
  expect_originals(files, what);
}
