// Crash capture entry points the OS layer installs at start-up.
#pragma once
#include "lib/base.h"

// Installs the fatal-signal handlers (segmentation fault, bus error, illegal
// instruction, arithmetic fault, breakpoint trap, abort), keeping the
// previous actions to chain to. Called once by os_init.
void crash_filters_install();
// The abort path: records the crash as SIGABRT.
void crash_signal_handler(int sig);
// The fault path for every other fatal signal; `info` and `ucontext` are the
// handler's siginfo_t and ucontext_t.
void crash_exception_filter(int sig, void *info, void *ucontext);
// Prepares the crash folders and arms recording; 1 on success.
int crash_handler_install();
