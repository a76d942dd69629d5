// The fixtures' Windows side: kelvor's newline, kelvor started as a process,
// its environment, and the code pages.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "fixtures.h"

const char* const newline = "\r\n";

namespace {

// A handle that the started process inherits as one of its standard streams.
HANDLE inheritable(const char* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

kelvor_process::kelvor_process(const std::string& args, const char* exe, bool one_file,
                               const std::string& output) {
  // The started program's runtime splits the command line into words.
  std::string command = "\"" + std::string(exe) + "\" " + args;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
  std::string out = "..\\" + output + ".out", err = "..\\" + output + ".err";
  startup.hStdOutput = inheritable(out.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  // One handle for both streams shares its file position, as a console does.
  startup.hStdError =
      one_file ? startup.hStdOutput : inheritable(err.c_str(), GENERIC_WRITE, CREATE_ALWAYS);
  // Under Wine, with many tests starting programs at once, a start now and
  // then fails (the program never runs): it is tried again, a few times.
  PROCESS_INFORMATION process;
  for (int tries = 1; id_ == -1 && tries <= 5; ++tries) {
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &process)) {
      CloseHandle(process.hThread);
      id_ = reinterpret_cast<intptr_t>(process.hProcess);
    } else {
      fprintf(stderr, "could not start %s (error %lu, try %d)\n", exe, GetLastError(), tries);
      Sleep(200);
    }
  }
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput})
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!one_file && startup.hStdError != INVALID_HANDLE_VALUE) CloseHandle(startup.hStdError);
}

kelvor_process::~kelvor_process() { wait(); }

int kelvor_process::wait() {
  if (id_ == -1) return status_;
  HANDLE process = reinterpret_cast<HANDLE>(id_);
  DWORD code;
  if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code))
    status_ = static_cast<int>(code);
  CloseHandle(process);
  id_ = -1;
  return status_;
}

void kelvor_process::kill() {
  if (id_ != -1) TerminateProcess(reinterpret_cast<HANDLE>(id_), 1);
  wait();
  status_ = -1;
}

// The environment that kelvor.exe inherits and its runtime reads at start.
scoped_env::scoped_env(const char* name, const std::string& value) : name_(name) {
  SetEnvironmentVariableA(name, value.c_str());
}

scoped_env::~scoped_env() { SetEnvironmentVariableA(name_.c_str(), nullptr); }

bool in_code_page(const std::string& text, bool oem, std::string& out) {
  std::wstring wide(text.size(), L'\0');
  wide.resize(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                  static_cast<int>(text.size()), &wide[0],
                                  static_cast<int>(wide.size())));
  out.assign(4 * wide.size(), '\0');
  BOOL lost = FALSE;
  int length = WideCharToMultiByte(oem ? CP_OEMCP : CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                                   static_cast<int>(wide.size()), &out[0],
                                   static_cast<int>(out.size()), nullptr, &lost);
  out.resize(static_cast<size_t>(length));
  return !lost && (length > 0 || text.empty());
}

void set_read_only(const std::string& path, bool read_only) {
  SetFileAttributesW(std::filesystem::u8path(path).c_str(),
                     read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}
