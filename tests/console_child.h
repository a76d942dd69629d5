// What the console helpers of the Windows tests share: a program started
// with this process's console as its standard input, output and error.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

/// A handle of this process's console (CONIN$ or CONOUT$) that a child
/// process inherits.
inline HANDLE inheritable(const char* name) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &inherit, OPEN_EXISTING, 0, nullptr);
}

/// Starts `command` (with CreateProcess's `flags`) with this process's
/// console as its standard input, output and error. False when it cannot.
inline bool start_on_this_console(std::string command, DWORD flags, PROCESS_INFORMATION& process) {
  HANDLE in = inheritable("CONIN$"), out = inheritable("CONOUT$");
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = startup.hStdError = out;
  bool started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, flags, nullptr,
                                nullptr, &startup, &process);
  CloseHandle(in);
  CloseHandle(out);
  return started;
}
