// Canonical OER (X.696 COER) encoder and strict decoder over the type descriptors.
#include <cstring>
#include <string>

#include "internal.h"

namespace asn1rt {
using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Decoder

struct Reader {
  // The cursor invariant is pos <= len, with p fixed at the start of the window. Code checks
  // left() before it moves pos, because left() subtracts unsigned values and would wrap if pos
  // ever passed len.
  const OSOCTET* p;
  size_t len;
  size_t pos;
  OSRTContext* ctx;
  // Shared by pointer with the nested readers that decOpen creates, so an inner value sees the
  // same enclosing sequences as the outer one.
  Frames* frames;
  int depth;

  size_t left() const { return len - pos; }
  // Prefixes the type's name and hands back what setError returns, so a decoder can report and
  // leave in one return statement.
  int fail(int code, const TypeDesc& d, const char* what) {
    return ctx->setError(code, std::string(d.name) + ": " + what);
  }
};

// Evaluates x once and returns its code from the enclosing function if it is not zero. The
// do/while makes it a single statement, usable under an unbraced if or for. The early return skips
// whatever follows, including frames->pop() and --depth, which is acceptable because an error ends
// the whole decode or encode.
#define TRY(x)          \
  do {                  \
    int rc_ = (x);      \
    if (rc_ != 0) return rc_; \
  } while (0)

// Declared ahead because the container decoders recurse through it: decValue calls decSequence,
// which comes back through decMember.
int decValue(Reader& r, const TypeDesc& d, void* v);

// Length determinant; the value is checked against the octets that follow.
int decLength(Reader& r, const TypeDesc& d, size_t* out) {
  // Short form is one octet below 0x80. Otherwise the low seven bits give the number of length
  // octets: 82 01 00 has k = 2 and yields 256. Success guarantees that *out octets are available
  // at r.pos, so callers copy without checking again.
  if (r.left() < 1) return r.fail(RTERR_ENDOFBUF, d, "input ends before a length");
  OSOCTET b = r.p[r.pos++];
  if (b < 0x80) {
    *out = b;
  } else {
    unsigned k = b & 0x7F;
    if (k == 0) return r.fail(RTERR_BADVALUE, d, "indefinite length form");
    if (k > 8) return r.fail(RTERR_BADVALUE, d, "length of length exceeds 8 octets");
    if (r.left() < k) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a length");
    // This check and the one for values below 128 leave one accepted spelling per length: 82 00 80
    // and 81 7F are refused, while 81 80 is the proper form of 128.
    if (r.p[r.pos] == 0) return r.fail(RTERR_NONCANON, d, "length with a leading zero octet");
    uint64_t n = 0;
    for (unsigned i = 0; i < k; ++i) n = (n << 8) | r.p[r.pos++];
    if (n < 0x80) return r.fail(RTERR_NONCANON, d, "long form for a length below 128");
    // Compared while still 64 bits wide, so the narrowing to size_t below cannot drop high bits on
    // a platform with a 32-bit size_t.
    if (n > r.left()) return r.fail(RTERR_ENDOFBUF, d, "length exceeds the remaining input");
    *out = static_cast<size_t>(n);
    return 0;
  }
  if (*out > r.left()) return r.fail(RTERR_ENDOFBUF, d, "length exceeds the remaining input");
  return 0;
}

// Blocks come from the context's heap, and nothing here frees them, even when decoding fails
// halfway through a value.
void* alloc(Reader& r, size_t n) { return r.ctx->heap().allocZ(n); }

int noMem(Reader& r, const TypeDesc& d) { return r.fail(RTERR_NOMEM, d, "out of memory"); }

// Carries the value as a 64-bit two's complement pattern in val, whether the type is signed or
// not. The range check, the width check and storeInt all work from that pattern.
int decInteger(Reader& r, const TypeDesc& d, void* v) {
  uint64_t val = 0;
  // A nonzero width means the constraint fixes the size, so no length precedes the octets; zero
  // selects the length-prefixed form.
  unsigned fixed = fixedIntOctets(d);
  if (fixed) {
    if (r.left() < fixed) return r.fail(RTERR_ENDOFBUF, d, "input ends inside an integer");
    for (unsigned i = 0; i < fixed; ++i) val = (val << 8) | r.p[r.pos++];
    // Sign extension: for two octets FF FE, val is 0xFFFE, bit 15 is set, and filling the bits
    // from 16 upwards gives -2. The fixed < 8 test avoids a shift by 64, which is undefined.
    if (isSigned(d) && fixed < 8 && (val >> (fixed * 8 - 1)) & 1) val |= ~uint64_t{0} << (fixed * 8);
  } else {
    size_t n;
    TRY(decLength(r, d, &n));
    if (n == 0) return r.fail(RTERR_BADVALUE, d, "integer of zero octets");
    const OSOCTET* q = r.p + r.pos;
    if (n > 1) {
      if (!isSigned(d) && q[0] == 0) return r.fail(RTERR_NONCANON, d, "integer with a leading zero octet");
      // A first octet is redundant when it merely repeats the sign bit of the second. 00 7F is
      // refused because 7F alone is 127, but 00 80 is needed for 128, since 80 alone means -128.
      if (isSigned(d) && ((q[0] == 0 && !(q[1] & 0x80)) || (q[0] == 0xFF && (q[1] & 0x80))))
        return r.fail(RTERR_NONCANON, d, "integer with a redundant sign octet");
    }
    if (n > 8) return r.fail(RTERR_TOOBIG, d, "integer wider than 64 bits");
    for (size_t i = 0; i < n; ++i) val = (val << 8) | q[i];
    if (isSigned(d) && n < 8 && (q[0] & 0x80)) val |= ~uint64_t{0} << (n * 8);
    r.pos += n;
  }
  // Both checks precede the store, so a refused integer never reaches the caller's value.
  if (!inRange(d, val)) return r.fail(RTERR_CONSVIO, d, "integer outside its constraint");
  if (!fitsWidth(d, val)) return r.fail(RTERR_TOOBIG, d, "integer too large");
  storeInt(d, v, val);
  return 0;
}

// Values 0 to 127 take a single octet; others have 0x80 plus a count, then a signed big-endian
// number. For example, 82 00 80 is 128, where the 00 keeps the sign positive.
int decEnum(Reader& r, const TypeDesc& d, void* v) {
  if (r.left() < 1) return r.fail(RTERR_ENDOFBUF, d, "input ends before an enumeration");
  OSOCTET b = r.p[r.pos++];
  int64_t val;
  if (b < 0x80) {
    val = b;
  } else {
    unsigned n = b & 0x7F;
    // At most four octets are accepted, which also keeps the sign-extending shift below at 32 bits
    // or less.
    if (n == 0 || n > 4) return r.fail(RTERR_INVENUM, d, "enumeration value of unsupported length");
    if (r.left() < n) return r.fail(RTERR_ENDOFBUF, d, "input ends inside an enumeration");
    const OSOCTET* q = r.p + r.pos;
    if (n > 1 && ((q[0] == 0 && !(q[1] & 0x80)) || (q[0] == 0xFF && (q[1] & 0x80))))
      return r.fail(RTERR_NONCANON, d, "enumeration value with a redundant sign octet");
    uint64_t u = 0;
    for (unsigned i = 0; i < n; ++i) u = (u << 8) | q[i];
    if (q[0] & 0x80) u |= ~uint64_t{0} << (n * 8);
    val = static_cast<int64_t>(u);
    r.pos += n;
    if (val >= 0 && val <= 127) return r.fail(RTERR_NONCANON, d, "long form for an enumeration value below 128");
  }
  // An extensible type accepts a number it does not list, so that values from a newer
  // specification survive decoding.
  if (!findEnum(d, val) && !(d.flags & kExtensible))
    return r.fail(RTERR_INVENUM, d, "enumeration value not in the type");
  // The value is kept as an unsigned 32-bit number, so a negative one is refused even if findEnum
  // knows it.
  if (val < 0 || val > 0xFFFFFFFFll) return r.fail(RTERR_INVENUM, d, "enumeration value out of range");
  storeU32(v, static_cast<uint32_t>(val));
  return 0;
}

// Validates UTF-8 and counts code points, because size constraints on such strings are in
// characters, not octets. *chars is written only on success.
bool utf8Chars(const OSOCTET* s, size_t n, size_t* chars) {
  size_t i = 0, c = 0;
  while (i < n) {
    OSOCTET b = s[i];
    size_t k;
    uint32_t cp;
    if (b < 0x80) { k = 1; cp = b; }
    else if ((b & 0xE0) == 0xC0) { k = 2; cp = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { k = 3; cp = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { k = 4; cp = b & 0x07; }
    else return false;
    // Written as a subtraction because i <= n holds here; it stops a multi-octet sequence that is
    // cut off by the end of the string.
    if (n - i < k) return false;
    for (size_t j = 1; j < k; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + j] & 0x3F);
    }
    // Refuses overlong forms, surrogates and code points above 0x10FFFF. For example, C1 81
    // computes to 0x41, which fits in one octet, so the k == 2 test rejects it.
    if ((k == 2 && cp < 0x80) || (k == 3 && cp < 0x800) || (k == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += k;
    ++c;
  }
  *chars = c;
  return true;
}

// For character strings d.width selects a permitted alphabet rather than an integer size. Width 0
// is the UTF-8 case, which the callers send to utf8Chars instead.
bool charOk(const TypeDesc& d, OSOCTET c) {
  switch (d.width) {
    case 1: return c < 0x80;
    // strchr also matches the terminating NUL, so a zero octet passes this case. decString rules
    // NUL out with memchr, and encString never passes one because it stops at strlen.
    case 2: return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   std::strchr(" '()+,-./:=?", c) != nullptr;
    case 3: return c >= 0x20 && c <= 0x7E;
    case 4: return (c >= '0' && c <= '9') || c == ' ';
    default: return true;
  }
}

// Tracks two sizes: n is in octets and drives copying, while chars is in characters and is what
// sizeOk checks. They differ only for UTF-8.
int decString(Reader& r, const TypeDesc& d, void* v) {
  size_t n;
  // A fixed size removes the length only where one character is one octet. UTF-8 keeps its length
  // because the octet count still varies.
  if (d.width != 0 && (d.flags & kFixedSize)) {
    n = d.smin;
    if (r.left() < n) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a string");
  } else {
    TRY(decLength(r, d, &n));
  }
  const OSOCTET* q = r.p + r.pos;
  size_t chars = n;
  if (d.width == 0) {
    if (!utf8Chars(q, n, &chars)) return r.fail(RTERR_BADVALUE, d, "invalid UTF-8");
  } else {
    for (size_t i = 0; i < n; ++i)
      if (!charOk(d, q[i])) return r.fail(RTERR_BADVALUE, d, "character not allowed in the string type");
  }
  // The result is stored as a C string, so an embedded NUL would silently cut it short for readers
  // and for a later encString.
  if (std::memchr(q, 0, n)) return r.fail(RTERR_BADVALUE, d, "string holds a NUL character");
  if (!sizeOk(d, chars)) return r.fail(RTERR_CONSVIO, d, "string length outside its constraint");
  // Only n octets are copied below, so the terminator relies on allocZ returning zeroed memory.
  char* s = static_cast<char*>(alloc(r, n + 1));
  if (!s) return noMem(r, d);
  std::memcpy(s, q, n);
  r.pos += n;
  storePtr(v, s);
  return 0;
}

// Uses two memory layouts. A fixed-size type has its 32-bit count followed by the octets inline at
// offset 4; otherwise the value is an ASN1TDynOctStr whose data points at a heap copy.
int decOctets(Reader& r, const TypeDesc& d, void* v) {
  if (d.flags & kFixedSize) {
    if (r.left() < d.smin) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a fixed-size octet string");
    storeU32(v, d.smin);
    std::memcpy(at(v, 4), r.p + r.pos, d.smin);
    r.pos += d.smin;
    return 0;
  }
  size_t n;
  TRY(decLength(r, d, &n));
  if (!sizeOk(d, n)) return r.fail(RTERR_CONSVIO, d, "octet string size outside its constraint");
  OSOCTET* data = nullptr;
  // An empty string allocates nothing and stores a null data pointer with a count of zero.
  if (n) {
    data = static_cast<OSOCTET*>(alloc(r, n));
    if (!data) return noMem(r, d);
    std::memcpy(data, r.p + r.pos, n);
  }
  r.pos += n;
  storeU32(v, static_cast<uint32_t>(n));
  storePtr(at(v, offsetof(ASN1TDynOctStr, data)), data);
  return 0;
}

// Follows the two layouts of decOctets, but the stored count is in bits. In the variable form the
// octets 03 04 A0 B0 mean length 3, 4 unused bits and two data octets, hence 2 * 8 - 4 = 12 bits.
int decBits(Reader& r, const TypeDesc& d, void* v) {
  if (d.flags & kFixedSize) {
    size_t octs = (d.smin + 7) / 8;
    if (r.left() < octs) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a fixed-size bit string");
    // For smin = 12, octs is 2 and unused is 4, so the mask is 0x0F and the low half of the last
    // octet must be zero.
    unsigned unused = static_cast<unsigned>(octs * 8 - d.smin);
    if (octs && unused && (r.p[r.pos + octs - 1] & ((1u << unused) - 1)))
      return r.fail(RTERR_NONCANON, d, "unused bits of a bit string not zero");
    storeU32(v, d.smin);
    std::memcpy(at(v, 4), r.p + r.pos, octs);
    r.pos += octs;
    return 0;
  }
  size_t n;
  TRY(decLength(r, d, &n));
  if (n == 0) return r.fail(RTERR_BADVALUE, d, "bit string without its initial octet");
  unsigned unused = r.p[r.pos];
  // With no data octets the unused count must be zero; otherwise octs * 8 - unused below would
  // wrap around.
  if (unused > 7 || (n == 1 && unused != 0)) return r.fail(RTERR_BADVALUE, d, "bad count of unused bits");
  size_t octs = n - 1;
  const OSOCTET* q = r.p + r.pos + 1;
  if (octs && unused && (q[octs - 1] & ((1u << unused) - 1)))
    return r.fail(RTERR_NONCANON, d, "unused bits of a bit string not zero");
  uint64_t bits = octs * 8 - unused;
  // The count is stored in 32 bits, so it is checked against that limit while still held in 64.
  if (bits > 0xFFFFFFFFu || !sizeOk(d, bits)) return r.fail(RTERR_CONSVIO, d, "bit string size outside its constraint");
  OSOCTET* data = nullptr;
  if (octs) {
    data = static_cast<OSOCTET*>(alloc(r, octs));
    if (!data) return noMem(r, d);
    std::memcpy(data, q, octs);
  }
  r.pos += n;
  storeU32(v, static_cast<uint32_t>(bits));
  storePtr(at(v, offsetof(ASN1TDynBitStr, data)), data);
  return 0;
}

// Reads base-128 arcs, high group first, with the top bit set on octets that continue. The first
// encoded number carries two arcs, so a single octet already gives numids = 2.
int decOid(Reader& r, const TypeDesc& d, void* v) {
  size_t n;
  TRY(decLength(r, d, &n));
  if (n == 0) return r.fail(RTERR_BADVALUE, d, "empty object identifier");
  auto* oid = static_cast<ASN1TObjId*>(v);
  const OSOCTET* q = r.p + r.pos;
  uint32_t count = 0;
  size_t i = 0;
  while (i < n) {
    // An arc that starts with 0x80 would begin with seven zero bits, a padded form of a shorter
    // encoding.
    if (q[i] == 0x80) return r.fail(RTERR_NONCANON, d, "object identifier arc with a leading zero");
    uint64_t arc = 0;
    for (;;) {
      if (i >= n) return r.fail(RTERR_BADVALUE, d, "object identifier ends inside an arc");
      arc = (arc << 7) | (q[i] & 0x7F);
      // Tested after each group of seven bits, so arc stays far below the point where the 64-bit
      // shift could lose bits.
      if (arc > 0xFFFFFFFFull) return r.fail(RTERR_TOOBIG, d, "object identifier arc too large");
      if (!(q[i++] & 0x80)) break;
    }
    if (count == 0) {
      // The first number is first * 40 + second, with second below 40 unless first is 2. So 2A
      // (42) becomes 1.2, and 88 37 (1079) becomes 2.999, because 1079 - 80 = 999.
      uint32_t first = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      oid->subid[count++] = first;
      arc -= first * 40;
    }
    // The first number has already stored one arc by now, so the bound is tested before this store
    // rather than once per encoded number.
    if (count >= 128) return r.fail(RTERR_CONSVIO, d, "object identifier with more than 128 arcs");
    oid->subid[count++] = static_cast<uint32_t>(arc);
  }
  oid->numids = count;
  r.pos += n;
  return 0;
}

// Decodes one complete value from an open type's octets.
int decOpen(Reader& r, const TypeDesc& d, const TypeDesc& inner, void* v) {
  size_t n = 0;
  TRY(decLength(r, d, &n));
  // The nested reader sees only these n octets, so the inner value cannot run on into what
  // follows. It starts from the current depth, so wrapping values in open types does not reset the
  // nesting limit.
  Reader sub{r.p + r.pos, n, 0, r.ctx, r.frames, r.depth};
  TRY(decValue(sub, inner, v));
  // a value with an empty encoding travels as one zero octet
  bool emptyForm = sub.pos == 0 && n == 1 && r.p[r.pos] == 0;
  // A sub.pos of zero means the inner type consumed nothing, as with Null. Such a value must
  // arrive as 01 00: a length of zero is refused here, and other unread octets are refused by the
  // next check.
  if (sub.pos == 0 && n == 0) return r.fail(RTERR_NONCANON, inner, "empty open type");
  if (sub.pos != n && !emptyForm) return r.fail(RTERR_BADVALUE, inner, "octets left over inside an open type");
  // r.pos has stayed at the start of the contents until now, which the emptyForm test depends on.
  // Advancing by n also skips the lone zero octet that the inner decoder did not read.
  r.pos += n;
  return 0;
}

// Decodes one member or alternative into its place under base. With open set, the value is wrapped
// in a length, as extension additions are; root members are decoded bare.
int decMember(Reader& r, const Member& m, void* base, bool open) {
  void* slot = at(base, m.offset);
  // A Null has nothing to store, so the slot is left alone. Inside an open type it still has
  // octets to consume, hence the dummy target.
  if (m.type->kind == TypeKind::Null) {
    if (open) {
      ASN1TNull dummy;
      return decOpen(r, *m.type, *m.type, &dummy);
    }
    return 0;
  }
  // The block is linked into the parent before it is decoded, so code that looks at the parent
  // meanwhile already finds it.
  if (m.flags & kPointer) {
    void* blk = alloc(r, m.type->size);
    if (!blk) return noMem(r, *m.type);
    storePtr(slot, blk);
    slot = blk;
  }
  return open ? decOpen(r, *m.type, *m.type, slot) : decValue(r, *m.type, slot);
}

// Reads the preamble bits first, then the root members in descriptor order, then the optional
// extension bitmap with one open type for each bit set. Absent members without a stored default
// keep the zeroes they had on entry.
int decSequence(Reader& r, const TypeDesc& d, void* v) {
  unsigned nbits = (d.flags & kExtensible) ? 1 : 0;
  for (unsigned i = 0; i < d.nRoot; ++i)
    if (d.members[i].flags & (kOptional | kDefault)) ++nbits;
  unsigned octs = (nbits + 7) / 8;
  if (r.left() < octs) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a preamble");
  const OSOCTET* pre = r.p + r.pos;
  // With three preamble bits the mask is 0x1F, the five spare bits of the octet. A nonzero
  // remainder implies octs >= 1, so the index cannot wrap.
  if (nbits % 8 && (pre[octs - 1] & ((1u << (8 - nbits % 8)) - 1)))
    return r.fail(RTERR_NONCANON, d, "unused preamble bits not zero");
  r.pos += octs;
  unsigned bit = 0;
  // Takes preamble bits from the high end of each octet. pre keeps pointing at the preamble, so
  // this goes on working after r.pos has moved into the members.
  auto next = [&]() { bool on = (pre[bit / 8] >> (7 - bit % 8)) & 1; ++bit; return on; };
  bool extPresent = (d.flags & kExtensible) ? next() : false;
  // Pushed before the members are decoded, because decOpenType asks frames which table row applies
  // while this sequence is still being filled.
  if (!r.frames->push(&d, v)) return r.fail(RTERR_TOODEEP, d, "nesting too deep");
  for (unsigned i = 0; i < d.nRoot; ++i) {
    const Member& m = d.members[i];
    bool present = true;
    if (m.flags & (kOptional | kDefault)) present = next();
    if (!present) {
      if ((m.flags & kDefault) && m.dflt) {
        if (m.flags & kPointer) {
          void* blk = alloc(r, m.type->size);
          if (!blk) return noMem(r, *m.type);
          storePtr(at(v, m.offset), blk);
        }
        // A bytewise copy: any pointer inside the default still refers to the default's own
        // storage, not to a new heap copy. The member is not marked as present.
        std::memcpy(memberSlot(m, v), m.dflt, m.type->size);
      }
      continue;
    }
    setPresent(m, v, true);
    TRY(decMember(r, m, v, false));
    // Canonical form omits a member equal to its default, and that can be judged only once the
    // value has been decoded.
    if ((m.flags & kDefault) && m.dflt && equal(*m.type, memberSlot(m, v), m.dflt))
      return r.fail(RTERR_NONCANON, d, "DEFAULT value encoded");
  }
  if (extPresent) {
    size_t n;
    TRY(decLength(r, d, &n));
    // The bitmap is a bit string: one octet counting the unused bits, then at least one octet of
    // bits.
    if (n < 2) return r.fail(RTERR_BADVALUE, d, "empty extension bitmap");
    unsigned unused = r.p[r.pos];
    if (unused > 7) return r.fail(RTERR_BADVALUE, d, "bad count of unused bits");
    const OSOCTET* bm = r.p + r.pos + 1;
    size_t bmOcts = n - 1;
    // This cap keeps bmBits at or below 524288, so bit indexes fit the 32-bit fields they are
    // stored in.
    if (bmOcts > 0x10000) return r.fail(RTERR_BADVALUE, d, "extension bitmap too long");
    if (unused && (bm[bmOcts - 1] & ((1u << unused) - 1)))
      return r.fail(RTERR_NONCANON, d, "unused bits of the extension bitmap not zero");
    size_t bmBits = bmOcts * 8 - unused;
    r.pos += n;
    // Bits below known match members of the descriptor after the root; higher bits are extensions
    // this descriptor does not describe. A bitmap shorter than known simply leaves the later
    // members absent.
    unsigned known = d.n - d.nRoot;
    size_t unknown = 0, any = 0;
    for (size_t i = 0; i < bmBits; ++i) {
      if ((bm[i / 8] >> (7 - i % 8)) & 1) {
        ++any;
        if (i >= known) ++unknown;
      }
    }
    if (!any) return r.fail(RTERR_NONCANON, d, "extension bit set without extensions");
    auto* ext = reinterpret_cast<ASN1TSeqExt*>(at(v, d.extOffset));
    // Kept so that encSequence can write a bitmap of the same length, trailing zero bits included.
    ext->bitmapBits = static_cast<uint32_t>(bmBits);
    if (unknown) {
      // Every extension needs at least one length octet, so more unknown ones than octets left
      // cannot be valid. Checking first bounds the allocation by the size of the input.
      if (unknown > r.left()) return r.fail(RTERR_ENDOFBUF, d, "input ends inside the extensions");
      ext->elem = static_cast<ASN1TExtElem*>(alloc(r, unknown * sizeof(ASN1TExtElem)));
      if (!ext->elem) return noMem(r, d);
    }
    for (size_t i = 0; i < bmBits; ++i) {
      if (!((bm[i / 8] >> (7 - i % 8)) & 1)) continue;
      if (i < known) {
        const Member& m = d.members[d.nRoot + i];
        setPresent(m, v, true);
        TRY(decMember(r, m, v, true));
        continue;
      }
      size_t len;
      TRY(decLength(r, d, &len));
      OSOCTET* data = nullptr;
      if (len) {
        data = static_cast<OSOCTET*>(alloc(r, len));
        if (!data) return noMem(r, d);
        std::memcpy(data, r.p + r.pos, len);
      }
      r.pos += len;
      // The array was sized by the counting pass above, and n counts up from the zeroed value.
      // Entries land in ascending index order, which encSequence insists on.
      ext->elem[ext->n++] = ASN1TExtElem{static_cast<uint32_t>(i), static_cast<uint32_t>(len), data};
    }
  }
  r.frames->pop();
  return 0;
}

// The element count is itself a length-prefixed unsigned integer, so three elements start with 01
// 03.
int decSequenceOf(Reader& r, const TypeDesc& d, void* v) {
  size_t qn;
  TRY(decLength(r, d, &qn));
  if (qn == 0) return r.fail(RTERR_BADVALUE, d, "quantity of zero octets");
  const OSOCTET* q = r.p + r.pos;
  if (qn > 1 && q[0] == 0) return r.fail(RTERR_NONCANON, d, "quantity with a leading zero octet");
  if (qn > 4) return r.fail(RTERR_CONSVIO, d, "quantity too large");
  uint64_t count = 0;
  for (size_t i = 0; i < qn; ++i) count = (count << 8) | q[i];
  r.pos += qn;
  if (!sizeOk(d, count)) return r.fail(RTERR_CONSVIO, d, "number of elements outside its constraint");
  // A minimum of zero counts as one, which keeps the division defined. With 100 octets left and
  // elements of at least 4, a count above 25 fails before anything is allocated.
  uint32_t minOcts = d.elem->minOctets ? d.elem->minOctets : 1;
  if (count > r.left() / minOcts) return r.fail(RTERR_ENDOFBUF, d, "more elements than the input holds");
  storeU32(v, static_cast<uint32_t>(count));
  // An empty list leaves the element pointer null, as the caller's value was zeroed.
  if (!count) return 0;
  size_t es = d.elem->size;
  unsigned char* arr = static_cast<unsigned char*>(alloc(r, count * es));
  if (!arr) return noMem(r, d);
  storePtr(at(v, kSeqOfElem), arr);
  for (uint64_t i = 0; i < count; ++i) TRY(decValue(r, *d.elem, arr + i * es));
  return 0;
}

// The tag number serves directly as an index into members, and the stored selector is that index
// plus one, so zero is left to mean that nothing is chosen.
int decChoice(Reader& r, const TypeDesc& d, void* v) {
  if (r.left() < 1) return r.fail(RTERR_ENDOFBUF, d, "input ends before a CHOICE tag");
  OSOCTET b = r.p[r.pos++];
  if ((b >> 6) != 2) return r.fail(RTERR_INVOPT, d, "CHOICE tag not of context class");
  uint32_t tag = b & 0x3F;
  // Six set bits announce that the number follows in groups of seven bits, so BF 40 is tag 64.
  // Numbers below 63 must use the single-octet form.
  if (tag == 0x3F) {
    if (r.left() < 1) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a tag");
    if (r.p[r.pos] == 0x80) return r.fail(RTERR_NONCANON, d, "tag with a leading zero");
    uint64_t t = 0;
    for (int k = 0;; ++k) {
      // Four groups give at most 28 bits, so the number always fits the 32-bit tag.
      if (k == 4) return r.fail(RTERR_INVOPT, d, "tag number too large");
      if (r.left() < 1) return r.fail(RTERR_ENDOFBUF, d, "input ends inside a tag");
      OSOCTET c = r.p[r.pos++];
      t = (t << 7) | (c & 0x7F);
      if (!(c & 0x80)) break;
    }
    if (t < 0x3F) return r.fail(RTERR_NONCANON, d, "long tag form for a small tag number");
    tag = static_cast<uint32_t>(t);
  }
  if (tag < d.nRoot) {
    storeU32(v, tag + 1);
    return decMember(r, d.members[tag], v, false);
  }
  if (!(d.flags & kExtensible)) return r.fail(RTERR_INVOPT, d, "CHOICE index outside the type");
  if (tag < d.n) {
    storeU32(v, tag + 1);
    return decMember(r, d.members[tag], v, true);
  }
  // An alternative beyond the descriptor is kept undecoded, with its header and octets in one heap
  // block. The selector d.n + 1 marks it, and encChoice writes it back from there.
  size_t len;
  TRY(decLength(r, d, &len));
  auto* ext = static_cast<ASN1TOpenExt*>(alloc(r, sizeof(ASN1TOpenExt) + len));
  if (!ext) return noMem(r, d);
  OSOCTET* data = reinterpret_cast<OSOCTET*>(ext + 1);
  std::memcpy(data, r.p + r.pos, len);
  r.pos += len;
  *ext = ASN1TOpenExt{tag, static_cast<uint32_t>(len), len ? data : nullptr};
  storeU32(v, d.n + 1u);
  storePtr(at(v, d.extOffset), ext);
  return 0;
}

// Fills one of two forms. A selected table row gives a decoded value with t set to row + 1;
// otherwise t stays zero and the raw octets are kept.
int decOpenType(Reader& r, const TypeDesc& d, void* v) {
  auto* ot = static_cast<ASN1TOpenType*>(v);
  int row = -1;
  const OpenTypeRow* sel = r.frames->lookup(d, &row);
  if (sel) {
    void* blk = alloc(r, sel->type->size);
    if (!blk) return noMem(r, d);
    TRY(decOpen(r, d, *sel->type, blk));
    ot->t = static_cast<uint32_t>(row + 1);
    ot->decoded = blk;
    return 0;
  }
  // Raw octets are accepted only if the type has no table or its table is extensible.
  if (d.rows && !(d.flags & kExtensible)) return r.fail(RTERR_CONSVIO, d, "identifier not in the table");
  size_t n;
  TRY(decLength(r, d, &n));
  if (n == 0) return r.fail(RTERR_NONCANON, d, "empty open type");
  OSOCTET* data = static_cast<OSOCTET*>(alloc(r, n));
  if (!data) return noMem(r, d);
  std::memcpy(data, r.p + r.pos, n);
  r.pos += n;
  ot->numocts = static_cast<uint32_t>(n);
  ot->data = data;
  return 0;
}

// Central dispatch, and the place where nesting is counted. Only the normal path restores depth,
// since an error is passed straight up and ends the decode.
int decValue(Reader& r, const TypeDesc& d, void* v) {
  if (++r.depth > kMaxDepth) return r.fail(RTERR_TOODEEP, d, "nesting too deep");
  int rc = 0;
  switch (d.kind) {
    case TypeKind::Integer: rc = decInteger(r, d, v); break;
    case TypeKind::Enumerated: rc = decEnum(r, d, v); break;
    case TypeKind::Boolean:
      if (r.left() < 1) { rc = r.fail(RTERR_ENDOFBUF, d, "input ends before a boolean"); break; }
      if (r.p[r.pos] != 0 && r.p[r.pos] != 0xFF) { rc = r.fail(RTERR_NONCANON, d, "boolean not 00 or FF"); break; }
      *static_cast<OSBOOL*>(v) = r.p[r.pos++] ? 1 : 0;
      break;
    // Consumes nothing, the case that decOpen handles as an empty encoding.
    case TypeKind::Null: break;
    case TypeKind::OctetString: rc = decOctets(r, d, v); break;
    case TypeKind::BitString: rc = decBits(r, d, v); break;
    case TypeKind::CharString: rc = decString(r, d, v); break;
    case TypeKind::ObjectId: rc = decOid(r, d, v); break;
    case TypeKind::Sequence: rc = decSequence(r, d, v); break;
    case TypeKind::SequenceOf: rc = decSequenceOf(r, d, v); break;
    case TypeKind::Choice: rc = decChoice(r, d, v); break;
    case TypeKind::OpenType: rc = decOpenType(r, d, v); break;
  }
  --r.depth;
  return rc;
}

// ---------------------------------------------------------------------------
// Encoder

struct Writer {
  // The caller's buffer, never grown. pos <= cap must hold, because room() subtracts the two.
  OSOCTET* buf;
  size_t cap;
  size_t pos;
  OSRTContext* ctx;
  Frames* frames;
  int depth;

  int fail(int code, const TypeDesc& d, const char* what) {
    return ctx->setError(code, std::string(d.name) + ": " + what);
  }
  // Comparing the remaining space with n avoids computing pos + n, which could overflow for a huge
  // n.
  int room(const TypeDesc& d, size_t n) {
    if (cap - pos < n) return fail(RTERR_BUFOVFLW, d, "encode buffer too small");
    return 0;
  }
  int put(const TypeDesc& d, const void* p, size_t n) {
    TRY(room(d, n));
    // With n == 0 the pointer may be null, as for an unknown alternative without octets, so memcpy
    // is not called.
    if (n) std::memcpy(buf + pos, p, n);
    pos += n;
    return 0;
  }
  int byte(const TypeDesc& d, OSOCTET b) { return put(d, &b, 1); }
};

// Smallest number of octets that holds n as unsigned: 1 for 0 and 255, 2 for 256. Stopping at 8
// avoids a shift by 64.
unsigned octetsFor(uint64_t n) {
  unsigned k = 1;
  while (k < 8 && (n >> (8 * k))) ++k;
  return k;
}

// Always picks the shortest form, the one decLength accepts: 200 becomes 81 C8 and 300 becomes 82
// 01 2C.
int encLength(Writer& w, const TypeDesc& d, size_t n) {
  if (n < 0x80) return w.byte(d, static_cast<OSOCTET>(n));
  unsigned k = octetsFor(n);
  TRY(w.room(d, k + 1));
  w.buf[w.pos++] = static_cast<OSOCTET>(0x80 | k);
  for (unsigned i = k; i-- > 0;) w.buf[w.pos++] = static_cast<OSOCTET>(n >> (8 * i));
  return 0;
}

int encValue(Writer& w, const TypeDesc& d, const void* v);

// Encodes a value as an open type: its length first, moved into place once known.
int encOpen(Writer& w, const TypeDesc& d, const void* v) {
  TRY(w.room(d, 1));
  // One octet is reserved on the guess that the length will be below 128, so short contents need
  // no move.
  size_t start = w.pos++;
  TRY(encValue(w, d, v));
  size_t n = w.pos - start - 1;
  if (n == 0) {  // a value with an empty encoding travels as one zero octet
    TRY(w.byte(d, 0));
    w.buf[start] = 1;
    return 0;
  }
  if (n < 0x80) {
    w.buf[start] = static_cast<OSOCTET>(n);
    return 0;
  }
  unsigned k = octetsFor(n);
  TRY(w.room(d, k));
  // For n = 300, k is 2: the contents shift from start + 1 to start + 3, and 82 01 2C fills the
  // gap. The ranges overlap, so memcpy would not do. pos grows by k only afterwards.
  std::memmove(w.buf + start + 1 + k, w.buf + start + 1, n);
  w.buf[start] = static_cast<OSOCTET>(0x80 | k);
  for (unsigned i = 0; i < k; ++i) w.buf[start + 1 + i] = static_cast<OSOCTET>(n >> (8 * (k - 1 - i)));
  w.pos += k;
  return 0;
}

int encInteger(Writer& w, const TypeDesc& d, const void* v) {
  uint64_t val = loadInt(d, v);
  if (!inRange(d, val)) return w.fail(RTERR_CONSVIO, d, "integer outside its constraint");
  unsigned fixed = fixedIntOctets(d);
  OSOCTET tmp[9];
  if (fixed) {
    for (unsigned i = 0; i < fixed; ++i) tmp[i] = static_cast<OSOCTET>(val >> (8 * (fixed - 1 - i)));
    return w.put(d, tmp, fixed);
  }
  unsigned n;
  if (!isSigned(d)) {
    n = octetsFor(val);
  } else {
    int64_t s = static_cast<int64_t>(val);
    n = 1;
    // Finds the fewest octets whose signed range holds s. 127 fits in one, but 128 fails s < 128
    // and takes two, 00 80, matching the redundancy test in decInteger.
    while (n < 8) {
      int64_t lim = int64_t{1} << (8 * n - 1);
      if (s >= -lim && s < lim) break;
      ++n;
    }
  }
  for (unsigned i = 0; i < n; ++i) tmp[i] = static_cast<OSOCTET>(val >> (8 * (n - 1 - i)));
  TRY(encLength(w, d, n));
  return w.put(d, tmp, n);
}

int encEnum(Writer& w, const TypeDesc& d, const void* v) {
  uint32_t val = loadU32(v);
  if (!findEnum(d, val) && !(d.flags & kExtensible))
    return w.fail(RTERR_INVENUM, d, "enumeration value not in the type");
  if (val < 0x80) return w.byte(d, static_cast<OSOCTET>(val));
  int64_t s = val;
  // The long form is signed, so the count leaves room for a sign bit: 128 needs 00 80. octetsFor
  // would give one octet, which reads back as -128.
  unsigned n = 1;
  while (n < 8 && !(s < (int64_t{1} << (8 * n - 1)))) ++n;
  TRY(w.byte(d, static_cast<OSOCTET>(0x80 | n)));
  OSOCTET tmp[8];
  for (unsigned i = 0; i < n; ++i) tmp[i] = static_cast<OSOCTET>(static_cast<uint64_t>(s) >> (8 * (n - 1 - i)));
  return w.put(d, tmp, n);
}

int encOctets(Writer& w, const TypeDesc& d, const void* v) {
  uint32_t n = loadU32(v);
  const OSOCTET* data = octData(d, v);
  if (d.flags & kFixedSize) {
    if (n != d.smin) return w.fail(RTERR_CONSVIO, d, "fixed-size octet string of the wrong size");
    return w.put(d, data, n);
  }
  if (!sizeOk(d, n)) return w.fail(RTERR_CONSVIO, d, "octet string size outside its constraint");
  if (n && !data) return w.fail(RTERR_BADVALUE, d, "octet string without data");
  TRY(encLength(w, d, n));
  return w.put(d, data, n);
}

int encBits(Writer& w, const TypeDesc& d, const void* v) {
  uint32_t bits = loadU32(v);
  const OSOCTET* data = octData(d, v);
  size_t octs = (bits + 7) / 8;
  unsigned unused = static_cast<unsigned>(octs * 8 - bits);
  if (octs && !data) return w.fail(RTERR_BADVALUE, d, "bit string without data");
  if (d.flags & kFixedSize) {
    if (bits != d.smin) return w.fail(RTERR_CONSVIO, d, "fixed-size bit string of the wrong size");
  } else {
    if (!sizeOk(d, bits)) return w.fail(RTERR_CONSVIO, d, "bit string size outside its constraint");
    // The length covers the octet with the unused-bit count as well as the data, hence the extra
    // one.
    TRY(encLength(w, d, octs + 1));
    TRY(w.byte(d, static_cast<OSOCTET>(unused)));
  }
  if (!octs) return 0;
  TRY(w.put(d, data, octs - 1));
  // Clears the bits past the end, whatever the caller left in them, because decBits refuses
  // nonzero ones. For 12 bits, unused is 4 and the last octet keeps its high half.
  OSOCTET last = static_cast<OSOCTET>(data[octs - 1] & (0xFF << unused));
  return w.byte(d, last);
}

int encString(Writer& w, const TypeDesc& d, const void* v) {
  const char* s = loadPtr<const char>(v);
  // A null pointer is encoded as an empty string, so it still has to satisfy the size constraint.
  if (!s) s = "";
  size_t n = std::strlen(s);
  size_t chars = n;
  const auto* q = reinterpret_cast<const OSOCTET*>(s);
  if (d.width == 0) {
    if (!utf8Chars(q, n, &chars)) return w.fail(RTERR_BADVALUE, d, "invalid UTF-8");
  } else {
    for (size_t i = 0; i < n; ++i)
      if (!charOk(d, q[i])) return w.fail(RTERR_BADVALUE, d, "character not allowed in the string type");
  }
  if (!sizeOk(d, chars)) return w.fail(RTERR_CONSVIO, d, "string length outside its constraint");
  if (!(d.width != 0 && (d.flags & kFixedSize))) TRY(encLength(w, d, n));
  return w.put(d, s, n);
}

int encOid(Writer& w, const TypeDesc& d, const void* v) {
  const auto* oid = static_cast<const ASN1TObjId*>(v);
  // A second arc above 39 under 0 or 1 would be ambiguous once merged: 0.40 would produce the same
  // number as 1.0.
  if (oid->numids < 2 || oid->numids > 128 || oid->subid[0] > 2 || (oid->subid[0] < 2 && oid->subid[1] > 39))
    return w.fail(RTERR_BADVALUE, d, "invalid object identifier");
  // At most 127 numbers are written, each of five octets or fewer. Even the merged first one, up
  // to 80 plus a 32-bit arc, fits in 35 bits.
  OSOCTET tmp[128 * 5 + 5];
  size_t n = 0;
  for (uint32_t i = 1; i < oid->numids; ++i) {
    uint64_t arc = i == 1 ? uint64_t{oid->subid[0]} * 40 + oid->subid[1] : oid->subid[i];
    OSOCTET part[10];
    unsigned k = 0;
    // Groups are collected low end first and copied out in reverse. 2.999 merges to 1079, giving
    // part = 37, 08 and output 88 37, with the continuation bit on all but the last octet.
    do {
      part[k++] = static_cast<OSOCTET>(arc & 0x7F);
      arc >>= 7;
    } while (arc);
    while (k-- > 0) tmp[n++] = static_cast<OSOCTET>(part[k] | (k ? 0x80 : 0));
  }
  TRY(encLength(w, d, n));
  return w.put(d, tmp, n);
}

// Counterpart of decMember: a root Null writes nothing, and a member that should be written but
// has a null pointer is an error.
int encMember(Writer& w, const Member& m, const void* base, bool open) {
  if (m.type->kind == TypeKind::Null) {
    ASN1TNull dummy{};
    return open ? encOpen(w, *m.type, &dummy) : 0;
  }
  const void* slot = memberSlot(m, base);
  if (!slot) return w.fail(RTERR_BADVALUE, *m.type, "member pointer is null");
  return open ? encOpen(w, *m.type, slot) : encValue(w, *m.type, slot);
}

// Decides presence for root members. One with a stored default is judged by its value, not by its
// presence flag, and left out when equal to the default. One whose default is not stored is always
// written.
bool memberPresent(const Member& m, const void* v) {
  if (m.flags & kDefault) {
    if (!m.dflt) return true;
    const void* slot = memberSlot(m, v);
    return slot && !equal(*m.type, slot, m.dflt);
  }
  return isPresent(m, v);
}

// The bitmap length is worked out before anything is written, because the extension bit leads the
// preamble. encSequence then writes the preamble, the root members, the bitmap and the extensions
// in that order.
int encSequence(Writer& w, const TypeDesc& d, const void* v) {
  const ASN1TSeqExt* ext = (d.flags & kExtensible) ? reinterpret_cast<const ASN1TSeqExt*>(at(v, d.extOffset)) : nullptr;
  unsigned known = d.n - d.nRoot;
  size_t bmBits = 0;
  if (ext) {
    for (unsigned i = 0; i < known; ++i)
      if (isPresent(d.members[d.nRoot + i], v)) bmBits = i + 1;
    for (uint32_t i = 0; i < ext->n; ++i) {
      if (!ext->elem) return w.fail(RTERR_BADVALUE, d, "extension list without elements");
      // Indexes must lie past the known members and strictly ascend, because the final loop walks
      // the list with a single cursor in bit order.
      if (ext->elem[i].index < known || (i && ext->elem[i].index <= ext->elem[i - 1].index))
        return w.fail(RTERR_BADVALUE, d, "unknown extensions out of order");
      if (ext->elem[i].index + 1u > bmBits) bmBits = ext->elem[i].index + 1u;
    }
  }
  bool extOn = bmBits > 0;
  if (extOn) {
    // A decoded value keeps the bitmap length it arrived with; one built afresh uses the number of
    // known extensions. With three known and only the first set, bmBits rises from 1 to 3.
    size_t want = ext->bitmapBits ? ext->bitmapBits : known;
    if (want > bmBits) bmBits = want;
  }
  // preamble
  OSOCTET pre[32] = {0};
  unsigned bit = 0;
  auto set = [&](bool on) {
    // Bits beyond the array are counted but not stored, so the size check after the loop can
    // report the overflow.
    if (on && bit / 8 < sizeof pre) pre[bit / 8] |= static_cast<OSOCTET>(0x80 >> (bit % 8));
    ++bit;
  };
  if (d.flags & kExtensible) set(extOn);
  for (unsigned i = 0; i < d.nRoot; ++i) {
    const Member& m = d.members[i];
    if (m.flags & (kOptional | kDefault)) set(memberPresent(m, v));
  }
  if (bit > sizeof pre * 8) return w.fail(RTERR_BADVALUE, d, "too many optional members");
  TRY(w.put(d, pre, (bit + 7) / 8));
  if (!w.frames->push(&d, v)) return w.fail(RTERR_TOODEEP, d, "nesting too deep");
  for (unsigned i = 0; i < d.nRoot; ++i) {
    const Member& m = d.members[i];
    // Must use the same test as the preamble loop, or the bits and the members that follow would
    // disagree.
    if ((m.flags & (kOptional | kDefault)) && !memberPresent(m, v)) continue;
    TRY(encMember(w, m, v, false));
  }
  if (extOn) {
    size_t octs = (bmBits + 7) / 8;
    TRY(encLength(w, d, octs + 1));
    TRY(w.room(d, octs + 1));
    w.buf[w.pos++] = static_cast<OSOCTET>(octs * 8 - bmBits);
    // Points at octets already claimed by pos, so the bits can be set in any order before the
    // extensions are appended.
    OSOCTET* bm = w.buf + w.pos;
    std::memset(bm, 0, octs);
    w.pos += octs;
    for (unsigned i = 0; i < known; ++i)
      if (isPresent(d.members[d.nRoot + i], v)) bm[i / 8] |= static_cast<OSOCTET>(0x80 >> (i % 8));
    for (uint32_t i = 0; i < ext->n; ++i) {
      uint32_t b = ext->elem[i].index;
      bm[b / 8] |= static_cast<OSOCTET>(0x80 >> (b % 8));
    }
    uint32_t u = 0;
    for (size_t b = 0; b < bmBits; ++b) {
      // Walks the bits once, merging known members with the preserved unknown ones, so the
      // extensions come out in bitmap order. Unknown ones go out as stored, behind their length.
      if (b < known) {
        const Member& m = d.members[d.nRoot + b];
        if (isPresent(m, v)) TRY(encMember(w, m, v, true));
      } else if (u < ext->n && ext->elem[u].index == b) {
        TRY(encLength(w, d, ext->elem[u].numocts));
        TRY(w.put(d, ext->elem[u].data, ext->elem[u].numocts));
        ++u;
      }
    }
  }
  w.frames->pop();
  return 0;
}

int encSequenceOf(Writer& w, const TypeDesc& d, const void* v) {
  uint32_t n = loadU32(v);
  const unsigned char* arr = loadPtr<const unsigned char>(at(v, kSeqOfElem));
  if (!sizeOk(d, n)) return w.fail(RTERR_CONSVIO, d, "number of elements outside its constraint");
  if (n && !arr) return w.fail(RTERR_BADVALUE, d, "element array is null");
  // n has 32 bits, so k is at most 4; it fits tmp and serves as a single-octet length.
  unsigned k = octetsFor(n);
  TRY(w.byte(d, static_cast<OSOCTET>(k)));
  OSOCTET tmp[4];
  for (unsigned i = 0; i < k; ++i) tmp[i] = static_cast<OSOCTET>(n >> (8 * (k - 1 - i)));
  TRY(w.put(d, tmp, k));
  for (uint32_t i = 0; i < n; ++i) TRY(encValue(w, *d.elem, arr + static_cast<size_t>(i) * d.elem->size));
  return 0;
}

// Writes numbers below 63 in the low six bits and larger ones after BF, in groups of seven bits
// with the high group first. Tag 63 is therefore BF 3F.
int encTag(Writer& w, const TypeDesc& d, uint32_t tag) {
  if (tag < 0x3F) return w.byte(d, static_cast<OSOCTET>(0x80 | tag));
  OSOCTET part[6];
  unsigned k = 0;
  uint32_t t = tag;
  do {
    part[k++] = static_cast<OSOCTET>(t & 0x7F);
    t >>= 7;
  } while (t);
  TRY(w.byte(d, 0xBF));
  while (k-- > 0) TRY(w.byte(d, static_cast<OSOCTET>(part[k] | (k ? 0x80 : 0))));
  return 0;
}

int encChoice(Writer& w, const TypeDesc& d, const void* v) {
  uint32_t t = loadU32(v);
  if (t >= 1 && t <= d.n) {
    TRY(encTag(w, d, t - 1));
    // Alternatives from nRoot onwards are extensions and travel as open types, as decChoice
    // expects.
    return encMember(w, d.members[t - 1], v, t - 1 >= d.nRoot);
  }
  if (t == d.n + 1u && (d.flags & kExtensible)) {
    const auto* ext = loadPtr<const ASN1TOpenExt>(at(v, d.extOffset));
    // A kept alternative must have a tag outside the descriptor; a lower one would be read back as
    // a known member.
    if (!ext || ext->tag < d.n) return w.fail(RTERR_INVOPT, d, "unknown alternative without its encoding");
    TRY(encTag(w, d, ext->tag));
    TRY(encLength(w, d, ext->numocts));
    return w.put(d, ext->data, ext->numocts);
  }
  return w.fail(RTERR_INVOPT, d, t == 0 ? "CHOICE not set" : "CHOICE alternative out of range");
}

int encOpenType(Writer& w, const TypeDesc& d, const void* v) {
  const auto* ot = static_cast<const ASN1TOpenType*>(v);
  // A nonzero t is a table row plus one, and decoded is encoded with that row's type. Otherwise
  // the stored octets are written unchanged behind their length.
  if (ot->t) {
    if (!d.rows || ot->t > d.n || !ot->decoded) return w.fail(RTERR_BADVALUE, d, "open type row out of range");
    return encOpen(w, *d.rows[ot->t - 1].type, ot->decoded);
  }
  if (ot->numocts == 0) return w.fail(RTERR_BADVALUE, d, "open type without an encoding");
  TRY(encLength(w, d, ot->numocts));
  return w.put(d, ot->data, ot->numocts);
}

int encValue(Writer& w, const TypeDesc& d, const void* v) {
  // Uses the same kMaxDepth as decValue. As there, depth is not restored when an error unwinds.
  if (++w.depth > kMaxDepth) return w.fail(RTERR_TOODEEP, d, "nesting too deep");
  int rc = 0;
  switch (d.kind) {
    case TypeKind::Integer: rc = encInteger(w, d, v); break;
    case TypeKind::Enumerated: rc = encEnum(w, d, v); break;
    case TypeKind::Boolean: rc = w.byte(d, *static_cast<const OSBOOL*>(v) ? 0xFF : 0x00); break;
    case TypeKind::Null: break;
    case TypeKind::OctetString: rc = encOctets(w, d, v); break;
    case TypeKind::BitString: rc = encBits(w, d, v); break;
    case TypeKind::CharString: rc = encString(w, d, v); break;
    case TypeKind::ObjectId: rc = encOid(w, d, v); break;
    case TypeKind::Sequence: rc = encSequence(w, d, v); break;
    case TypeKind::SequenceOf: rc = encSequenceOf(w, d, v); break;
    case TypeKind::Choice: rc = encChoice(w, d, v); break;
    case TypeKind::OpenType: rc = encOpenType(w, d, v); break;
  }
  --w.depth;
  return rc;
}

}  // namespace

int oerDecode(OSRTContext* ctx, const TypeDesc& d, const OSOCTET* data, size_t len, void* value) {
  // The decoders depend on this zeroing: absent members, null pointers for empty data, and the
  // extension counter all start from it.
  std::memset(value, 0, d.size);
  Frames frames;
  // A null data pointer is treated as empty input, whatever len says.
  Reader r{data, data ? len : 0, 0, ctx, &frames, 0};
  TRY(decValue(r, d, value));
  // The value has to use up the input exactly. By this point it is already filled in, so the
  // return code, not the contents, tells whether it is valid.
  if (r.pos != r.len) return r.fail(RTERR_EXTRADATA, d, "octets after a complete value");
  return 0;
}

int oerEncode(OSRTContext* ctx, const TypeDesc& d, const void* value, OSOCTET* buf, size_t size, size_t* len) {
  Frames frames;
  // A null buffer gets zero capacity, so writing even one octet reports an overflow instead of
  // touching it.
  Writer w{buf, buf ? size : 0, 0, ctx, &frames, 0};
  *len = 0;
  // On failure *len stays zero, although buf may already hold part of an encoding.
  TRY(encValue(w, d, value));
  *len = w.pos;
  return 0;
}

}  // namespace asn1rt
