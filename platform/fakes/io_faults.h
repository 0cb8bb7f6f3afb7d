/* A fault injector for tests of what a failing device or a crash leaves on disk: it stands in for
 * the C library's write, pwrite, pwrite64, writev, pwritev, fsync, fdatasync, ftruncate, rename,
 * renameat, renameat2, unlink and unlinkat. Once armed it counts those calls on files under one
 * folder (the folder itself included, for a sync of it), from every thread, and gives the k-th
 * one a fault; every other call goes through untouched.
 *
 * It interposes as a preloaded object does: either preloaded (LD_PRELOAD=libv2x_io_faults.so) and
 * armed by the environment at load,
 *     V2X_IO_FAULTS=<fault>:<k>:<folder>   fault: fail, short, kill-before, kill-after, refuse, every,
 *                                          count
 *     V2X_IO_FAULTS_REPORT=<file>          the calls counted, written there at a normal exit
 *     V2X_IO_FAULTS_POWER=<folder>         tracks the folder for power cuts (v2x_io_faults_track)
 * or linked into a test program (ahead of the C library in its lookup order, so shared objects
 * such as the storage engine reach it too) and armed through the calls below. Under a sanitizer
 * whose runtime is in the program, the runtime's own stand-ins run first and hand each call on
 * to this one. */
#ifndef V2X_IO_FAULTS_H
#define V2X_IO_FAULTS_H

#ifdef __cplusplus
extern "C" {
#endif

enum v2x_io_fault {
    V2X_IO_COUNT = 0,       /* count only */
    V2X_IO_FAIL = 1,        /* the call does nothing and fails with EIO */
    V2X_IO_SHORT = 2,       /* a write writes half and the next write on its file fails with ENOSPC;
                               any other call fails with ENOSPC */
    V2X_IO_KILL_BEFORE = 3, /* SIGKILL to the process instead of the call */
    V2X_IO_KILL_AFTER = 4,  /* SIGKILL to the process once the call returned */
    V2X_IO_REFUSE = 5,      /* the k-th call and every later one do nothing and fail with EIO, until
                               v2x_io_faults_release (a preloaded run finds it with dlsym) */
    V2X_IO_EVERY = 6        /* every k-th call (the k-th, the 2k-th, ...) does nothing and fails with EIO,
                               until v2x_io_faults_release: a device failing now and then */
};

/* Counts from 0 again and arms: the k-th counted call (1 the first) gets the fault. Returns 0, or
 * -1 when the folder cannot be resolved or is too long. Not while another thread arms or disarms. */
int v2x_io_faults_arm(const char *folder, enum v2x_io_fault fault, unsigned long k);
/* Stops counting; returns the calls counted since arming. */
unsigned long v2x_io_faults_disarm(void);
/* The calls counted since arming. */
unsigned long v2x_io_faults_count(void);
/* Gives the device back after V2X_IO_REFUSE or V2X_IO_EVERY: later calls go through (and are still
 * counted). Returns the calls refused since arming. */
unsigned long v2x_io_faults_release(void);
/* The k-th counted call fails with EIO as well, whatever the fault (0: none). Set after arming. */
void v2x_io_faults_also(unsigned long k);
/* One letter for each call counted since arming, the first 4095 of them: w a write, s a sync, t a
 * truncation, r a rename, u an unlink. */
const char *v2x_io_faults_calls(void);

/* Power cuts: from now on keeps what a power cut would leave of the files directly in the folder:
 * a file's data up to its last fsync or fdatasync, the folder's names as they stood at its own last
 * sync (for both, what is there now counts as synced). Any kill of a fault then cuts the power
 * first: everything since is undone in the folder, which is what a restart finds. Keeps a hard
 * link of each durable file in ".<name>.durable" beside the folder. Returns 0, or -1 when the
 * folder or that sibling cannot be opened. Not while another thread writes under the folder. */
int v2x_io_faults_track(const char *folder);
/* Cuts the power: waits for the calls under way under the tracked folder, undoes in it what a
 * power cut loses and kills the process (SIGKILL). Without tracking, only the kill. */
void v2x_io_faults_power_cut(void);

/* The name of the call that got the fault ("write", "fdatasync", ...), or 0 while none did. */
const char *v2x_io_faults_hit(void);

#ifdef __cplusplus
}
#endif

#endif
