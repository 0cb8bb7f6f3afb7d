/* A C99 caller of libkovrav2x, built twice: linked directly to the library, and loading it with
 * dlopen (KOV2X_TEST_DLOPEN). It walks the message road through the C interface alone:
 *
 *   c_api_program FIXTURE_DIR             (linked)
 *   c_api_program FIXTURE_DIR LIBRARY     (dlopen)
 *
 * FIXTURE_DIR holds "zel.conf" and the test-PKI files the test driver wrote. A library with the
 * test hook KOV2X_TEST_SetLifecycleState is made ready and walked in full; without it (the
 * delivered library) only what needs no ready station is walked, and the not-ready answers are
 * checked. Exit status 0 when every check held. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#ifdef KOV2X_TEST_DLOPEN
#include <dlfcn.h>
#endif

#include "c_checks.h"
#include "kov2x_sec.h"

/* Walks the C interface from buffers to shutdown and counts the expectations that fail. This one
   list of signatures is expanded into a table of pointers and into the code that fills it, so the
   linked and the dlopen build run the same checks through api. The order in main matters, because
   the verification subscription, the replay memory, the clock and the stored certificates carry
   over from one group of checks to the next. A function added to the interface is covered only
   once it is listed here. */
#define KOV2X_FUNCTIONS(X)                                                                                  \
    X(void, KOV2X_SEC_SetBuffer, (KOV2X_SEC_Buffer*, uint8_t*, uint32_t))                                 \
    X(void, KOV2X_SEC_SetBufferList, (KOV2X_SEC_BufferList*, KOV2X_SEC_Buffer*, uint32_t))                \
    X(uint8_t*, KOV2X_SEC_NewBuffer, (KOV2X_SEC_Buffer*, uint32_t))                                       \
    X(void, KOV2X_SEC_DeleteBuffer, (KOV2X_SEC_Buffer*))                                                  \
    X(void, KOV2X_SEC_DeleteBufferList, (KOV2X_SEC_BufferList*))                                          \
    X(int, KOV2X_SEC_ConvertRcToString, (int, KOV2X_SEC_Buffer*))                                         \
    X(int, KOV2X_SEC_Initialize, (const char*, void**))                                                   \
    X(int, KOV2X_SEC_Deinitialize, (void*))                                                               \
    X(int, KOV2X_LCM_StartBootstrap, (void*))                                                             \
    X(int, KOV2X_LCM_StopBootstrap, (void*))                                                              \
    X(int, KOV2X_LCM_SetBootstrapData, (void*, int, const KOV2X_SEC_BufferList*))                         \
    X(int, KOV2X_LCM_GetAuthorizationInfo, (void*, uint32_t*, uint32_t*, uint32_t*, uint32_t*))           \
    X(int, KOV2X_LCM_GetSecurityState, (void*, uint32_t*))                                                \
    X(int, KOV2X_LCM_GetActiveEECertificates, (void*, KOV2X_SEC_BufferList*))                             \
    X(int, KOV2X_LCM_HardReset, (void*))                                                                  \
    X(int, KOV2X_LCM_SubscribeNetworkConnectionStatus,                                                    \
      (void*, KOV2X_LCM_NetworkStatusCallback, void*, uint64_t*))                                         \
    X(int, KOV2X_LCM_UnsubscribeNetworkConnectionStatus, (void*, uint64_t*))                              \
    X(int, KOV2X_LCM_SubscribeLcmEvent, (void*, KOV2X_LCM_EventCallback, void*, uint64_t*))               \
    X(int, KOV2X_LCM_UnsubscribeLcmEvent, (void*, uint64_t*))                                             \
    X(int, KOV2X_LCM_ConvertRcToString, (int, KOV2X_SEC_Buffer*))                                         \
    X(int, KOV2X_SEC_Parse,                                                                               \
      (void*, const KOV2X_SEC_Buffer*, KOV2X_SEC_SecMsgCtx*, KOV2X_SEC_SecMsgSummary*, KOV2X_SEC_Buffer*)) \
    X(int, KOV2X_SEC_DeleteSecMsgCtx, (KOV2X_SEC_SecMsgCtx*))                                             \
    X(int, KOV2X_SEC_Verify, (void*, KOV2X_SEC_SecMsgCtx))                                                \
    X(int, KOV2X_SEC_VerifyWithPsid, (void*, KOV2X_SEC_SecMsgCtx, uint32_t))                              \
    X(int, KOV2X_SEC_SubscribeVerifyAsync, (void*, KOV2X_SEC_VerifyAsyncCallback))                        \
    X(int, KOV2X_SEC_VerifyAsync, (void*, KOV2X_SEC_SecMsgCtx, void*))                                    \
    X(int, KOV2X_SEC_VerifyAsyncWithPsid, (void*, KOV2X_SEC_SecMsgCtx, uint32_t, void*))                  \
    X(int, KOV2X_SEC_Decrypt, (void*, KOV2X_SEC_SecMsgCtx, KOV2X_SEC_Buffer*))                            \
    X(int, KOV2X_SEC_Sign, (void*, const KOV2X_SEC_Buffer*, uint32_t, uint32_t, KOV2X_SEC_Buffer*))       \
    X(int, KOV2X_SEC_Sign_CertAndKey,                                                                     \
      (void*, const KOV2X_SEC_Buffer*, uint32_t, uint32_t, const KOV2X_SEC_Buffer*, const KOV2X_SEC_Buffer*, \
       KOV2X_SEC_Buffer*))                                                                                \
    X(int, KOV2X_SEC_Encrypt, (void*, const KOV2X_SEC_BufferList*, const KOV2X_SEC_Buffer*, KOV2X_SEC_Buffer*)) \
    X(int, KOV2X_SEC_InsertCertificate,                                                                   \
      (void*, const KOV2X_SEC_Buffer*, const KOV2X_SEC_Buffer*, const KOV2X_SEC_Buffer*))                 \
    X(int, KOV2X_SEC_DeleteCertificate, (void*, const KOV2X_SEC_Buffer*))                                 \
    X(int, KOV2X_SEC_GetCertificateFromId, (void*, const KOV2X_SEC_Buffer*, KOV2X_SEC_BufferList*))       \
    X(int, KOV2X_SEC_SubscribeIdChange,                                                                   \
      (void*, KOV2X_SEC_IdChangeCallback, const KOV2X_SEC_Buffer*, void*, uint64_t*))                     \
    X(int, KOV2X_SEC_UnsubscribeIdChange, (void*, uint64_t*))                                             \
    X(int, KOV2X_SEC_TriggerIdChange, (void*))                                                            \
    X(int, KOV2X_SEC_LockId, (void*, uint8_t))                                                            \
    X(int, KOV2X_SEC_UnLockId, (void*))                                                                   \
    X(int, KOV2X_SEC_GetCurrentCertificateId, (void*, uint32_t, KOV2X_SEC_Buffer*))                       \
    X(int, KOV2X_SEC_GetVersion, (void*, uint32_t, KOV2X_SEC_Buffer*))                                    \
    X(int, KOV2X_SEC_SetLocation, (void*, KOV2X_SEC_Location))                                            \
    X(int, KOV2X_SEC_BRELIN_Shutdown, (void))                                                             \
    X(int, KOV2X_SEC_BRELIN_GetHedHsmIVD, (void*, int, KOV2X_SEC_Buffer*))                                \
    X(int, KOV2X_SEC_GetTime32, (void*, uint32_t*))                                                       \
    X(int, KOV2X_SEC_GetTime64, (void*, uint64_t*))                                                       \
    X(int, KOV2X_SEC_ShiftTime, (void*, int64_t, int))                                                    \
    X(int, KOV2X_SEC_ChangeTime, (void*, const char*))                                                    \
    X(int, KOV2X_SEC_Time32ToHumanReadable, (uint32_t, uint16_t*, uint16_t*, uint16_t*))                  \
    X(int, KOV2X_SEC_Time64ToHumanReadable, (uint64_t, uint16_t*, uint16_t*, uint16_t*))

/* One pointer per listed function, plus the test hook. The hook may stay NULL, and main takes that
   as the sign of a library whose station cannot be made ready. */
struct Api {
/* Turns an entry into a member named like its export, for example int (*KOV2X_SEC_LockId)(void*,
   uint8_t), so calls read like the real ones with api. in front. */
#define X(ret, name, args) ret(*name) args;
    KOV2X_FUNCTIONS(X)
#undef X
    int (*setLifecycleState)(void*, uint32_t);
};

