// Values built in code for every named type of both module sets: encode, decode, compare,
// re-encode to the same octets; JER both ways for the values JSON can carry. The builder walks
// the type descriptors and picks integer range edges, every CHOICE alternative (extension ones
// too), optional members on and off, empty and longer SEQUENCE OFs and unknown extensions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "asn1rt/test_values.h"
#include "internal.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"

namespace {

using asn1rt::Member;
using asn1rt::TypeDesc;
using asn1rt::TypeKind;
using asn1rt::testing::AlignedValue;

// Fills a zeroed value by recursion over its descriptor. The random choices come from rng alone,
// so a seed reported by a failing test rebuilds the same value. The blocks come from ctx and live
// until its memory is released; nothing is freed here.
struct Builder {
  OSRTContext* ctx;
  std::mt19937_64 rng;
  bool unknownExts;  // add extensions this build does not know (not representable in JSON)
  // The SEQUENCEs being built around the current position, innermost last, each with its
  // descriptor and its storage; openRow looks up identifiers in them.
  std::vector<std::pair<const TypeDesc*, const void*>> frames;
  int depth = 0;

  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
  uint64_t pick(uint64_t n) { return n ? rng() % n : 0; }
  bool coin() { return rng() & 1; }
  // Zeroed blocks matter: a member that is skipped must read as absent, with null pointers and
  // counts of 0.
  void* alloc(size_t n) { return rtxMemHeapAllocZ(ctx, n); }

  // Returns the bits of the value as unsigned, also for signed types; storeInt puts them into the
  // field's width.
  uint64_t integer(const TypeDesc& d) {
    bool sig = d.flags & asn1rt::kSigned;
    bool hasLb = d.flags & asn1rt::kHasLb, hasUb = d.flags & asn1rt::kHasUb;
    if (sig) {
      int64_t lo = hasLb ? static_cast<int64_t>(d.lb) : INT64_MIN;
      int64_t hi = hasUb ? static_cast<int64_t>(d.ub) : INT64_MAX;
      if (d.width < 8) {
        // Keeps the range within what the field can store: width 2 gives lim = 32768, so -32768 to
        // 32767. Width 8 is left out because the shift would overflow int64_t.
        int64_t lim = int64_t{1} << (d.width * 8 - 1);
        lo = std::max(lo, -lim);
        hi = std::min(hi, lim - 1);
      }
      // The bounds, their inner neighbours, and values around the points where an encoding changes
      // its length. The comparisons add 0 when the range has a single value, so the neighbours
      // never leave it.
      int64_t cand[] = {lo, hi, lo + (lo < hi), hi - (lo < hi), 0, -1, 127, 128, -128, -129, 32767, 32768};
      int64_t v = cand[pick(std::size(cand))];
      if (v < lo || v > hi) v = lo;
      if (coin() && hi > lo) {
        // Subtracting as unsigned keeps the full range defined: INT64_MIN to INT64_MAX gives 2^64
        // - 1, which would overflow as a signed difference. pick(span) stops one short of hi,
        // which the candidates above supply.
        uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
        v = static_cast<int64_t>(static_cast<uint64_t>(lo) + pick(span));
      }
      return static_cast<uint64_t>(v);
    }
    uint64_t lo = hasLb ? d.lb : 0;
    uint64_t hi = hasUb ? d.ub : UINT64_MAX;
    // Width 8 is excluded here as well, since shifting a 64-bit value by 64 is undefined.
    if (d.width < 8) hi = std::min(hi, (uint64_t{1} << (d.width * 8)) - 1);
    uint64_t cand[] = {lo, hi, lo + (lo < hi), hi - (lo < hi), 127, 128, 255, 256, 65535, 65536, 0xFFFFFFFFull, 0x100000000ull};
    uint64_t v = cand[pick(std::size(cand))];
    if (v < lo || v > hi) v = hi;
    if (coin() && hi > lo) v = lo + pick(hi - lo);
    return v;
  }

  // Chooses the smallest size, the largest one allowed within cap of it, or one in between. With
  // smin 1, smax 255 and cap 40 that is 1, 41, or a random size from 1 to 41. The sum is formed in
  // 64 bits so that lo + cap cannot wrap.
  uint32_t sizeIn(const TypeDesc& d, uint32_t cap) {
    uint32_t lo = (d.flags & asn1rt::kSized) ? d.smin : 0;
    uint32_t hi = (d.flags & asn1rt::kSized) ? d.smax : UINT32_MAX;
    uint32_t top = std::min<uint64_t>(hi, uint64_t{lo} + cap);
    uint32_t cand[] = {lo, top, lo + static_cast<uint32_t>(pick(top - lo + 1))};
    return cand[pick(3)];
  }

