// JSON encoding rules (X.697 JER), value comparison and the printed form.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "internal.h"

namespace asn1rt {
using namespace detail;

namespace detail {
// Writes two lower-case digits per byte, high half first, so 0x3F gives "3f". With n equal to 0
// the pointer isn't read.
std::string hex(const OSOCTET* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}
}  // namespace detail

namespace {

// Leaves the enclosing function with the first nonzero code. Later steps such as frames.pop() are
// then skipped, which is fine because an error ends the whole walk.
#define TRY(x)          \
  do {                  \
    int rc_ = (x);      \
    if (rc_ != 0) return rc_; \
  } while (0)

// ---------------------------------------------------------------------------
// Encoder

struct JWriter {
  // Text is appended as the walk goes, so a failure leaves a partial result here. jerEncode and
  // print therefore hand in a local string.
  std::string& out;
  OSRTContext* ctx;  // null when printing
  bool lenient;      // printing: show what JSON cannot carry instead of failing
  Frames frames;
  int depth = 0;

  // Without a context, as when printing, just the code is passed back and no text is recorded.
  int fail(int code, const TypeDesc& d, const char* what) {
    if (!ctx) return code;
    return ctx->setError(code, std::string(d.name) + ": " + what);
  }
  void str(const char* s, size_t n) {
    out.push_back('"');
    for (size_t i = 0; i < n; ++i) {
      // Where char is signed, bytes from 0x80 up would be negative and would be taken for control
      // characters below.
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        char tmp[8];
        std::snprintf(tmp, sizeof tmp, "\\u%04x", c);
        out += tmp;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('"');
  }
  void str(const std::string& s) { str(s.data(), s.size()); }
  void hexStr(const OSOCTET* p, size_t n) {
    out.push_back('"');
    out += hex(p, n);
    out.push_back('"');
  }
};

int jenc(JWriter& w, const TypeDesc& d, const void* v);

int jencMember(JWriter& w, const Member& m, const void* base) {
  // A NULL member has no storage to look at, so its slot must not be read.
  if (m.type->kind == TypeKind::Null) {
    w.out += "null";
    return 0;
  }
  const void* slot = memberSlot(m, base);
  // The member counts as present here, so a null pointer is a broken value and not an omitted
  // member.
  if (!slot) return w.fail(RTERR_BADVALUE, *m.type, "member pointer is null");
  return jenc(w, *m.type, slot);
}

int jencSequence(JWriter& w, const TypeDesc& d, const void* v) {
  w.out.push_back('{');
  // Absent members are skipped, so the loop index can't tell whether a comma is due.
  bool first = true;
  if (!w.frames.push(&d, v)) return w.fail(RTERR_TOODEEP, d, "nesting too deep");
  for (unsigned i = 0; i < d.n; ++i) {
    const Member& m = d.members[i];
    // An absent member with a default is left out as well; jdecSequence fills the default in again
    // when reading.
    if (!isPresent(m, v)) continue;
    if (!first) w.out.push_back(',');
    first = false;
    w.str(m.name, std::strlen(m.name));
    w.out.push_back(':');
    TRY(jencMember(w, m, v));
  }
  if (d.flags & kExtensible) {
    const auto* ext = reinterpret_cast<const ASN1TSeqExt*>(at(v, d.extOffset));
    // Unknown extensions are raw bytes without a member name. Encoding fails so that they aren't
    // dropped silently, while printing lists them by index in hex.
    if (ext->n && !w.lenient) return w.fail(RTERR_BADVALUE, d, "unknown extensions have no JSON form");
    for (uint32_t i = 0; ext->elem && i < ext->n; ++i) {
      if (!first) w.out.push_back(',');
      first = false;
      w.str("extension " + std::to_string(ext->elem[i].index));
      w.out.push_back(':');
      w.hexStr(ext->elem[i].data, ext->elem[i].numocts);
    }
  }
  w.frames.pop();
  w.out.push_back('}');
  return 0;
}

// Appends one value and calls itself for nested ones. A failing case sets rc and leaves the
// switch, so the depth counter is still taken back at the end.
int jenc(JWriter& w, const TypeDesc& d, const void* v) {
  // Allows 64 nested levels; the 65th fails. The limit bounds stack use.
  if (++w.depth > kMaxDepth) return w.fail(RTERR_TOODEEP, d, "nesting too deep");
  int rc = 0;
  switch (d.kind) {
    case TypeKind::Integer: {
      uint64_t x = loadInt(d, v);
      char tmp[32];
      if (isSigned(d)) std::snprintf(tmp, sizeof tmp, "%" PRId64, static_cast<int64_t>(x));
      else std::snprintf(tmp, sizeof tmp, "%" PRIu64, x);
      w.out += tmp;
      break;
    }
    case TypeKind::Enumerated: {
      uint32_t x = loadU32(v);
      const EnumItem* it = findEnum(d, x);
      // JSON carries the identifier, so a number without one can't be encoded. Printing shows the
      // bare number.
      if (it) w.str(it->name, std::strlen(it->name));
      else if (w.lenient) w.out += std::to_string(x);
      else rc = w.fail(RTERR_INVENUM, d, "enumeration value has no identifier");
      break;
    }
    case TypeKind::Boolean: w.out += *static_cast<const OSBOOL*>(v) ? "true" : "false"; break;
    case TypeKind::Null: w.out += "null"; break;
    case TypeKind::OctetString: {
      uint32_t n = loadU32(v);
      const OSOCTET* p = octData(d, v);
      if (n && !p) { rc = w.fail(RTERR_BADVALUE, d, "octet string without data"); break; }
      // The bytes are stored inline with room for the fixed size, so a wrong count must be caught
      // before they are read.
      if ((d.flags & kFixedSize) && n != d.smin) { rc = w.fail(RTERR_CONSVIO, d, "fixed-size octet string of the wrong size"); break; }
      w.hexStr(p, n);
      break;
    }
    case TypeKind::BitString: {
      uint32_t bits = loadU32(v);
      const OSOCTET* p = octData(d, v);
      // Rounds up to whole octets: 12 bits take 2.
      size_t octs = (bits + 7) / 8;
      if (octs && !p) { rc = w.fail(RTERR_BADVALUE, d, "bit string without data"); break; }
      // The type already gives the length of a fixed-size string, so hex alone is enough.
      // Otherwise 12 bits are written as {"value":"abc0","length":12}, since the hex can't show
      // where the bits end.
      if (d.flags & kFixedSize) {
        w.hexStr(p, octs);
      } else {
        w.out += "{\"value\":";
        w.hexStr(p, octs);
        w.out += ",\"length\":" + std::to_string(bits) + "}";
      }
      break;
    }
    case TypeKind::CharString: {
      const char* s = loadPtr<const char>(v);
      // A null pointer counts as the empty string, here and in the comparison.
      if (!s) s = "";
      w.str(s, std::strlen(s));
      break;
    }
    case TypeKind::ObjectId: {
      const auto* oid = static_cast<const ASN1TObjId*>(v);
      std::string s;
      // The cap matches the decoder's limit of 128 arcs and keeps a bad count from running past
      // it.
      for (uint32_t i = 0; i < oid->numids && i < 128; ++i) {
        if (i) s.push_back('.');
        s += std::to_string(oid->subid[i]);
      }
      w.str(s);
      break;
    }
    case TypeKind::Sequence: rc = jencSequence(w, d, v); break;
    case TypeKind::SequenceOf: {
      uint32_t n = loadU32(v);
      const unsigned char* arr = loadPtr<const unsigned char>(at(v, kSeqOfElem));
      // A null array is accepted only with a count of 0.
      if (n && !arr) { rc = w.fail(RTERR_BADVALUE, d, "element array is null"); break; }
      w.out.push_back('[');
      for (uint32_t i = 0; i < n && rc == 0; ++i) {
        if (i) w.out.push_back(',');
        rc = jenc(w, *d.elem, arr + static_cast<size_t>(i) * d.elem->size);
      }
      w.out.push_back(']');
      break;
    }
    case TypeKind::Choice: {
      uint32_t t = loadU32(v);
      // Written as an object whose one key names the chosen alternative, which is how the decoder
      // finds the selector again.
      if (t >= 1 && t <= d.n) {
        const Member& m = d.members[t - 1];
        w.out.push_back('{');
        w.str(m.name, std::strlen(m.name));
        w.out.push_back(':');
        rc = jencMember(w, m, v);
        w.out.push_back('}');
      } else if (t == d.n + 1u && w.lenient) {
        const auto* ext = loadPtr<const ASN1TOpenExt>(at(v, d.extOffset));
        w.out += "{\"unknown alternative\":";
        if (ext) w.hexStr(ext->data, ext->numocts);
        else w.out += "null";
        w.out.push_back('}');
      } else {
        rc = w.fail(RTERR_INVOPT, d, t == 0 ? "CHOICE not set" : "CHOICE alternative has no JSON form");
      }
      break;
    }
    case TypeKind::OpenType: {
      const auto* ot = static_cast<const ASN1TOpenType*>(v);
      // A nonzero t is the table row plus one, and the decoded value is written in that row's own
      // form. With 0 the raw bytes are written as hex.
      if (ot->t) {
        if (!d.rows || ot->t > d.n || !ot->decoded) { rc = w.fail(RTERR_BADVALUE, d, "open type row out of range"); break; }
        rc = jenc(w, *d.rows[ot->t - 1].type, ot->decoded);
      } else {
        w.hexStr(ot->data, ot->numocts);
      }
      break;
    }
  }
  --w.depth;
  return rc;
}

// ---------------------------------------------------------------------------
// Decoder

using nlohmann::json;

struct JReader {
  // Decoded parts are allocated from this context's heap. A failed decode doesn't give them back;
  // they stay until the heap is released.
  OSRTContext* ctx;
  Frames frames;
  int depth = 0;
  // setError keeps the first report, so the message names the innermost type that failed.
  int fail(const TypeDesc& d, const std::string& what, int code = RTERR_JSON) {
    return ctx->setError(code, std::string(d.name) + ": " + what);
  }
  void* alloc(size_t n) { return ctx->heap().allocZ(n); }
};

int jdec(JReader& r, const TypeDesc& d, const json& j, void* v);

// Turns a hex string of either case into a new heap block. An empty string succeeds with a null
// pointer and a length of 0, so callers test the length before copying.
int unhex(JReader& r, const TypeDesc& d, const json& j, OSOCTET** out, size_t* n) {
  if (!j.is_string()) return r.fail(d, "hex string expected");
  const std::string& s = j.get_ref<const std::string&>();
  if (s.size() % 2) return r.fail(d, "hex string of odd length");
  *n = s.size() / 2;
  *out = nullptr;
  if (!*n) return 0;
  *out = static_cast<OSOCTET*>(r.alloc(*n));
  if (!*out) return r.fail(d, "out of memory", RTERR_NOMEM);
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < *n; ++i) {
    int hi = nib(s[2 * i]), lo = nib(s[2 * i + 1]);
    // The digits are checked before they are combined, because shifting the -1 marker would yield
    // a false byte.
    if (hi < 0 || lo < 0) return r.fail(d, "not a hex digit");
    (*out)[i] = static_cast<OSOCTET>(hi << 4 | lo);
  }
  return 0;
}

int jdecMember(JReader& r, const Member& m, const json& j, void* base) {
  if (m.type->kind == TypeKind::Null) {
    if (!j.is_null()) return r.fail(*m.type, "null expected");
    return 0;
  }
  void* slot = at(base, m.offset);
  if (m.flags & kPointer) {
    void* blk = r.alloc(m.type->size);
    if (!blk) return r.fail(*m.type, "out of memory", RTERR_NOMEM);
    // Linked before the content is decoded, so a later open type can read its identifier through
    // the pointer, and freeMembers can reach a half-filled member.
    storePtr(slot, blk);
    slot = blk;
  }
  return jdec(r, *m.type, j, slot);
}

int jdecInteger(JReader& r, const TypeDesc& d, const json& j, void* v) {
  uint64_t x;
  // The parser stores non-negative numbers as unsigned and negative ones as signed. Anything with
  // a fraction or exponent, even 5.0, is a float and is rejected.
  if (j.is_number_unsigned()) {
    x = j.get<uint64_t>();
    // Larger values would turn negative once read as signed.
    if (isSigned(d) && x > static_cast<uint64_t>(INT64_MAX)) return r.fail(d, "integer too large", RTERR_TOOBIG);
  } else if (j.is_number_integer()) {
    int64_t s = j.get<int64_t>();
    // Cast to unsigned, -1 would become a huge positive number and could pass a type without an
    // upper bound.
    if (!isSigned(d) && s < 0) return r.fail(d, "integer outside its constraint", RTERR_CONSVIO);
    x = static_cast<uint64_t>(s);
  } else {
    return r.fail(d, "integer expected");
  }
  if (!inRange(d, x)) return r.fail(d, "integer outside its constraint", RTERR_CONSVIO);
  // Catches what the constraint lets through but the field can't hold: 300 in a one-byte field
  // would be stored as 44.
  if (!fitsWidth(d, x)) return r.fail(d, "integer too large", RTERR_TOOBIG);
  storeInt(d, v, x);
  return 0;
}

int jdecSequence(JReader& r, const TypeDesc& d, const json& j, void* v) {
  if (!j.is_object()) return r.fail(d, "object expected");
  // Names are checked before anything is stored. An unknown one is an error even when the type is
  // extensible.
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (unsigned i = 0; i < d.n && !known; ++i) known = it.key() == d.members[i].name;
    if (!known) return r.fail(d, "unknown member \"" + it.key() + "\"");
  }
  if (!r.frames.push(&d, v)) return r.fail(d, "nesting too deep", RTERR_TOODEEP);
  // Goes by the order of the definition, not of the text. An identifier declared ahead of its open
  // type is therefore already stored when the open type looks it up, wherever it stood in the
  // JSON.
  for (unsigned i = 0; i < d.n; ++i) {
    const Member& m = d.members[i];
    auto it = j.find(m.name);
    if (it == j.end()) {
      // The default is copied in, but the presence flag stays off, so encoding leaves the member
      // out again. Without a stored default the member stays zero.
      if (m.flags & kDefault) {
        if (m.flags & kPointer) {
          void* blk = r.alloc(m.type->size);
          if (!blk) return r.fail(d, "out of memory", RTERR_NOMEM);
          storePtr(at(v, m.offset), blk);
        }
        // A flat copy: pointers inside the default still lead to the default's own data, which the
        // release code skips because it isn't in the heap.
        if (m.dflt) std::memcpy(memberSlot(m, v), m.dflt, m.type->size);
        continue;
      }
      if (m.flags & (kOptional | kExtAddition)) continue;
      return r.fail(d, std::string("missing member \"") + m.name + "\"");
    }
    // Set before decoding because Frames::lookup ignores an identifier that isn't marked present.
    setPresent(m, v, true);
    TRY(jdecMember(r, m, *it, v));
  }
  r.frames.pop();
  return 0;
}

// Expects v to be zeroed. Several cases write only some of the fields and rely on the rest being
// null or 0, such as t for a raw open type.
int jdec(JReader& r, const TypeDesc& d, const json& j, void* v) {
  if (++r.depth > kMaxDepth) return r.fail(d, "nesting too deep", RTERR_TOODEEP);
  int rc = 0;
  switch (d.kind) {
    case TypeKind::Integer: rc = jdecInteger(r, d, j, v); break;
    case TypeKind::Enumerated: {
      if (!j.is_string()) { rc = r.fail(d, "enumeration identifier expected"); break; }
      // Accepts identifiers only, so the bare number that printing shows for an unknown value
      // can't be read back.
      const std::string& s = j.get_ref<const std::string&>();
      const EnumItem* it = nullptr;
      for (unsigned i = 0; i < d.n && !it; ++i)
        if (s == d.items[i].name) it = &d.items[i];
      if (!it) { rc = r.fail(d, "unknown enumeration identifier", RTERR_INVENUM); break; }
      storeU32(v, static_cast<uint32_t>(it->value));
      break;
    }
    case TypeKind::Boolean:
      if (!j.is_boolean()) { rc = r.fail(d, "boolean expected"); break; }
      *static_cast<OSBOOL*>(v) = j.get<bool>() ? 1 : 0;
      break;
    case TypeKind::Null:
      if (!j.is_null()) rc = r.fail(d, "null expected");
      break;
    case TypeKind::OctetString: {
      OSOCTET* p;
      size_t n;
      if ((rc = unhex(r, d, j, &p, &n)) != 0) break;
      if (d.flags & kFixedSize) {
        // Must come before the copy, which would otherwise run past the inline bytes.
        if (n != d.smin) { rc = r.fail(d, "fixed-size octet string of the wrong size", RTERR_CONSVIO); break; }
        storeU32(v, d.smin);
        if (n) std::memcpy(at(v, 4), p, n);
        // The hex block was just a stepping stone. It is the newest block, so the heap can take
        // its space back at once.
        if (p) r.ctx->heap().freePtr(p);
      } else {
        if (!sizeOk(d, n)) { rc = r.fail(d, "octet string size outside its constraint", RTERR_CONSVIO); break; }
        storeU32(v, static_cast<uint32_t>(n));
        storePtr(at(v, offsetof(ASN1TDynOctStr, data)), p);
      }
      break;
    }
    case TypeKind::BitString: {
      const json* hexj = &j;
      uint64_t bits;
      // A variable-length string needs exactly the two keys "value" and "length"; a fixed-size one
      // is plain hex and takes its length from the type.
      if (!(d.flags & kFixedSize)) {
        if (!j.is_object() || j.size() != 2 || !j.contains("value") || !j.contains("length") ||
            !j["length"].is_number_unsigned()) {
          rc = r.fail(d, "{\"value\", \"length\"} expected");
          break;
        }
        hexj = &j["value"];
        bits = j["length"].get<uint64_t>();
      } else {
        bits = d.smin;
      }
      OSOCTET* p;
      size_t n;
      if ((rc = unhex(r, d, *hexj, &p, &n)) != 0) break;
      // For "abc0" n is 2, so 9 to 16 bits pass. The second test also stops a length so large that
      // adding 7 wraps round to a small number.
      if (n != (bits + 7) / 8 || bits > 0xFFFFFFFFu) { rc = r.fail(d, "bit string length does not match its data"); break; }
      unsigned unused = static_cast<unsigned>(n * 8 - bits);
      // With 12 bits in 2 octets the low 4 bits of the last one must be zero: "abc0" passes,
      // "abc1" fails.
      if (n && unused && (p[n - 1] & ((1u << unused) - 1))) { rc = r.fail(d, "unused bits not zero", RTERR_NONCANON); break; }
      if (!sizeOk(d, bits)) { rc = r.fail(d, "bit string size outside its constraint", RTERR_CONSVIO); break; }
      storeU32(v, static_cast<uint32_t>(bits));
      if (d.flags & kFixedSize) {
        if (n) std::memcpy(at(v, 4), p, n);
      } else {
        storePtr(at(v, offsetof(ASN1TDynBitStr, data)), p);
      }
      break;
    }
    case TypeKind::CharString: {
      if (!j.is_string()) { rc = r.fail(d, "string expected"); break; }
      const std::string& s = j.get_ref<const std::string&>();
      // The value is kept as a C string, so an embedded NUL, which JSON can carry as an escape,
      // would cut it short unnoticed.
      if (s.find('\0') != std::string::npos) { rc = r.fail(d, "string holds a NUL character"); break; }
      char* p = static_cast<char*>(r.alloc(s.size() + 1));
      if (!p) { rc = r.fail(d, "out of memory", RTERR_NOMEM); break; }
      std::memcpy(p, s.c_str(), s.size() + 1);
      storePtr(v, p);
      break;
    }
    case TypeKind::ObjectId: {
      if (!j.is_string()) { rc = r.fail(d, "dotted object identifier expected"); break; }
      const std::string& s = j.get_ref<const std::string&>();
      auto* oid = static_cast<ASN1TObjId*>(v);
      oid->numids = 0;
      size_t i = 0;
      // Reads one arc per round, so "1.2.840" stores 1, 2 and 840.
      while (rc == 0) {
        uint64_t arc = 0;
        // If no digit follows, the position stays at start. That is how an empty string, a double
        // dot and a trailing dot are caught.
        size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && arc <= 0xFFFFFFFFull) arc = arc * 10 + static_cast<unsigned>(s[i++] - '0');
        // The digit loop stops once arc exceeds 32 bits, long before the 64-bit sum could
        // overflow. The count is tested before the arc is stored, so subid isn't overrun.
        if (i == start || arc > 0xFFFFFFFFull || oid->numids >= 128) { rc = r.fail(d, "bad object identifier"); break; }
        oid->subid[oid->numids++] = static_cast<uint32_t>(arc);
        if (i == s.size()) break;
        if (s[i++] != '.') { rc = r.fail(d, "bad object identifier"); break; }
      }
      break;
    }
    case TypeKind::Sequence: rc = jdecSequence(r, d, j, v); break;
    case TypeKind::SequenceOf: {
      if (!j.is_array()) { rc = r.fail(d, "array expected"); break; }
      size_t n = j.size();
      if (!sizeOk(d, n) || n > 0xFFFFFFFFu) { rc = r.fail(d, "number of elements outside its constraint", RTERR_CONSVIO); break; }
      // Count and array are set before the elements are decoded. The array starts zeroed, so after
      // a failure part-way the release code can still walk all of it.
      storeU32(v, static_cast<uint32_t>(n));
      if (!n) break;
      auto* arr = static_cast<unsigned char*>(r.alloc(n * d.elem->size));
      if (!arr) { rc = r.fail(d, "out of memory", RTERR_NOMEM); break; }
      storePtr(at(v, kSeqOfElem), arr);
      for (size_t i = 0; i < n && rc == 0; ++i) rc = jdec(r, *d.elem, j[i], arr + i * d.elem->size);
      break;
    }
    case TypeKind::Choice: {
      // Exactly one key is required, since a second would leave the choice open.
      if (!j.is_object() || j.size() != 1) { rc = r.fail(d, "object with one alternative expected"); break; }
      const std::string& key = j.begin().key();
      unsigned i = 0;
      while (i < d.n && key != d.members[i].name) ++i;
      if (i == d.n) { rc = r.fail(d, "unknown alternative \"" + key + "\"", RTERR_INVOPT); break; }
      // Stored counting from 1, as 0 means that nothing is chosen.
      storeU32(v, i + 1);
      rc = jdecMember(r, d.members[i], j.begin().value(), v);
      break;
    }
    case TypeKind::OpenType: {
      auto* ot = static_cast<ASN1TOpenType*>(v);
      int row = -1;
      // Searches the enclosing sequences from the innermost outwards for the component the type
      // refers to, and picks the table row by its value.
      const OpenTypeRow* sel = r.frames.lookup(d, &row);
      if (sel) {
        void* blk = r.alloc(sel->type->size);
        if (!blk) { rc = r.fail(d, "out of memory", RTERR_NOMEM); break; }
        if ((rc = jdec(r, *sel->type, j, blk)) != 0) break;
        // Set only after decoding succeeded, so a nonzero t always has a complete value behind it.
        // The row is stored plus one because 0 stands for raw bytes.
        ot->t = static_cast<uint32_t>(row + 1);
        ot->decoded = blk;
        break;
      }
      // A closed table must know the identifier. With an extensible table, or none, the value is
      // taken as non-empty hex and kept undecoded.
      if (d.rows && !(d.flags & kExtensible)) { rc = r.fail(d, "identifier not in the table", RTERR_CONSVIO); break; }
      OSOCTET* p;
      size_t n;
      if ((rc = unhex(r, d, j, &p, &n)) != 0) break;
      if (!n) { rc = r.fail(d, "empty open type"); break; }
      ot->numocts = static_cast<uint32_t>(n);
      ot->data = p;
      break;
    }
  }
  --r.depth;
  return rc;
}

