/* ossDecode of MessageFrame on hostile bytes. What it accepts must encode again, and that
 * encoding must decode and encode to itself. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "oss_api.h"

static OssGlobal world;
static int ready;

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ready) {
        if (ossinit(&world, &varna) != 0 || ossSetEncodingRules(&world, OSS_PER_UNALIGNED) != 0)
            abort();
        ready = 1;
    }
    if (size == 0 || size > 65536)
        return 0;
    int pdu = MessageFrame_PDU;
    OssBuf in = {(long)size, (unsigned char *)data};
    void *value = NULL;
    if (ossDecode(&world, &pdu, &in, &value) != 0) {
        if (value || in.length != (long)size)
            abort();
        return 0;
    }
    if (in.length != 0)
        abort();

    char text[6000];
    long len = sizeof(text);
    (void)ossPrintPDUToBuffer(&world, pdu, value, text, &len);

    OssBuf enc = {0, NULL};
    if (ossEncode(&world, pdu, value, &enc) != 0)
        abort();
    void *again = NULL;
    OssBuf in2 = enc;
    if (ossDecode(&world, &pdu, &in2, &again) != 0)
        abort();
    OssBuf enc2 = {0, NULL};
    if (ossEncode(&world, pdu, again, &enc2) != 0 || enc2.length != enc.length ||
        memcmp(enc.value, enc2.value, (size_t)enc.length) != 0)
        abort();
    ossFreeBuf(&world, enc.value);
    ossFreeBuf(&world, enc2.value);
    ossFreePDU(&world, pdu, again);
    ossFreePDU(&world, pdu, value);
    return 0;
}
