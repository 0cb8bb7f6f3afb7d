/* The public header must compile on its own as C. */
#include "qv2x_radio.h"

_Static_assert(sizeof(qv2x_radio_callbacks_t) == 8 * sizeof(void *), "eight pointer-sized callback entries");
_Static_assert(sizeof(qv2x_channel_params_t) == 32, "four words and 16 unread bytes");
_Static_assert(offsetof(qv2x_channel_params_ext_t, params) == 4, "one leading word");
_Static_assert(offsetof(qv2x_tx_packet_t, v2xid) == 2, "packed packet");
_Static_assert(offsetof(qv2x_tx_packet_t, dst_l2id) == 12, "packed packet");
_Static_assert(offsetof(qv2x_tx_packet_t, length) == 16, "packed packet");
/* 20 is no multiple of 8, so with 8-byte pointers only a packed struct has the pointer here;
   natural alignment would move it to 24. */
_Static_assert(offsetof(qv2x_tx_packet_t, data) == 20, "packed packet");
_Static_assert(offsetof(qv2x_rx_indication_t, rx_meta_word16) == 8, "indication layout");
_Static_assert(offsetof(qv2x_rx_indication_t, rx_level_a_cdb) == 20, "indication layout");
_Static_assert(offsetof(qv2x_rx_indication_t, length) == 28, "indication layout");
/* Tests the alignment instead of a fixed offset, so it holds for 4-byte and 8-byte pointers alike. */
_Static_assert(offsetof(qv2x_rx_indication_t, data) % sizeof(void *) == 0, "pointer laid out for the target");
_Static_assert(offsetof(qv2x_cv2x_params_t, value) % 8 == 0, "value pointer on an 8-byte boundary");
_Static_assert(sizeof(qv2x_radio_status_t) == 16, "kind, value, eight zero bytes");

/* Declared first so that the definition below has a prototype in scope, as builds that warn about
   missing prototypes expect. */
int qv2x_header_check(void);
int qv2x_header_check(void) { return QV2X_RADIO_ENOTREADY; }