static struct Api api;
/* Decides the exit status. Its address also serves main as a recognisable value that no Initialize
   would hand out. */
static int failures = 0;

#ifdef KOV2X_TEST_DLOPEN
static void* library;

static int loadApi(const char* path)
{
    void* symbol;
    /* RTLD_NOW makes an unresolved dependency fail here with a message instead of at some later
       call. RTLD_LOCAL keeps the library's symbols out of the look-up for other modules. */
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
        return 0;
    }
/* The first export that cannot be found ends the load, so past this point no listed pointer is
   NULL. The address is copied as bytes because ISO C defines no conversion from an object pointer
   to a function pointer. */
#define X(ret, name, args)                                      \
    symbol = dlsym(library, #name);                             \
    if (symbol == NULL) {                                       \
        fprintf(stderr, "missing export %s\n", #name);          \
        return 0;                                               \
    }                                                           \
    memcpy(&api.name, &symbol, sizeof symbol);
    KOV2X_FUNCTIONS(X)
#undef X
    symbol = dlsym(library, "KOV2X_TEST_SetLifecycleState");
    /* Absence is no error here, unlike for the listed functions. The pointer then keeps the NULL
       of static storage. */
    if (symbol != NULL)
        memcpy(&api.setLifecycleState, &symbol, sizeof symbol);
    return 1;
}
#else
/* Declared by hand because the hook is not in the list above. The linked build refers to it
   directly and so links only against a library that has it. */
int KOV2X_TEST_SetLifecycleState(void* handle, uint32_t state);

static int loadApi(const char* path)
{
    (void)path;
/* A plain assignment lets the compiler compare the signature in the list with the prototype in the
   header, a check the dlopen build cannot make. */
#define X(ret, name, args) api.name = name;
    KOV2X_FUNCTIONS(X)
#undef X
    api.setLifecycleState = KOV2X_TEST_SetLifecycleState;
    return 1;
}
#endif

/* ---- fixtures ---------------------------------------------------------------------------- */

static const char* fixtureDir;

/* A span of octets without an ownership mark. Data from readFixture is on the heap and is freed by
   whoever read it; other uses point at local arrays and must not be freed. */
typedef struct {
    uint8_t* data;
    uint32_t length;
} Bytes;

/* Reads a whole file into heap memory the caller frees. A file that cannot be opened counts as a
   failure and gives NULL with length 0, and the program goes on. */
static Bytes readFixture(const char* name)
{
    char path[4096];
    Bytes b = {NULL, 0};
    FILE* f;
    long size;
    snprintf(path, sizeof path, "%s/%s", fixtureDir, name);
    f = fopen(path, "rb");
    if (f == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        ++failures;
        return b;
    }
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* At least one byte is requested, since malloc(0) may return NULL. An empty file thus still
       differs from one that could not be opened. */
    b.data = (uint8_t*)malloc(size > 0 ? (size_t)size : 1u);
    b.length = (uint32_t)size;
    if (size > 0 && fread(b.data, 1, (size_t)size, f) != (size_t)size) {
        fprintf(stderr, "cannot read %s\n", path);
        ++failures;
    }
    fclose(f);
    return b;
}

/* Lends the octets to the interface without copying. The buffer is marked not owned, which matters
   because the data comes from malloc or a local array while the library would release it with
   delete[]. The Bytes must outlive the buffer. */
static KOV2X_SEC_Buffer view(const Bytes* b)
{
    KOV2X_SEC_Buffer buffer;
    api.KOV2X_SEC_SetBuffer(&buffer, b->data, b->length);
    return buffer;
}

/* ---- the lifecycle functions without an SCMS ---------------------------------------------- */

static void onNetworkStatus(const KOV2X_LCM_NetworkConnectionStatusList* list, void* user)
{
    (void)list;
    (void)user;
}

static void onLcmEvent(uint32_t code, void* user)
{
    (void)code;
    (void)user;
}

/* Checks the lifecycle functions on a freshly opened handle. main calls this before it inserts any
   certificate, so the look-up for active certificates must fail and the hard reset near the end
   meets a station with nothing in it. */
static void lifecycleAtRest(void* h)
{
    /* The starting values 99 and 1 differ from the expected answers, so a call that returns 0
       without writing its results is noticed. */
    uint32_t state = 99;
    uint32_t status = 99;
    uint32_t times[3] = {1, 1, 1};
    uint64_t networkId = 0;
    uint64_t eventId = 0;
    uint8_t one = 3;
    uint8_t two[2] = {3, 0};
    KOV2X_SEC_Buffer name;
    KOV2X_SEC_Buffer element;
    KOV2X_SEC_Buffer elements[2];
    KOV2X_SEC_BufferList data;
    /* A count of 7 beside null items is a pattern no successful call would leave, which makes an
       untouched list recognisable. */
    KOV2X_SEC_BufferList list = {NULL, 7};

    CHECK_RC(api.KOV2X_LCM_ConvertRcToString(2001, &name), 0);
    /* The name is compared by length first and then by bytes, because nothing promises a
       terminating zero. It is borrowed, so there is nothing to release. */
    CHECK(name.owned == 0 && name.length == strlen("KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR") &&
          memcmp(name.data, "KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR", name.length) == 0);
    /* A code without a name fails with 9999 and still sets a text: "Unknown LcmResultCode", 7 + 1
       + 13 = 21 characters. */
    CHECK_RC(api.KOV2X_LCM_ConvertRcToString(4001, &name), 9999);
    CHECK(name.length == 21 && memcmp(name.data, "Unknown LcmResultCode", 21) == 0);

    CHECK_RC(api.KOV2X_LCM_GetSecurityState(NULL, &state), 9999);
    CHECK_RC(api.KOV2X_LCM_GetSecurityState(h, NULL), 9999);
    CHECK_RC(api.KOV2X_LCM_GetSecurityState(h, &state), 0);
    CHECK(state == KOV2X_LCM_STATE_BEFORE_INITIALIZATION);
    CHECK_RC(api.KOV2X_LCM_GetAuthorizationInfo(h, &status, &times[0], &times[1], &times[2]), 0);
    CHECK(status == 0 && times[0] == 0 && times[1] == 0 && times[2] == 0);
    /* One null place among the four is enough for a refusal. */
    CHECK_RC(api.KOV2X_LCM_GetAuthorizationInfo(h, &status, NULL, &times[1], &times[2]), 9999);
    /* No certificate of a lifecycle: 9999 and the list untouched. */
    CHECK_RC(api.KOV2X_LCM_GetActiveEECertificates(h, &list), 9999);
    CHECK(list.items == NULL && list.count == 7);

    /* Bootstrap data: one byte selects one policy; two elements, or two bytes, are refused; any
     * other kind, and no list, mean every policy. */
    api.KOV2X_SEC_SetBuffer(&element, &one, 1);
    /* The list refers to element itself rather than to a copy, so element has to stay in scope
       while data is used. */
    api.KOV2X_SEC_SetBufferList(&data, &element, 1);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION, &data), 0);
    api.KOV2X_SEC_SetBuffer(&elements[0], &one, 1);
    api.KOV2X_SEC_SetBuffer(&elements[1], &one, 1);
    api.KOV2X_SEC_SetBufferList(&data, elements, 2);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION, &data), 9999);
    api.KOV2X_SEC_SetBuffer(&element, two, 2);
    api.KOV2X_SEC_SetBufferList(&data, &element, 1);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION, &data), 9999);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION, NULL), 9999);
    /* data still holds the two-byte element that was refused just above as a policy selection.
       Success here shows that the contents are not judged for another kind. */
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, 5, &data), 0);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, 2, NULL), 0);
    /* a count beyond any real list, and an element with a length but no data */
    api.KOV2X_SEC_SetBufferList(&data, &element, 89478486u);
    /* Only one element really exists behind this count, so the call has to refuse on the count
       alone, before it walks the array. */
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, 0, &data), 9999);
    api.KOV2X_SEC_SetBuffer(&element, NULL, 1);
    api.KOV2X_SEC_SetBufferList(&data, &element, 1);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(h, 0, &data), 9999);
    CHECK_RC(api.KOV2X_LCM_SetBootstrapData(NULL, 0, NULL), 9999);

    /* Both subscriptions get a place for their id, which is needed again to unsubscribe. The
       handlers ignore what they are given, since only the return codes matter here. */
    CHECK_RC(api.KOV2X_LCM_SubscribeNetworkConnectionStatus(h, onNetworkStatus, NULL, &networkId), 0);
    CHECK_RC(api.KOV2X_LCM_SubscribeLcmEvent(h, onLcmEvent, NULL, &eventId), 0);
    CHECK_RC(api.KOV2X_LCM_SubscribeLcmEvent(h, NULL, NULL, &eventId), 9999);
    CHECK_RC(api.KOV2X_LCM_UnsubscribeNetworkConnectionStatus(h, &networkId), 0);
    CHECK_RC(api.KOV2X_LCM_UnsubscribeLcmEvent(h, &eventId), 0);
    CHECK_RC(api.KOV2X_LCM_UnsubscribeLcmEvent(NULL, &eventId), 9999);
    /* An id given out never, or unsubscribed already: nothing to do, and no failure. */
    eventId = 987654321u;
    CHECK_RC(api.KOV2X_LCM_UnsubscribeLcmEvent(h, &eventId), 0);
    CHECK_RC(api.KOV2X_LCM_UnsubscribeNetworkConnectionStatus(h, &networkId), 0);

    /* Stop without a start, then a hard reset of a station without history. */
    CHECK_RC(api.KOV2X_LCM_StopBootstrap(h), 0);
    CHECK_RC(api.KOV2X_LCM_StopBootstrap(NULL), 9999);
    CHECK_RC(api.KOV2X_LCM_HardReset(NULL), 9999);
    CHECK_RC(api.KOV2X_LCM_HardReset(h), 0);
    CHECK_RC(api.KOV2X_LCM_GetSecurityState(h, &state), 0);
    /* After the reset the station is in the same state as right after Initialize, which is what
       the following groups start from. */
    CHECK(state == KOV2X_LCM_STATE_BEFORE_INITIALIZATION);
    /* Bootstrap is started only with a null handle, so this program never begins a real one. */
    CHECK_RC(api.KOV2X_LCM_StartBootstrap(NULL), 9999);
}

