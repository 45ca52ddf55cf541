/* LD_PRELOAD shim for the relaunch tests. The first instance of a program
 * (TAVO_RELAUNCH unset) finds the guest window taken, as with another
 * mapping there; its relaunched copy finds it free. In the copy,
 * BOOT_TEST_CHILD_SIGNAL=<n> makes it die of signal n at once, and
 * BOOT_TEST_CHILD_PIDFILE=<path> makes it write its pid there and wait. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

__attribute__((constructor(101))) static void take_window_once(void)
{
    if (!getenv("TAVO_RELAUNCH")) {
        void *want = (void *)0x7000000000ull;
        if (mmap(want, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0) != want)
            fprintf(stderr, "boot_window_once: could not take the window\n");
        return;
    }
    const char *sig = getenv("BOOT_TEST_CHILD_SIGNAL");
    if (sig) raise(atoi(sig));
    const char *pidfile = getenv("BOOT_TEST_CHILD_PIDFILE");
    if (pidfile) {
        char buf[32], tmp[4096];
        int n = snprintf(buf, sizeof buf, "%d\n", (int)getpid());
        snprintf(tmp, sizeof tmp, "%s.tmp", pidfile);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (write(fd, buf, (size_t)n) != n) fprintf(stderr, "boot_window_once: short write\n");
            close(fd);
            rename(tmp, pidfile); /* the reader never sees half a number */
        }
        for (;;) pause();
    }
}
