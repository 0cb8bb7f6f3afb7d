/* Checks of the C test programs: a failed check is reported with its place and counted in
 * `failures`, which the program defines. */
#ifndef C_CHECKS_H
#define C_CHECKS_H

#include <stdio.h>

/* The do/while (0) makes the macro one statement, so it can stand under an unbraced if with an
   else after it. A failure doesn't stop the caller: later checks still run, so code that depends
   on cond must guard itself. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Holds the result in rc_ so that expr, usually a call with side effects, runs once though its
   value is compared and printed. want is evaluated again on a mismatch, so pass a plain int: a
   call giving 3000 against 0 prints "gave 3000, expected 0". Neither argument may itself use the
   name rc_. */
#define CHECK_RC(expr, want)                                                                             \
    do {                                                                                                 \
        int rc_ = (expr);                                                                                \
        if (rc_ != (want)) {                                                                             \
            fprintf(stderr, "%s:%d: %s gave %d, expected %d\n", __FILE__, __LINE__, #expr, rc_, (want)); \
            ++failures;                                                                                  \
        }                                                                                                \
    } while (0)

#endif
