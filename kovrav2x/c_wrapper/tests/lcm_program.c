/* A C99 caller of libkovrav2x that drives the certificate lifecycle against the fake SCMS that the
 * test driver runs (the proxy stand-in finds it through V2X_PROXY_SERVER):
 *
 *   lcm_program FIXTURE_DIR SCENARIO
 *
 * FIXTURE_DIR holds "zel.conf" and "anchors.id" (the trust list's HashedId8s, 8 bytes each);
 * SCENARIO is one of
 *   enrol      bootstrap to AUTHORISED_FOR_SERVICE, sign and verify, restart, hard reset, again
 *   refresh    enrolled, restarted with the clock past the next download time: trust list only
 *   badctl     the trust list does not verify: 2001 and no enrolment
 *   timeout    the trust list download times out: retrying, then failed for good, no enrolment
 *   reset414   the download is answered 414: records and certificates go, trust anchors stay, and
 *              the request starts over
 * Lines starting with "seen " tell the driver what happened. Exit status 0 when every check held. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_checks.h"
#include "kov2x_sec.h"

#define BATCH_PSID 111u
#define MAX_EVENTS 256
#define MAX_ANCHORS 8
/* Time32 of the first i-period's start and the period's length (one week). */
#define I_PERIOD_ORIGIN 505425600u
#define I_PERIOD_LENGTH 604800u

static int failures = 0;

/* ---- events ------------------------------------------------------------------------------ */

static pthread_mutex_t eventMutex = PTHREAD_MUTEX_INITIALIZER;
static KOV2X_LCM_NetworkConnectionStatus network[MAX_EVENTS];
static int networkCount;
static uint32_t results[MAX_EVENTS];
static int resultCount;
static int userSeen = 1;

static void onNetwork(const KOV2X_LCM_NetworkConnectionStatusList* list, void* user)
{
    uint32_t i;
    pthread_mutex_lock(&eventMutex);
    if (user != &networkCount)
        userSeen = 0;
    for (i = 0; i < list->count && networkCount < MAX_EVENTS; ++i) {
        network[networkCount++] = list->items[i];
        printf("seen network %u %u %u\n", list->items[i].operation, list->items[i].responseCode,
               list->items[i].retrying);
    }
    fflush(stdout);
    pthread_mutex_unlock(&eventMutex);
}

static void onResult(uint32_t code, void* user)
{
    pthread_mutex_lock(&eventMutex);
    if (user != &resultCount)
        userSeen = 0;
    if (resultCount < MAX_EVENTS)
        results[resultCount++] = code;
    printf("seen result %u\n", code);
    fflush(stdout);
    pthread_mutex_unlock(&eventMutex);
}

static void forgetEvents(void)
{
    pthread_mutex_lock(&eventMutex);
    networkCount = 0;
    resultCount = 0;
    pthread_mutex_unlock(&eventMutex);
}

/* Index of the first network record of the operation with this response code and flag at or after
 * `from`; -1 when none. */
static int findNetwork(int from, uint32_t operation, uint32_t response, uint32_t retrying)
{
    int i;
    int found = -1;
    pthread_mutex_lock(&eventMutex);
    for (i = from; i < networkCount && found < 0; ++i)
        if (network[i].operation == operation && network[i].responseCode == response && network[i].retrying == retrying)
            found = i;
    pthread_mutex_unlock(&eventMutex);
    return found;
}

static int resultSeen(uint32_t code)
{
    int i;
    int found = 0;
    pthread_mutex_lock(&eventMutex);
    for (i = 0; i < resultCount; ++i)
        if (results[i] == code)
            found = 1;
    pthread_mutex_unlock(&eventMutex);
    return found;
}

static void pause50ms(void)
{
    struct timespec t = {0, 50 * 1000 * 1000};
    nanosleep(&t, NULL);
}

static void subscribe(void* h, uint64_t* networkId, uint64_t* resultId)
{
    CHECK_RC(KOV2X_LCM_SubscribeNetworkConnectionStatus(h, onNetwork, &networkCount, networkId), 0);
    CHECK_RC(KOV2X_LCM_SubscribeLcmEvent(h, onResult, &resultCount, resultId), 0);
}

