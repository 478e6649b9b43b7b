#include "lib/crash_report.h"

#include <signal.h>
#include <string.h>

// Until crash recording exists, every fatal signal takes its default action.

static const int k_fatal_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};

static void crash__entry(int sig, siginfo_t *info, void *ucontext) {
    if (sig == SIGABRT) crash_signal_handler(sig);
    else crash_exception_filter(sig, info, ucontext);
}

void crash_filters_install() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash__entry;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_fatal_signals) sigaction(sig, &sa, nullptr);
}

static void crash__default_action(int sig) {
    signal(sig, SIG_DFL);
    raise(sig);
}

void crash_signal_handler(int sig) { crash__default_action(sig); }

void crash_exception_filter(int sig, void *, void *) { crash__default_action(sig); }

int crash_handler_install() { return 0; }
