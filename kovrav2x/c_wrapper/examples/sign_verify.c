/* A first program over the C interface of libkovrav2x: start the library on a station, wait until
 * it holds its certificates, sign a message, parse and verify it, see a tampered copy refused,
 * shut down.
 *
 *   kovrav2x_example <zel.conf> [seconds to wait for the certificates, default 60]
 *
 * The station comes from stack_setup (see the README): its zel.conf starts the library in bundle
 * mode, where the lifecycle loads the station's certificate bundle once it is started.
 * Exit status 0 when every step went as described, 1 when one did not (the call and its result
 * code on standard error), 2 for a wrong command line. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "kov2x_sec.h"

/* A PSID the station's certificates carry (stack_setup grants the BSM AIDs 111-114). */
#define PSID 111u

/* The name of a result code, e.g. "KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE". The library
 * gives a view into its own memory (not zero-terminated, never freed by the caller). */
static const char *code_name(int code)
{
    static char text[96];
    KOV2X_SEC_Buffer name = {0};
    if (KOV2X_SEC_ConvertRcToString(code, &name) != 0 || name.data == NULL || name.length >= sizeof text)
        return "unknown code";
    memcpy(text, name.data, name.length);
    text[name.length] = '\0';
    return text;
}

static double seconds_since(const struct timespec *start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* Signing needs the station's own certificates: in bundle mode they are there once the security
 * state is KOV2X_LCM_STATE_BUNDLE_CERTIFICATE (7). Polls ten times a second, for a bounded time. */
static int wait_for_certificates(void *lib, double limit)
{
    struct timespec start;
    const struct timespec tenth = {0, 100 * 1000 * 1000};
    uint32_t state = 0;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (seconds_since(&start) < limit) {
        if (KOV2X_LCM_GetSecurityState(lib, &state) == 0 && state == KOV2X_LCM_STATE_BUNDLE_CERTIFICATE) {
            printf("security state %u (bundle certificates loaded) after %.1f s\n", (unsigned)state,
                   seconds_since(&start));
            return 0;
        }
        nanosleep(&tenth, NULL);
    }
    fprintf(stderr, "the certificates did not load within %.0f s (security state %u)\n", limit, (unsigned)state);
    return -1;
}

/* Parses a secured message and verifies it for PSID; returns the verification's result code. */
static int parse_and_verify(void *lib, uint8_t *message, uint32_t length, int show)
{
    KOV2X_SEC_Buffer in, payload = {0};
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SetBuffer(&in, message, length);
    int code = KOV2X_SEC_Parse(lib, &in, &ctx, &summary, &payload);
    if (code == 0 && summary.contentType != 2) /* 1 unsecured, 2 signed, 3 encrypted */
        code = KOV2X_SEC_RC_FAILURE;
    /* the payload is a view into the context: read it before the context goes */
    if (code == 0 && show)
        printf("parsed: signed, signer %s, PSID %u, payload \"%.*s\"\n",
               summary.signerType == 2 ? "certificate" : "digest", (unsigned)summary.psid, (int)payload.length,
               (const char *)payload.data);
    if (code == 0)
        code = KOV2X_SEC_VerifyWithPsid(lib, ctx, PSID);
    if (ctx != 0) /* a context is written for every parse code but 9999 */
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
    return code;
}

/* Steps 2 to 5 on a started library; 0 when each went as described. */
static int walk(void *lib, double limit)
{
    /* 2. Start the lifecycle (in bundle mode it loads the bundle) and wait for the certificates. */
    int code = KOV2X_LCM_StartBootstrap(lib);
    if (code != 0) {
        fprintf(stderr, "KOV2X_LCM_StartBootstrap: %d\n", code);
        return -1;
    }
    if (wait_for_certificates(lib, limit) != 0)
        return -1;

    /* 3. Sign: the library picks the station's certificate for the PSID. The output buffer is
     * ours; its length is the room on entry and the length of the signed message on return. */
    static const char text[] = "hello from kovrav2x";
    uint8_t room[1024];
    KOV2X_SEC_Buffer payload, message;
    KOV2X_SEC_SetBuffer(&payload, (uint8_t *)text, (uint32_t)strlen(text));
    KOV2X_SEC_SetBuffer(&message, room, sizeof room);
    code = KOV2X_SEC_Sign(lib, &payload, PSID, KOV2X_SEC_SENDER_CERTIFICATE, &message);
    if (code != 0) {
        fprintf(stderr, "KOV2X_SEC_Sign: %d %s\n", code, code_name(code));
        return -1;
    }
    printf("signed %u payload bytes for PSID %u: a secured message of %u bytes\n", (unsigned)payload.length,
           PSID, (unsigned)message.length);

    /* 4. Parse and verify it, as a receiver would. */
    code = parse_and_verify(lib, room, message.length, 1);
    printf("verified: %d %s\n", code, code_name(code));
    if (code != 0)
        return -1;

    /* 5. A copy with one bit of its signature (the last octet) flipped must be refused. */
    uint8_t tampered[sizeof room];
    memcpy(tampered, room, message.length);
    tampered[message.length - 1] ^= 0x01;
    code = parse_and_verify(lib, tampered, message.length, 0);
    printf("tampered copy refused: %d %s\n", code, code_name(code));
    return code != 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: kovrav2x_example <zel.conf> [seconds to wait for the certificates]\n");
        return 2;
    }
    const double limit = argc == 3 ? atof(argv[2]) : 60;

    /* 1. Start the library from the station's configuration file. */
    void *lib = NULL;
    int code = KOV2X_SEC_Initialize(argv[1], &lib);
    if (code != 0) {
        fprintf(stderr, "KOV2X_SEC_Initialize(%s): %d %s\n", argv[1], code, code_name(code));
        return 1;
    }
    printf("initialized from %s\n", argv[1]);

    int status = walk(lib, limit) == 0 ? 0 : 1;

    /* 6. Shut down: stops the lifecycle and releases everything the handle holds. */
    code = KOV2X_SEC_Deinitialize(lib);
    printf("shut down: %d\n", code);
    return code == 0 ? status : 1;
}