/* ---- the verification callback ----------------------------------------------------------- */

static pthread_mutex_t callbackMutex = PTHREAD_MUTEX_INITIALIZER;
/* Set once in main before any request is made, then only read. The callback compares its own
   thread with it to tell an answer given inside the call from one given by another thread. */
static pthread_t mainThread;
/* This and the four variables below are written under callbackMutex. The checks read the others
   without the lock, but only after callbacksSoFar() has seen the callback counted; taking the same
   mutex there makes the values written before it visible. */
static int callbackCount;
static int callbackCode;
static int callbackOnCaller;
static KOV2X_SEC_SecMsgCtx callbackCtx;
static void* callbackUser;

/* Keeps the arguments of the latest call and counts all calls, so a second answer to one request
   shows in the count even though it overwrites the values. */
static void onVerified(void* user, KOV2X_SEC_SecMsgCtx ctx, int code)
{
    pthread_mutex_lock(&callbackMutex);
    ++callbackCount;
    callbackCode = code;
    callbackCtx = ctx;
    callbackUser = user;
    callbackOnCaller = pthread_equal(pthread_self(), mainThread);
    pthread_mutex_unlock(&callbackMutex);
}

/* Has to run before each request and only after the previous answer has come in; a late callback
   would otherwise be counted for the next request. The code starts at -1 so that silence is not
   taken for success, which is 0. */
static void resetCallback(void)
{
    pthread_mutex_lock(&callbackMutex);
    callbackCount = 0;
    callbackCode = -1;
    callbackCtx = 0;
    callbackUser = NULL;
    callbackOnCaller = 0;
    pthread_mutex_unlock(&callbackMutex);
}

static int callbacksSoFar(void)
{
    int n;
    pthread_mutex_lock(&callbackMutex);
    n = callbackCount;
    pthread_mutex_unlock(&callbackMutex);
    return n;
}

/* Waits (up to 30 s) for a first callback, then a little longer so a second one would show. */
static void awaitCallback(void)
{
    struct timespec tick = {0, 10000000L};
    int i;
    /* Polls every 10 ms, 3000 times at most, which gives the 30 s. The loop below adds 20 more
       ticks, 200 ms, in which a wrongly repeated answer can arrive. Without any callback this
       simply returns, and the check on the count then fails. */
    for (i = 0; i < 3000 && callbacksSoFar() == 0; ++i)
        nanosleep(&tick, NULL);
    for (i = 0; i < 20; ++i)
        nanosleep(&tick, NULL);
}

/* ---- checks ------------------------------------------------------------------------------- */

static void buffers(void)
{
    uint8_t mine[4] = {1, 2, 3, 4};
    KOV2X_SEC_Buffer b;
    KOV2X_SEC_Buffer name;
    uint8_t* made;

    api.KOV2X_SEC_SetBuffer(&b, mine, 4);
    api.KOV2X_SEC_DeleteBuffer(&b); /* not owned: nothing happens */
    /* The whole struct must survive, not just the data: a delete that cleared a borrowed buffer
       would lose the caller's pointer. */
    CHECK(b.data == mine && b.length == 4 && b.owned == 0);

    made = api.KOV2X_SEC_NewBuffer(&b, 16);
    CHECK(made != NULL && b.data == made && b.length == 16 && b.owned == 1);
    /* Writes all 16 bytes, so that a memory checker would notice an allocation smaller than the
       stated length. */
    memset(made, 0xAB, 16);
    api.KOV2X_SEC_DeleteBuffer(&b);
    CHECK(b.data == NULL && b.length == 0 && b.owned == 0);
    /* The second delete meets owned == 0 and must do nothing. */
    api.KOV2X_SEC_DeleteBuffer(&b);

    /* An empty buffer is still an allocation: the pointer is not NULL and owned is 1, so it needs
       its delete like any other. */
    CHECK(api.KOV2X_SEC_NewBuffer(&b, 0) != NULL && b.owned == 1 && b.length == 0);
    api.KOV2X_SEC_DeleteBuffer(&b);
    CHECK(api.KOV2X_SEC_NewBuffer(NULL, 8) == NULL);
    /* These two calls return nothing to check. Coming through them without a crash is the test. */
    api.KOV2X_SEC_SetBuffer(NULL, mine, 4);
    api.KOV2X_SEC_DeleteBufferList(NULL);

    CHECK_RC(api.KOV2X_SEC_ConvertRcToString(6017, &name), 0);
    CHECK(name.owned == 0 && name.length == strlen("KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE") &&
          memcmp(name.data, "KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE", name.length) == 0);
    /* An unknown code fails but still sets a text of 21 characters, as its lifecycle counterpart
       does. */
    CHECK_RC(api.KOV2X_SEC_ConvertRcToString(9108, &name), 9999);
    CHECK(name.length == 21 && memcmp(name.data, "Unknown SecResultCode", 21) == 0);
    /* Success has a name, and no place for it is needed to learn that. */
    CHECK_RC(api.KOV2X_SEC_ConvertRcToString(0, NULL), 0);
}

/* The length is compared first, so memcmp never reads past a shorter buffer. With n == 0 it is
   skipped, because data may then be NULL. */
static int bytesEqual(const KOV2X_SEC_Buffer* b, const uint8_t* want, uint32_t n)
{
    return b->length == n && (n == 0 || memcmp(b->data, want, n) == 0);
}

/* Parses and checks the code; returns the context (the caller deletes it). */
static KOV2X_SEC_SecMsgCtx parse(void* h, const Bytes* message, int want, KOV2X_SEC_SecMsgSummary* summary,
                                 KOV2X_SEC_Buffer* payload)
{
    /* Starts at 0 so that a Parse which stores no context is caught below. */
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_Buffer in = view(message);
    CHECK_RC(api.KOV2X_SEC_Parse(h, &in, &ctx, summary, payload), want);
    /* A context is expected with an error code too, so the caller has to delete it in either case.
       The payload view refers to data reached through the context and must be read before that
       delete. */
    CHECK(ctx != 0);
    return ctx;
}

/* Checks a station that is not ready: parsing works, while verifying, signing and encrypting are
   refused. It must run after the callback is subscribed and before main sets the ready state. */
