// What only POSIX systems have: a rewritten image keeps its permission bits,
// and a listed symbolic link stays a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
