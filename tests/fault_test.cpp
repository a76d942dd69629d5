// Faults: single system calls of the platform layer and the converters made
// to fail (through kelvor_faulty), and a full file system. Each failure gives
// its message, the run goes on with the next entry, and no file loses data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

const char* const no_backup = ": could not backup!";
const char* const no_convert = ": could not convert!";
const char* const no_put_back = "And could not restore its backup!";
const char* const no_restore = ": could not restore!";

const char* faulty_exe() { return KELVOR_FAULTY_EXE; }

// Sets an environment variable for the kelvor runs of one scope.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~scoped_env() { unsetenv(name_); }

 private:
  const char* name_;
};

struct image_file {
  std::string name;
  bytes original, converted;
};

// A PNG and two bitmaps (24-bit and 8-bit), as they are and once converted.
std::vector<image_file> make_images() {
  scoped_temp_dir dir;
  make_data_tree();
  std::vector<image_file> images = {{"data/images/a.png", {}, {}},
                                    {"data/models/club/tex/b.bmp", {}, {}},
                                    {"data/models/objects/tex/c.bmp", {}, {}}};
  write_png(images[0].name, noise_rgb(16, 8, 1));
  write_file(images[1].name, make_bmp(5, 3, 24, 2));
  write_file(images[2].name, make_bmp(3, 2, 8, 3, 16));
  std::string list;
  for (auto& image : images) {
    image.original = read_file(image.name);
    list += image.name + "\n";
  }
  write_text("kelvor.lst", list);
  run_kelvor();
  for (auto& image : images) image.converted = read_file(image.name);
  return images;
}

// Lays out the data tree with the images as they were before any run, or
// (`converted`) as a convert run leaves them: recoloured, with backup copies.
void lay_out(const std::vector<image_file>& images, bool converted) {
  fs::remove_all("data");
  fs::remove_all("backup");
  make_data_tree();
  std::string list;
  for (const auto& image : images) {
    write_file(image.name, converted ? image.converted : image.original);
    if (converted) {
      fs::create_directories(fs::path("backup/" + image.name).parent_path());
      write_file("backup/" + image.name, image.original);
    }
    list += image.name + "\n";
  }
  write_text("kelvor.lst", list);
}

// The console output of a run, entry by entry: the messages written after
// each name. Any other output fails the test.
std::vector<std::vector<std::string>> messages_of(const std::string& out,
                                                  const std::vector<image_file>& images,
                                                  const std::string& trial) {
  const std::set<std::string> known = {no_backup, no_convert, no_put_back, no_restore};
  std::vector<std::vector<std::string>> messages;
  size_t at = 0;
  for (const auto& image : images) {
    std::vector<std::string> lines;
    if (out.compare(at, image.name.size(), image.name) != 0) break;
    at += image.name.size();
    for (size_t end; at < out.size() && out[at] != '\r'; at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos || !known.count(out.substr(at, end - at))) break;
      lines.push_back(out.substr(at, end - at));
    }
    std::string erase = "\r" + std::string(image.name.size(), ' ') + "\r";
    if (out.compare(at, erase.size(), erase) != 0) break;
    at += erase.size();
    messages.push_back(lines);
  }
  EXPECT_TRUE(messages.size() == images.size() && at == out.size())
      << "unexpected output" << trial << ":\n"
      << out;
  messages.resize(images.size());
  return messages;
}

bool has(const std::vector<std::string>& lines, const char* message) {
  return std::find(lines.begin(), lines.end(), message) != lines.end();
}

void expect_no_temporary_file(const std::string& trial) {
  for (const auto& e : fs::recursive_directory_iterator("."))
    EXPECT_EQ(e.path().string().find(".kelvor-new"), std::string::npos) << e.path() << trial;
}

// What a convert run may leave of each image, whatever failed in it.
void check_convert(const std::vector<image_file>& images, bool converted_before,
                   const std::vector<std::vector<std::string>>& messages,
                   const std::string& trial) {
  for (size_t i = 0; i < images.size(); ++i) {
    const image_file& image = images[i];
    std::string what = image.name + trial;
    bool backed_up = exists("backup/" + image.name);
    if (backed_up) {
      EXPECT_TRUE(read_file("backup/" + image.name) == image.original) << what;
    }
    bytes now = read_file(image.name);
    if (converted_before) {
      EXPECT_TRUE(backed_up) << what;
      EXPECT_TRUE(now == image.converted) << "converted twice or damaged: " << what;
      continue;
    }
    ASSERT_TRUE(now == image.original || now == image.converted) << "damaged: " << what;
    if (now == image.converted && !backed_up) {
      EXPECT_TRUE(has(messages[i], no_backup)) << "converted without a backup, silently: " << what;
    }
    // Silence means converted, or left alone as when a backup copy exists
    // (which is all kelvor can assume when it cannot look).
    if (messages[i].empty()) {
      EXPECT_TRUE(backed_up ? now == image.converted : now == image.original)
          << "a silent failure: " << what;
    }
  }
}