static void notReady(void* h, const Bytes* signedMessage)
{
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_Buffer payload;
    KOV2X_SEC_Buffer out;
    uint8_t room[512];
    static const uint8_t abc[] = {'a', 'b', 'c'};
    KOV2X_SEC_Buffer in;
    KOV2X_SEC_SecMsgCtx ctx = parse(h, signedMessage, 0, &summary, &payload);
    int marker = 7;

    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), 9999);
    resetCallback();
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, ctx, &marker), 9999);
    /* The count is checked without waiting because a refusal is delivered on the calling thread
       before VerifyAsync returns. The caller thus hears it twice, as return code and as callback. */
    CHECK(callbacksSoFar() == 1 && callbackOnCaller && callbackCode == 9999 && callbackCtx == ctx &&
          callbackUser == &marker);
    /* The cast only satisfies SetBuffer's parameter type. The buffer is passed on as a const
       input, so the constant array is not written. */
    api.KOV2X_SEC_SetBuffer(&in, (uint8_t*)abc, 3);
    api.KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_UNSECURED, &out), KOV2X_SEC_RC_NO_CERTIFICATE_PROVIDED);
    /* The length is still the capacity given, which shows that a refused signing leaves the output
       alone. The Encrypt below uses the same buffer. */
    CHECK(out.length == sizeof room);
    CHECK_RC(api.KOV2X_SEC_Encrypt(h, NULL, &in, &out), 9999);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    CHECK(ctx == 0);
}

/* Before any subscription: nobody would hear an asynchronous outcome, so the signature is checked
 * at once and the call answers with it: 0 for a genuine message, never 0 for a forged one. */
static void withoutSubscriber(void* h)
{
    /* Both fixtures are read afresh here and freed at the end. signed_unheard.oer is used by no
       other group, so accepting it here cannot turn a later verification into a replay. */
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_Buffer payload;
    Bytes genuine = readFixture("signed_unheard.oer");
    Bytes tampered = readFixture("signed_tampered.oer");
    KOV2X_SEC_SecMsgCtx ctx;

    /* 7 is the state main also sets before the checks of a ready station. It is needed here
       because a station that is not ready would refuse to verify at all. */
    CHECK_RC(api.setLifecycleState(h, 7), 0);
    resetCallback();
    ctx = parse(h, &genuine, 0, &summary, &payload);
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, ctx, NULL), 0);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    ctx = parse(h, &tampered, 0, &summary, &payload);
    /* The forged message may appear again later: verification() expects the same crypto failure
       for it, not a replay. */
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, ctx, NULL), KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    CHECK(callbacksSoFar() == 0);
    /* Back to the state before, since notReady() runs later and depends on it. */
    CHECK_RC(api.setLifecycleState(h, 0), 0);
    free(genuine.data);
    free(tampered.data);
}

/* Checks messages that Parse faults. Each of them still yields a context, so each is followed by a
   delete. */
static void parseCodes(void* h)
{
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_Buffer payload;
    Bytes self = readFixture("signed_self.oer");
    Bytes version2 = readFixture("signed_chain.oer");
    Bytes empty = {NULL, 0};
    KOV2X_SEC_SecMsgCtx ctx;

    ctx = parse(h, &self, KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELD, &summary, &payload);
    /* Parse and Verify name different reasons for the same message, so the code from Parse cannot
       stand in for the one from Verify. */
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), KOV2X_SEC_RC_SPDU_PARSING_INVALID_INPUT);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    /* The first delete set ctx to 0, so the second is refused with 9999 instead of freeing the
       message twice. */
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 9999);

    /* Changes the first octet of the copy in memory only. The file stays intact for
       verification(), which reads it again. */
    version2.data[0] = 2;
    ctx = parse(h, &version2, KOV2X_SEC_RC_SPDU_PARSING_INVALID_PROTOCOL_VERSION, &summary, &payload);
    CHECK(summary.contentType == 0);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    /* The empty message comes with a null payload place, which Parse must tolerate even on its
       error path. */
    ctx = parse(h, &empty, KOV2X_SEC_RC_INVALID_INPUT, &summary, NULL);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    CHECK_RC(api.KOV2X_SEC_Verify(h, 0), 9999);
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, 0, NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_Parse(NULL, NULL, &ctx, &summary, NULL), 9999);

    free(self.data);
    free(version2.data);
}

/* Checks verification on a ready station, synchronously and through the callback. The steps build
   on each other: a message is accepted once, and the same message afterwards serves as the replay. */
static void verification(void* h)
{
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_Buffer payload;
    Bytes chain = readFixture("signed_chain.oer");
    Bytes second = readFixture("signed_second.oer");
    Bytes tampered = readFixture("signed_tampered.oer");
    Bytes eeId = readFixture("ee.id");
    static const char text[] = "c-api payload";
    KOV2X_SEC_SecMsgCtx ctx;
    int marker = 1;

    /* Fills the field with a pattern first, so the zeros expected below must have been written by
       Parse and cannot be left over. */
    memset(summary.ssp, 0x5A, sizeof summary.ssp);
    ctx = parse(h, &chain, 0, &summary, &payload);
    CHECK(summary.contentType == 2 && summary.signerType == 2 && summary.psid == 32);
    CHECK(memcmp(summary.signerId, eeId.data, 8) == 0);
    CHECK(summary.ssp[0] == 0 && summary.ssp[3] == 0); /* no bitmap SSP: defined as zero */
    CHECK(summary.generationTime != 0);
    CHECK(bytesEqual(&payload, (const uint8_t*)text, (uint32_t)strlen(text)));
    /* notReady() has already tried to verify this very message and was refused. Success here shows
       that the refused attempt was not remembered as a sighting. */
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), 0);
    /* The first call accepted the message, so an identical second call has to report a replay. */
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), KOV2X_SEC_RC_SPDU_RELEVANCE_REPLAYED_SPDU);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    ctx = parse(h, &tampered, 0, &summary, &payload);
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    /* Asynchronous: queued (0), answered once on the verifier's thread. */
    ctx = parse(h, &second, 0, &summary, &payload);
    resetCallback();
    /* Return code 0 only means queued. The context is used by another thread from here on, so it
       must not be deleted before the callback has arrived. */
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, ctx, &marker), 0);
    awaitCallback();
    /* Checks that the answer came exactly once, from another thread, and with the same context and
       user pointer that were passed in. */
    CHECK(callbacksSoFar() == 1 && callbackCode == 0 && !callbackOnCaller && callbackCtx == ctx &&
          callbackUser == &marker);
    /* The same message again is a replay, within the same window as the synchronous form. */
    resetCallback();
    CHECK_RC(api.KOV2X_SEC_VerifyAsync(h, ctx, &marker), KOV2X_SEC_RC_SPDU_RELEVANCE_REPLAYED_SPDU);
    awaitCallback();
    /* A replay is reported by the return code and by exactly one callback. Waiting first gives a
       wrong second one time to show. */
    CHECK(callbacksSoFar() == 1 && callbackCode == KOV2X_SEC_RC_SPDU_RELEVANCE_REPLAYED_SPDU);
    /* An expected PSID without a profile. */
    resetCallback();
    CHECK_RC(api.KOV2X_SEC_VerifyAsyncWithPsid(h, ctx, 4242, NULL), KOV2X_SEC_RC_SPDU_CONSISTENCY_UNAUTHORIZED_PSID);
    /* No wait is needed, as this refusal is delivered on the calling thread before the call
       returns. */
    CHECK(callbacksSoFar() == 1 && callbackOnCaller);
    /* By now the message is also a replay, yet the answer is the PSID error, so the expected PSID
       is judged first. */
    CHECK_RC(api.KOV2X_SEC_VerifyWithPsid(h, ctx, 4242), KOV2X_SEC_RC_SPDU_CONSISTENCY_UNAUTHORIZED_PSID);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    free(chain.data);
    free(second.data);
    free(tampered.data);
    free(eeId.data);
}

/* Checks unsecured messages, whose exact octets are known in advance, so the output capacity can
   be tested to the byte and the result compared as a whole. */
