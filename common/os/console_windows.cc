// A GUI program's stdout and stderr, connected to its caller's console.
#include "common/os/console.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

namespace {

// The caller handed this stream over: a file, a pipe or a console that
// the program can write to.
bool IsConnected(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // A handle value left over from a console the process does not have
  // reads as unknown.
  return GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void ConnectOutputToCaller() {
  const bool out = IsConnected(STD_OUTPUT_HANDLE);
  const bool err = IsConnected(STD_ERROR_HANDLE);
  if (out && err) return;
  // Fails when the caller has no console (Explorer, a service) or this
  // process has one already: then there is nothing to connect to.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // A stream that cannot be reopened stays where it was, writing nowhere;
  // the output was only ever for someone looking.
  if (!out) (void)std::freopen("CONOUT$", "w", stdout);
  if (!err) (void)std::freopen("CONOUT$", "w", stderr);
}
