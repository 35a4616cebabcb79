// Where a program's own output goes when someone asks it for some (its
// version, its help).
#ifndef COMMON_OS_CONSOLE_H_
#define COMMON_OS_CONSOLE_H_

// Makes stdout and stderr reach the caller. Call it before printing what a
// person at a command line asked for; a normal run never needs it.
//
// Windows: the programs are GUI programs, which start with no console.
// Each of stdout and stderr that the caller already gave (a redirection to
// a file, a pipe) stays as it is; the others are connected to the console
// of the program that started this one (cmd.exe, PowerShell), when it has
// one. Started from Explorer or the Task Scheduler there is none, and the
// output goes nowhere, as before. Nothing here fails a run.
//
// Elsewhere stdout and stderr are already the caller's: it does nothing.
#ifdef _WIN32
void ConnectOutputToCaller();
#else
inline void ConnectOutputToCaller() {}
#endif

#endif  // COMMON_OS_CONSOLE_H_
