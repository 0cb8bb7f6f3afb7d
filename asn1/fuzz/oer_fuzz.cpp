// Decodes hostile input as one PDU type. Whatever decodes must re-encode to the same octets
// (the decoder accepts canonical forms only) and decode again to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1rt/test_values.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OSRTCtxtPtr ctx(new ASN1Context);
  const asn1rt::TypeDesc& d = V2X_FUZZ_DESC;
  asn1rt::testing::AlignedValue a(d.size), b(d.size);
  int rc = asn1rt::oerDecode(ctx.get(), d, data, size, a.get());
  if (rc != 0) {
    if (ctx->getLastError() == 0 || ctx->errorText().empty()) std::abort();
    rtxErrReset(ctx.get());
    rtxMemFree(ctx.get());
    return 0;
  }
  std::vector<OSOCTET> out(size + 16);
  size_t len = 0;
  if (asn1rt::oerEncode(ctx.get(), d, a.get(), out.data(), out.size(), &len) != 0) std::abort();
  if (len != size || (size && std::memcmp(out.data(), data, size) != 0)) std::abort();
  if (asn1rt::oerDecode(ctx.get(), d, out.data(), len, b.get()) != 0) std::abort();
  if (!asn1rt::equal(d, a.get(), b.get())) std::abort();
  if (size <= 4096) {  // the JSON side is slow on large octet strings and has its own tests
    std::string text;
    if (asn1rt::jerEncode(ctx.get(), d, a.get(), text) == 0) {
      if (asn1rt::jerDecode(ctx.get(), d, text.data(), text.size(), b.get()) != 0) std::abort();
      if (!asn1rt::equal(d, a.get(), b.get())) std::abort();
    }
    rtxErrReset(ctx.get());
    (void)asn1rt::print(d, a.get());
  }
  rtxMemFree(ctx.get());
  return 0;
}
