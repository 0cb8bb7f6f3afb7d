/* Security daemon stand-in over libkovrav2x: serves the security-daemon socket of a run
 * directory (the transport of fake_secd) and answers the facility daemon's sign requests with
 * KOV2X_SEC_Sign and its verify requests with KOV2X_SEC_Parse and KOV2X_SEC_VerifyWithPsid, on
 * the station's own certificates: the library starts from the configuration file and loads the
 * certificate bundle it names. Ends on SIGINT/SIGTERM and then prints its counts:
 *   kovra_secd <name>: signed S, sign failures F, verified V, refused R, unsecured U
 * Usage: kovra_secd <run dir> <configuration file> [--name <name>] [--ready-timeout <s>] */
#define _POSIX_C_SOURCE 200809L
#include "fake_program.h"
#include "fake_secd.h"
#include "kov2x_sec.h"
#include "tsm_v2x_secif.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Bridges the socket server and the security library: each request arrives in a callback, goes to
   the library, and its outcome becomes a status code and a count. One station, made in main, is
   the user pointer of both callbacks, so they share the library handle and the counters. The
   library has to be started and its certificate bundle loaded before the socket is served. At the
   end the server is stopped first, because its callbacks use the handle and the counters that main
   then prints and releases. */
struct station {
    void *lib;
    const char *name;
    unsigned long signed_count, sign_failures, verified, refused, unsecured;
};

/* The text sits in one static buffer, so a result holds only until the next call. The library's
   text is counted, not terminated: up to 95 bytes fit with the added zero, and a longer one gives
   "unknown code". */
static const char *code_name(int code)
{
    static char text[96];
    KOV2X_SEC_Buffer name = {0};
    if (KOV2X_SEC_ConvertRcToString(code, &name) == 0 && name.data && name.length < sizeof text) {
        memcpy(text, name.data, name.length);
        text[name.length] = '\0';
        return text;
    }
    return "unknown code";
}

/* The library writes the signed message straight into the caller's buffer, with room as its limit.
   out_len is set on success only. */
static int32_t sign(void *user, uint32_t psid, int certificate, const uint8_t *data, uint32_t len, uint8_t *out,
                    uint32_t room, uint32_t *out_len)
{
    struct station *s = user;
    KOV2X_SEC_Buffer payload, result;
    KOV2X_SEC_SetBuffer(&payload, (uint8_t *)(uintptr_t)data, len);
    KOV2X_SEC_SetBuffer(&result, out, room);
    int code = KOV2X_SEC_Sign(s->lib, &payload, psid,
                              certificate ? KOV2X_SEC_SENDER_CERTIFICATE : KOV2X_SEC_SENDER_DIGEST, &result);
    if (code != 0) {
        s->sign_failures++;
        printf("kovra_secd %s: signing for PSID %u failed: %s (%d)\n", s->name, (unsigned)psid, code_name(code),
               code);
        /* Every library failure becomes this one status; the library's own code shows only in the
           printed line. */
        return TSM_SECIF_E_ARG;
    }
    s->signed_count++;
    *out_len = result.length;
    return TSM_SECIF_OK;
}

static int32_t verify(void *user, uint32_t psid, const uint8_t *frame, uint32_t len, uint8_t *out, uint32_t room,
                      uint32_t *out_len)
{
    struct station *s = user;
    KOV2X_SEC_Buffer message, payload = {0};
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SetBuffer(&message, (uint8_t *)(uintptr_t)frame, len);
    int code = KOV2X_SEC_Parse(s->lib, &message, &ctx, &summary, &payload);
    /* Refusal is the default: only an unsecured frame or a verified payload that fits changes it. */
    int32_t status = TSM_SECIF_E_ARG;
    if (code == 0 && summary.contentType == 1) {
        s->unsecured++;
        status = TSM_SECIF_E_UNSECURED;
    } else if (code == 0 && summary.contentType != 2) {
        /* Parsing succeeded, so code is still 0 here; without this the refusal line would report a
           success code. */
        code = KOV2X_SEC_RC_FAILURE;
    } else if (code == 0) {
        code = KOV2X_SEC_VerifyWithPsid(s->lib, ctx, psid);
        /* A genuine signature is not enough: a 300-byte payload with room for 256 is refused, with
           nothing copied and out_len untouched. */
        if (code == 0 && payload.length <= room) {
            /* An empty payload may come with a null pointer, which memcpy must not get even for
               zero bytes; it still counts as verified. */
            if (payload.length)
                memcpy(out, payload.data, payload.length);
            *out_len = payload.length;
            status = TSM_SECIF_OK;
            s->verified++;
        } else if (code == 0) {
            code = KOV2X_SEC_RC_FAILURE;
        }
    }
    if (status != TSM_SECIF_OK && status != TSM_SECIF_E_UNSECURED) {
        s->refused++;
        printf("kovra_secd %s: refused a frame of PSID %u (%u bytes): %s (%d)\n", s->name, (unsigned)psid,
               (unsigned)len, code_name(code), code);
        /* The count was raised just above, so refusals 1 to 3 are dumped and the fourth gets the
           summary line only. */
        if (s->refused <= 3) { /* the first ones in full, for a look with any OER decoder */
            printf("kovra_secd %s: refused frame ", s->name);
            for (uint32_t i = 0; i < len; i++)
                printf("%02x", frame[i]);
            printf("\n");
        }
    }
    /* Every path ends here, so a refused frame's context is released too. */
    if (ctx)
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
    return status;
}

