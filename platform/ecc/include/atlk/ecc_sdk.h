/* Calls of the Craton2 reference system, eHSM and ECC verification services as the hardware
 * engines use them, served by an emulator. Statuses are 0..28, 0 for success. */
#ifndef ATLK_ECC_SDK_H
#define ATLK_ECC_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t atlk_rc_t;

#define ATLK_OK 0
#define ATLK_E_UNSPECIFIED 1
#define ATLK_E_INVALID_ARG 2
#define ATLK_E_INVALID_STATE 4
#define ATLK_E_TIMEOUT 8
#define ATLK_E_CONNECTION_REFUSED 13

#define ECC_CURVE_NIST_P256 1u
#define ECC_CURVE_BRAINPOOL_P256R1 3u
#define ECC_CURVE_BRAINPOOL_P384R1 6u
#define ECC_CURVE_SM2 7u

#define ECC_FIELD_SIZE 48u

/* Verification request: 260 bytes; big numbers least significant byte first, the digest
 * big-endian as given. */
typedef struct ecc_request {
    uint32_t id;
    uint32_t reserved;
    uint32_t curve;
    uint32_t format;
    uint8_t x[ECC_FIELD_SIZE];
    uint8_t y[ECC_FIELD_SIZE];
    uint8_t digest[ECC_FIELD_SIZE];
    uint32_t digest_len;
    uint8_t r[ECC_FIELD_SIZE];
    uint8_t s[ECC_FIELD_SIZE];
} ecc_request_t;

/* Verification response: 212 bytes; status 0 when the signature is valid. */
typedef struct ecc_response {
    uint32_t id;
    uint32_t reserved[2];
    uint32_t status;
    uint32_t format;
    uint8_t rest[192];
} ecc_response_t;

#define ATLK_WAIT_TYPE_TIMEOUT 0u
#define ATLK_WAIT_TYPE_FOREVER 1u

typedef struct atlk_wait {
    uint32_t wait_type;
    uint32_t wait_usec;
} atlk_wait_t;

typedef struct ehsm_service ehsm_service_t;
typedef struct ecc_service ecc_service_t;
typedef struct ecc_socket ecc_socket_t;

atlk_rc_t ref_sys_init(void* a, void* b, void* c, void* d);
atlk_rc_t ehsm_service_get(const char* name, ehsm_service_t** service);
atlk_rc_t ecc_service_get(const char* name, ecc_service_t** service);
atlk_rc_t ecc_socket_create(ecc_service_t* service, ecc_socket_t** socket);
atlk_rc_t ecc_socket_delete(ecc_socket_t* socket);
/* Queues one verification without waiting. */
atlk_rc_t ecc_request_send(ecc_socket_t* socket, const ecc_request_t* request, void* reserved);
/* The next response, waiting as wait says: forever, or at most wait_usec (then ATLK_E_TIMEOUT). */
atlk_rc_t ecc_response_receive(ecc_socket_t* socket, ecc_response_t* response, const atlk_wait_t* wait);
const char* atlk_rc_to_str(atlk_rc_t rc);

#ifdef __cplusplus
}
#endif

#endif
