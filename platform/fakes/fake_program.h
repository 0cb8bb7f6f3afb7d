/* Start of the fake daemons' programs: line-buffered standard output (their logs are read while
 * they run) and a stop flag that SIGINT and SIGTERM set. */
#ifndef FAKE_PROGRAM_H
#define FAKE_PROGRAM_H

#include <signal.h>
#include <stdio.h>
#include <string.h>

static volatile sig_atomic_t fake_program_stop;

static void fake_program_on_signal(int sig)
{
    (void)sig;
    fake_program_stop = 1;
}

static inline void fake_program_start(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fake_program_on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
}

#endif