// What a restore run may leave of each image, whatever failed in it.
void check_restore(const std::vector<image_file>& images,
                   const std::vector<std::vector<std::string>>& messages,
                   const std::string& trial) {
  for (size_t i = 0; i < images.size(); ++i) {
    const image_file& image = images[i];
    std::string what = image.name + trial;
    bool backed_up = exists("backup/" + image.name);
    bytes now = read_file(image.name);
    ASSERT_TRUE(now == image.original || now == image.converted) << "damaged: " << what;
    if (backed_up) {
      EXPECT_TRUE(read_file("backup/" + image.name) == image.original) << what;
    } else {
      EXPECT_TRUE(now == image.original) << "backup copy deleted, file not restored: " << what;
    }
    if (messages[i].empty()) {
      EXPECT_TRUE(now == image.original) << "a silent failure: " << what;
    }
    if (has(messages[i], no_restore)) {
      EXPECT_TRUE(backed_up) << what;
    }
  }
}

// After a restore with nothing failing, every image is as it was, except
// one recoloured without a backup copy (which the run said).
void check_restored(const std::vector<image_file>& images,
                    const std::vector<std::vector<std::string>>& messages,
                    const std::string& trial) {
  run_kelvor("-r");
  for (size_t i = 0; i < images.size(); ++i) {
    bytes now = read_file(images[i].name);
    if (now != images[i].original) {
      EXPECT_TRUE(now == images[i].converted && has(messages[i], no_backup))
          << images[i].name << " lost its original" << trial;
    }
  }
  expect_no_temporary_file(trial);
}

std::map<std::string, long> calls_of_run(const char* args) {
  scoped_env counts("KELVOR_FAULT_COUNTS", fs::absolute("../calls").string());
  run_kelvor(args, faulty_exe());
  std::map<std::string, long> calls;
  std::ifstream in("../calls");
  std::string name;
  long count;
  while (in >> name >> count) calls[name] = count;
  return calls;
}

class InjectedFault : public testing::Test {
 protected:
  InjectedFault() : images(make_images()) {}

  // Makes each system call of a run fail in turn, one per run, and checks
  // what every run left.
  void sweep(bool converted_before, const char* args) {
    lay_out(images, converted_before);
    std::map<std::string, long> calls = calls_of_run(args);
    ASSERT_FALSE(calls.empty());
    long total = 0;
    for (const auto& [call, count] : calls) total += count;
    printf("%ld single faults over %zu kinds of call\n", total, calls.size());
    for (const auto& [call, count] : calls)
      for (long n = 1; n <= count; ++n) {
        std::string fault = call + ":" + std::to_string(n);
        std::string trial = std::string(" (kelvor ") + args + " with " + fault + " failing)";
        lay_out(images, converted_before);
        run_result r;
        {
          scoped_env env("KELVOR_FAULT", fault);
          r = run_kelvor(args, faulty_exe());
        }
        if (r.status == 1) {  // only the list itself cannot be opened
          EXPECT_EQ(r.out, "Oops! What have you done with \"kelvor.lst\"?\n") << trial;
          EXPECT_EQ(fault, "fopen:1");
          EXPECT_FALSE(exists("backup") && !converted_before) << trial;
          continue;
        }
        EXPECT_EQ(r.status, 0) << trial;
        auto messages = messages_of(r.out, images, trial);
        if (*args)
          check_restore(images, messages, trial);
        else
          check_convert(images, converted_before, messages, trial);
        check_restored(images, messages, trial);
        if (HasFailure()) return;
      }
  }

  scoped_temp_dir dir;
  std::vector<image_file> images;
};

TEST_F(InjectedFault, AnySingleFailureDuringAConvertRunLosesNothing) { sweep(false, ""); }

TEST_F(InjectedFault, AnySingleFailureDuringARunOverConvertedFilesChangesNothing) {
  sweep(true, "");
}

TEST_F(InjectedFault, AnySingleFailureDuringARestoreLosesNothing) { sweep(true, "-r"); }

}  // namespace