static void unsecured(void* h)
{
    static const uint8_t abc[] = {'a', 'b', 'c'};
    /* The expected output is six octets: three in front, then the three of the payload abc. */
    static const uint8_t wrapped[] = {0x03, 0x80, 0x03, 0x61, 0x62, 0x63};
    uint8_t room[16];
    KOV2X_SEC_Buffer in;
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_Buffer payload;
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_SecMsgCtx ctx = 0;
    Bytes message;

    api.KOV2X_SEC_SetBuffer(&in, (uint8_t*)abc, 3);
    memset(room, 0xEE, sizeof room);
    api.KOV2X_SEC_SetBuffer(&out, room, 5); /* one byte short */
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_UNSECURED, &out), 9999);
    /* The length is still 5 and the fill pattern intact, so nothing was written, not even the part
       that would have fitted. */
    CHECK(out.length == 5 && room[0] == 0xEE);
    api.KOV2X_SEC_SetBuffer(&out, room, 6);
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_UNSECURED, &out), 0);
    /* room[6] lies just behind the stated capacity. Its pattern shows that the exact fit does not
       write one octet too many. */
    CHECK(bytesEqual(&out, wrapped, 6) && room[6] == 0xEE);

    /* Borrows the local array, so unlike a fixture this message is not freed. */
    message.data = room;
    message.length = 6;
    ctx = parse(h, &message, 0, &summary, &payload);
    CHECK(summary.contentType == 1 && summary.signerType == 0 && bytesEqual(&payload, abc, 3));
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    /* out still has length 6, enough for this payload, so the refusal comes from PSID 4242 and not
       from a lack of room. */
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 4242, KOV2X_SEC_SENDER_UNSECURED, &out), 3021);
}

/* Signed with the station's own certificate: capacity to the byte, then verified. */
static void stationSigning(void* h, const Bytes* ee, const Bytes* eeKey)
{
    static const uint8_t text[] = {'h', 'e', 'l', 'l', 'o'};
    uint8_t room[1024];
    uint32_t size;
    KOV2X_SEC_Buffer in;
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_Buffer cert = view(ee);
    KOV2X_SEC_Buffer key = view(eeKey);
    KOV2X_SEC_Buffer payload;
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_SecMsgCtx ctx;
    Bytes message;

    api.KOV2X_SEC_SetBuffer(&in, (uint8_t*)text, sizeof text);
    api.KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_CERTIFICATE, &out), 0);
    /* The length depends on the certificate and is learned from a first signing. The steps below
       rely on a second signing of the same payload being equally long. */
    size = out.length;
    CHECK(size > 64 && size < sizeof room);
    memset(room, 0xEE, sizeof room);
    api.KOV2X_SEC_SetBuffer(&out, room, size - 1);
    /* One octet short must refuse the whole message. The pattern written just before shows that
       not even a beginning was copied. */
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_CERTIFICATE, &out), 9999);
    CHECK(out.length == size - 1 && room[0] == 0xEE);
    api.KOV2X_SEC_SetBuffer(&out, room, size);
    CHECK_RC(api.KOV2X_SEC_Sign(h, &in, 32, KOV2X_SEC_SENDER_CERTIFICATE, &out), 0);
    CHECK(out.length == size);

    message.data = room;
    message.length = size;
    ctx = parse(h, &message, 0, &summary, &payload);
    CHECK(bytesEqual(&payload, text, sizeof text) && summary.signerType == 2);
    /* Verifying uses the message from the exact-fit signing, so this also proves that it was
       written completely. */
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), 0);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    /* With the caller's certificate and key, in any state. */
    api.KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    /* With a digest the message names its signer without carrying the certificate. The
       verification below therefore needs the station certificate that main inserted. */
    CHECK_RC(api.KOV2X_SEC_Sign_CertAndKey(h, &in, 32, KOV2X_SEC_SENDER_DIGEST, &cert, &key, &out), 0);
    message.length = out.length;
    ctx = parse(h, &message, 0, &summary, &payload);
    CHECK(summary.signerType == 1);
    CHECK_RC(api.KOV2X_SEC_Verify(h, ctx), 0);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    api.KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    /* Certificate and key together with an unsecured sender contradict each other and get a code
       of their own instead of being ignored. */
    CHECK_RC(api.KOV2X_SEC_Sign_CertAndKey(h, &in, 32, KOV2X_SEC_SENDER_UNSECURED, &cert, &key, &out), 3010);
}

/* Encrypts to the station's own certificate id, so the same handle can decrypt again. This depends
   on the encryption key main inserted with that certificate. */
static void encryption(void* h, const Bytes* eeId)
{
    static const uint8_t secret[] = {'s', 'e', 'c', 'r', 'e', 't', '!'};
    uint8_t sealed[1024];
    uint8_t opened[64];
    uint32_t size;
    KOV2X_SEC_Buffer recipient = view(eeId);
    KOV2X_SEC_BufferList recipients;
    KOV2X_SEC_Buffer in;
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_Buffer payload;
    KOV2X_SEC_SecMsgSummary summary;
    KOV2X_SEC_SecMsgCtx ctx;
    Bytes message;

    api.KOV2X_SEC_SetBufferList(&recipients, &recipient, 1);
    api.KOV2X_SEC_SetBuffer(&in, (uint8_t*)secret, sizeof secret);
    api.KOV2X_SEC_SetBuffer(&out, sealed, sizeof sealed);
    CHECK_RC(api.KOV2X_SEC_Encrypt(h, &recipients, &in, &out), 0);
    size = out.length;
    CHECK(size > sizeof secret && size < sizeof sealed);
    /* Same steps as for signing: learn the size, fail with one octet less and keep the length,
       then succeed with exactly that size. */
    api.KOV2X_SEC_SetBuffer(&out, sealed, size - 1);
    CHECK_RC(api.KOV2X_SEC_Encrypt(h, &recipients, &in, &out), 9999);
    CHECK(out.length == size - 1);
    api.KOV2X_SEC_SetBuffer(&out, sealed, size);
    CHECK_RC(api.KOV2X_SEC_Encrypt(h, &recipients, &in, &out), 0);
    CHECK(out.length == size);

    message.data = sealed;
    message.length = size;
    ctx = parse(h, &message, 0, &summary, &payload);
    /* Of an encrypted message only the content type is known before decryption. Signer and PSID
       are 0 because Parse clears the summary first. */
    CHECK(summary.contentType == 3 && summary.signerType == 0 && summary.psid == 0);
    /* For encrypted content the payload is the complete message, not the plaintext. */
    CHECK(payload.data != NULL && bytesEqual(&payload, sealed, size));
    api.KOV2X_SEC_SetBuffer(&out, opened, sizeof secret - 1);
    /* A refusal for lack of room does not use up the context: the same ctx is decrypted
       successfully with a larger buffer just below. */
    CHECK_RC(api.KOV2X_SEC_Decrypt(h, ctx, &out), 9999);
    CHECK(out.length == sizeof secret - 1);
    api.KOV2X_SEC_SetBuffer(&out, opened, sizeof secret);
    CHECK_RC(api.KOV2X_SEC_Decrypt(h, ctx, &out), 0);
    CHECK(bytesEqual(&out, secret, sizeof secret));
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    /* An empty plaintext: the output's length becomes 0. */
    api.KOV2X_SEC_SetBuffer(&in, NULL, 0);
    api.KOV2X_SEC_SetBuffer(&out, sealed, sizeof sealed);
    CHECK_RC(api.KOV2X_SEC_Encrypt(h, &recipients, &in, &out), 0);
    message.length = out.length;
    ctx = parse(h, &message, 0, &summary, &payload);
    api.KOV2X_SEC_SetBuffer(&out, opened, sizeof opened);
    CHECK_RC(api.KOV2X_SEC_Decrypt(h, ctx, &out), 0);
    /* Distinguishes an empty plaintext, which succeeds and sets the length to 0, from a failure,
       which would have left 64. */
    CHECK(out.length == 0);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);

    /* Not encrypted: invalid input, nothing written. */
    message.data = (uint8_t*)secret;
    ctx = 0;
    {
        static const uint8_t wrapped[] = {0x03, 0x80, 0x01, 0x61};
        Bytes plain;
        plain.data = (uint8_t*)wrapped;
        plain.length = sizeof wrapped;
        ctx = parse(h, &plain, 0, &summary, &payload);
    }
    api.KOV2X_SEC_SetBuffer(&out, opened, sizeof opened);
    CHECK_RC(api.KOV2X_SEC_Decrypt(h, ctx, &out), KOV2X_SEC_RC_INVALID_INPUT);
    /* The length is still the capacity, so the error returned before the output was touched. */
    CHECK(out.length == sizeof opened);
    CHECK_RC(api.KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
}

/* Looks the station certificate up and then deletes it. This has to be the last group on the
   handle, because signing and encryption depend on that certificate. */
