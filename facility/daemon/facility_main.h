/* The program: start-up and shutdown, command line and lock file. */
#ifndef FACILITY_MAIN_H
#define FACILITY_MAIN_H

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

#define FACILITY_LOCK_FILE "NEXFAC.lock"
#define FACILITY_EXIT_FAILURE 255

int nexfac_main(int argc, char **argv);
void facility_signal_terminate(int sig, void *user);
void facility_deinit(struct bsmd_ctx *ctx);
/* Registers the transmit side's functions that lower layers call: the event BSM of a vehicle
 * event and the test controller's ticks (its record must exist: after datasource_init). */
void facility_register_entry_points(struct bsmd_ctx *ctx);

#ifdef __cplusplus
}
#endif

#endif
