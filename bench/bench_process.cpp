// Starting and reaping /bin/true through os_process against a bare
// posix_spawn + waitpid, as a ratio measured in one run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_util.h"
#include "os/os.h"
#include "os/os_process.h"

extern char **environ;

static const long long kSpawns = 300;

static void bare_spawn(long long) {
    char *argv[] = {(char *)"/bin/true", nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
        fprintf(stderr, "bench_process: posix_spawn failed\n");
        exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

static void os_process_spawn(long long) {
    OsProcess p = os_process_start("/bin/true", nullptr);
    if (!p.pid) {
        fprintf(stderr, "bench_process: os_process_start failed\n");
        exit(1);
    }
    // The hub polls once a frame. Polling in a tight loop slows the child's
    // start and exit in the kernel (measured: about twice the time), so the
    // loop naps between polls.
    i32 code = -1;
    while (os_process_poll(&p, &code)) usleep(20);
    os_process_close(&p);
}

int main() {
    os_init();
    PairedResult r = bench_paired(
        "bench_process", 7, [] { return bench_ops(kSpawns, os_process_spawn); },
        [] { return bench_ops(kSpawns, bare_spawn); });
    bench_print_per_op("start and reap /bin/true with os_process", "posix_spawn", r, (double)kSpawns);
    return 0;
}
