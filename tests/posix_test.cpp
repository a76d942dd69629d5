// What only POSIX systems have: a rewritten image keeps its permission bits,
// a listed symbolic link stays a link, links name the file they lead to; and
// lists with POSIX paths that try to reach outside the data and backup trees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

TEST(PngRewrite, KeepsThePermissionBits) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  chmod("a.png", 0640);
  ASSERT_EQ(halve_png_file("a.png"), 1);
  struct stat st;
  ASSERT_EQ(stat("a.png", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(PngRewrite, ALinkStaysALinkAndItsFileIsRecoloured) {
  scoped_temp_dir dir;
  fs::create_directory("real");
  write_png("real/a.png", noise_rgb(4, 4, 1));
  test_image in = read_png("real/a.png");
  fs::create_symlink("real/a.png", "link.png");
  ASSERT_EQ(halve_png_file("link.png"), 1);
  EXPECT_TRUE(fs::is_symlink("link.png"));
  EXPECT_EQ(read_png("real/a.png").rows[0], in.rows[0] >> 1);
  EXPECT_FALSE(exists("real/a.png.kelvor-new"));
}

TEST(FileKey, FollowsSymbolicLinks) {
  scoped_temp_dir dir;
  fs::create_directory("d");
  write_text("d/f", "x");
  fs::create_symlink("d/f", "soft");
  fs::create_directory_symlink("d", "dlink");
  fs::create_symlink("d/nothing", "dangling");
  EXPECT_EQ(file_key("soft"), file_key("d/f"));
  EXPECT_EQ(file_key("dlink/f"), file_key("d/f"));
  EXPECT_EQ(file_key("dlink/missing"), file_key("d/missing"));
  std::map<std::string, std::string> known;
  EXPECT_EQ(file_key("dlink/missing", &known), file_key("d/missing", &known));
  EXPECT_EQ(file_key("dlink/missing", &known), file_key("d/missing"));
  EXPECT_EQ(file_key("dangling"), "") << "what a link to nowhere names may yet be made";
}

// A listed symbolic link is treated as opening it would treat it: the file it
// points to is backed up, converted and restored, and the link stays a link,
// also when its file is gone by the time of the restore.
TEST(Links, AListedLinkStaysALinkWhileItsFileIsConvertedAndRestored) {
  scoped_temp_dir dir;
  make_data_tree();
  fs::create_directories("data/shared");
  write_png("data/shared/a.png", noise_rgb(9, 7, 1));
  write_file("data/shared/b.bmp", make_bmp(5, 3, 24, 2));
  bytes png = read_file("data/shared/a.png"), bmp = read_file("data/shared/b.bmp");
  fs::create_symlink("../shared/a.png", "data/images/a.png");
  fs::create_symlink(fs::absolute("data/shared/b.bmp"), "data/models/club/tex/b.bmp");
  write_text("kelvor.lst", "data/images/a.png\ndata/models/club/tex/b.bmp\n");
  auto links_intact = [] {
    return fs::read_symlink("data/images/a.png") == "../shared/a.png" &&
           fs::read_symlink("data/models/club/tex/b.bmp") == fs::absolute("data/shared/b.bmp");
  };

  EXPECT_EQ(run_kelvor().out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status("backup/data/images/a.png")));
  EXPECT_EQ(read_file("backup/data/images/a.png"), png);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp);
  EXPECT_EQ(read_png("data/shared/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  bytes halved = bmp;
  halve_bmp_bytes(halved.data(), halved.size());
  EXPECT_EQ(read_file("data/shared/b.bmp"), halved);

  EXPECT_EQ(run_kelvor("-r").out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_EQ(read_file("data/shared/a.png"), png);
  EXPECT_EQ(read_file("data/shared/b.bmp"), bmp);
  EXPECT_FALSE(exists("backup/data/images/a.png"));

  run_kelvor();
  fs::remove("data/shared/a.png");
  fs::remove("data/shared/b.bmp");
  EXPECT_EQ(run_kelvor("-r").out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_TRUE(links_intact());
  EXPECT_EQ(read_file("data/shared/a.png"), png);
  EXPECT_EQ(read_file("data/shared/b.bmp"), bmp);
}

// A file listed under two names (a symbolic link, an absolute path) has one
// backup copy, at the first of its names that has a place in the backup tree:
// it is converted once however often kelvor runs, and -r gives back the
// original, not a once-halved copy of it.
TEST(Links, AFileListedUnderTwoNamesIsConvertedOnceAndRestored) {
  scoped_temp_dir dir;
  const std::string here = fs::current_path().string() + "/";
  const std::string png = "data/images/", bmp = "data/models/club/tex/";
  struct named_twice {
    std::vector<std::string> entries;
    std::vector<std::string> backups;  // the backup copies there are after converting
  };
  const named_twice cases[] = {
      {{png + "a.png", png + "l.png", bmp + "b.bmp", bmp + "l.bmp"},
       {"backup/" + png + "a.png", "backup/" + bmp + "b.bmp"}},
      {{png + "l.png", png + "a.png", bmp + "l.bmp", bmp + "b.bmp"},
       {"backup/" + png + "l.png", "backup/" + bmp + "l.bmp"}},
      {{here + png + "a.png", png + "l.png", here + bmp + "b.bmp", bmp + "b.bmp"},
       {"backup/" + png + "l.png", "backup/" + bmp + "b.bmp"}},
  };
  for (const auto& c : cases)
    for (const char* jobs : {"1", "3"}) {
      fs::remove_all("data");
      fs::remove_all("backup");
      make_data_tree();
      write_png(png + "a.png", noise_rgb(9, 7, 1));
      write_file(bmp + "b.bmp", make_bmp(5, 3, 24, 2));
      fs::create_symlink("a.png", png + "l.png");
      fs::create_symlink("b.bmp", bmp + "l.bmp");
      bytes original_png = read_file(png + "a.png"), original_bmp = read_file(bmp + "b.bmp");
      bytes halved_bmp = original_bmp;
      halve_bmp_bytes(halved_bmp.data(), halved_bmp.size());
      std::string list, quiet;
      for (const std::string& e : c.entries) list += e + "\n", quiet += shown(e);
      write_text("kelvor.lst", list);
      scoped_env workers("KELVOR_JOBS", jobs);
      const std::string what = c.entries[1] + ", " + jobs + " workers";

      for (int run = 0; run < 2; ++run) EXPECT_EQ(run_kelvor().out, quiet) << what;
      for (const std::string& e : c.entries) {
        if (e.back() == 'g')
          EXPECT_EQ(read_png(e).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1) << e << ", " << what;
        else
          EXPECT_EQ(read_file(e), halved_bmp) << e << ", " << what;
      }
      std::vector<std::string> backups;
      for (const auto& e : fs::recursive_directory_iterator("backup"))
        if (e.is_regular_file()) backups.push_back(e.path().string());
      std::sort(backups.begin(), backups.end());
      EXPECT_EQ(backups, c.backups) << what;

      EXPECT_EQ(run_kelvor("-r").out, quiet) << what;
      for (const std::string& e : c.entries)
        EXPECT_EQ(read_file(e), e.back() == 'g' ? original_png : original_bmp) << e << ", " << what;
      EXPECT_TRUE(fs::is_symlink(png + "l.png"));
    }
}

// Every file, directory and link under `root` with its kind, permission bits
// and contents, leaving out the data and backup trees of `work` and the
// files where run_kelvor keeps kelvor's output.
std::map<std::string, std::string> snapshot_outside(const fs::path& root, const fs::path& work) {
  std::map<std::string, std::string> snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p == work / "data" || p == work / "backup") {
      it.disable_recursion_pending();
      continue;
    }
    if (p.filename() == "kelvor.out" || p.filename() == "kelvor.err") continue;
    fs::file_status st = it->symlink_status();
    std::string& v = snapshot[fs::relative(p, root).string()];
    v = std::to_string(static_cast<int>(st.type())) + " " +
        std::to_string(static_cast<int>(st.permissions())) + " ";
    if (fs::is_symlink(st)) v += fs::read_symlink(p).string();
    if (fs::is_regular_file(st)) {
      bytes b = read_file(p.string());
      v.append(b.begin(), b.end());
    }
  }
  return snapshot;
}

// Lists that climb out, start at a root, run past 259 bytes, hide a path
// behind a NUL byte or name directories: whatever they say, in either mode,
// nothing outside the data tree and the backup tree is created, changed or
// deleted. (A listed image outside the tree is converted as documented, so
// convert runs here name no image outside.)
TEST(HostileLists, TouchNothingOutsideTheDataAndBackupTrees) {
  scoped_temp_dir dir;
  fs::path work = fs::current_path(), root = work.parent_path(), outside = root / "outside";
  fs::create_directories(outside / "sub");
  write_text((outside / "victim.txt").string(), "not an image");
  write_png((outside / "victim.png").string(), noise_rgb(4, 4, 1));
  write_file((outside / "victim.bmp").string(), make_bmp(4, 4, 24, 1));
  // Restore mode with plain concatenation would take decoy.png for the
  // backup copy of ../decoy.png, copy it there and delete it.
  write_png("decoy.png", noise_rgb(4, 4, 2));
  write_png("../decoy.png", noise_rgb(4, 4, 3));
  std::string txt = (outside / "victim.txt").string();
  struct hostile_list {
    const char* what;
    std::string text;
    bool names_images_outside;
  };
  const hostile_list lists[] = {
      {"climbing out",
       "../outside/victim.txt\n..\\outside\\victim.txt\ndata/../../outside/victim.txt\n"
       "data/images/../../../outside/sub/../victim.txt\n",
       false},
      {"absolute paths", txt + "\n\\" + txt.substr(1) + "\n/\n" + outside.string() + "\n", false},
      {"directories", "..\n.\n\nbackup\nbackup/..\ndata\ndata/images/\n../outside\n", false},
      {"a long line and a NUL byte",
       std::string(259, 'a') + "../outside/victim.txt\n" +
           "data/images/a.png\0../../outside/victim.png\n"s + std::string(300, '/') + "\n",
       false},
      {"images outside, by every road",
       "../outside/victim.png\n../outside/victim.bmp\n" + (outside / "victim.png").string() +
           "\n../decoy.png\ndata/../../decoy.png\n../work/decoy.png\n"
           "backup/../../outside/victim.png\n",
       true},
  };
  for (const auto& list : lists)
    for (const char* mode : {"", "-r"}) {
      if (list.names_images_outside && !*mode) continue;
      fs::remove_all("data");
      fs::remove_all("backup");
      make_data_tree();
      write_png("data/images/a.png", noise_rgb(9, 7, 1));
      write_text("kelvor.lst", "data/images/a.png\n");
      run_kelvor();  // a backup copy for restore mode to find
      write_text("kelvor.lst", list.text);
      auto before = snapshot_outside(root, work);
      EXPECT_EQ(run_kelvor(mode).status, 0) << list.what << " " << mode;
      EXPECT_EQ(run_kelvor(mode).status, 0) << list.what << " " << mode;
      EXPECT_TRUE(snapshot_outside(root, work) == before) << list.what << " " << mode;
    }
}

}  // namespace
