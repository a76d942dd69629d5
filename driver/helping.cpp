// Shares the tasks of one image among the threads of a run. Each task is
// taken under the board's lock, which costs little beside a task's work (a
// slice of megabytes compressed).
#include "helping.h"

#include <algorithm>

namespace {

// Takes the next task of `group`, with the lock held; the group leaves the
// board once its last task is taken.
size_t take_task(task_board& board, task_group& group) {
  const size_t i = group.taken++;
  if (group.taken == group.count)
    board.open.erase(std::find(board.open.begin(), board.open.end(), &group));
  return i;
}

// Runs task i of `group` without the lock, and counts it as run.
void run_task(task_group& group, size_t i, std::unique_lock<std::mutex>& held) {
  held.unlock();
  (*group.task)(i);
  held.lock();
  if (++group.finished == group.count) group.all_finished.notify_all();
}

}  // namespace

void run_on_board(task_board& board, size_t n, const std::function<void(size_t)>& task) {
  if (n == 0) return;
  task_group group{&task, n};
  std::unique_lock<std::mutex> held(board.lock);
  board.open.push_back(&group);
  if (n > 1) board.wake.notify_all();
  while (group.taken < group.count) run_task(group, take_task(board, group), held);
  // The group lives until the helpers' tasks of it have run.
  group.all_finished.wait(held, [&] { return group.finished == group.count; });
}

bool help_with_a_task(task_board& board, std::unique_lock<std::mutex>& held) {
  if (board.open.empty()) return false;
  task_group& group = *board.open.front();
  run_task(group, take_task(board, group), held);
  return true;
}
