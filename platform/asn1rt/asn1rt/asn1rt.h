// Table-driven ASN.1 runtime: value building blocks, type descriptors, context with its own
// heap and error state, OER and JER message buffers, and the control-class base the generated
// ASN1C_* classes derive from.
//
// Value layout used by the generated code:
//   INTEGER            smallest C++ integer that holds the constrained range; unbounded ones
//                      (INTEGER, INTEGER (0..MAX)) are 64 bits and wider values are refused.
//   ENUMERATED         OSUINT32 holding the module's number (unknown extension values kept).
//   OCTET STRING       ASN1TFixedOctStr<N> for SIZE(N), otherwise ASN1TDynOctStr (data in heap).
//   BIT STRING         ASN1TFixedBitStr<N> for SIZE(N), otherwise ASN1TDynBitStr.
//   character strings  const char*, NUL-terminated, in the context heap.
//   SEQUENCE           struct; OPTIONAL members and extension additions have m.<name>Present;
//                      a member whose type contains the SEQUENCE again is a pointer;
//                      unknown extension additions are kept raw in extElem1.
//   CHOICE             t (1-based in module order through the extension alternatives, 0 = unset)
//                      and union u: scalar alternatives inline, the others as pointers to heap
//                      blocks; an unknown extension alternative is t = count + 1 with u.extElem1.
//   SEQUENCE OF        {OSUINT32 n; Elem* elem;}: an array of n elements in the heap.
//   open type          ASN1TOpenType: decoded through its table (t = row, 1-based, decoded = value)
//                      when the identifier is known, raw encoding (numocts/data) otherwise.
#ifndef V2X_ASN1RT_ASN1RT_H
#define V2X_ASN1RT_ASN1RT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef uint8_t OSOCTET;
typedef uint8_t OSBOOL;
typedef int8_t OSINT8;
typedef uint8_t OSUINT8;
typedef int16_t OSINT16;
typedef uint16_t OSUINT16;
typedef int32_t OSINT32;
typedef uint32_t OSUINT32;
typedef int64_t OSINT64;
typedef uint64_t OSUINT64;

// Status codes (0 = success).
enum : int {
  RTERR_ENDOFBUF = -2,    // input ends inside a value
  RTERR_BUFOVFLW = -3,    // encode buffer too small
  RTERR_INVOPT = -11,     // CHOICE alternative unknown or unset
  RTERR_NOMEM = -12,
  RTERR_INVENUM = -14,
  RTERR_TOOBIG = -16,     // integer wider than 64 bits
  RTERR_CONSVIO = -23,    // value outside its constraint
  RTERR_NONCANON = -30,   // valid value in a non-canonical form
  RTERR_EXTRADATA = -31,  // bytes after a complete value
  RTERR_TOODEEP = -32,    // nesting deeper than the decoder allows
  RTERR_BADVALUE = -33,   // malformed encoding or value
  RTERR_JSON = -34,       // malformed or unexpected JSON
  RTERR_NOTINIT = -35,    // context already in error, or wrong buffer kind
};

