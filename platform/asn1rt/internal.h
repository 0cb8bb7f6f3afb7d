// Helpers shared by the OER and JER walkers.
#ifndef V2X_ASN1RT_INTERNAL_H
#define V2X_ASN1RT_INTERNAL_H

#include <cstddef>
#include <cstring>
#include <string>

#include "asn1rt/asn1rt.h"

namespace asn1rt::detail {

constexpr int kMaxDepth = 64;

// Layout shared by every generated SEQUENCE OF structure.
struct SeqOfLayout {
  OSUINT32 n;
  void* elem;
};
constexpr uint32_t kSeqOfElem = offsetof(SeqOfLayout, elem);

inline unsigned char* at(void* base, uint32_t off) { return static_cast<unsigned char*>(base) + off; }
inline const unsigned char* at(const void* base, uint32_t off) {
  return static_cast<const unsigned char*>(base) + off;
}

inline bool isSigned(const TypeDesc& d) { return (d.flags & kSigned) != 0; }

// Integer stored in its generated width, widened to 64 bits.
inline uint64_t loadInt(const TypeDesc& d, const void* p) {
  switch (d.width) {
    case 1: { uint8_t v; std::memcpy(&v, p, 1); return isSigned(d) ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v))) : v; }
    case 2: { uint16_t v; std::memcpy(&v, p, 2); return isSigned(d) ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v))) : v; }
    case 4: { uint32_t v; std::memcpy(&v, p, 4); return isSigned(d) ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v))) : v; }
    default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}
inline void storeInt(const TypeDesc& d, void* p, uint64_t v) {
  switch (d.width) {
    case 1: { uint8_t x = static_cast<uint8_t>(v); std::memcpy(p, &x, 1); break; }
    case 2: { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case 4: { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); break; }
    default: std::memcpy(p, &v, 8);
  }
}
// Whether v (two's complement when signed) lies within the type's bounds.
inline bool inRange(const TypeDesc& d, uint64_t v) {
  if (isSigned(d)) {
    int64_t s = static_cast<int64_t>(v);
    if ((d.flags & kHasLb) && s < static_cast<int64_t>(d.lb)) return false;
    if ((d.flags & kHasUb) && s > static_cast<int64_t>(d.ub)) return false;
    return true;
  }
  if ((d.flags & kHasLb) && v < d.lb) return false;
  if ((d.flags & kHasUb) && v > d.ub) return false;
  return true;
}
// Whether a 64-bit value fits the storage width.
inline bool fitsWidth(const TypeDesc& d, uint64_t v) {
  if (d.width >= 8) return true;
  unsigned bits = d.width * 8u;
  if (isSigned(d)) {
    int64_t s = static_cast<int64_t>(v);
    int64_t lim = int64_t{1} << (bits - 1);
    return s >= -lim && s < lim;
  }
  return v < (uint64_t{1} << bits);
}
// Octets of the fixed-size OER integer form, 0 when the integer is length-prefixed.
inline unsigned fixedIntOctets(const TypeDesc& d) {
  if ((d.flags & kExtensible) || !(d.flags & kHasLb) || !(d.flags & kHasUb)) return 0;
  if (!isSigned(d)) {
    if (d.ub <= 0xFFu) return 1;
    if (d.ub <= 0xFFFFu) return 2;
    if (d.ub <= 0xFFFFFFFFu) return 4;
    return 8;
  }
  int64_t lb = static_cast<int64_t>(d.lb), ub = static_cast<int64_t>(d.ub);
  if (lb >= -128 && ub <= 127) return 1;
  if (lb >= -32768 && ub <= 32767) return 2;
  if (lb >= INT32_MIN && ub <= INT32_MAX) return 4;
  return 8;
}

inline bool sizeOk(const TypeDesc& d, uint64_t n) {
  if (!(d.flags & kSized)) return true;
  return n >= d.smin && n <= d.smax;
}

inline const EnumItem* findEnum(const TypeDesc& d, int64_t v) {
  for (unsigned i = 0; i < d.n; ++i)
    if (d.items[i].value == v) return &d.items[i];
  return nullptr;
}

// Value slot of a member: inline storage, or the heap block a pointer member points to.
inline void* memberSlot(const Member& m, void* base) {
  unsigned char* p = at(base, m.offset);
  if (m.flags & kPointer) {
    void* q;
    std::memcpy(&q, p, sizeof q);
    return q;
  }
  return p;
}
inline const void* memberSlot(const Member& m, const void* base) {
  return memberSlot(m, const_cast<void*>(base));
}
inline bool isPresent(const Member& m, const void* base) {
  if (m.presentOffset < 0) return true;
  return *at(base, static_cast<uint32_t>(m.presentOffset)) != 0;
}
inline void setPresent(const Member& m, void* base, bool on) {
  if (m.presentOffset >= 0) *at(base, static_cast<uint32_t>(m.presentOffset)) = on ? 1 : 0;
}
inline uint32_t loadU32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storeU32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }
template <class T>
inline T* loadPtr(const void* p) {
  T* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storePtr(void* p, const void* v) { std::memcpy(p, &v, sizeof v); }

// Octet string / bit string views over both storage forms.
inline const OSOCTET* octData(const TypeDesc& d, const void* v) {
  if (d.flags & kFixedSize) return at(v, 4);
  return loadPtr<const OSOCTET>(at(v, offsetof(ASN1TDynOctStr, data)));
}

// Stack of SEQUENCE values being walked, to find the identifier an open type refers to.
struct Frames {
  const TypeDesc* desc[kMaxDepth + 1];
  const void* value[kMaxDepth + 1];
  int n = 0;
  bool push(const TypeDesc* d, const void* v) {
    if (n > kMaxDepth) return false;
    desc[n] = d;
    value[n] = v;
    ++n;
    return true;
  }
  void pop() { --n; }
  // Row of the open type's table selected by the identifier component; nullptr when unknown.
  const OpenTypeRow* lookup(const TypeDesc& ot, int* row) const {
    if (!ot.rel || !ot.rows) return nullptr;
    for (int i = n - 1; i >= 0; --i) {
      const TypeDesc& s = *desc[i];
      for (unsigned k = 0; k < s.n; ++k) {
        const Member& m = s.members[k];
        if (std::strcmp(m.name, ot.rel) != 0) continue;
        if (m.type->kind != TypeKind::Integer || !isPresent(m, value[i])) return nullptr;
        int64_t id = static_cast<int64_t>(loadInt(*m.type, memberSlot(m, value[i])));
        for (unsigned r = 0; r < ot.n; ++r) {
          if (ot.rows[r].id == id) {
            *row = static_cast<int>(r);
            return &ot.rows[r];
          }
        }
        return nullptr;
      }
    }
    return nullptr;
  }
};

std::string hex(const OSOCTET* p, size_t n);

}  // namespace asn1rt::detail

#endif
