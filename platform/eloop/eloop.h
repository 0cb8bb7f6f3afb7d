/* Single-threaded event loop: readable sockets (level-triggered), one-shot
 * timers on the monotonic clock with microsecond resolution, and the terminate
 * signals (SIGINT, SIGTERM) delivered in loop context. Callbacks run one at a
 * time and may register, cancel or unregister anything, themselves included. */
#ifndef ELOOP_H
#define ELOOP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*eloop_sock_handler)(int sock, void *eloop_data, void *user_data);
typedef void (*eloop_timeout_handler)(void *eloop_data, void *user_data);
typedef void (*eloop_signal_handler)(int sig, void *user_data);

/* 0 or -1. Blocks SIGINT and SIGTERM for normal delivery until eloop_destroy, so
 * that threads started afterwards leave them to the loop. Calling it again after
 * eloop_destroy starts afresh. */
int eloop_init(void);

/* Calls h each time sock is readable (or hung up) until it is unregistered.
 * 0, or -1 (not initialised, bad socket, already registered). */
int eloop_register_read_sock(int sock, eloop_sock_handler h, void *eloop_data, void *user_data);
void eloop_unregister_read_sock(int sock);

/* One-shot timer after secs * 1000000 + usecs microseconds (usecs may exceed one
 * second). Timers due at the same time run in registration order. 0 or -1. */
int eloop_register_timeout(unsigned secs, unsigned usecs, eloop_timeout_handler h, void *eloop_data,
                           void *user_data);
/* Removes every pending timer with this handler and both data pointers; returns how many. */
int eloop_cancel_timeout(eloop_timeout_handler h, void *eloop_data, void *user_data);

/* h(sig, user_data) runs in loop context on SIGINT or SIGTERM, also for a signal
 * that arrived after eloop_init but before this call. 0 or -1. */
int eloop_register_signal_terminate(eloop_signal_handler h, void *user_data);

/* Runs until eloop_terminate, or until nothing is left to wait for. */
void eloop_run(void);
/* eloop_run returns once the running callback has finished. */
void eloop_terminate(void);
int eloop_terminated(void);

/* Releases everything; registrations are dropped without calling them. */
void eloop_destroy(void);

#ifdef __cplusplus
}
#endif

#endif
