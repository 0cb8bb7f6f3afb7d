/* The probe's C file: a file-scope static; with PROBE_COMPLETED one more, named as the start-up
 * files name an object of theirs. */
static int c_state;
#ifdef PROBE_COMPLETED
static int completed;
#endif

int probe_c(int x)
{
#ifdef PROBE_COMPLETED
    completed += x;
#endif
    return c_state += x;
}