static uint32_t securityState(void* h)
{
    uint32_t state = 99;
    CHECK_RC(KOV2X_LCM_GetSecurityState(h, &state), 0);
    return state;
}

/* Polls the security state until it is `want` (at most `seconds`); every state seen is printed once. */
static int waitForState(void* h, uint32_t want, int seconds)
{
    uint32_t last = 99;
    int i;
    for (i = 0; i < seconds * 20; ++i) {
        uint32_t state = securityState(h);
        if (state != last) {
            printf("seen state %u\n", state);
            fflush(stdout);
            last = state;
        }
        if (state == want)
            return 1;
        pause50ms();
    }
    return 0;
}

static int waitForNetwork(uint32_t operation, uint32_t response, uint32_t retrying, int seconds)
{
    int i;
    for (i = 0; i < seconds * 20; ++i) {
        if (findNetwork(0, operation, response, retrying) >= 0)
            return 1;
        pause50ms();
    }
    return 0;
}

static int waitForResult(uint32_t code, int seconds)
{
    int i;
    for (i = 0; i < seconds * 20; ++i) {
        if (resultSeen(code))
            return 1;
        pause50ms();
    }
    return 0;
}

/* ---- checks ------------------------------------------------------------------------------ */

/* The station's active certificates: an owned list, released cleanly; returns the count. */
static uint32_t activeCertificates(void* h)
{
    KOV2X_SEC_BufferList list = {NULL, 0};
    uint32_t i;
    uint32_t count;
    if (KOV2X_LCM_GetActiveEECertificates(h, &list) != 0)
        return 0;
    count = list.count;
    CHECK(list.items != NULL);
    for (i = 0; i < list.count; ++i) {
        CHECK(list.items[i].owned == 1);
        CHECK(list.items[i].length > 0);
    }
    KOV2X_SEC_DeleteBufferList(&list);
    CHECK(list.items == NULL && list.count == 0);
    return count;
}

/* Every certificate of the trust list is in the store; returns how many were looked up. */
static int anchorsInStore(void* h, const char* dir)
{
    char path[4096];
    uint8_t ids[8 * MAX_ANCHORS];
    size_t n;
    size_t i;
    FILE* f;
    snprintf(path, sizeof path, "%s/anchors.id", dir);
    f = fopen(path, "rb");
    if (f == NULL)
        return 0;
    n = fread(ids, 8, MAX_ANCHORS, f);
    fclose(f);
    for (i = 0; i < n; ++i) {
        KOV2X_SEC_Buffer id;
        KOV2X_SEC_BufferList found = {NULL, 0};
        KOV2X_SEC_SetBuffer(&id, ids + 8 * i, 8);
        CHECK_RC(KOV2X_SEC_GetCertificateFromId(h, &id, &found), 0);
        CHECK(found.count == 1);
        KOV2X_SEC_DeleteBufferList(&found);
    }
    return (int)n;
}