/* The bundle's certificates are loaded once the lifecycle reports them. */
static int wait_ready(struct station *s, int seconds)
{
    /* Ten rounds of 100 ms make a second, so 60 gives 600 rounds. Zero or less fails without
       asking the library once. */
    for (int i = 0; i < seconds * 10 && !fake_program_stop; i++) {
        uint32_t state = 0;
        if (KOV2X_LCM_GetSecurityState(s->lib, &state) == 0 && state == KOV2X_LCM_STATE_BUNDLE_CERTIFICATE)
            return 0;
        poll(NULL, 0, 100);
    }
    return -1;
}

int main(int argc, char **argv)
{
    struct station s = {.name = "-"};
    int ready_timeout = 60;
    for (int i = 3; i < argc; i++) {
        /* An option that is unknown or lacks its value sets argc to 0, which ends the loop and
           leads to the usage text. */
        if (strcmp(argv[i], "--name") == 0 && i + 1 < argc)
            s.name = argv[++i];
        else if (strcmp(argv[i], "--ready-timeout") == 0 && i + 1 < argc)
            ready_timeout = atoi(argv[++i]);
        else
            argc = 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: kovra_secd <run dir> <configuration file> [--name <name>] [--ready-timeout <s>]\n");
        return 2;
    }
    fake_program_start();

    int code = KOV2X_SEC_Initialize(argv[2], &s.lib);
    if (code != 0) {
        fprintf(stderr, "kovra_secd %s: the security library did not start on %s: %s (%d)\n", s.name, argv[2],
                code_name(code), code);
        return 1;
    }
    code = KOV2X_LCM_StartBootstrap(s.lib);
    if (code != 0 || wait_ready(&s, ready_timeout) != 0) {
        /* A start code of 0 here means the wait ran out or a stop was requested. */
        fprintf(stderr, "kovra_secd %s: the certificate bundle did not load (start %d)\n", s.name, code);
        KOV2X_SEC_Deinitialize(s.lib);
        return 1;
    }
    KOV2X_SEC_BufferList certs = {0};
    uint32_t ncerts = KOV2X_LCM_GetActiveEECertificates(s.lib, &certs) == 0 ? certs.count : 0;
    if (ncerts)
        KOV2X_SEC_DeleteBufferList(&certs);

    struct fake_secd *d = fake_secd_start(argv[1]);
    if (!d) {
        fprintf(stderr, "kovra_secd %s: cannot serve in %s\n", s.name, argv[1]);
        KOV2X_SEC_Deinitialize(s.lib);
        return 1;
    }
    struct fake_secd_backend backend = {sign, verify, &s};
    fake_secd_set_backend(d, &backend);
    printf("kovra_secd %s: ready with %u bundle certificates, serving %s\n", s.name, (unsigned)ncerts, argv[1]);
    while (!fake_program_stop)
        poll(NULL, 0, 100);
    fake_secd_stop(d);
    printf("kovra_secd %s: signed %lu, sign failures %lu, verified %lu, refused %lu, unsecured %lu\n", s.name,
           s.signed_count, s.sign_failures, s.verified, s.refused, s.unsecured);
    KOV2X_SEC_Deinitialize(s.lib);
    return 0;
}