static void certificates(void* h, const Bytes* ee, const Bytes* eeId)
{
    KOV2X_SEC_Buffer id = view(eeId);
    KOV2X_SEC_BufferList list;
    uint8_t unknown[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    KOV2X_SEC_Buffer none;

    /* list is not initialised beforehand, which is fine on success because items and count are
       both written. */
    CHECK_RC(api.KOV2X_SEC_GetCertificateFromId(h, &id, &list), 0);
    CHECK(list.count == 1 && list.items != NULL && list.items[0].owned == 1 &&
          bytesEqual(&list.items[0], ee->data, ee->length));
    /* Releases the items and the array behind them. The list owns both after a successful look-up. */
    api.KOV2X_SEC_DeleteBufferList(&list);
    CHECK(list.items == NULL && list.count == 0);

    api.KOV2X_SEC_SetBuffer(&none, unknown, 8);
    list.items = NULL;
    list.count = 77;
    CHECK_RC(api.KOV2X_SEC_GetCertificateFromId(h, &none, &list), 9999);
    CHECK(list.items == NULL && list.count == 77);

    CHECK_RC(api.KOV2X_SEC_DeleteCertificate(h, &id), 0);
    /* The second delete finds nothing and fails, unlike the unsubscribe calls, which accept an id
       already gone. */
    CHECK_RC(api.KOV2X_SEC_DeleteCertificate(h, &id), 9999);
    CHECK_RC(api.KOV2X_SEC_GetCertificateFromId(h, &id, &list), 9999);
}

/* ---- identity, information and time ------------------------------------------------------ */

#define MAX_EVENTS 16
/* Records the order of events for identity(). Entries past MAX_EVENTS are dropped and the count
   stops there. */
static KOV2X_SEC_IdChangeEvent events[MAX_EVENTS];
static int eventCount;
static int eventIdsRight; /* every event carried the station's id and the subscriber's id */
/* Must be set before subscribing, since the first events arrive while the subscribe call is still
   running. */
static const uint8_t* expectedStationId;

/* Records the event and checks every argument: the 8-byte station id with a zero byte behind it,
   the borrowed subscriber id "app" and the user pointer. One mismatch clears eventIdsRight for
   good. It always returns true, which agrees to the change. */
static bool onIdChange(KOV2X_SEC_IdChangeEvent event, const uint8_t* certificateId, KOV2X_SEC_Buffer* subscriberId,
                       void* user)
{
    if (eventCount < MAX_EVENTS)
        events[eventCount++] = event;
    if (certificateId == NULL || memcmp(certificateId, expectedStationId, 8) != 0 || certificateId[8] != 0 ||
        subscriberId == NULL || subscriberId->length != 3 || memcmp(subscriberId->data, "app", 3) != 0 ||
        subscriberId->owned != 0 || user != &eventCount)
        eventIdsRight = 0;
    return true;
}

/* Returning false makes the subscription fail. The argument check counts its own failure, as the
   caller sees only the return code. */
static bool refuse(KOV2X_SEC_IdChangeEvent event, const uint8_t* certificateId, KOV2X_SEC_Buffer* subscriberId,
                   void* user)
{
    (void)event;
    (void)certificateId;
    (void)user;
    /* An empty subscriber id comes as a view without data. */
    if (subscriberId == NULL || subscriberId->data != NULL || subscriberId->length != 0)
        ++failures;
    return false;
}

/* Checks the current id and the identity-change events. It runs while the station is not ready, so
   none of this depends on the ready state. events[] is compared by position, so a call inserted
   here that triggers an event shifts every index after it. */
static void identity(void* h, const Bytes* eeId)
{
    uint8_t room[16];
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_Buffer subscriber;
    /* Starts at 77 so that an id written by the call is distinguishable from the old value. */
    uint64_t subscription = 77;
    KOV2X_SEC_Location here = {374000000, 1270000000, 10};

    memset(room, 0xEE, sizeof room);
    api.KOV2X_SEC_SetBuffer(&out, room, 7); /* one byte short */
    CHECK_RC(api.KOV2X_SEC_GetCurrentCertificateId(h, 32, &out), 9999);
    CHECK(out.length == 7 && room[0] == 0xEE);
    api.KOV2X_SEC_SetBuffer(&out, room, 8);
    CHECK_RC(api.KOV2X_SEC_GetCurrentCertificateId(h, 32, &out), 0);
    CHECK(bytesEqual(&out, eeId->data, 8));
    api.KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    CHECK_RC(api.KOV2X_SEC_GetCurrentCertificateId(h, 4242, &out), 9999);
    CHECK(out.length == sizeof room);

    expectedStationId = eeId->data;
    eventCount = 0;
    eventIdsRight = 1;
    api.KOV2X_SEC_SetBuffer(&subscriber, (uint8_t*)"app", 3);
    CHECK_RC(api.KOV2X_SEC_SubscribeIdChange(h, onIdChange, &subscriber, &eventCount, &subscription), 0);
    /* Subscribing already runs one change, prepare then commit, so two events are there when the
       call returns. */
    CHECK(subscription != 0 && eventCount == 2 && events[0] == KOV2X_SEC_ID_CHANGE_PREPARE &&
          events[1] == KOV2X_SEC_ID_CHANGE_COMMIT);
    {
        /* Every refusal leaves the subscription id 0; a null handle writes nothing. */
        KOV2X_SEC_Buffer noData;
        uint64_t refused = 77;
        noData.data = NULL;
        noData.length = 3;
        noData.owned = 0;
        CHECK_RC(api.KOV2X_SEC_SubscribeIdChange(h, refuse, NULL, NULL, &refused), 9999);
        CHECK(refused == 0);
        refused = 77;
        CHECK_RC(api.KOV2X_SEC_SubscribeIdChange(h, NULL, NULL, NULL, &refused), 9999);
        CHECK(refused == 0);
        refused = 77;
        CHECK_RC(api.KOV2X_SEC_SubscribeIdChange(h, onIdChange, &noData, &eventCount, &refused), 9999);
        /* An id with a length but no data is refused before the callback is asked, so the event
           count is still 2. */
        CHECK(refused == 0 && eventCount == 2);
        refused = 77;
        CHECK_RC(api.KOV2X_SEC_SubscribeIdChange(NULL, onIdChange, &subscriber, &eventCount, &refused), 9999);
        /* With a null handle the call returns before it sets the id to 0, so 77 remains. */
        CHECK(refused == 77);
    }
    /* Locked: the change is prepared and then given up. */
    CHECK_RC(api.KOV2X_SEC_LockId(h, 30), 0);
    /* The lock refuses the change only after the subscriber was told to prepare. An abort follows,
       which takes the count from 2 to 4. */
    CHECK_RC(api.KOV2X_SEC_TriggerIdChange(h), 9999);
    CHECK(eventCount == 4 && events[2] == KOV2X_SEC_ID_CHANGE_PREPARE && events[3] == KOV2X_SEC_ID_CHANGE_ABORT);
    /* Ends the lock at once, so the program does not wait out the 30 seconds. */
    CHECK_RC(api.KOV2X_SEC_UnLockId(h), 0);
    CHECK_RC(api.KOV2X_SEC_UnsubscribeIdChange(h, &subscription), 0);
    CHECK(eventCount == 5 && events[4] == KOV2X_SEC_ID_CHANGE_UNSUBSCRIBE);
    /* Unsubscribed already: nobody is told again, and no failure. */
    CHECK_RC(api.KOV2X_SEC_UnsubscribeIdChange(h, &subscription), 0);
    CHECK(eventCount == 5);
    CHECK(eventIdsRight);
    CHECK_RC(api.KOV2X_SEC_TriggerIdChange(NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_SetLocation(h, here), 0);
    CHECK_RC(api.KOV2X_SEC_SetLocation(NULL, here), 9999);
}

/* Checks the version texts and the module value. GetVersion replaces the length with what it
   wrote, so the buffer is set up again before each call; otherwise the next one would see the
   shorter capacity. */
static void information(void* h)
{
    char text[32];
    KOV2X_SEC_Buffer out;

    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, sizeof text);
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 0, &out), 0);
    CHECK(out.length == 15 && memcmp(text, "5.3.39-hotfix.1", 15) == 0);
    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, sizeof text);
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 9, &out), 0); /* unknown kinds: the whole text */
    CHECK(out.length == 15);
    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, sizeof text);
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 3, &out), 0);
    /* Kind 3 picks a single part of the text, here the third number of 5.3.39. */
    CHECK(out.length == 2 && memcmp(text, "39", 2) == 0);
    memset(text, '#', sizeof text);
    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, 4); /* cut to the capacity */
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 0, &out), 0);
    /* Four characters are written and the '#' behind them stays, so the text is cut with success
       and without a terminating zero. */
    CHECK(out.length == 4 && memcmp(text, "5.3.#", 5) == 0);
    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, 0);
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 0, &out), 9999);
    api.KOV2X_SEC_SetBuffer(&out, NULL, 8);
    CHECK_RC(api.KOV2X_SEC_GetVersion(h, 0, &out), 9999);
    CHECK_RC(api.KOV2X_SEC_GetVersion(NULL, 0, &out), 9999);

    /* The software engine has no hardware security module. */
    api.KOV2X_SEC_SetBuffer(&out, (uint8_t*)text, sizeof text);
    /* The handle is valid, so this refusal comes from the missing module and not from the argument
       check. */
    CHECK_RC(api.KOV2X_SEC_BRELIN_GetHedHsmIVD(h, 1, &out), 9999);
    CHECK(out.length == sizeof text);
    CHECK_RC(api.KOV2X_SEC_BRELIN_GetHedHsmIVD(NULL, 1, &out), 9999);
}