  OSOCTET* bytes(size_t n) {
    if (!n) return nullptr;
    auto* p = static_cast<OSOCTET*>(alloc(n));
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<OSOCTET>(rng());
    return p;
  }

  // Ends the recursion for types that contain themselves: past this depth optional members are
  // left out, lists get their minimum size and a CHOICE prefers an alternative that is not a
  // container.
  bool deep() const { return depth > 7; }

  void member(const Member& m, void* base) {
    if (m.type->kind == TypeKind::Null) return;
    unsigned char* slot = static_cast<unsigned char*>(base) + m.offset;
    // Such a member keeps only a pointer in its parent, so its storage is allocated and linked
    // first and then built in place.
    if (m.flags & asn1rt::kPointer) {
      void* blk = alloc(m.type->size);
      std::memcpy(slot, &blk, sizeof blk);
      build(*m.type, blk);
    } else {
      build(*m.type, slot);
    }
  }

  // Finds the table row for an open type: searches the enclosing SEQUENCEs from the inside out for
  // the member named d.rel and compares its value with the row identifiers. The row number counts
  // from 1. The first member with that name decides, even if no row matches it. It must already be
  // built, so it has to come before the open type in member order.
  const asn1rt::OpenTypeRow* openRow(const TypeDesc& d, uint32_t* row) {
    if (!d.rel || !d.rows) return nullptr;
    for (size_t i = frames.size(); i-- > 0;) {
      const TypeDesc& s = *frames[i].first;
      for (unsigned k = 0; k < s.n; ++k) {
        const Member& m = s.members[k];
        if (std::strcmp(m.name, d.rel) != 0) continue;
        const void* slot = static_cast<const unsigned char*>(frames[i].second) + m.offset;
        int64_t id = static_cast<int64_t>(asn1rt::detail::loadInt(*m.type, slot));
        for (unsigned r = 0; r < d.n; ++r)
          if (d.rows[r].id == id) {
            *row = r + 1;
            return &d.rows[r];
          }
        return nullptr;
      }
    }
    return nullptr;
  }

