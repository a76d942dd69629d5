// The fixtures' POSIX side: kelvor's newline, kelvor started as a process,
// its environment, and no code pages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>
#include <vector>

#include "fixtures.h"

// Starts a program with its standard streams redirected and collects its exit status once. The
// constructor keeps the process id in id_; wait() reaps the child, stores the result in status_
// and sets id_ to -1, so that later calls, the destructor's among them, return the stored value.
// kill() signals the child and then reaps it through wait(). The other functions set the
// environment and file modes.
extern char** environ;

const char* const newline = "\n";

kelvor_process::kelvor_process(const std::string& args, const char* exe, bool one_file,
                               const std::string& output) {
  std::vector<std::string> words{exe};
  // Splits at white space only, so quotes cannot hold a word together.
  std::istringstream split(args);
  for (std::string word; split >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::string out = "../" + output + ".out", err = "../" + output + ".err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The duplicate shares descriptor 1's file position, so neither stream overwrites the other;
  // descriptor 1 must be opened first.
  if (one_file)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  if (posix_spawn(&pid, exe, &actions, nullptr, argv.data(), environ) == 0) id_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

kelvor_process::~kelvor_process() { wait(); }

int kelvor_process::wait() {
  if (id_ == -1) return status_;
  int status;
  // A child ended by a signal has no exit status and gives -1.
  if (waitpid(static_cast<pid_t>(id_), &status, 0) == static_cast<pid_t>(id_))
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  id_ = -1;
  return status_;
}

void kelvor_process::kill() {
  if (id_ != -1) ::kill(static_cast<pid_t>(id_), SIGKILL);
  wait();
}

scoped_env::scoped_env(const char* name, const std::string& value) : name_(name) {
  setenv(name, value.c_str(), 1);
}

scoped_env::~scoped_env() { unsetenv(name_.c_str()); }

bool in_code_page(const std::string&, bool, std::string&) { return false; }

void set_read_only(const std::string& path, bool read_only) {
  chmod(path.c_str(), read_only ? 0444 : 0644);
}