namespace asn1rt {

namespace types {
struct ASN1TNull {
  OSOCTET unused;
};
template <unsigned N>
struct ASN1TFixedOctStr {
  OSUINT32 numocts;
  OSOCTET data[N];
};
struct ASN1TDynOctStr {
  OSUINT32 numocts;
  const OSOCTET* data;
};
template <unsigned N>
struct ASN1TFixedBitStr {
  OSUINT32 numbits;
  OSOCTET data[(N + 7) / 8];
};
struct ASN1TDynBitStr {
  OSUINT32 numbits;
  const OSOCTET* data;
};
struct ASN1TObjId {
  OSUINT32 numids;
  OSUINT32 subid[128];
};
struct ASN1TOpenType {
  OSUINT32 numocts;      // raw encoding when the identifier is not in the table
  const OSOCTET* data;
  OSUINT32 t;            // 1-based row of the table when decoded, 0 = raw
  void* decoded;         // value of the row's type
};
struct ASN1TOpenExt {    // unknown extension alternative of a CHOICE
  OSUINT32 tag;          // context tag number
  OSUINT32 numocts;      // its encoding, without the length
  const OSOCTET* data;
};
struct ASN1TExtElem {    // unknown extension addition of a SEQUENCE
  OSUINT32 index;        // bit in the extension bitmap (0-based)
  OSUINT32 numocts;
  const OSOCTET* data;
};
struct ASN1TSeqExt {
  OSUINT32 bitmapBits;   // bitmap length as received (0: as known to this build)
  OSUINT32 n;
  ASN1TExtElem* elem;
};
}  // namespace types

using namespace types;

enum class TypeKind : uint8_t {
  Integer, Enumerated, Boolean, Null, OctetString, BitString, CharString, ObjectId,
  Sequence, SequenceOf, Choice, OpenType
};

// TypeDesc::flags
enum : uint8_t {
  kExtensible = 1, kSigned = 2, kHasLb = 4, kHasUb = 8, kSized = 16, kFixedSize = 32
};
// Member::flags
enum : uint8_t { kOptional = 1, kDefault = 2, kExtAddition = 4, kPointer = 8 };

struct TypeDesc;
struct Member {
  const char* name;
  const TypeDesc* type;
  uint32_t offset;
  int32_t presentOffset;  // -1 when the member has no presence flag
  uint8_t flags;
  const void* dflt;
};
struct EnumItem {
  const char* name;
  int64_t value;
};
struct OpenTypeRow {
  int64_t id;
  const TypeDesc* type;
};
struct TypeDesc {
  const char* name;
  TypeKind kind;
  uint8_t flags;
  uint8_t width;        // integer: storage octets; character string: 0 UTF8, 1 IA5, 2 Printable,
                        // 3 Visible, 4 Numeric
  uint16_t n;           // members, alternatives, enumeration items or table rows
  uint16_t nRoot;       // root members / alternatives / items
  uint32_t size;        // sizeof the value
  uint64_t lb, ub;      // integer bounds (two's complement when kSigned)
  uint32_t smin, smax;  // SIZE bounds
  const Member* members;
  const TypeDesc* elem;
  const EnumItem* items;
  const OpenTypeRow* rows;
  const char* rel;      // open type: name of the identifier component
  uint32_t minOctets;   // fewest octets of any encoding
  uint32_t extOffset;   // SEQUENCE: ASN1TSeqExt; CHOICE: u.extElem1
};
struct TypeEntry {
  const char* name;
  const TypeDesc* desc;
};

}  // namespace asn1rt

// ---------------------------------------------------------------------------
// Context and heap

// Arena heap of one context. Blocks are zero-filled; freeAll() keeps the chunks and the block
// registry for reuse, so a steady state of decode/freeAll cycles does not touch the global heap.
class ASN1MemHeap {
 public:
  ASN1MemHeap() = default;
  ~ASN1MemHeap();
  ASN1MemHeap(const ASN1MemHeap&) = delete;
  ASN1MemHeap& operator=(const ASN1MemHeap&) = delete;

  void* allocZ(size_t size);
  bool checkPtr(const void* p) const;  // a live block of this heap; never reads foreign memory
  bool freePtr(void* p);               // false when p is not a live block of this heap
  void freeAll();
  size_t liveBlocks() const { return live_; }
  size_t reservedBytes() const;  // chunks and block registry, used or not

 private:
  struct Chunk {
    unsigned char* mem;
    size_t size;
    size_t used;
  };
  struct Slot {
    uintptr_t addr;
    uint32_t size;
    uint32_t gen;    // slot is in use when gen == gen_
    bool live;
  };
  Slot* find(uintptr_t addr) const;
  bool insert(uintptr_t addr, size_t size);
  bool rehash(size_t cap);

  // Each chunk is at least twice the one before: this many hold more than any machine has.
  static constexpr size_t kMaxChunks = 24;
  static constexpr size_t kFirstSlots = 32;

