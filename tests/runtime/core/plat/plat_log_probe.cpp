// Started by the log tests: runs the process set-up, writes to both streams,
// checks that a newly opened file does not take descriptor 0-2; when it
// writes a log of its own, it then starts a copy of itself without standard
// error, which runs the set-up too and must append to the same log, and
// writes once more after it.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/plat/plat.h"

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
        plat_init();
        std::fprintf(stderr, "probe: child appended (log path '%s')\n", plat_log_path());
        return 0;
    }
    plat_init();
    std::fprintf(stderr, "probe: to stderr\n");
    std::printf("probe: to stdout\n");
    std::fflush(stdout);
    std::fprintf(stderr, "probe: log path '%s'\n", plat_log_path());
    int fd = open("/proc/self/exe", O_RDONLY);
    std::fprintf(stderr, fd > 2 ? "probe: file fd ok\n" : "probe: file fd %d reused a standard descriptor\n", fd);
    if (!plat_log_path()[0]) return 0;  // children append only to a log of our own
    pid_t pid = fork();
    if (pid == 0) {
        char self[512];
        if (!plat_exe_path(self, sizeof self)) _exit(3);
        close(1);
        close(2);
        char *args[] = {self, (char *)"child", nullptr};
        execv(self, args);
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::fprintf(stderr, "probe: after the child\n");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 5;
}