/* Signed 64 bits, so that taking hours, days or the 60 s tolerance off it in the checks cannot
   wrap around. */
static int64_t systemTime32(void)
{
    return (int64_t)time(NULL) - 1072915200; /* 2004-01-01, no leap seconds configured */
}

/* Checks reading, setting and shifting the clock and the date conversions. The clock keeps running
   during the test, so most readings are accepted within a window of 60 s. */
static void timeFunctions(void* h)
{
    uint32_t t32 = 0;
    uint64_t t64 = 0;
    uint16_t y = 1, m = 1, d = 1;

    CHECK_RC(api.KOV2X_SEC_GetTime32(h, NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_GetTime32(NULL, &t32), 9999);
    CHECK_RC(api.KOV2X_SEC_GetTime64(h, NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    CHECK((int64_t)t32 >= systemTime32() - 60 && (int64_t)t32 <= systemTime32() + 60);
    CHECK_RC(api.KOV2X_SEC_GetTime64(h, &t64), 0);
    /* Time64 counts microseconds, so dividing by 1000000 makes it comparable. It is read after t32
       and can therefore be later but not earlier. */
    CHECK(t64 / 1000000u >= t32 && t64 / 1000000u <= (uint64_t)t32 + 60);

    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "20250101"), 0);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    /* From 2004-01-01 to 2025-01-01 are 21 * 365 + 6 leap days = 7671 days, times 86400 =
       662774400 s. */
    CHECK(t32 >= 662774400u && t32 < 662774400u + 60);
    /* Month and day need two digits. With dashes or without them, the full form is accepted. */
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "2025-1-1"), 9999);
    /* A day past the end of its month names no date: refused, the clock stays on 2025-01-01. */
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "2026-02-30"), 9999);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    CHECK(t32 >= 662774400u && t32 < 662774400u + 60);
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "2026-03-02"), 0);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    /* 7671 days to 2025-01-01, then 365 + 31 + 28 + 1 more, make 8096 days, times 86400 =
       699494400 s. */
    CHECK(t32 >= 699494400u && t32 < 699494400u + 60);
    CHECK_RC(api.KOV2X_SEC_Time32ToHumanReadable(t32, &y, &m, &d), 0);
    CHECK(y == 2026 && m == 3 && d == 2);
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, NULL), 0); /* back on the system time */
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    CHECK((int64_t)t32 >= systemTime32() - 60);
    /* Past the end of Time32 (where Time32 would wrap and Time64 go on), or before 2004: refused,
     * and the clock stays where it was. */
    CHECK_RC(api.KOV2X_SEC_ShiftTime(h, -1, KOV2X_SEC_TIME_HOURS), 0);
    CHECK_RC(api.KOV2X_SEC_ShiftTime(h, 150, KOV2X_SEC_TIME_YEARS), 9999);
    /* An amount this large would overflow when converted to seconds, so it has to be refused
       without being computed blindly. */
    CHECK_RC(api.KOV2X_SEC_ShiftTime(h, INT64_MAX, KOV2X_SEC_TIME_YEARS), 9999);
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "9999-12-31 23:59:59"), 9999);
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "2003-12-31"), 9999);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    /* Exactly one hour behind the system: the shift of -1 hour made before the four refusals is
       still in force. */
    CHECK((int64_t)t32 <= systemTime32() - 3600 + 60 && (int64_t)t32 >= systemTime32() - 3600 - 60);
    CHECK_RC(api.KOV2X_SEC_GetTime64(h, &t64), 0);
    CHECK(t64 / 1000000u >= t32 && t64 / 1000000u <= (uint64_t)t32 + 60);
    CHECK_RC(api.KOV2X_SEC_ShiftTime(h, -1, KOV2X_SEC_TIME_DAYS), 0);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    /* A second shift replaces the first. Added together, an hour and a day would be 90000 s,
       outside this window around 86400. */
    CHECK((int64_t)t32 <= systemTime32() - 86400 + 60 && (int64_t)t32 >= systemTime32() - 86400 - 60);
    CHECK_RC(api.KOV2X_SEC_ShiftTime(h, 0, KOV2X_SEC_TIME_HOURS), 0);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    CHECK((int64_t)t32 >= systemTime32() - 60);
    CHECK_RC(api.KOV2X_SEC_ShiftTime(NULL, 0, 0), 9999);

    CHECK_RC(api.KOV2X_SEC_Time32ToHumanReadable(0, &y, &m, &d), 0);
    CHECK(y == 2004 && m == 1 && d == 1);
    /* The largest Time32 is 49710 days and 23295 s, which is 06:28:15 on 2140-02-07. */
    CHECK_RC(api.KOV2X_SEC_Time32ToHumanReadable(0xFFFFFFFFu, &y, &m, &d), 0);
    CHECK(y == 2140 && m == 2 && d == 7);
    CHECK_RC(api.KOV2X_SEC_Time64ToHumanReadable(662774400ull * 1000000u, &y, &m, &d), 0);
    CHECK(y == 2025 && m == 1 && d == 1);
    /* 0x200000000 seconds are twice the range of Time32, so this shows that the 64-bit conversion
       does not pass through 32 bits. */
    CHECK_RC(api.KOV2X_SEC_Time64ToHumanReadable(0x200000000ull * 1000000u, &y, &m, &d), 0);
    CHECK(y == 2276 && m == 3 && d == 15);
    /* The year is 16 bits: 65535-12-31T23:59:59.999999Z is the last date, a later time is refused. */
    CHECK_RC(api.KOV2X_SEC_Time64ToHumanReadable(2004876230399999999ull, &y, &m, &d), 0);
    CHECK(y == 65535 && m == 12 && d == 31);
    /* One microsecond later the year would be 65536, which 16 bits would turn into 0. */
    CHECK_RC(api.KOV2X_SEC_Time64ToHumanReadable(2004876230400000000ull, &y, &m, &d), 9999);
    /* A refused conversion clears the date, so the values from the successful call before cannot
       be mistaken for its result. */
    CHECK(y == 0 && m == 0 && d == 0);
    CHECK_RC(api.KOV2X_SEC_Time64ToHumanReadable(UINT64_MAX, &y, &m, &d), 9999);
    CHECK(y == 0 && m == 0 && d == 0);

    /* From the second after 2140-02-07T06:28:15Z Time32 holds no time: GetTime32 refuses it while
     * GetTime64 goes on. */
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, "2140-02-07 06:28:14"), 0);
    {
        /* The clock starts at 4294967294, so only two seconds remain before Time32 is exhausted.
           The 30 s limit merely keeps a clock that stands still from hanging the test. */
        const time_t deadline = time(NULL) + 30;
        const struct timespec tick = {0, 20000000};
        int rc = 0;
        /* never a wrapped value on the way */
        while ((rc = api.KOV2X_SEC_GetTime32(h, &t32)) == 0 && t32 >= 4294967294u && time(NULL) < deadline)
            nanosleep(&tick, NULL);
        /* Also fails if the loop ended on a wrapped, small t32, because rc would then be 0. */
        CHECK(rc == 9999);
        CHECK_RC(api.KOV2X_SEC_GetTime64(h, &t64), 0);
        CHECK(t64 >= 4294967296ull * 1000000u);
    }
    /* Returns to the system time, which the groups after this one run on. */
    CHECK_RC(api.KOV2X_SEC_ChangeTime(h, NULL), 0);
    CHECK_RC(api.KOV2X_SEC_GetTime32(h, &t32), 0);
    CHECK((int64_t)t32 >= systemTime32() - 60);
}

