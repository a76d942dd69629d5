// What only Windows has: file attributes kept by every replacement, read-only
// files, and entries that start at a drive or a share.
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
  EXPECT_FALSE(exists("a.png.kelvor-new"));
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
  EXPECT_FALSE(exists("to.kelvor-new"));
  EXPECT_FALSE(exists("kept.kelvor-new"));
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

}  // namespace
