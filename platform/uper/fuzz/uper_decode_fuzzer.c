/* ossDecode of MessageFrame on hostile bytes. What it accepts must encode again to the same
 * value (compared as printed), and that encoding must decode and encode to itself. A re-encoding
 * as long as the input is the input (only the padding bits of the last octet may differ): the
 * decoder may drop what a canonical encoding leaves out (unknown extensions, non-minimal forms),
 * which always shortens it, but never change a value it kept. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "oss_api.h"

static OssGlobal world;
static int ready;
static char text[16384], text2[16384];

/* The printed value, or NULL when it does not fit. */
static const char *print(int pdu, void *value, char *buf, size_t size)
{
    long len = (long)size;
    return ossPrintPDUToBuffer(&world, pdu, value, buf, &len) == 0 ? buf : NULL;
}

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

    OssBuf enc = {0, NULL};
    if (ossEncode(&world, pdu, value, &enc) != 0)
        abort();
    if (enc.length == (long)size &&
        (memcmp(enc.value, data, size - 1) != 0 || (enc.value[size - 1] & ~data[size - 1]) != 0))
        abort();
    void *again = NULL;
    OssBuf in2 = enc;
    if (ossDecode(&world, &pdu, &in2, &again) != 0)
        abort();
    const char *a = print(pdu, value, text, sizeof text), *b = print(pdu, again, text2, sizeof text2);
    if ((a == NULL) != (b == NULL) || (a && strcmp(a, b) != 0))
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
