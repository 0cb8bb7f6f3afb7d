/*
 * Runs callbacks for readable descriptors, one-shot timers and terminate signals on one thread
 * around a single epoll instance. Registrations are kept in growing arrays inside the static L;
 * eloop_run repeats a round of due timers, a wait that lasts at most until the next timer, and the
 * handlers of the events that came in. eloop_init has to succeed before anything can be
 * registered, and eloop_destroy restores the signal mask and empties L. L has no lock, so
 * registrations and callbacks belong on the loop's thread.
 */
#define _GNU_SOURCE /* epoll_pwait2 */
#include "eloop.h"

#include <errno.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

/* epoll data: registration generation in the high half, descriptor in the low half,
 * so a stale event of an fd that was unregistered and reused in the same batch is ignored. */
#define SIGNAL_TAG UINT64_MAX

struct sock_reg {
    int sock;
    uint32_t gen;
    eloop_sock_handler h;
    void *eloop_data;
    void *user_data;
};

struct timer {
    uint64_t due_us;
    /* Registration number: it orders timers with the same due time and tells run_timers which ones
       were added during the current round. */
    uint64_t seq;
    eloop_timeout_handler h;
    void *eloop_data;
    void *user_data;
};

static struct {
    bool ready;
    int epfd;
    int sigfd;
    sigset_t old_mask;
    eloop_signal_handler sig_h;
    void *sig_user;
    struct sock_reg *socks;
    size_t nsocks, cap_socks;
    uint32_t next_gen;
    struct timer *timers; /* sorted by (due_us, seq) */
    size_t ntimers, cap_timers;
    uint64_t next_seq;
    /* Once set it makes every later eloop_run return at once, until eloop_destroy and a new
       eloop_init. */
    volatile sig_atomic_t terminate;
} L = {.epfd = -1, .sigfd = -1};

static void terminate_signals(sigset_t *set)
{
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGTERM);
}

static uint64_t now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Fractions of a microsecond are cut off: 2 s and 5000999 ns give 2005000. */
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* Grows *arr (cap elements of size bytes) when n elements fill it. 0 or -1. */
static int make_room(void **arr, size_t *cap, size_t n, size_t size)
{
    if (n < *cap)
        return 0;
    /* Capacity goes 16, 32, 64 and so on. realloc may move the array, so no pointer into it may be
       kept across a registration; if it fails, the old array and capacity stay valid. */
    size_t grown = *cap ? 2 * *cap : 16;
    void *p = realloc(*arr, grown * size);
    if (!p)
        return -1;
    *arr = p;
    *cap = grown;
    return 0;
}

int eloop_init(void)
{
    /* A repeated call changes nothing: registrations and a set terminate flag remain. */
    if (L.ready)
        return 0;
    L.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (L.epfd < 0)
        return -1;
    /* Blocked from the start so that threads started later (by libraries) inherit
     * the mask and a terminate signal always reaches the loop. */
    sigset_t set;
    terminate_signals(&set);
    sigprocmask(SIG_BLOCK, &set, &L.old_mask);
    L.ready = true;
    L.terminate = 0;
    return 0;
}

static struct sock_reg *find_sock(int sock)
{
    for (size_t i = 0; i < L.nsocks; i++)
        if (L.socks[i].sock == sock)
            return &L.socks[i];
    return NULL;
}

int eloop_register_read_sock(int sock, eloop_sock_handler h, void *eloop_data, void *user_data)
{
    if (!L.ready || sock < 0 || !h || find_sock(sock))
        return -1;
    /* Room is made before epoll learns of the descriptor, so a failed allocation cannot leave
       epoll reporting one that has no entry. */
    if (make_room((void **)&L.socks, &L.cap_socks, L.nsocks, sizeof *L.socks) != 0)
        return -1;
    /* Generation 3 of descriptor 7 gives the tag 0x0000000300000007. SIGNAL_TAG cannot come up, as
       its low half would need the descriptor -1, refused above. */
    uint32_t gen = ++L.next_gen;
    struct epoll_event ev = {.events = EPOLLIN, .data.u64 = ((uint64_t)gen << 32) | (uint32_t)sock};
    if (epoll_ctl(L.epfd, EPOLL_CTL_ADD, sock, &ev) != 0)
        return -1;
    L.socks[L.nsocks++] = (struct sock_reg){sock, gen, h, eloop_data, user_data};
    return 0;
}

void eloop_unregister_read_sock(int sock)
{
    struct sock_reg *r = find_sock(sock);
    if (!r)
        return;
    /* The last entry then fills the gap, so the order changes and a pointer to an entry may
       afterwards refer to another registration. */
    epoll_ctl(L.epfd, EPOLL_CTL_DEL, sock, NULL);
    *r = L.socks[--L.nsocks];
}

int eloop_register_timeout(unsigned secs, unsigned usecs, eloop_timeout_handler h, void *eloop_data, void *user_data)
{
    if (!L.ready || !h)
        return -1;
    if (make_room((void **)&L.timers, &L.cap_timers, L.ntimers, sizeof *L.timers) != 0)
        return -1;
    /* The cast makes the product 64 bits wide: 5000 s are 5000000000 us, too many for 32 bits. */
    struct timer t = {now_us() + (uint64_t)secs * 1000000u + usecs, L.next_seq++, h, eloop_data, user_data};
    size_t i = L.ntimers;
    /* Stops behind timers with an equal due time, which keeps registration order: 1000 added to
       1000, 1000, 3000 lands at index 2. */
    while (i > 0 && L.timers[i - 1].due_us > t.due_us)
        i--;
    memmove(&L.timers[i + 1], &L.timers[i], (L.ntimers - i) * sizeof t);
    L.timers[i] = t;
    L.ntimers++;
    return 0;
}