  // Writes one value of type d at v, which must be zeroed and have d.size bytes. Each case ends in
  // a break, never a return, so that depth is lowered again below.
  void build(const TypeDesc& d, void* v) {
    ++depth;
    auto* b = static_cast<unsigned char*>(v);
    switch (d.kind) {
      case TypeKind::Integer: asn1rt::detail::storeInt(d, v, integer(d)); break;
      case TypeKind::Enumerated: {
        // Without the extensible flag only the root items may be used.
        unsigned n = (d.flags & asn1rt::kExtensible) ? d.n : d.nRoot;
        uint32_t val = static_cast<uint32_t>(d.items[pick(n)].value);
        std::memcpy(v, &val, 4);
        break;
      }
      case TypeKind::Boolean: *b = coin(); break;
      case TypeKind::Null: break;
      case TypeKind::OctetString: {
        uint32_t n = (d.flags & asn1rt::kFixedSize) ? d.smin : sizeIn(d, 40);
        std::memcpy(v, &n, 4);
        // A fixed-size string keeps its octets inline, right after the 4-octet count; the other
        // form stores a pointer to a block of its own.
        if (d.flags & asn1rt::kFixedSize) {
          OSOCTET* p = bytes(n);
          if (n) std::memcpy(b + 4, p, n);
        } else {
          const OSOCTET* p = bytes(n);
          std::memcpy(b + offsetof(asn1rt::ASN1TDynOctStr, data), &p, sizeof p);
        }
        break;
      }
      case TypeKind::BitString: {
        uint32_t n = (d.flags & asn1rt::kFixedSize) ? d.smin : sizeIn(d, 40);
        std::memcpy(v, &n, 4);
        size_t octs = (n + 7) / 8;
        OSOCTET* p = bytes(octs);
        // Clears the bits after the last used one, which the canonical form requires to be zero.
        // For n = 13 there are 2 octets, 13 % 8 = 5, and the mask 0xF8 keeps the upper five bits
        // of the second.
        if (octs && n % 8) p[octs - 1] &= static_cast<OSOCTET>(0xFF << (8 - n % 8));
        if (d.flags & asn1rt::kFixedSize) {
          if (octs) std::memcpy(b + 4, p, octs);
        } else {
          const OSOCTET* q = p;
          std::memcpy(b + offsetof(asn1rt::ASN1TDynBitStr, data), &q, sizeof q);
        }
        break;
      }
      case TypeKind::CharString: {
        uint32_t n = sizeIn(d, 30);
        // The extra zeroed octet is the terminator. The characters are all ASCII, so n counts
        // characters and octets alike.
        char* s = static_cast<char*>(alloc(n + 1));
        for (uint32_t i = 0; i < n; ++i) s[i] = d.width == 4 ? static_cast<char>('0' + pick(10)) : static_cast<char>('a' + pick(26));
        const char* cs = s;
        std::memcpy(v, &cs, sizeof cs);
        break;
      }
      case TypeKind::ObjectId: {
        auto* oid = static_cast<asn1rt::ASN1TObjId*>(v);
        oid->numids = 2 + static_cast<uint32_t>(pick(6));
        oid->subid[0] = static_cast<uint32_t>(pick(3));
        // Stays below 40, the limit for the second arc when the first is 0 or 1.
        oid->subid[1] = static_cast<uint32_t>(pick(40));
        for (uint32_t i = 2; i < oid->numids; ++i) oid->subid[i] = static_cast<uint32_t>(coin() ? pick(128) : rng());
        break;
      }
      case TypeKind::Sequence: {
        // Pushed before the members are built, so that an open type among them, or deeper down,
        // can find its identifier here.
        frames.emplace_back(&d, v);
        for (unsigned i = 0; i < d.n; ++i) {
          const Member& m = d.members[i];
          bool optional = m.flags & (asn1rt::kOptional | asn1rt::kExtAddition | asn1rt::kDefault);
          bool on = !optional || (!deep() && coin());
          if (!on) {
            // A DEFAULT member that is left out still gets its default value in storage, while its
            // presence flag stays 0.
            if ((m.flags & asn1rt::kDefault) && m.dflt) {
              void* slot = b + m.offset;
              if (m.flags & asn1rt::kPointer) {
                void* blk = alloc(m.type->size);
                std::memcpy(slot, &blk, sizeof blk);
                slot = blk;
              }
              std::memcpy(slot, m.dflt, m.type->size);
            }
            continue;
          }
          // A negative offset means that the member has no presence flag.
          if (m.presentOffset >= 0) b[m.presentOffset] = 1;
          member(m, v);
        }
        if ((d.flags & asn1rt::kExtensible) && unknownExts && coin()) {
          auto* ext = reinterpret_cast<asn1rt::ASN1TSeqExt*>(b + d.extOffset);
          // Indices count the additions from 0, so the known ones take 0 to known - 1 and unknown
          // ones start at known. Each further index is larger than the last, as the bitmap order
          // needs. With known = 2 the first may be 4 and the next 5 or more.
          unsigned known = d.n - d.nRoot;
          ext->n = 1 + static_cast<uint32_t>(pick(2));
          ext->elem = static_cast<asn1rt::ASN1TExtElem*>(alloc(ext->n * sizeof(asn1rt::ASN1TExtElem)));
          uint32_t idx = known + static_cast<uint32_t>(pick(3));
          for (uint32_t i = 0; i < ext->n; ++i) {
            // Lengths from 1 to 140 lie on both sides of 128, where the length field changes to
            // its long form.
            uint32_t len = 1 + static_cast<uint32_t>(pick(140));
            ext->elem[i] = {idx, len, bytes(len)};
            idx += 1 + static_cast<uint32_t>(pick(9));
          }
        }
        frames.pop_back();
        break;
      }
      case TypeKind::SequenceOf: {
        uint32_t n = deep() ? ((d.flags & asn1rt::kSized) ? d.smin : 0) : sizeIn(d, 3);
        std::memcpy(v, &n, 4);
        if (n) {
          auto* arr = static_cast<unsigned char*>(alloc(size_t{n} * d.elem->size));
          // The element pointer is stored at offset 8, behind the count. For an empty list it
          // stays null from the zeroed storage.
          std::memcpy(b + 8, &arr, sizeof arr);
          for (uint32_t i = 0; i < n; ++i) build(*d.elem, arr + size_t{i} * d.elem->size);
        }
        break;
      }
      case TypeKind::Choice: {
        uint32_t t;
        bool ext = (d.flags & asn1rt::kExtensible) && unknownExts && pick(5) == 0;
        if (ext) {
          // One past the last known alternative marks an unknown one; its tag and raw octets go
          // into a separate block.
          t = d.n + 1u;
          auto* oe = static_cast<asn1rt::ASN1TOpenExt*>(alloc(sizeof(asn1rt::ASN1TOpenExt)));
          uint32_t len = 1 + static_cast<uint32_t>(pick(20));
          *oe = {d.n + static_cast<uint32_t>(pick(70)), len, bytes(len)};
          std::memcpy(b + d.extOffset, &oe, sizeof oe);
          std::memcpy(v, &t, 4);
          break;
        }
        if (deep()) {
          // If every alternative is a container, the first one is taken and the recursion goes on
          // inside it.
          t = 1;
          for (unsigned i = 0; i < d.n; ++i) {
            TypeKind k = d.members[i].type->kind;
            if (k != TypeKind::Sequence && k != TypeKind::Choice && k != TypeKind::SequenceOf) {
              t = i + 1;
              break;
            }
          }
        } else {
          t = 1 + static_cast<uint32_t>(pick(d.n));
        }
        std::memcpy(v, &t, 4);
        member(d.members[t - 1], v);
        break;
      }
      case TypeKind::OpenType: {
        auto* ot = static_cast<asn1rt::ASN1TOpenType*>(v);
        uint32_t row = 0;
        const asn1rt::OpenTypeRow* sel = openRow(d, &row);
        // With a matching row the content is built as that row's type. Otherwise t stays 0 and 1
        // to 10 raw octets stand for an identifier that the table does not know.
        if (sel) {
          ot->t = row;
          ot->decoded = alloc(sel->type->size);
          build(*sel->type, ot->decoded);
        } else {
          ot->numocts = 1 + static_cast<uint32_t>(pick(10));
          ot->data = bytes(ot->numocts);
        }
        break;
      }
    }
    --depth;
  }
};

// Extension additions marked present but left at their zero value are fine; a table identifier
// that selects no row while the set is not extensible is not: such values are skipped.
void roundTrip(const asn1rt::TypeEntry& e, uint64_t seed, bool unknown, OSRTContext* ctx, size_t* tested) {
  const TypeDesc& d = *e.desc;
  AlignedValue v(d.size);
  // The builder writes only what it includes, so leftover bytes would otherwise look like presence
  // flags, counts or pointers.
  std::memset(v.get(), 0, d.size);
  Builder b{ctx, std::mt19937_64(seed), unknown, {}};
  b.build(d, v.get());
  static std::vector<OSOCTET> buf(1 << 20);
  size_t len = 0;
  int rc = asn1rt::oerEncode(ctx, d, v.get(), buf.data(), buf.size(), &len);
  // Only this one refusal is tolerated, because the builder picks identifiers without looking at
  // the table. The value is not counted in tested, and the error is cleared for the next round.
  if (rc == RTERR_CONSVIO && ctx->errorText().find("identifier not in the table") != std::string::npos) {
    rtxErrReset(ctx);
    return;
  }
  ASSERT_EQ(rc, 0) << e.name << " seed " << seed << ": " << ctx->errorText();
  AlignedValue w(d.size);
  ASSERT_EQ(asn1rt::oerDecode(ctx, d, buf.data(), len, w.get()), 0) << e.name << " seed " << seed << ": " << ctx->errorText();
  ASSERT_TRUE(asn1rt::equal(d, v.get(), w.get())) << e.name << " seed " << seed;
  std::vector<OSOCTET> again(len + 16);
  size_t len2 = 0;
  // Encodes the decoded value w, not v, so anything lost in decoding shows up as different octets.
  ASSERT_EQ(asn1rt::oerEncode(ctx, d, w.get(), again.data(), again.size(), &len2), 0) << ctx->errorText();
  ASSERT_EQ(len2, len) << e.name;
  ASSERT_EQ(std::memcmp(again.data(), buf.data(), len), 0) << e.name << " seed " << seed;
  if (!unknown) {
    std::string text;
    ASSERT_EQ(asn1rt::jerEncode(ctx, d, v.get(), text), 0) << e.name << ": " << ctx->errorText();
    AlignedValue x(d.size);
    ASSERT_EQ(asn1rt::jerDecode(ctx, d, text.data(), text.size(), x.get()), 0) << e.name << ": " << ctx->errorText() << "\n" << text;
    ASSERT_TRUE(asn1rt::equal(d, v.get(), x.get())) << e.name << "\n" << text;
  }
  ++*tested;
}

void allTypes(const asn1rt::TypeEntry* (*table)(size_t*), int seeds) {
  size_t n = 0;
  const asn1rt::TypeEntry* t = table(&n);
  OSRTCtxtPtr ctx(new ASN1Context);
  size_t tested = 0;
  for (size_t i = 0; i < n; ++i) {
    for (int s = 0; s < seeds; ++s) {
      // Odd rounds add unknown extensions and skip JSON, even ones do the reverse, so 24 seeds
      // give 12 of each.
      roundTrip(t[i], static_cast<uint64_t>(s) * 7919 + i, s % 2 == 1, ctx.get(), &tested);
      // A failed ASSERT leaves only roundTrip, so the loop has to check for it here.
      if (::testing::Test::HasFatalFailure()) return;
      rtxMemFree(ctx.get());
    }
  }
  // Skipped values are not counted; more than half must have gone all the way, or the skip could
  // hide a broken encoder.
  EXPECT_GT(tested, n * static_cast<size_t>(seeds) / 2);
}

// Every bound of every named INTEGER type is accepted and one beyond it refused both ways.
void integerEdges(const asn1rt::TypeEntry* (*table)(size_t*)) {
  size_t n = 0;
  const asn1rt::TypeEntry* t = table(&n);
  OSRTCtxtPtr ctx(new ASN1Context);
  size_t bounds = 0;
  for (size_t i = 0; i < n; ++i) {
    const TypeDesc& d = *t[i].desc;
    if (d.kind != TypeKind::Integer) continue;
    bool sig = d.flags & asn1rt::kSigned;
    for (int side = 0; side < 2; ++side) {
      bool has = d.flags & (side ? asn1rt::kHasUb : asn1rt::kHasLb);
      uint64_t edge = side ? d.ub : d.lb;
      // A missing bound is replaced by the 64-bit limit of that side; 1 << 63 has the bits of
      // INT64_MIN.
      if (!has) edge = sig ? (side ? uint64_t{INT64_MAX} : uint64_t{1} << 63) : (side ? UINT64_MAX : 0);
      OSUINT64 v = 0, back = 0;
      asn1rt::detail::storeInt(d, &v, edge);
      OSOCTET buf[16];
      size_t len = 0;
      ASSERT_EQ(asn1rt::oerEncode(ctx.get(), d, &v, buf, sizeof buf, &len), 0) << t[i].name << ": " << ctx->errorText();
      ASSERT_EQ(asn1rt::oerDecode(ctx.get(), d, buf, len, &back), 0) << t[i].name;
      ASSERT_EQ(asn1rt::detail::loadInt(d, &back), edge) << t[i].name;
      ++bounds;
      if (!has) continue;
      uint64_t beyond = side ? edge + 1 : edge - 1;
      bool wraps = sig ? (side ? static_cast<int64_t>(edge) == INT64_MAX : static_cast<int64_t>(edge) == INT64_MIN)
                       : (side ? edge == UINT64_MAX : edge == 0);
      // Skips what cannot be tested: a bound at the 64-bit limit has nothing beyond it, and a
      // neighbour that the field's width cannot store, such as 256 in one octet, would be cut to
      // another value.
      if (wraps || !asn1rt::detail::fitsWidth(d, beyond)) continue;
      asn1rt::detail::storeInt(d, &v, beyond);
      EXPECT_EQ(asn1rt::oerEncode(ctx.get(), d, &v, buf, sizeof buf, &len), RTERR_CONSVIO) << t[i].name;
      rtxErrReset(ctx.get());
      // the same octets with the value beyond the bound, as a lenient encoder would write them
      unsigned fixed = asn1rt::detail::fixedIntOctets(d);
      // Zero means that the type has no fixed-width encoding; then only the encoder's refusal is
      // checked.
      if (fixed) {
        // Most significant octet first: with fixed = 2 the value 901, 0x0385, becomes 03 85.
        for (unsigned k = 0; k < fixed; ++k) buf[k] = static_cast<OSOCTET>(beyond >> (8 * (fixed - 1 - k)));
        EXPECT_EQ(asn1rt::oerDecode(ctx.get(), d, buf, fixed, &back), RTERR_CONSVIO) << t[i].name;
        rtxErrReset(ctx.get());
      }
    }
  }
  // Keeps the test from passing on a table in which hardly any INTEGER types were found.
  EXPECT_GT(bounds, 10u);
}

TEST(RoundTrip, IntegerBounds) {
  integerEdges(&v2xasn::typeTable);
  integerEdges(&v2xasn_ydt3957::typeTable);
}

TEST(RoundTrip, EveryIeee1609Dot2Type) { allTypes(&v2xasn::typeTable, 24); }
TEST(RoundTrip, EveryYdt3957Type) { allTypes(&v2xasn_ydt3957::typeTable, 24); }

}  // namespace