  // The first chunk's block also holds the first registry, so a small value's heap is one block.
  Chunk chunks_[kMaxChunks] = {};
  size_t nchunks_ = 0;
  size_t cur_ = 0;
  Slot* slots_ = nullptr;  // the registry: firstSlots_ or grown_
  size_t nslots_ = 0;
  Slot* firstSlots_ = nullptr;  // kFirstSlots slots behind the first chunk
  std::vector<Slot> grown_;
  size_t used_ = 0;  // live + freed slots of this generation
  size_t live_ = 0;
  uint32_t gen_ = 1;
};

class OSRTContext {
 public:
  OSRTContext() = default;
  virtual ~OSRTContext() = default;
  OSRTContext(const OSRTContext&) = delete;
  OSRTContext& operator=(const OSRTContext&) = delete;

  void _ref() { ++refCount_; }
  void _unref() {
    if (--refCount_ <= 0) delete this;
  }
  int getRefCount() const { return refCount_; }

  ASN1MemHeap& heap() { return heap_; }
  int getStatus() const { return status_; }
  void setStatus(int s) { status_ = s; }
  int getLastError() const { return lastError_; }
  // Records an error; returns the code for chaining.
  int setError(int code, const std::string& text);
  void resetError() {
    lastError_ = 0;
    status_ = 0;
    errorText_.clear();
  }
  const std::string& errorText() const { return errorText_; }
  // Copy of the last error text for the caller (release with std::free), or null.
  char* getErrorInfo() const;

 private:
  int refCount_ = 0;
  int status_ = 0;
  int lastError_ = 0;
  std::string errorText_;
  ASN1MemHeap heap_;
};

class ASN1Context : public OSRTContext {};

// Intrusive counted pointer to a context.
class OSRTCtxtPtr {
 public:
  OSRTCtxtPtr() = default;
  OSRTCtxtPtr(OSRTContext* c) : p_(c) {  // NOLINT: implicit like a raw pointer
    if (p_) p_->_ref();
  }
  OSRTCtxtPtr(const OSRTCtxtPtr& o) : OSRTCtxtPtr(o.p_) {}
  OSRTCtxtPtr& operator=(const OSRTCtxtPtr& o) {
    OSRTCtxtPtr tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~OSRTCtxtPtr() {
    if (p_) p_->_unref();
  }
  OSRTContext* operator->() const { return p_; }
  OSRTContext& operator*() const { return *p_; }
  OSRTContext* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  OSRTContext* p_ = nullptr;
};

void* rtxMemHeapAllocZ(OSRTContext* ctx, size_t size);
int rtxMemHeapCheckPtr(OSRTContext* ctx, const void* p);
void rtxMemHeapFreePtr(OSRTContext* ctx, void* p);
void rtxMemFree(OSRTContext* ctx);
int rtxErrGetLastError(OSRTContext* ctx);
void rtxErrReset(OSRTContext* ctx);

// ---------------------------------------------------------------------------
// Message buffers

class OSRTMessageBuffer {
 public:
  enum Kind { OEREncode, OERDecode, JSONEncode, JSONDecode };
  virtual ~OSRTMessageBuffer() = default;
  OSRTContext* getContext() const { return ctx_.get(); }
  OSRTCtxtPtr getContextPtr() const { return ctx_; }
  virtual const OSOCTET* getMsgPtr() const = 0;
  virtual size_t getMsgLen() const = 0;
  Kind kind() const { return kind_; }

 protected:
  OSRTMessageBuffer(Kind k, OSRTContext* ctx) : ctx_(ctx ? ctx : new ASN1Context), kind_(k) {}
  OSRTCtxtPtr ctx_;
  Kind kind_;
};

// Encodes into a fixed caller-owned array; running out of room is an encode error.
class ASN1OEREncodeBuffer : public OSRTMessageBuffer {
 public:
  ASN1OEREncodeBuffer(OSOCTET* buf, size_t size, OSRTContext* ctx = nullptr)
      : OSRTMessageBuffer(OEREncode, ctx), buf_(buf), size_(size) {}
  const OSOCTET* getMsgPtr() const override { return buf_; }
  size_t getMsgLen() const override { return len_; }
  OSOCTET* buffer() const { return buf_; }
  size_t capacity() const { return size_; }
  void setMsgLen(size_t n) { len_ = n; }