/* Signs for the batch's PSID with the station's certificate and verifies the result. */
static void signAndVerify(void* h, const char* text)
{
    uint8_t signedBytes[4096];
    KOV2X_SEC_Buffer payload;
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_Buffer view = {NULL, 0, 0};
    KOV2X_SEC_SetBuffer(&payload, (uint8_t*)text, (uint32_t)strlen(text));
    KOV2X_SEC_SetBuffer(&out, signedBytes, sizeof signedBytes);
    CHECK_RC(KOV2X_SEC_Sign(h, &payload, BATCH_PSID, KOV2X_SEC_SENDER_CERTIFICATE, &out), 0);
    CHECK(out.length > strlen(text));
    CHECK_RC(KOV2X_SEC_Parse(h, &out, &ctx, &summary, &view), 0);
    CHECK(summary.contentType == 2 && summary.signerType == 2 && summary.psid == BATCH_PSID);
    CHECK(view.length == strlen(text) && view.data != NULL && memcmp(view.data, text, view.length) == 0);
    CHECK_RC(KOV2X_SEC_Verify(h, ctx), 0);
    CHECK_RC(KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    printf("seen signed %u bytes\n", out.length);
}

static void authorization(void* h, uint32_t wantStatus, uint32_t* configTime, uint32_t* crlTime, uint32_t* certsTime)
{
    uint32_t status = 99;
    CHECK_RC(KOV2X_LCM_GetAuthorizationInfo(h, &status, configTime, crlTime, certsTime), 0);
    CHECK(status == wantStatus);
    printf("seen authorization %u %u %u %u\n", status, *configTime, *crlTime, *certsTime);
}

/* From an empty database to AUTHORISED_FOR_SERVICE, the CRL included. */
static void bootstrap(void* h)
{
    uint32_t config = 0;
    uint32_t crl = 0;
    uint32_t certs = 0;
    int a;
    int b;
    int c;
    time_t started = time(NULL);

    CHECK(securityState(h) == KOV2X_LCM_STATE_BEFORE_INITIALIZATION);
    CHECK(activeCertificates(h) == 0);
    authorization(h, 0, &config, &crl, &certs);
    CHECK(config == 0 && crl == 0 && certs == 0);

    CHECK_RC(KOV2X_LCM_StartBootstrap(h), 0);
    CHECK(waitForState(h, KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE, 30));
    CHECK(waitForNetwork(3, 200, 2, 10));
    /* configuration, request, download in this order, each answered */
    a = findNetwork(0, 0, 200, 2);
    b = a < 0 ? -1 : findNetwork(a, 1, 200, 2);
    c = b < 0 ? -1 : findNetwork(b, 2, 200, 2);
    CHECK(a >= 0 && b > a && c > b);
    CHECK(resultSeen(KOV2X_LCM_RC_SUCCESS));
    printf("seen enrolled after %ld s\n", (long)(time(NULL) - started));
}

static void enrol(void* h, const char* conf)
{
    uint64_t networkId = 0;
    uint64_t resultId = 0;
    uint32_t config = 0;
    uint32_t crl = 0;
    uint32_t certs = 0;
    uint32_t config2 = 0;
    uint32_t crl2 = 0;
    uint32_t certs2 = 0;
    uint32_t before;

    subscribe(h, &networkId, &resultId);
    bootstrap(h);
    authorization(h, 1, &config, &crl, &certs);
    CHECK(config != 0 && crl != 0 && certs != 0);
    CHECK(config <= certs);
    CHECK(activeCertificates(h) > 0);
    signAndVerify(h, "lifecycle payload");

    /* Stop, restart: the state and the certificates come back without a new request (the restart
     * arms a trust-list-only refresh for the announced next download time). */
    CHECK_RC(KOV2X_LCM_StopBootstrap(h), 0);
    before = activeCertificates(h);
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
    forgetEvents();
    h = NULL;
    CHECK_RC(KOV2X_SEC_Initialize(conf, &h), 0);
    if (h == NULL)
        return;
    subscribe(h, &networkId, &resultId);
    CHECK(securityState(h) == KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE);
    CHECK(activeCertificates(h) == before);
    authorization(h, 1, &config2, &crl2, &certs2);
    CHECK(certs2 == certs);
    signAndVerify(h, "after the restart");

    /* Hard reset: no history, no certificate; a new bootstrap enrols again. */
    CHECK_RC(KOV2X_LCM_HardReset(h), 0);
    CHECK(securityState(h) == KOV2X_LCM_STATE_BEFORE_INITIALIZATION);
    CHECK(activeCertificates(h) == 0);
    authorization(h, 0, &config2, &crl2, &certs2);
    CHECK(config2 == 0 && crl2 == 0 && certs2 == 0);
    forgetEvents();
    CHECK_RC(KOV2X_LCM_StartBootstrap(h), 0);
    CHECK(waitForState(h, KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE, 30));
    CHECK(activeCertificates(h) > 0);
    signAndVerify(h, "after the hard reset");

    CHECK_RC(KOV2X_LCM_UnsubscribeNetworkConnectionStatus(h, &networkId), 0);
    CHECK_RC(KOV2X_LCM_UnsubscribeLcmEvent(h, &resultId), 0);
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
}

/* Enrolled and stopped; the batch announced its next download a week ahead. A week and a minute
 * later (the library clock moved) the restarted station asks for its trust list alone. */
static void refresh(void* h, const char* conf)
{
    uint64_t networkId = 0;
    uint64_t resultId = 0;

    subscribe(h, &networkId, &resultId);
    bootstrap(h);
    CHECK_RC(KOV2X_LCM_StopBootstrap(h), 0);
    CHECK_RC(KOV2X_SEC_ShiftTime(h, 7 * 24 * 60 + 1, KOV2X_SEC_TIME_MINUTES), 0);
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
    forgetEvents();
    h = NULL;
    CHECK_RC(KOV2X_SEC_Initialize(conf, &h), 0);
    if (h == NULL)
        return;
    subscribe(h, &networkId, &resultId);
    CHECK(waitForNetwork(0, 200, 2, 20));
    printf("seen refreshed\n");
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
}

/* A failing trust-list exchange: the expected event comes, and the station never enrols. */
static void noEnrolment(void* h, int scenarioTimeout)
{
    uint64_t networkId = 0;
    uint64_t resultId = 0;
    uint32_t config = 0;
    uint32_t crl = 0;
    uint32_t certs = 0;
    subscribe(h, &networkId, &resultId);
    CHECK_RC(KOV2X_LCM_StartBootstrap(h), 0);
    if (scenarioTimeout) {
        CHECK(waitForNetwork(0, 408, 1, 20));
        CHECK(waitForNetwork(0, 408, 0, 20));
        CHECK(findNetwork(0, 0, 408, 1) < findNetwork(0, 0, 408, 0));
    } else {
        CHECK(waitForResult(KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR, 20));
    }
    CHECK(securityState(h) < KOV2X_LCM_STATE_ENROLLED_AND_UNAUTHORISED);
    CHECK(findNetwork(0, 1, 200, 2) < 0);
    CHECK(activeCertificates(h) == 0);
    authorization(h, 0, &config, &crl, &certs);
    CHECK(config == 0 && certs == 0);
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
}

/* The download answered 414: the lifecycle records and the station's certificates go, the trust
 * anchors stay (read while the driver holds the next trust list back); then the request is made
 * again and its certificates arrive. */
static void reset414(void* h, const char* dir)
{
    uint64_t networkId = 0;
    uint64_t resultId = 0;
    uint32_t config = 1;
    uint32_t crl = 1;
    uint32_t certs = 1;
    subscribe(h, &networkId, &resultId);
    CHECK_RC(KOV2X_LCM_StartBootstrap(h), 0);
    CHECK(waitForNetwork(2, 414, 0, 20));
    CHECK(securityState(h) < KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE);
    CHECK(activeCertificates(h) == 0);
    authorization(h, 0, &config, &crl, &certs);
    CHECK(config == 0 && crl == 0 && certs == 0);
    CHECK(anchorsInStore(h, dir) == 3);

    CHECK(waitForState(h, KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE, 30));
    CHECK(activeCertificates(h) > 0);
    signAndVerify(h, "after the 414");
    CHECK_RC(KOV2X_SEC_Deinitialize(h), 0);
}

int main(int argc, char** argv)
{
    void* h = NULL;
    char conf[4096];
    const char* scenario;

    if (argc < 3) {
        fprintf(stderr, "usage: %s FIXTURE_DIR SCENARIO\n", argv[0]);
        return 2;
    }
    scenario = argv[2];
    snprintf(conf, sizeof conf, "%s/zel.conf", argv[1]);
    CHECK_RC(KOV2X_SEC_Initialize(conf, &h), 0);
    if (h == NULL)
        return 1;
    if (strcmp(scenario, "enrol") == 0)
        enrol(h, conf);
    else if (strcmp(scenario, "badctl") == 0)
        noEnrolment(h, 0);
    else if (strcmp(scenario, "timeout") == 0)
        noEnrolment(h, 1);
    else if (strcmp(scenario, "refresh") == 0)
        refresh(h, conf);
    else if (strcmp(scenario, "reset414") == 0)
        reset414(h, argv[1]);
    else {
        fprintf(stderr, "unknown scenario %s\n", scenario);
        KOV2X_SEC_Deinitialize(h);
        return 2;
    }
    CHECK(userSeen);
    /* the proxy library's threads end here */
    CHECK_RC(KOV2X_SEC_BRELIN_Shutdown(), 0);
    printf("%d failed checks\n", failures);
    fflush(stdout);
    return failures == 0 ? 0 : 1;
}
