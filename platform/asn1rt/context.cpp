/*
 * Hands out zeroed blocks from chunks that grow by doubling and records each block's address in a
 * hash registry, so a pointer can be checked or freed by address alone. Releasing everything
 * rewinds the chunks and raises a generation number, which makes the registry entries stale
 * without visiting them. The context around the heap keeps the first error reported to it. Encode
 * and Decode pick the OER or JSON routine from the buffer's kind and refuse to run while an error
 * is still recorded, so the error must be reset before the next call.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "asn1rt/asn1rt.h"

namespace {
constexpr size_t kAlign = 16;
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= kAlign, "chunks rely on operator new alignment");
// Small first: a decoded value that is kept (a stored certificate) keeps its heap with it, and
// most values need a kilobyte or two. Larger values grow the heap by doubling.
constexpr size_t kFirstChunk = 2 * 1024;
constexpr size_t kMaxBlock = 0xFFFFFF00u;  // block sizes are kept in 32 bits

// Blocks are 16-byte aligned, so the low four address bits carry nothing and are shifted out. The
// mask works only when the slot count is a power of two.
size_t hashAddr(uintptr_t a, size_t mask) {
  uint64_t x = static_cast<uint64_t>(a) >> 4;
  x *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(x >> 17) & mask;
}
}  // namespace

ASN1MemHeap::~ASN1MemHeap() {
  for (size_t i = 0; i < nchunks_; ++i) ::operator delete(chunks_[i].mem);
}

// Linear probing that stops at a slot from another generation, which counts as empty. Freed slots
// keep the current generation, so they don't cut a probe chain. insert keeps a quarter of the
// table empty, so the loop ends.
ASN1MemHeap::Slot* ASN1MemHeap::find(uintptr_t addr) const {
  if (nslots_ == 0) return nullptr;
  size_t mask = nslots_ - 1;
  for (size_t i = hashAddr(addr, mask);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.gen != gen_) return nullptr;
    if (s.addr == addr) return const_cast<Slot*>(&s);
  }
}

bool ASN1MemHeap::rehash(size_t cap) {
  // The old registry stays readable until its live slots are in the new one.
  Slot firstCopy[kFirstSlots];
  std::vector<Slot> oldGrown;
  const Slot* old = slots_;
  const size_t oldSize = nslots_;
  // The first registry is refilled in place or abandoned for a grown one, so its slots are copied
  // out. A grown table is instead moved to oldGrown, which keeps the pointer in old valid.
  if (slots_ == firstSlots_ && slots_ != nullptr) {
    std::copy(slots_, slots_ + nslots_, firstCopy);
    old = firstCopy;
  }
  if (cap <= kFirstSlots && firstSlots_ != nullptr) {
    if (slots_ != firstSlots_) oldGrown.swap(grown_);
    slots_ = firstSlots_;
  } else {
    std::vector<Slot> table;
    try {
      table.assign(cap, Slot{0, 0, 0, false});
    } catch (const std::bad_alloc&) {
      // Nothing has been changed yet, so a failed allocation leaves the old registry fully usable.
      return false;
    }
    if (slots_ != firstSlots_) oldGrown.swap(grown_);
    grown_.swap(table);
    slots_ = grown_.data();
  }
  nslots_ = cap;
  std::fill(slots_, slots_ + nslots_, Slot{0, 0, 0, false});
  uint32_t oldGen = gen_;
  gen_ = 1;
  used_ = 0;
  live_ = 0;
  for (size_t i = 0; i < oldSize; ++i) {
    const Slot& s = old[i];
    // This insert can't start another rehash: the live slots fill less than a quarter of a
    // compacted table, or at most three eighths of a doubled one.
    if (s.gen == oldGen && s.live) insert(s.addr, s.size);
  }
  return true;
}

bool ASN1MemHeap::insert(uintptr_t addr, size_t size) {
  // Keeps the table at most three quarters used, counting freed slots. With 64 slots the 49th
  // entry triggers a rehash: to 64 again if fewer than 16 are live, otherwise to 128.
  if ((used_ + 1) * 4 > nslots_ * 3) {
    size_t cap = nslots_ == 0 ? kFirstSlots : nslots_ * 2;
    if (live_ * 4 < nslots_) cap = nslots_;  // mostly freed slots: just compact
    if (!rehash(cap)) return false;
  }
  size_t mask = nslots_ - 1;
  for (size_t i = hashAddr(addr, mask);; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.gen != gen_) {
      s = Slot{addr, static_cast<uint32_t>(size), gen_, true};
      ++used_;
      ++live_;
      return true;
    }
    if (s.addr == addr) {  // a freed block handed out again
      s.size = static_cast<uint32_t>(size);
      s.live = true;
      ++live_;
      return true;
    }
  }
}

void* ASN1MemHeap::allocZ(size_t size) {
  // An empty request still gets its own non-null address. The limit below is a multiple of 16, so
  // rounding up (20 becomes 32) can't push a size past 32 bits.
  if (size == 0) size = 1;
  if (size > kMaxBlock) return nullptr;
  size_t need = (size + kAlign - 1) & ~(kAlign - 1);
  // first chunk from the current one on with room; chunks after cur_ are unused since freeAll
  size_t i = cur_;
  while (i < nchunks_ && chunks_[i].size - chunks_[i].used < need) ++i;
  if (i == nchunks_) {
    if (nchunks_ == kMaxChunks) return nullptr;
    size_t last = nchunks_ == 0 ? kFirstChunk / 2 : chunks_[nchunks_ - 1].size;
    size_t sz = last * 2;
    if (sz < need) sz = need;
    // The first chunk carries the initial registry behind its usable bytes. Chunk::size leaves
    // that tail out, so blocks can't run into it.
    const size_t registry = nchunks_ == 0 ? kFirstSlots * sizeof(Slot) : 0;
    unsigned char* mem = static_cast<unsigned char*>(::operator new(sz + registry, std::nothrow));
    if (!mem) return nullptr;
    if (registry != 0) firstSlots_ = reinterpret_cast<Slot*>(mem + sz);
    chunks_[nchunks_++] = Chunk{mem, sz, 0};
  }
  Chunk& c = chunks_[i];
  unsigned char* p = c.mem + c.used;
  // Registered before the space is claimed: if the registry can't grow, the chunk's fill level is
  // unchanged.
  if (!insert(reinterpret_cast<uintptr_t>(p), need)) return nullptr;
  c.used += need;
  cur_ = i;
  std::memset(p, 0, size);
  return p;
}

size_t ASN1MemHeap::reservedBytes() const {
  size_t n = nchunks_ == 0 ? 0 : kFirstSlots * sizeof(Slot);
  n += grown_.capacity() * sizeof(Slot);
  for (size_t i = 0; i < nchunks_; ++i) n += chunks_[i].size;
  return n;
}

bool ASN1MemHeap::checkPtr(const void* p) const {
  const Slot* s = find(reinterpret_cast<uintptr_t>(p));
  return s && s->live;
}

bool ASN1MemHeap::freePtr(void* p) {
  Slot* s = find(reinterpret_cast<uintptr_t>(p));
  if (!s || !s->live) return false;
  s->live = false;
  --live_;
  // the newest block of the current chunk can be handed back at once
  if (cur_ < nchunks_) {
    // Of two 32-byte blocks A and B, freeing B then A returns both. Freeing A first returns only
    // B's space, and A's stays taken until freeAll.
    Chunk& c = chunks_[cur_];
    unsigned char* b = static_cast<unsigned char*>(p);
    if (b >= c.mem && b + s->size == c.mem + c.used) c.used -= s->size;
  }
  return true;
}

void ASN1MemHeap::freeAll() {
  for (size_t i = 0; i < nchunks_; ++i) chunks_[i].used = 0;
  cur_ = 0;
  ++gen_;
  // Generation 0 marks an empty slot, and after a wrap old slots could match a reused number.
  if (gen_ == 0) {  // wrapped: clear the table once
    for (size_t i = 0; i < nslots_; ++i) slots_[i].gen = 0;
    gen_ = 1;
  }
  used_ = 0;
  live_ = 0;
}

int OSRTContext::setError(int code, const std::string& text) {
  if (lastError_ == 0) {  // keep the first, innermost cause
    lastError_ = code;
    status_ = code;
    try {
      errorText_ = text;
    } catch (const std::bad_alloc&) {
      errorText_.clear();
    }
  }
  return code;
}

// The result is a malloc copy that the caller must free. It is null when no error is recorded or
// malloc fails.
char* OSRTContext::getErrorInfo() const {
  if (lastError_ == 0) return nullptr;
  char* s = static_cast<char*>(std::malloc(errorText_.size() + 1));
  if (s) std::memcpy(s, errorText_.c_str(), errorText_.size() + 1);
  return s;
}

void* rtxMemHeapAllocZ(OSRTContext* ctx, size_t size) { return ctx->heap().allocZ(size); }
int rtxMemHeapCheckPtr(OSRTContext* ctx, const void* p) { return ctx->heap().checkPtr(p) ? 1 : 0; }
void rtxMemHeapFreePtr(OSRTContext* ctx, void* p) { ctx->heap().freePtr(p); }
void rtxMemFree(OSRTContext* ctx) { ctx->heap().freeAll(); }
int rtxErrGetLastError(OSRTContext* ctx) { return ctx->getLastError(); }
void rtxErrReset(OSRTContext* ctx) { ctx->resetError(); }

namespace asn1rt {

int ASN1CType::Encode() {
  OSRTContext* ctx = ctx_.get();
  if (!ctx || !buf_) return RTERR_NOTINIT;
  // Returns without calling setError, so the recorded cause stays as it was.
  if (ctx->getStatus() != 0 || ctx->getLastError() != 0) return RTERR_NOTINIT;
  if (buf_->kind() == OSRTMessageBuffer::OEREncode) {
    auto* b = static_cast<ASN1OEREncodeBuffer*>(buf_);
    size_t len = 0;
    int rc = oerEncode(ctx, desc_, value_, b->buffer(), b->capacity(), &len);
    // A failed encode may leave partial bytes in the buffer, so the length is set to 0.
    b->setMsgLen(rc == 0 ? len : 0);
    return rc;
  }
  if (buf_->kind() == OSRTMessageBuffer::JSONEncode) {
    auto* b = static_cast<OSJSONEncodeBuffer*>(buf_);
    return jerEncode(ctx, desc_, value_, b->mutableText());
  }
  return ctx->setError(RTERR_NOTINIT, "Encode called with a decode buffer");
}

int ASN1CType::Decode() {
  OSRTContext* ctx = ctx_.get();
  if (!ctx || !buf_) return RTERR_NOTINIT;
  if (ctx->getStatus() != 0 || ctx->getLastError() != 0) return RTERR_NOTINIT;
  if (buf_->kind() == OSRTMessageBuffer::OERDecode)
    return oerDecode(ctx, desc_, buf_->getMsgPtr(), buf_->getMsgLen(), value_);
  if (buf_->kind() == OSRTMessageBuffer::JSONDecode)
    return jerDecode(ctx, desc_, reinterpret_cast<const char*>(buf_->getMsgPtr()), buf_->getMsgLen(), value_);
  return ctx->setError(RTERR_NOTINIT, "Decode called with an encode buffer");
}

int ASN1CType::toString(char* buf, size_t size) {
  if (!buf || size == 0) return RTERR_BUFOVFLW;
  std::string text;
  try {
    text = print(desc_, value_);
  } catch (const std::bad_alloc&) {
    return RTERR_NOMEM;
  }
  // The terminator needs room too: 10 characters need a size of 11. A text that doesn't fit yields
  // an empty string, not a cut one.
  if (text.size() + 1 > size) {
    buf[0] = 0;
    if (ctx_) ctx_->setError(RTERR_BUFOVFLW, std::string(desc_.name) + ": printed form does not fit the buffer");
    return RTERR_BUFOVFLW;
  }
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return 0;
}

}  // namespace asn1rt
