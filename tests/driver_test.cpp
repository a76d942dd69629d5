// The kelvor program as a user runs it: list, backup tree, convert and
// restore, console output and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// What the console gets for one entry: its name, each message on a line of
// its own, and the erase sequence.
std::string shown(const std::string& entry, const std::vector<std::string>& messages = {}) {
  std::string out = entry;
  for (const auto& m : messages) out += m + "\n";
  return out + "\r" + std::string(entry.size(), ' ') + "\r";
}

const char* const no_backup = ": could not backup!";
const char* const no_convert = ": could not convert!";
const char* const no_restore = ": could not restore!";
const char* const no_put_back = "And could not restore its backup!";

class Kelvor : public testing::Test {
 protected:
  Kelvor() { make_data_tree(); }

  // A PNG and a bitmap in mirrored directories, and the list naming both.
  void make_two_images() {
    write_png("data/images/a.png", noise_rgb(9, 7, 1));
    write_file("data/models/club/tex/b.bmp", make_bmp(5, 3, 24, 2));
    write_text("kelvor.lst", "data/images/a.png\ndata/models/club/tex/b.bmp\n");
    png_before = read_file("data/images/a.png");
    bmp_before = read_file("data/models/club/tex/b.bmp");
  }

  scoped_temp_dir dir;
  bytes png_before, bmp_before;
};

TEST_F(Kelvor, WithoutAListSaysSoAndCreatesNothing) {
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(exists("backup"));
}

TEST_F(Kelvor, AnEmptyListMakesTheBackupTreeAndPrintsNothing) {
  write_text("kelvor.lst", "");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  for (const char* d :
       {"backup/data/images", "backup/data/models/club/tex", "backup/data/models/objects/tex",
        "backup/data/models/world/pirate/tex", "backup/data/models/world/castle/tex",
        "backup/data/models/world/graveyard/tex", "backup/data/models/world/WildWest/tex"})
    EXPECT_TRUE(fs::is_directory(d)) << d;
}

TEST_F(Kelvor, ConvertsOnceAndRestoresEveryByte) {
  make_two_images();
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
  bytes bmp_halved = bmp_before;
  halve_bmp_bytes(bmp_halved.data(), bmp_halved.size());
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);
  EXPECT_EQ(read_png("data/images/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);

  bytes png_once = read_file("data/images/a.png");
  EXPECT_EQ(run_kelvor().out, r.out) << "a second run skips both quietly";
  EXPECT_EQ(read_file("data/images/a.png"), png_once);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);

  r = run_kelvor("-r");
  EXPECT_EQ(r.out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
  EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_before);
  EXPECT_FALSE(exists("backup/data/images/a.png"));
  EXPECT_FALSE(exists("backup/data/models/club/tex/b.bmp"));
  EXPECT_TRUE(fs::is_directory("backup/data/images")) << "the tree stays";
}

TEST_F(Kelvor, OnlyAFirstArgumentOfExactlyDashRRestores) {
  make_two_images();
  struct mode_case {
    const char* args;
    bool restores;
  };
  for (auto c : {mode_case{"-R", false}, mode_case{"x -r", false}, mode_case{"-restore", false},
                 mode_case{"-r extra", true}}) {
    run_kelvor();
    run_kelvor(c.args);
    EXPECT_EQ(read_file("data/models/club/tex/b.bmp") == bmp_before, c.restores) << c.args;
    run_kelvor("-r");
  }
}

TEST_F(Kelvor, AMissingFileGivesAllThreeMessages) {
  write_text("kelvor.lst", "data/images/gone.bmp\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/gone.bmp", {no_backup, no_convert, no_put_back}));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Kelvor, AFailedConversionPutsTheFileBackAndForgetsIt) {
  write_file("data/images/x.PNG", make_bmp(4, 4, 24, 1));  // .PNG goes to the PNG converter
  write_file("data/images/y.png.bak", make_bmp(4, 4, 24, 1, 0, 4));
  bytes x = read_file("data/images/x.PNG"), y = read_file("data/images/y.png.bak");
  write_text("kelvor.lst", "data/images/x.PNG\ndata/images/y.png.bak\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data/images/x.PNG", {no_convert}) +
                       shown("data/images/y.png.bak", {no_convert}));
  EXPECT_EQ(r.err, "libpng error: Not a PNG file\n");
  EXPECT_EQ(read_file("data/images/x.PNG"), x);
  EXPECT_EQ(read_file("data/images/y.png.bak"), y);
  EXPECT_FALSE(exists("backup/data/images/x.PNG"));
  EXPECT_FALSE(exists("backup/data/images/y.png.bak"));
}