// ---------------------------------------------------------------------------
// Comparison

bool eq(const TypeDesc& d, const void* a, const void* b, int depth);

bool eqMember(const Member& m, const void* a, const void* b, int depth) {
  if (m.type->kind == TypeKind::Null) return true;
  const void* x = memberSlot(m, a);
  const void* y = memberSlot(m, b);
  // Two null pointers are equal; one null pointer against a value is not.
  if (!x || !y) return x == y;
  return eq(*m.type, x, y, depth);
}

// With a length of 0 the pointers don't matter, and null must not reach memcmp.
bool eqBytes(const OSOCTET* x, const OSOCTET* y, size_t n) { return n == 0 || (x && y && std::memcmp(x, y, n) == 0); }

bool eq(const TypeDesc& d, const void* a, const void* b, int depth) {
  // Values nested beyond the limit are reported as different, even a value compared with itself.
  if (depth > kMaxDepth * 2) return false;
  switch (d.kind) {
    case TypeKind::Integer: return loadInt(d, a) == loadInt(d, b);
    case TypeKind::Enumerated: return loadU32(a) == loadU32(b);
    // Any nonzero byte counts as true, so 1 and 255 are equal.
    case TypeKind::Boolean: return (*static_cast<const OSBOOL*>(a) != 0) == (*static_cast<const OSBOOL*>(b) != 0);
    case TypeKind::Null: return true;
    case TypeKind::OctetString: {
      uint32_t n = loadU32(a);
      return n == loadU32(b) && eqBytes(octData(d, a), octData(d, b), n);
    }
    case TypeKind::BitString: {
      uint32_t n = loadU32(a);
      if (n != loadU32(b)) return false;
      size_t octs = (n + 7) / 8;
      if (!octs) return true;
      const OSOCTET* x = octData(d, a);
      const OSOCTET* y = octData(d, b);
      if (!x || !y) return false;
      if (octs > 1 && std::memcmp(x, y, octs - 1) != 0) return false;
      // The padding in the last octet isn't part of the value. For 12 bits the mask is 0xF0, so
      // final octets 0xC0 and 0xC7 are equal.
      unsigned unused = static_cast<unsigned>(octs * 8 - n);
      OSOCTET mask = static_cast<OSOCTET>(0xFF << unused);
      return (x[octs - 1] & mask) == (y[octs - 1] & mask);
    }
    case TypeKind::CharString: {
      const char* x = loadPtr<const char>(a);
      const char* y = loadPtr<const char>(b);
      return std::strcmp(x ? x : "", y ? y : "") == 0;
    }
    case TypeKind::ObjectId: {
      const auto* x = static_cast<const ASN1TObjId*>(a);
      const auto* y = static_cast<const ASN1TObjId*>(b);
      // The limit of 128 keeps memcmp inside the arrays; a count above it makes the values
      // unequal.
      return x->numids == y->numids && x->numids <= 128 &&
             std::memcmp(x->subid, y->subid, x->numids * sizeof(OSUINT32)) == 0;
    }
    case TypeKind::Sequence: {
      for (unsigned i = 0; i < d.n; ++i) {
        const Member& m = d.members[i];
        bool pa = isPresent(m, a), pb = isPresent(m, b);
        // Presence is part of the comparison: a default the decoder filled in differs from the
        // same value given explicitly.
        if (pa != pb) return false;
        if (pa && !eqMember(m, a, b, depth + 1)) return false;
      }
      if (d.flags & kExtensible) {
        const auto* x = reinterpret_cast<const ASN1TSeqExt*>(at(a, d.extOffset));
        const auto* y = reinterpret_cast<const ASN1TSeqExt*>(at(b, d.extOffset));
        if (x->n != y->n) return false;
        // Compared position by position, so the same extensions in another order are unequal.
        for (uint32_t i = 0; i < x->n; ++i) {
          if (x->elem[i].index != y->elem[i].index || x->elem[i].numocts != y->elem[i].numocts ||
              !eqBytes(x->elem[i].data, y->elem[i].data, x->elem[i].numocts))
            return false;
        }
      }
      return true;
    }
    case TypeKind::SequenceOf: {
      uint32_t n = loadU32(a);
      if (n != loadU32(b)) return false;
      const auto* x = loadPtr<const unsigned char>(at(a, kSeqOfElem));
      const auto* y = loadPtr<const unsigned char>(at(b, kSeqOfElem));
      if (n && (!x || !y)) return false;
      for (uint32_t i = 0; i < n; ++i)
        if (!eq(*d.elem, x + static_cast<size_t>(i) * d.elem->size, y + static_cast<size_t>(i) * d.elem->size, depth + 1)) return false;
      return true;
    }
    case TypeKind::Choice: {
      uint32_t t = loadU32(a);
      if (t != loadU32(b)) return false;
      if (t >= 1 && t <= d.n) return eqMember(d.members[t - 1], a, b, depth + 1);
      // Unknown alternatives are compared by tag and raw bytes. Two unset choices fall through to
      // the end and are equal.
      if (t == d.n + 1u && (d.flags & kExtensible)) {
        const auto* x = loadPtr<const ASN1TOpenExt>(at(a, d.extOffset));
        const auto* y = loadPtr<const ASN1TOpenExt>(at(b, d.extOffset));
        if (!x || !y) return x == y;
        return x->tag == y->tag && x->numocts == y->numocts && eqBytes(x->data, y->data, x->numocts);
      }
      return true;
    }
    case TypeKind::OpenType: {
      const auto* x = static_cast<const ASN1TOpenType*>(a);
      const auto* y = static_cast<const ASN1TOpenType*>(b);
      // A decoded value and a raw one differ here, even if they stem from the same bytes.
      if (x->t != y->t) return false;
      if (x->t) {
        // Without a usable row or value there is no type to compare by, so just the pointers are
        // compared.
        if (!d.rows || x->t > d.n || !x->decoded || !y->decoded) return x->decoded == y->decoded;
        return eq(*d.rows[x->t - 1].type, x->decoded, y->decoded, depth + 1);
      }
      return x->numocts == y->numocts && eqBytes(x->data, y->data, x->numocts);
    }
  }
  return false;
}

}  // namespace

