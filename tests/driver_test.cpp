// The kelvor program as a user runs it: list, backup tree, convert and
// restore, console output and exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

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
    bmp_halved = bmp_before;
    halve_bmp_bytes(bmp_halved.data(), bmp_halved.size());
  }

  scoped_temp_dir dir;
  bytes png_before, bmp_before, bmp_halved;
};

TEST_F(Kelvor, WithoutAListSaysSoAndCreatesNothing) {
  run_result r = run_kelvor();
  EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?" + std::string(newline));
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
  EXPECT_EQ(r.err, "libpng error: Not a PNG file" + std::string(newline));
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

// A run stopped after a file's backup copy was made but before the file was
// replaced leaves the two the same: the next run converts the file, keeping
// the backup copy, and still leaves converted files alone.
TEST_F(Kelvor, AFileThatIsStillItsBackupCopyIsConvertedNextTime) {
  make_two_images();
  for (const char* name : {"data/images/a.png", "data/models/club/tex/b.bmp"}) {
    fs::create_directories(fs::path("backup/"s + name).parent_path());
    write_file("backup/"s + name, read_file(name));
  }
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out, shown("data/images/a.png") + shown("data/models/club/tex/b.bmp"));
    EXPECT_EQ(read_png("data/images/a.png").rows[0], noise_rgb(9, 7, 1).rows[0] >> 1);
    EXPECT_EQ(read_file("data/models/club/tex/b.bmp"), bmp_halved);
    EXPECT_EQ(read_file("backup/data/images/a.png"), png_before);
    EXPECT_EQ(read_file("backup/data/models/club/tex/b.bmp"), bmp_before);
  }
}

// Hard-linked names are files of their own: each is backed up, converted and
// restored once, a PNG and a bitmap alike (each gets a new file).
TEST_F(Kelvor, HardLinkedNamesAreEachConvertedOnceAndRestored) {
  make_two_images();
  fs::create_hard_link("data/images/a.png", "data/images/h.png");
  fs::create_hard_link("data/models/club/tex/b.bmp", "data/models/club/tex/h.bmp");
  const char* pngs[] = {"data/images/a.png", "data/images/h.png"};
  const char* bmps[] = {"data/models/club/tex/b.bmp", "data/models/club/tex/h.bmp"};
  write_text("kelvor.lst",
             std::string(pngs[0]) + "\n" + pngs[1] + "\n" + bmps[0] + "\n" + bmps[1] + "\n");

  run_kelvor();
  run_kelvor();
  for (std::string name : pngs) {
    EXPECT_EQ(read_png(name).rows[0], noise_rgb(9, 7, 1).rows[0] >> 1) << name;
    EXPECT_EQ(read_file("backup/" + name), png_before) << name;
  }
  for (std::string name : bmps) {
    EXPECT_EQ(read_file(name), bmp_halved) << name;
    EXPECT_EQ(read_file("backup/" + name), bmp_before) << name;
  }
  run_kelvor("-r");
  for (const char* name : pngs) EXPECT_EQ(read_file(name), png_before) << name;
  for (const char* name : bmps) EXPECT_EQ(read_file(name), bmp_before) << name;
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

}  // namespace