int eloop_cancel_timeout(eloop_timeout_handler h, void *eloop_data, void *user_data)
{
    /* Closes the gaps in place and keeps the sort order; kept never passes i, so no entry is
       overwritten before it is read. */
    size_t kept = 0;
    int removed = 0;
    for (size_t i = 0; i < L.ntimers; i++) {
        struct timer *t = &L.timers[i];
        if (t->h == h && t->eloop_data == eloop_data && t->user_data == user_data)
            removed++;
        else
            L.timers[kept++] = *t;
    }
    L.ntimers = kept;
    return removed;
}

int eloop_register_signal_terminate(eloop_signal_handler h, void *user_data)
{
    if (!L.ready || !h)
        return -1;
    /* The descriptor is made once; later calls only replace the handler and its data. */
    if (L.sigfd < 0) {
        sigset_t set;
        terminate_signals(&set);
        /* Non-blocking, because run_signal reads until nothing is left. */
        L.sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        struct epoll_event ev = {.events = EPOLLIN, .data.u64 = SIGNAL_TAG};
        if (L.sigfd < 0 || epoll_ctl(L.epfd, EPOLL_CTL_ADD, L.sigfd, &ev) != 0) {
            if (L.sigfd >= 0)
                close(L.sigfd);
            L.sigfd = -1;
            return -1;
        }
    }
    L.sig_h = h;
    L.sig_user = user_data;
    return 0;
}

void eloop_terminate(void)
{
    L.terminate = 1;
}

int eloop_terminated(void)
{
    return L.terminate;
}

/* Runs the timers due now; timers registered meanwhile wait for the next round. */
static void run_timers(void)
{
    /* Both limits are fixed for the round, so a timer that re-arms itself with no delay cannot
       keep the sockets waiting. */
    uint64_t now = now_us();
    uint64_t seq_limit = L.next_seq;
    while (!L.terminate && L.ntimers > 0 && L.timers[0].due_us <= now) {
        /* The search restarts at the front each time because the last callback may have added or
           cancelled timers. */
        size_t i = 0;
        while (i < L.ntimers && L.timers[i].due_us <= now && L.timers[i].seq >= seq_limit)
            i++;
        if (i == L.ntimers || L.timers[i].due_us > now)
            break;
        /* Copied out and removed before the call, so the handler can register itself again, and
           cancelling itself finds nothing. */
        struct timer t = L.timers[i];
        memmove(&L.timers[i], &L.timers[i + 1], (L.ntimers - i - 1) * sizeof t);
        L.ntimers--;
        t.h(t.eloop_data, t.user_data);
    }
}

static void run_signal(void)
{
    struct signalfd_siginfo si;
    while (read(L.sigfd, &si, sizeof si) == (ssize_t)sizeof si) {
        if (L.sig_h)
            L.sig_h((int)si.ssi_signo, L.sig_user);
        if (L.terminate)
            return;
    }
}

void eloop_run(void)
{
    if (!L.ready)
        return;
    struct epoll_event evs[32];
    while (!L.terminate) {
        run_timers();
        if (L.terminate)
            break;
        if (L.ntimers == 0 && L.nsocks == 0 && L.sigfd < 0)
            break;
        struct timespec wait, *wp = NULL;
        if (L.ntimers > 0) {
            uint64_t now = now_us();
            /* An overdue timer gives 0 instead of wrapping around. A distance of 1500000 becomes 1
               s and 500000000 ns. */
            uint64_t d = L.timers[0].due_us > now ? L.timers[0].due_us - now : 0;
            wait.tv_sec = (time_t)(d / 1000000u);
            wait.tv_nsec = (long)(d % 1000000u) * 1000;
            wp = &wait;
        }
        /* Takes a timespec, so waits are not rounded to milliseconds; a null pointer, when there
           is no timer, waits without limit. */
        int n = epoll_pwait2(L.epfd, evs, 32, wp, NULL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n && !L.terminate; i++) {
            uint64_t tag = evs[i].data.u64;
            if (tag == SIGNAL_TAG) {
                run_signal();
                continue;
            }
            struct sock_reg *r = find_sock((int)(uint32_t)tag);
            if (!r || r->gen != (uint32_t)(tag >> 32))
                continue; /* unregistered by an earlier callback of this batch */
            /* A copy, since the handler may unregister or register sockets and so move or replace
               the entry. */
            struct sock_reg call = *r;
            call.h(call.sock, call.eloop_data, call.user_data);
        }
    }
}

void eloop_destroy(void)
{
    if (L.sigfd >= 0)
        close(L.sigfd);
    if (L.ready)
        sigprocmask(SIG_SETMASK, &L.old_mask, NULL);
    if (L.epfd >= 0)
        close(L.epfd);
    free(L.socks);
    free(L.timers);
    memset(&L, 0, sizeof L);
    /* Zero is a valid descriptor number, so the cleared fields must be set to -1 or a second
       eloop_destroy would close descriptor 0. */
    L.epfd = -1;
    L.sigfd = -1;
}
