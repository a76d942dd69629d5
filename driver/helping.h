// The tasks of one large image shared with the workers that have nothing
// else to do: the worker converting it posts them on a board, takes them
// itself, and whichever idle worker comes by takes one too.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

/// One call's tasks: task(0) to task(count - 1).
struct task_group {
  const std::function<void(size_t)>* task;
  size_t count;
  size_t taken = 0;     // the tasks begun
  size_t finished = 0;  // the tasks that have run
  std::condition_variable all_finished{};
};

/// The groups with tasks not yet taken. `lock` guards the board and is the
/// one the workers hold when they look for work; `wake` is what idle workers
/// wait on, told of every group posted.
struct task_board {
  std::mutex& lock;
  std::condition_variable& wake;
  std::vector<task_group*> open{};
};

/// Runs task(0) to task(n - 1) on this thread and on the workers that help
/// (help_with_a_task), and returns once all have run: a parallel_runner.
void run_on_board(task_board& board, size_t n, const std::function<void(size_t)>& task);

/// With board.lock held by `held`: runs one task of the board's oldest open
/// group, letting go of the lock while it runs. False when no task is open.
bool help_with_a_task(task_board& board, std::unique_lock<std::mutex>& held);
