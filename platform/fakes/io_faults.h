/* A fault injector for tests of what a failing device or a crash leaves on disk: it stands in for
 * the C library's write, pwrite, pwrite64, writev, pwritev, fsync, fdatasync, ftruncate, rename,
 * renameat, renameat2, unlink and unlinkat. Once armed it counts those calls on files under one
 * folder (the folder itself included, for a sync of it), from every thread, and gives the k-th
 * one a fault; every other call goes through untouched.
 *
 * It interposes as a preloaded object does: either preloaded (LD_PRELOAD=libv2x_io_faults.so) and
 * armed by the environment at load,
 *     V2X_IO_FAULTS=<fault>:<k>:<folder>   fault: fail, short, kill-before, kill-after, refuse, count
 *     V2X_IO_FAULTS_REPORT=<file>          the calls counted, written there at a normal exit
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
    V2X_IO_REFUSE = 5       /* the k-th call and every later one do nothing and fail with EIO, until
                               v2x_io_faults_release (a preloaded run finds it with dlsym) */
};

/* Counts from 0 again and arms: the k-th counted call (1 the first) gets the fault. Returns 0, or
 * -1 when the folder cannot be resolved or is too long. Not while another thread arms or disarms. */
int v2x_io_faults_arm(const char *folder, enum v2x_io_fault fault, unsigned long k);
/* Stops counting; returns the calls counted since arming. */
unsigned long v2x_io_faults_disarm(void);
/* The calls counted since arming. */
unsigned long v2x_io_faults_count(void);
/* Gives the device back after V2X_IO_REFUSE: later calls go through (and are still counted).
 * Returns the calls refused since arming. */
unsigned long v2x_io_faults_release(void);
/* The name of the call that got the fault ("write", "fdatasync", ...), or 0 while none did. */
const char *v2x_io_faults_hit(void);

#ifdef __cplusplus
}
#endif

#endif
