// What only POSIX systems have: a rewritten image keeps its permission bits,
// a listed symbolic link stays a link, and links name the file they lead to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "../platform/platform.h"
#include "../recolour/recolour.h"
#include "fixtures.h"

namespace fs = std::filesystem;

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
  EXPECT_EQ(file_key("dangling"), "") << "what a link to nowhere names may yet be made";
}

}  // namespace
