// Returns the heap blocks a value points to. Values are plain data whose parts live in the
// context heap; freeing a value's members is optional (release-all reclaims them too) but lets
// a long-lived heap give back one value at a time.
#include "internal.h"

namespace asn1rt {
using namespace detail;

namespace {

// The registry check makes null, already freed and application-owned pointers a no-op, so values
// may mix heap blocks with static data.
void release(ASN1MemHeap& heap, const void* p) {
  if (p && heap.checkPtr(p)) heap.freePtr(const_cast<void*>(p));
}

// Works from the inside out: a block's contents are released before the block, because the
// pointers to them are stored in it. Anything nested deeper than the limit stays allocated until
// the whole heap is released.
void freeValue(ASN1MemHeap& heap, const TypeDesc& d, void* v, int depth) {
  if (depth > kMaxDepth * 2) return;
  switch (d.kind) {
    case TypeKind::OctetString:
    case TypeKind::BitString:
      // Fixed-size strings hold their bytes inside the value and own no block.
      if (!(d.flags & kFixedSize)) release(heap, octData(d, v));
      break;
    case TypeKind::CharString: release(heap, loadPtr<const char>(v)); break;
    case TypeKind::Sequence:
      for (unsigned i = 0; i < d.n; ++i) {
        const Member& m = d.members[i];
        if (m.type->kind == TypeKind::Null) continue;
        void* slot = memberSlot(m, v);
        if (!slot) continue;
        if ((m.flags & kPointer) && !heap.checkPtr(slot)) continue;  // not ours: leave it alone
        // The JSON decoder fills in an absent default without setting its presence flag, so
        // defaults are walked as well.
        if (isPresent(m, v) || (m.flags & kDefault)) freeValue(heap, *m.type, slot, depth + 1);
        if (m.flags & kPointer) {
          release(heap, slot);
          storePtr(at(v, m.offset), nullptr);
        }
      }
      if (d.flags & kExtensible) {
        auto* ext = reinterpret_cast<ASN1TSeqExt*>(at(v, d.extOffset));
        for (uint32_t i = 0; ext->elem && i < ext->n; ++i) release(heap, ext->elem[i].data);
        release(heap, ext->elem);
        *ext = ASN1TSeqExt{};
      }
      break;
    case TypeKind::SequenceOf: {
      uint32_t n = loadU32(v);
      auto* arr = loadPtr<unsigned char>(at(v, kSeqOfElem));
      // An array from outside the heap is left untouched, with its count and pointer.
      if (!arr || !heap.checkPtr(arr)) break;
      for (uint32_t i = 0; i < n; ++i) freeValue(heap, *d.elem, arr + static_cast<size_t>(i) * d.elem->size, depth + 1);
      release(heap, arr);
      storeU32(v, 0);
      storePtr(at(v, kSeqOfElem), nullptr);
      break;
    }
    case TypeKind::Choice: {
      uint32_t t = loadU32(v);
      // The selector counts from 1. With three alternatives, 1 to 3 pick a member and 4 means an
      // unknown alternative kept as raw bytes.
      if (t >= 1 && t <= d.n) {
        const Member& m = d.members[t - 1];
        if (m.type->kind == TypeKind::Null) break;
        void* slot = memberSlot(m, v);
        if (!slot || ((m.flags & kPointer) && !heap.checkPtr(slot))) break;
        freeValue(heap, *m.type, slot, depth + 1);
        if (m.flags & kPointer) {
          release(heap, slot);
          storePtr(at(v, m.offset), nullptr);
        }
      } else if (t == d.n + 1u && (d.flags & kExtensible)) {
        auto* ext = loadPtr<ASN1TOpenExt>(at(v, d.extOffset));
        if (ext && heap.checkPtr(ext)) {
          // The bytes may sit right behind the header in the same block, and then they go with it.
          if (ext->data != reinterpret_cast<const OSOCTET*>(ext + 1)) release(heap, ext->data);
          release(heap, ext);
        }
        storePtr(at(v, d.extOffset), nullptr);
      }
      storeU32(v, 0);
      break;
    }
    case TypeKind::OpenType: {
      auto* ot = static_cast<ASN1TOpenType*>(v);
      // The row supplies the type needed to walk the decoded value, so without a valid row that
      // value is not touched.
      if (ot->t && ot->decoded && d.rows && ot->t <= d.n && heap.checkPtr(ot->decoded)) {
        freeValue(heap, *d.rows[ot->t - 1].type, ot->decoded, depth + 1);
        release(heap, ot->decoded);
      }
      release(heap, ot->data);
      *ot = ASN1TOpenType{};
      break;
    }
    default: break;
  }
}

}  // namespace

// Releases what the value points to, not the storage of the value itself.
void freeMembers(OSRTContext* ctx, const TypeDesc& d, void* value) {
  if (ctx && value) freeValue(ctx->heap(), d, value, 0);
}

}  // namespace asn1rt