TEST_F(Kelvor, AnEntryOutsideTheTreeIsConvertedWithoutABackupEveryTime) {
  fs::create_directories("data/sounds");
  bytes before = make_bmp(4, 1, 8, 3, 2);
  write_file("data/sounds/a.bmp", before);
  write_text("kelvor.lst", "data/sounds/a.bmp\n");
  EXPECT_EQ(run_kelvor().out, shown("data/sounds/a.bmp", {no_backup}));
  EXPECT_EQ(run_kelvor().out, shown("data/sounds/a.bmp", {no_backup}));
  bytes twice = before;
  halve_bmp_bytes(twice.data(), twice.size());
  halve_bmp_bytes(twice.data(), twice.size());
  EXPECT_EQ(read_file("data/sounds/a.bmp"), twice);
  EXPECT_EQ(run_kelvor("-r").out, shown("data/sounds/a.bmp"));
  EXPECT_EQ(read_file("data/sounds/a.bmp"), twice);
}

TEST_F(Kelvor, EmptyLinesAndDirectoriesAreSkippedButCannotBeRestored) {
  write_text("kelvor.lst", "\ndata/images\n");
  EXPECT_EQ(run_kelvor().out, shown("") + shown("data/images"));
  EXPECT_EQ(run_kelvor("-r").out, shown("", {no_restore}) + shown("data/images", {no_restore}));
  EXPECT_TRUE(fs::is_directory("backup/data/images"));
}

TEST_F(Kelvor, ADuplicateEntryIsConvertedOnceAndRestoredOnce) {
  make_two_images();
  write_text("kelvor.lst", "data/images/a.png\ndata/images/a.png\n");
  run_kelvor();
  test_image once = read_png("data/images/a.png");
  EXPECT_EQ(once.rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
  run_kelvor("-r");
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
}

TEST_F(Kelvor, RestoreRecreatesAMissingFile) {
  make_two_images();
  run_kelvor();
  fs::remove("data/images/a.png");
  EXPECT_EQ(run_kelvor("-r").status, 0);
  EXPECT_EQ(read_file("data/images/a.png"), png_before);
}

TEST_F(Kelvor, ListsFromWindowsReadAlike) {
  make_two_images();
  write_text("kelvor.lst",
             "data\\images\\a.png\r\ndata/models\\club/tex/b.bmp\x1A"
             "junk\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown("data\\images\\a.png") + shown("data/models\\club/tex/b.bmp"));
  EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
}

TEST_F(Kelvor, LongLinesAreReadIn259BytePieces) {
  std::string name(259, 'n');
  write_text("kelvor.lst", name + "\n" + name + "tail\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, shown(name, {no_backup, no_convert, no_put_back}) + shown("") +
                       shown(name, {no_backup, no_convert, no_put_back}) +
                       shown("tail", {no_backup, no_convert, no_put_back}));
}

TEST_F(Kelvor, AnEntryEndsAtANulByte) {
  make_two_images();
  write_text("kelvor.lst", std::string("data/models/club/tex/b.bmp\0junk\n", 32));
  EXPECT_EQ(run_kelvor().out, shown("data/models/club/tex/b.bmp"));
  EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
}

// Entries that climb out of the tree or start at a root have no backup copy:
// restore mode must not take a file that plain concatenation would name
// ("backup/../victim.png" is "victim.png") for one.
TEST_F(Kelvor, EntriesThatLeaveTheTreeHaveNoBackupCopy) {
  fs::create_directories("sub");
  write_png("../victim.png", noise_rgb(4, 4, 1));
  write_png("victim.png", noise_rgb(4, 4, 2));
  write_png("sub/victim.png", noise_rgb(4, 4, 3));
  std::string absolute = fs::absolute("sub/victim.png").string();
  bytes outer = read_file("../victim.png"), inner = read_file("victim.png");
  write_text("kelvor.lst", "../victim.png\nsub/../../victim.png\n" + absolute + "\n");
  EXPECT_EQ(run_kelvor("-r").out,
            shown("../victim.png") + shown("sub/../../victim.png") + shown(absolute));
  EXPECT_EQ(read_file("../victim.png"), outer);
  EXPECT_EQ(read_file("victim.png"), inner);

  write_text("kelvor.lst", "../victim.png\n");
  EXPECT_EQ(run_kelvor().out, shown("../victim.png", {no_backup}));
  EXPECT_EQ(read_png("../victim.png").rows[0], noise_rgb(4, 4, 1).rows[0] >> 1);
  EXPECT_EQ(read_file("victim.png"), inner);
}

TEST_F(Kelvor, ALeftoverTemporaryFileIsNeitherABackupNorLeftBehind) {
  make_two_images();
  fs::create_directories("backup/data/images");
  write_text("backup/data/images/a.png.kelvor-new", "half a copy");
  write_text("data/images/a.png.kelvor-new", "half an image");
  write_text("kelvor.lst", "data/images/a.png\n");
  EXPECT_EQ(run_kelvor().out, shown("data/images/a.png"));
  EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
  EXPECT_FALSE(exists("backup/data/images/a.png.kelvor-new"));
  EXPECT_FALSE(exists("data/images/a.png.kelvor-new"));
}

// A listed symbolic link is treated as opening it would treat it: the file it
// points to is backed up, converted and restored, and the link stays a link,
// also when its file is gone by the time of the restore.
TEST_F(Kelvor, AListedLinkStaysALinkWhileItsFileIsConvertedAndRestored) {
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
TEST_F(Kelvor, HostileListsTouchNothingOutsideTheTrees) {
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
