// What only Windows has: file attributes kept by every replacement, read-only
// files, entries that start at a drive or a share, and names that differ
// only in case.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include "../driver/backup.h"
#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace {

DWORD attributes_of(const char* path) { return GetFileAttributesA(path); }

TEST(PngRewrite, KeepsTheFileAttributes) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  ASSERT_TRUE(SetFileAttributesA("a.png", kept));
  ASSERT_EQ(halve_png_file("a.png"), 1);
  EXPECT_EQ(read_png("a.png").rows[0], noise_rgb(4, 4, 1).rows[0] >> 1);
  EXPECT_EQ(attributes_of("a.png") & ~FILE_ATTRIBUTE_ARCHIVE, kept);
}

// A read-only file (as a game installed from a CD has) may not be replaced:
// the rewrite fails and leaves it as it was.
TEST(PngRewrite, LeavesAReadOnlyFileAsItWas) {
  scoped_temp_dir dir;
  write_png("a.png", noise_rgb(4, 4, 1));
  bytes before = read_file("a.png");
  ASSERT_TRUE(SetFileAttributesA("a.png", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(halve_png_file("a.png"), 0);
  EXPECT_EQ(read_file("a.png"), before);
  EXPECT_TRUE(attributes_of("a.png") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(names_in("."), std::vector<std::string>{"a.png"}) << "no temporary file left";
}

// A copy of a read-only file (a failed conversion of one leaves such a
// backup copy) must stay writable, so that restore mode can put it back and
// delete it once the user has cleared the mark; a read-only destination is
// never replaced.
TEST(CopyFileWhole, MakesWritableCopiesAndKeepsReadOnlyFiles) {
  scoped_temp_dir dir;
  write_text("from", "original");
  write_text("kept", "kept as it is");
  bytes kept = read_file("kept");
  for (const char* f : {"from", "kept"})
    ASSERT_TRUE(SetFileAttributesA(f, FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(copy_file_whole("from", "to"), 1);
  EXPECT_EQ(read_file("to"), read_file("from"));
  EXPECT_FALSE(attributes_of("to") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(delete_file("to"), 1);
  EXPECT_EQ(copy_file_whole("from", "kept"), 0);
  EXPECT_EQ(read_file("kept"), kept);
  EXPECT_EQ(names_in("."), (std::vector<std::string>{"from", "kept"})) << "no temporary file left";
}

TEST(BmpFile, FailsOnAReadOnlyFile) {
  scoped_temp_dir dir;
  bytes before = make_bmp(3, 3, 24, 11);
  write_file("a.bmp", before);
  ASSERT_TRUE(SetFileAttributesA("a.bmp", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(halve_bmp_file("a.bmp"), 0);
  EXPECT_EQ(read_file("a.bmp"), before);
}

// Drive letters and shares start outside the data tree, so such entries have
// no backup copy, like absolute paths and ".." anywhere.
TEST(BackupPath, NoneForEntriesThatStartAtADriveOrAShare) {
  for (const char* entry :
       {"C:\\game\\data\\images\\a.png", "c:/game/a.png", "C:a.png", "\\\\server\\share\\a.png",
        "//server/share/a.png", "\\a.png", "/a.png", "\\\\?\\C:\\a.png"})
    EXPECT_EQ(backup_path(entry), "") << entry;
  EXPECT_EQ(backup_path("data\\images\\a.png"), "backup\\data\\images\\a.png");
}

// An entry that names a backup copy in another case or with other slashes
// names the backup copy all the same: it is never converted nor restored.
TEST(BackupTree, AnEntryInItInAnyCaseIsNeverConverted) {
  scoped_temp_dir dir;
  make_data_tree();
  write_file("data/images/a.bmp", make_bmp(5, 3, 24, 2));
  bytes before = read_file("data/images/a.bmp"), halved = before;
  halve_bmp_bytes(halved.data(), halved.size());
  write_text("kelvor.lst", "data/images/a.bmp\nBACKUP\\Data\\IMAGES\\A.BMP\n");
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(run_kelvor().out,
              shown("data/images/a.bmp") + shown("BACKUP\\Data\\IMAGES\\A.BMP", {no_backup}));
    EXPECT_EQ(read_file("data/images/a.bmp"), halved);
    EXPECT_EQ(read_file("backup/data/images/a.bmp"), before);
  }
  run_kelvor("-r");
  EXPECT_EQ(read_file("data/images/a.bmp"), before);
}

// A device name (NUL, CON) is no file in any directory: it is never backed
// up, and so never converted. Its backup path names the device too, which
// some systems report as there (the entry is then skipped as converted) and
// others as absent (": could not backup!").
TEST(Devices, AreNeverBackedUp) {
  scoped_temp_dir dir;
  make_data_tree();
  write_text("kelvor.lst", "data/images/NUL\ndata/images/nul.bmp\n");
  run_result r = run_kelvor();
  EXPECT_EQ(r.status, 0);
  const char* a = "data/images/NUL";
  const char* b = "data/images/nul.bmp";
  EXPECT_TRUE(r.out == shown(a) + shown(b) ||
              r.out == shown(a, {no_backup}) + shown(b, {no_backup}))
      << r.out;
  EXPECT_TRUE(names_in("backup/data/images").empty());
}

// The runtime's _isatty takes the NUL device for a terminal; is_terminal
// asks for a console, which NUL is not.
TEST(Terminal, TheNulDeviceIsNone) {
  FILE* null = fopen("NUL", "w");
  ASSERT_NE(null, nullptr);
  EXPECT_FALSE(is_terminal(null));
  fclose(null);
}

TEST(FileKey, IgnoresCaseAndTheKindOfSlash) {
  scoped_temp_dir dir;
  CreateDirectoryA("d", nullptr);
  write_text("d/f", "x");
  EXPECT_EQ(file_key("D\\F"), file_key("d/f"));
  EXPECT_EQ(file_key("D\\MISSING"), file_key("d/missing"));
  EXPECT_NE(file_key("d/missing"), file_key("d/f"));
}

}  // namespace