 private:
  OSOCTET* buf_;
  size_t size_;
  size_t len_ = 0;
};

class ASN1OERDecodeBuffer : public OSRTMessageBuffer {
 public:
  ASN1OERDecodeBuffer(const OSOCTET* data, size_t len, OSRTContext* ctx = nullptr)
      : OSRTMessageBuffer(OERDecode, ctx), data_(data), len_(len) {}
  const OSOCTET* getMsgPtr() const override { return data_; }
  size_t getMsgLen() const override { return len_; }

 private:
  const OSOCTET* data_;
  size_t len_;
};

class OSJSONEncodeBuffer : public OSRTMessageBuffer {
 public:
  explicit OSJSONEncodeBuffer(OSRTContext* ctx = nullptr) : OSRTMessageBuffer(JSONEncode, ctx) {}
  const OSOCTET* getMsgPtr() const override { return reinterpret_cast<const OSOCTET*>(text_.data()); }
  size_t getMsgLen() const override { return text_.size(); }
  const std::string& text() const { return text_; }
  std::string& mutableText() { return text_; }

 private:
  std::string text_;
};

class OSJSONDecodeBuffer : public OSRTMessageBuffer {
 public:
  OSJSONDecodeBuffer(const char* text, size_t len, OSRTContext* ctx = nullptr)
      : OSRTMessageBuffer(JSONDecode, ctx), text_(text), len_(len) {}
  const OSOCTET* getMsgPtr() const override { return reinterpret_cast<const OSOCTET*>(text_); }
  size_t getMsgLen() const override { return len_; }

 private:
  const char* text_;
  size_t len_;
};

namespace asn1rt {

// Codec entry points; all return 0 or an RTERR_* code and leave the text in the context.
// Decoding zero-fills *value first and allocates its parts in the context heap.
int oerEncode(OSRTContext* ctx, const TypeDesc& d, const void* value, OSOCTET* buf, size_t size,
              size_t* len);
int oerDecode(OSRTContext* ctx, const TypeDesc& d, const OSOCTET* data, size_t len, void* value);
int jerEncode(OSRTContext* ctx, const TypeDesc& d, const void* value, std::string& out,
              bool pretty = false);
int jerDecode(OSRTContext* ctx, const TypeDesc& d, const char* text, size_t len, void* value);
// Deep comparison of two values of one type (the received extension-bitmap length is ignored).
bool equal(const TypeDesc& d, const void* a, const void* b);
// Returns to the context heap every block the value points to (blocks of other heaps and shared
// parts already returned are left alone) and clears those pointers; the value's own storage stays.
void freeMembers(OSRTContext* ctx, const TypeDesc& d, void* value);
// Log form; unknown extensions and values JSON cannot carry are shown as hex.
std::string print(const TypeDesc& d, const void* value);

// Base of the generated ASN1C_<Type> control classes.
class ASN1CType {
 public:
  ASN1CType(OSRTMessageBuffer& buf, const TypeDesc& d, void* value)
      : buf_(&buf), ctx_(buf.getContextPtr()), desc_(d), value_(value) {}
  ASN1CType(OSRTContext& ctx, const TypeDesc& d, void* value)
      : buf_(nullptr), ctx_(&ctx), desc_(d), value_(value) {}
  virtual ~ASN1CType() = default;

  int Encode();
  int Decode();
  // Printed form into buf (zero-terminated); non-zero when it does not fit.
  int toString(char* buf, size_t size);
  char* getErrorText() { return ctx_ ? ctx_->getErrorInfo() : nullptr; }
  OSRTContext* getContext() const { return ctx_.get(); }
  const TypeDesc& desc() const { return desc_; }

 protected:
  OSRTMessageBuffer* buf_;
  OSRTCtxtPtr ctx_;
  const TypeDesc& desc_;
  void* value_;
};

}  // namespace asn1rt

#endif  // V2X_ASN1RT_ASN1RT_H