/* Entries of a folder, "." and ".." left out; -1 when it cannot be read. */
static int entriesIn(const char* path)
{
    DIR* dir = opendir(path);
    struct dirent* entry;
    int n = 0;
    if (dir == NULL)
        return -1;
    /* Compares the names itself because readdir also returns the folder and its parent, which
       would make an empty folder count 2. */
    while ((entry = readdir(dir)) != NULL)
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            ++n;
    closedir(dir);
    return n;
}

/* Other configuration paths, from a working directory of their own. A missing file in an existing
 * folder is written with the built-in defaults, never with the configuration loaded from the
 * fixture's file before; they select the hardware security module, which does not start here, and
 * the failed start leaves nothing of its own. A directory, a pipe, a device and a file in a folder
 * that does not exist are refused before anything starts: the path is left as it is, and nothing
 * appears in the working directory (no key database of the built-in defaults). */
static void otherConfigurationPaths(void)
{
    struct Case {
        const char* name; /* under the fixture folder, unless absolute */
        int rc;
        char kind;        /* what is there afterwards: directory, pipe, character device; 0: nothing */
    } cases[] = {
        {"missing.conf", 9999, 0},
        {"folder.conf", 9999, 'd'},
        {"pipe.conf", 9999, 'p'},
        {"/dev/null", 9999, 'c'},
        {"nofolder/zel.conf", 9999, 0},
    };
    char path[4096];
    char cwd[4096];
    char here[4096];
    struct stat st;
    void* h = NULL;
    size_t i;

    snprintf(path, sizeof path, "%s/folder.conf", fixtureDir);
    /* The folders and the pipe must not exist yet, so each run of the program needs a fresh
       fixture folder. */
    CHECK(mkdir(path, 0700) == 0);
    snprintf(path, sizeof path, "%s/pipe.conf", fixtureDir);
    /* Nobody writes to this pipe, so a start that opened it for reading would block. It has to be
       recognised by its type beforehand. */
    CHECK(mkfifo(path, 0600) == 0);
    snprintf(here, sizeof here, "%s/cwd", fixtureDir);
    CHECK(mkdir(here, 0700) == 0);
    CHECK(getcwd(cwd, sizeof cwd) != NULL);
    /* Relative names resolve from here until the way back below, so FIXTURE_DIR has to be absolute
       for the paths built in the loop. */
    CHECK(chdir(here) == 0);
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].name[0] == '/')
            snprintf(path, sizeof path, "%s", cases[i].name);
        else
            snprintf(path, sizeof path, "%s/%s", fixtureDir, cases[i].name);
        h = NULL;
        CHECK_RC(api.KOV2X_SEC_Initialize(path, &h), cases[i].rc);
        /* h was reset to NULL, so a handle left behind by a failed start would show. Should a
           start succeed against expectation, it is closed again below. */
        CHECK((h != NULL) == (cases[i].rc == 0));
        if (h != NULL)
            CHECK_RC(api.KOV2X_SEC_Deinitialize(h), 0);
        if (cases[i].kind == 0) {
            /* Covers missing.conf too: a defaults file written on the way must be gone after the
               failed start. */
            CHECK(stat(path, &st) != 0);
        } else {
            CHECK(stat(path, &st) == 0);
            /* Each of these three lines holds trivially unless the case is of its kind, so only
               one of them really tests something per case. */
            CHECK(cases[i].kind != 'd' || S_ISDIR(st.st_mode));
            CHECK(cases[i].kind != 'p' || S_ISFIFO(st.st_mode));
            CHECK(cases[i].kind != 'c' || S_ISCHR(st.st_mode));
        }
        /* Names the case, as the check below is the same line for all five. */
        if (entriesIn(here) != 0)
            fprintf(stderr, "the working directory is not empty after %s\n", cases[i].name);
        CHECK(entriesIn(here) == 0);
    }
    snprintf(path, sizeof path, "%s/nofolder", fixtureDir);
    /* The folder in front of a file name must not be created as a side effect. */
    CHECK(stat(path, &st) != 0);
    CHECK(chdir(cwd) == 0);
}

int main(int argc, char** argv)
{
    /* A recognisable value instead of NULL, so the check after the first Initialize shows that a
       failed start leaves the caller's handle alone. */
    void* h = (void*)&failures;
    char conf[4096];
    Bytes root;
    Bytes ee;
    Bytes eeId;
    Bytes eeKey;
    Bytes eeEncKey;
    Bytes chain;
    KOV2X_SEC_Buffer rootBuffer;
    KOV2X_SEC_Buffer eeBuffer;
    KOV2X_SEC_Buffer signKey;
    KOV2X_SEC_Buffer encKey;

    if (argc < 2) {
        fprintf(stderr, "usage: %s FIXTURE_DIR [LIBRARY]\n", argv[0]);
        return 2;
    }
    fixtureDir = argv[1];
    if (!loadApi(argc > 2 ? argv[2] : NULL))
        return 2;
    mainThread = pthread_self();

    buffers();

    snprintf(conf, sizeof conf, "%s/zel.conf", fixtureDir);
    CHECK_RC(api.KOV2X_SEC_Initialize(NULL, &h), 9999);
    CHECK(h == (void*)&failures);
    CHECK_RC(api.KOV2X_SEC_Initialize(conf, NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_Deinitialize(NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_Initialize(conf, &h), 0);
    /* Everything below needs a working handle, so any failure up to here ends the run. */
    if (failures != 0)
        return 1;
    lifecycleAtRest(h);

    root = readFixture("root.oer");
    ee = readFixture("ee.oer");
    eeId = readFixture("ee.id");
    eeKey = readFixture("ee_sign.key");
    eeEncKey = readFixture("ee_enc.key");
    chain = readFixture("signed_chain.oer");
    rootBuffer = view(&root);
    eeBuffer = view(&ee);
    signKey = view(&eeKey);
    encKey = view(&eeEncKey);

    CHECK_RC(api.KOV2X_SEC_InsertCertificate(h, &rootBuffer, NULL, NULL), 0);
    CHECK_RC(api.KOV2X_SEC_InsertCertificate(h, &rootBuffer, NULL, NULL), 0); /* already there */
    /* The station's own certificate with its keys, before any message brings it to the store. */
    CHECK_RC(api.KOV2X_SEC_InsertCertificate(h, &eeBuffer, &signKey, &encKey), 0);
    /* Must come before the subscription below. The callback is held for the whole process and the
       interface has no call that takes it back. */
    if (api.setLifecycleState != NULL)
        withoutSubscriber(h);
    /* The null callback is tried first, when there is no subscription it could disturb. */
    CHECK_RC(api.KOV2X_SEC_SubscribeVerifyAsync(h, NULL), 9999);
    CHECK_RC(api.KOV2X_SEC_SubscribeVerifyAsync(h, onVerified), 0);
    parseCodes(h);
    /* From the subscription up to the ready state set below is the only stretch in which this
       check holds. */
    notReady(h, &chain);
    identity(h, &eeId);
    information(h);
    timeFunctions(h);

    if (api.setLifecycleState != NULL) {
        CHECK_RC(api.setLifecycleState(h, 7), 0);
        verification(h);
        unsecured(h);
        stationSigning(h, &ee, &eeKey);
        encryption(h, &eeId);
        certificates(h, &ee, &eeId);
    } else {
        printf("no test hook: the road of a ready station is not walked\n");
    }

    /* Closes the station before the next group, which starts others with different configuration
       paths. */
    CHECK_RC(api.KOV2X_SEC_Deinitialize(h), 0);
    otherConfigurationPaths();
    /* Takes no handle and comes last, after every station has been closed. */
    CHECK_RC(api.KOV2X_SEC_BRELIN_Shutdown(), 0);
    free(root.data);
    free(ee.data);
    free(eeId.data);
    free(eeKey.data);
    free(eeEncKey.data);
    free(chain.data);
#ifdef KOV2X_TEST_DLOPEN
    /* After this the pointers in api lead nowhere, so no call through the table may follow. */
    dlclose(library);
#endif
    printf("%d failed checks\n", failures);
    /* 1 means failed checks, while 2 is returned above for wrong arguments or a library that could
       not be loaded. */
    return failures == 0 ? 0 : 1;
}