int jerEncode(OSRTContext* ctx, const TypeDesc& d, const void* value, std::string& out, bool pretty) {
  // Built aside and handed over at the end, so out keeps its old content when encoding fails.
  std::string text;
  JWriter w{text, ctx, false, {}};
  try {
    TRY(jenc(w, d, value));
    // The pretty form goes through a parsed object, which sorts its keys by name, so members no
    // longer appear in the order of the definition.
    out = pretty ? json::parse(text).dump(1) : std::move(text);
  } catch (const std::exception&) {
    return ctx->setError(RTERR_NOMEM, std::string(d.name) + ": out of memory");
  }
  return 0;
}

int jerDecode(OSRTContext* ctx, const TypeDesc& d, const char* text, size_t len, void* value) {
  // Gives jdec the zeroed value it relies on. Pointers from an earlier decode are overwritten, not
  // freed, so release them first if the heap is to live on.
  std::memset(value, 0, d.size);
  json j;
  try {
    j = json::parse(text, text + len);
  } catch (const std::exception& e) {
    return ctx->setError(RTERR_JSON, std::string(d.name) + ": malformed JSON: " + e.what());
  }
  JReader r{ctx, {}};
  try {
    return jdec(r, d, j, value);
  } catch (const std::exception& e) {
    return ctx->setError(RTERR_JSON, std::string(d.name) + ": " + e.what());
  }
}

bool equal(const TypeDesc& d, const void* a, const void* b) { return eq(d, a, b, 0); }

std::string print(const TypeDesc& d, const void* value) {
  std::string text;
  JWriter w{text, nullptr, true, {}};
  // When even the lenient walk fails, the text so far is returned with a marker. Running out of
  // memory here throws, which toString catches.
  if (jenc(w, d, value) != 0) return text + " <incomplete value>";
  try {
    return json::parse(text).dump(1);
  } catch (const std::exception&) {
    // Reached for instance when a string isn't valid UTF-8 and the parser rejects it; the compact
    // text is returned instead.
    return text;
  }
}

}  // namespace asn1rt
