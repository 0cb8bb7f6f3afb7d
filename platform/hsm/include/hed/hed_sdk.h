/* Calls of the HED HSM SDK as the hardware engine uses them, served by an emulator that keeps
 * its key slots in a file. Every call returns a 32-bit HED status, 0 for success. Records hold
 * 32-bit words in native byte order; bytes not named are zero. */
#ifndef HED_SDK_H
#define HED_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HED_CONN_RECORD_SIZE 300u
#define HED_KEY_DATA_SIZE 916u
#define HED_BN_DATA_SIZE 912u
#define HED_ID_MAX 128u
#define HED_PIN_SIZE 16u
#define HED_GEN_PUBLIC_SLOT 240u

#define HED_KEY_TYPE_TRANSPORT 0x02u
#define HED_KEY_TYPE_SM2 0x50u
#define HED_KEY_TYPE_P256 0x70u

/* Key record: 924 bytes. */
typedef struct hed_key {
    uint8_t type;
    uint8_t slot;
    uint8_t reserved[2];
    uint32_t len;
    uint8_t data[HED_KEY_DATA_SIZE];
} hed_key_t;

/* Big-number record: 916 bytes, value big-endian. */
typedef struct hed_bignum {
    uint32_t len;
    uint8_t data[HED_BN_DATA_SIZE];
} hed_bignum_t;

/* Identifier record: 132 bytes. */
typedef struct hed_id {
    uint32_t len;
    uint8_t id[HED_ID_MAX];
} hed_id_t;

/* PIN record: byte 0 zero, the PIN, its length. */
typedef struct hed_pin {
    uint8_t reserved;
    uint8_t pin[HED_PIN_SIZE];
    uint8_t len;
} hed_pin_t;

typedef struct hed_mech {
    uint32_t mech;
    uint32_t param;
} hed_mech_t;

typedef struct hed_bus_driver hed_bus_driver_t;
typedef struct hed_device hed_device_t;

/* The SPI bus driver and SPI0 device that _api_register expects. */
extern const hed_bus_driver_t* const g_peripheral_bus_driver_PERIPHERAL_SPI;
extern hed_device_t* const p_peripheral_device_PERIPHERAL_SPI0;

uint32_t port_mcu_init(void);
uint32_t _api_register(const hed_bus_driver_t* bus, hed_device_t* device);
uint32_t api_select(uint32_t a, uint32_t b);
uint32_t api_reset(uint8_t* conn, uint32_t* len);
uint32_t api_connect(uint8_t* conn, uint32_t* len);
uint32_t api_verify_pin(const hed_pin_t* pin);
uint32_t api_set_transkey(const hed_key_t* key);
uint32_t api_disconnect(void);
uint32_t api_generate_keypair(hed_key_t* pub, const hed_key_t* slot);
uint32_t api_import_key(const hed_key_t* reserved, const hed_key_t* key, uint32_t a, uint32_t b);
uint32_t api_del_key(uint8_t slot);
uint32_t api_sm2_get_za(const hed_id_t* id, const hed_key_t* pub, uint8_t* za, uint32_t flags);
/* *sig_len: room in sig on entry (0: 64 bytes), length written on return. */
uint32_t api_asym_sign(const hed_key_t* key, const hed_mech_t* mech, const uint8_t* data, uint32_t len, uint8_t* sig,
                       uint32_t* sig_len);
uint32_t v2x_private_key_multiply_add(uint8_t src_slot, uint8_t dst_slot, uint32_t mode, hed_bignum_t m,
                                      hed_bignum_t a, hed_key_t* pub);
/* *out_len: room in out on entry (0: 256 bytes), plaintext length on return. */
uint32_t api_asym_decrypt(const hed_key_t* key, const hed_mech_t* mech, const uint8_t* data, uint32_t len,
                          uint8_t* out, uint32_t* out_len);
uint32_t api_get_random(uint32_t len, uint8_t* out);
uint32_t api_get_IVD(uint32_t type, uint8_t* out, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif
