// Failed allocations where kelvor makes the backup tree's directories: this
// program's own operator new fails the n-th allocation of the thread that asks
// for it, so that each allocation of a step can be made to fail in turn.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <new>
#include <thread>

#include "../driver/backup.h"
#include "../driver/entry.h"
#include "../driver/record.h"
#include "fixtures.h"

namespace fs = std::filesystem;

namespace {
thread_local long fail_at = 0;  // the allocation, counted from 1, that fails; 0 for none

void* allocate(size_t n) {
  if (fail_at && --fail_at == 0) throw std::bad_alloc();
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }

namespace {

// What backup_dirs_on_disk(path) answers, asked on a thread of its own. One
// that waits for ever ends the program, failed: that thread would keep it
// from ending at all.
bool on_disk_of(const std::string& path, long allocation) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> told = answer->get_future();
  std::thread([answer, path] { answer->set_value(backup_dirs_on_disk(path)); }).detach();
  if (told.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    fprintf(stderr, "backup_dirs_on_disk waits for ever after allocation %ld failed\n", allocation);
    std::_Exit(1);
  }
  return told.get();
}

}  // namespace

// Whichever allocation fails while make_backup_dirs makes a copy's folders,
// no folder is left waited for for ever, and none it made passes for being on
// disk: its parent may never have been flushed.
TEST(AllocFault, MakingBackupFoldersLeavesNoneUnsettled) {
  const std::string copy = "backup/new/a/b/x.bmp";
  bool threw = true;
  for (long n = 1; threw && n < 10000; ++n) {
    scoped_temp_dir dir;
    make_backup_tree(listed_files{});  // a run starts: none made yet
    threw = false;
    fail_at = n;
    try {
      make_backup_dirs(native_path(copy));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    fail_at = 0;
    if (!threw) break;
    bool on_disk = on_disk_of(native_path(copy), n);
    if (fs::exists("backup/new")) {
      EXPECT_FALSE(on_disk) << "allocation " << n;
    }
  }
  EXPECT_FALSE(threw) << "make_backup_dirs never ran through";
}

// The step that finishes a new backup copy beside the new image runs on a
// flush thread of its own, where an exception would end the program: it
// throws for no allocation that fails in it. The file is then converted, its
// copy the original, or left as it was.
TEST(AllocFault, TheCopysStepBesideThrowsForNoFailedAllocation) {
  const bytes original = make_bmp(5, 3, 24, 1);
  bool reached = true;
  for (long n = 1; reached && n < 10000; ++n) {
    scoped_temp_dir dir;
    write_file("x.bmp", original);
    const std::vector<std::string> entries{"x.bmp"};
    listed_files listed = look_at_listed(entries, 1);
    make_backup_tree(listed);
    std::vector<backup_record> backups = backup_records(entries, listed, 1, true);
    written_record record(true);
    entry_job job = look_at_entry(entries[0], backups[0], record, false, listed.states[0]);
    treated_entry treated =
        treat_entry(entries[0], backups[0], false, job, {uint64_t{1} << 30}, record);
    ASSERT_TRUE(treated.written) << "nothing left to finish";
    finish_entry(treated, [&](std::function<void()> step) {
      std::thread([&] {
        fail_at = n;
        try {
          step();
        } catch (const std::bad_alloc&) {
          fprintf(stderr, "the step beside threw, allocation %ld\n", n);
          std::_Exit(1);  // a flush thread's end; the image waits for the step for ever
        }
        reached = fail_at == 0;
        fail_at = 0;
      }).join();
    });
    if (treated.result == outcome::converted) {
      EXPECT_TRUE(read_file("backup/x.bmp") == original) << "allocation " << n;
      EXPECT_FALSE(read_file("x.bmp") == original) << "allocation " << n;
    } else {
      EXPECT_TRUE(read_file("x.bmp") == original) << "allocation " << n;
    }
  }
  EXPECT_FALSE(reached) << "the step never ran through";
}
