// Encrypted data of both module sets for every recipient kind, and its decryption.
#include "emit.hpp"

namespace testpki {

Recipient Recipient::preSharedKey(Bytes key) {
  Recipient r;
  r.kind = PreSharedKey;
  r.symmetricKey = std::move(key);
  return r;
}

Recipient Recipient::symmetric(Bytes keyEncryptionKey, SymmAlg alg) {
  Recipient r;
  r.kind = SymmetricKey;
  r.symmetricKey = std::move(keyEncryptionKey);
  r.keyAlg = alg;
  return r;
}

Recipient Recipient::certificate(CertPtr c) {
  if (!c || !c->encryptionKey) throw Error("recipient certificate without encryption key");
  Recipient r;
  // The kind decides which other members count: id, p1, assemble and decryptImpl all switch on it.
  r.kind = Certificate;
  r.cert = std::move(c);
  // Read through r.cert because c was moved from on the line above. With the key copied here,
  // assemble can use r.key for each of the public-key kinds.
  r.key = r.cert->encryptionKey;
  return r;
}

// Expects the full hash, not a shortened one: id cuts it to eight octets, while p1 hands the whole
// value to the key wrap.
Recipient Recipient::signedData(Key k, Bytes signedDataHash) {
  Recipient r;
  r.kind = SignedData;
  r.key = std::move(k);
  r.hash = std::move(signedDataHash);
  return r;
}

// The form matters beyond layout: id hashes the encoded key, so the same key compressed and
// uncompressed gives two different recipient ids. Encrypting and decrypting sides must use the
// same form.
Recipient Recipient::responseKey(Key k, PointForm form) {
  Recipient r;
  r.kind = ResponseKey;
  r.key = std::move(k);
  r.form = form;
  return r;
}

// Pairs each cipher with the hash used for recipient ids and for the P1 of a response key.
static Hash hashOf(SymmAlg a) { return a == SymmAlg::Sm4Ccm ? Hash::Sm3 : Hash::Sha256; }

// OER of a SymmetricEncryptionKey (the same octets in both module sets).
static Bytes symmetricKeyOer(SymmAlg alg, const Bytes& key) {
  // k points at the local value, so encoding has to finish before the return. Both alternatives
  // accept the same body type, and setFixed rejects a key of any other length.
  v2xasn::ASN1T_SymmetricEncryptionKey k{};
  v2xasn::ASN1T_SymmetricEncryptionKey_aes128Ccm value{};
  emit::setFixed(value, key);
  if (alg == SymmAlg::Aes128Ccm) {
    k.t = v2xasn::T_SymmetricEncryptionKey_aes128Ccm;
    k.u.aes128Ccm = &value;
  } else {
    k.t = v2xasn::T_SymmetricEncryptionKey_sm4Ccm;
    k.u.sm4Ccm = &value;
  }
  return encode(k);
}

// Yields the id that assemble writes and decryptImpl looks for. A pre-shared key is hashed with
// the data algorithm, since it is the data key itself; a key-encryption key uses its own keyAlg,
// which may differ from that of the data.
Bytes Recipient::id(SymmAlg dataAlg) const {
  switch (kind) {
    case PreSharedKey: return hashedId8(digest(hashOf(dataAlg), symmetricKeyOer(dataAlg, symmetricKey)));
    case SymmetricKey: return hashedId8(digest(hashOf(keyAlg), symmetricKeyOer(keyAlg, symmetricKey)));
    case Certificate: return cert->hashedId8();
    case SignedData: return hashedId8(hash);
    case ResponseKey: {
      Arena a;
      v2xasn::ASN1T_PublicEncryptionKey pk{};
      // The algorithm inside the encoded key follows the key's curve, while the hash over it
      // follows dataAlg. Both feed the id, so changing either changes which recipient info
      // matches.
      emit::setEncryptionKey(a, pk, *key, key->curve() == Curve::Sm2 ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm, form);
      return hashedId8(digest(hashOf(dataAlg), encode(pk)));
    }
  }
  throw Error("unknown recipient kind");
}

// Extra input that binds a wrapped key to its context: the certificate hash, the signed data hash,
// or the hash of an empty string for a response key. Both callers replace it with empty octets on
// SM2.
Bytes Recipient::p1(SymmAlg dataAlg) const {
  switch (kind) {
    case Certificate: return cert->hash;
    case SignedData: return hash;
    case ResponseKey: return digest(hashOf(dataAlg), {});
    default: return {};
  }
}

// Everything build needs. The unset optionals are filled in by assemble: data key and nonce
// derived from the seed, the seed itself drawn at random, the plaintext a small unsecured message.
struct EncryptedDataBuilder::Spec {
  Standard standard = Standard::Ieee;
  SymmAlg alg = SymmAlg::Aes128Ccm;
  std::optional<Bytes> dataKey, nonce, plaintext;
  std::vector<Recipient> recipients;
  PointForm vForm = PointForm::Compressed;
  std::optional<std::string> seed;
  bool corruptTag = false;
  bool corruptCiphertext = false;
};

// The setters reach the spec through here and not through s_, because s_ is a shared pointer and
// another builder may hold the same spec.
EncryptedDataBuilder::Spec& EncryptedDataBuilder::mut() { return cow(s_); }

EncryptedDataBuilder::EncryptedDataBuilder(Standard s) : s_(std::make_shared<Spec>()) {
  s_->standard = s;
  // Only the starting value; a later call to algorithm replaces it without regard to the standard.
  s_->alg = s == Standard::Ydt ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm;
}

EncryptedDataBuilder& EncryptedDataBuilder::algorithm(SymmAlg a) { mut().alg = a; return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::dataKey(Bytes k) { mut().dataKey = std::move(k); return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::nonce(Bytes n) { mut().nonce = std::move(n); return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::plaintext(Bytes p) { mut().plaintext = std::move(p); return *this; }
// Appends, where the other setters overwrite. The order of calls becomes the order of recipient
// infos and of recipientIds.
EncryptedDataBuilder& EncryptedDataBuilder::to(Recipient r) { mut().recipients.push_back(std::move(r)); return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::ephemeralForm(PointForm f) { mut().vForm = f; return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::seed(std::string s) { mut().seed = std::move(s); return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::corruptTag(bool on) { mut().corruptTag = on; return *this; }
EncryptedDataBuilder& EncryptedDataBuilder::corruptCiphertext(bool on) { mut().corruptCiphertext = on; return *this; }

namespace {

template <class K>
auto& sm2KeyAlt(K& k) {
  if constexpr (requires { k.u.ecencSm2256; })
    return k.u.ecencSm2256;
  else
    return k.u.ecencSm2;
}

template <class C>
void setCiphertext(Arena& a, C& c, SymmAlg alg, const Bytes& nonce, const Bytes& ct) {
  using Ccm = emit::Pointee<decltype(c.u.aes128ccm)>;
  // One body type serves both ciphers, so the choice number alone tells a reader which was used: 1
  // for AES-128-CCM, 2 for SM4-CCM, as decryptImpl expects.
  Ccm* body = a.make<Ccm>();
  emit::setFixed(body->nonce, nonce);
  body->ccmCiphertext = emit::dyn(a, ct);
  c.t = alg == SymmAlg::Aes128Ccm ? 1 : 2;
  if (alg == SymmAlg::Aes128Ccm)
    c.u.aes128ccm = body;
  else
    c.u.sm4Ccm = body;
}

template <class K>
void setWrappedKey(Arena& a, K& k, Curve curve, const EciesResult& w) {
  auto fill = [&](auto*& alt, OSUINT32 choice) {
    alt = a.make<emit::Pointee<std::remove_reference_t<decltype(alt)>>>();
    k.t = choice;
    // w.v may be compressed, but setPoint needs both coordinates, so the point goes through a Key
    // first. The original form is then recovered from the length: on these 256-bit curves 65
    // octets is 1 + 32 + 32, uncompressed.
    Key v = Key::fromPublic(curve, w.v);
    emit::setPoint(a, alt->v, v.publicKey(), w.v.size() == 65 ? PointForm::Uncompressed : PointForm::Compressed);
    emit::setFixed(alt->c, w.c);
    emit::setFixed(alt->t, w.t);
  };
  switch (curve) {
    case Curve::NistP256: return fill(k.u.eciesNistP256, 1);
    case Curve::BrainpoolP256r1: return fill(k.u.eciesBrainpoolP256r1, 2);
    case Curve::Sm2: return fill(sm2KeyAlt(k), 3);
    default: throw Error(std::string("no key wrap on ") + curveName(curve));
  }
}

template <class Data>
EncryptedMessage assemble(const EncryptedDataBuilder::Spec& s) {
  using ED = emit::Pointee<decltype(Data{}.content.u.encryptedData)>;
  // With a seed set, the derived data key, nonce and ephemeral scalars repeat from build to build;
  // without one, 16 random octets make them differ.
  std::string seed = s.seed ? *s.seed : hex(randomBytes(16));
  // Returns the first n octets of a SHA-256 over label and seed, so n must not exceed 32. The
  // differing labels keep data key and nonce unrelated.
  auto derived = [&](const char* label, std::size_t n) {
    Bytes d = digest(Hash::Sha256, concat(bytes(label), bytes(seed)));
    return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  };
  EncryptedMessage out;
  out.standard = s.standard;
  out.dataKey = s.dataKey ? *s.dataKey : derived("data key ", 16);
  // Has to run before any recipient info is filled, because the other recipients wrap out.dataKey.
  // A pre-shared key is the data key, so an explicitly set one must be equal to it.
  for (const Recipient& r : s.recipients)
    if (r.kind == Recipient::PreSharedKey) {
      if (s.dataKey && *s.dataKey != r.symmetricKey) throw Error("a pre-shared key recipient fixes the data key");
      out.dataKey = r.symmetricKey;
    }
  out.nonce = s.nonce ? *s.nonce : derived("nonce ", 12);
  out.plaintext = s.plaintext ? *s.plaintext : unsecuredData(s.standard, bytes("test"));

  // Owns every node that data points to, so it has to live until encode has run.
  Arena a;
  Data data{};
  data.protocolVersion = 3;
  data.content.t = emit::kContentEncrypted;
  ED* ed = a.make<ED>();
  data.content.u.encryptedData = ed;
  std::size_t index = 0;
  emit::fillSeq(a, ed->recipients, s.recipients, [&](auto& ri, const Recipient& r) {
    Bytes id = r.id(s.alg);
    // Kept in recipient order, so recipientIds[i] belongs to the i-th recipient.
    out.recipientIds.push_back(id);
    ++index;
    switch (r.kind) {
      case Recipient::PreSharedKey:
        ri.t = 1;
        ri.u.pskRecipInfo = a.make<emit::Pointee<decltype(ri.u.pskRecipInfo)>>();
        emit::setFixed(*ri.u.pskRecipInfo, id);
        return;
      case Recipient::SymmetricKey: {
        ri.t = 2;
        ri.u.symmRecipInfo = a.make<emit::Pointee<decltype(ri.u.symmRecipInfo)>>();
        emit::setFixed(ri.u.symmRecipInfo->recipientId, id);
        Bytes wrapped = ccmEncrypt(r.keyAlg, r.symmetricKey, out.nonce, out.dataKey);
        setCiphertext(a, ri.u.symmRecipInfo->encKey, r.keyAlg, out.nonce, wrapped);
        return;
      }
      default: {
        // Binding one reference to three union members works because they have the same pointer
        // type. Only the selected member is written, matching the choice number set next.
        auto*& pk = r.kind == Recipient::Certificate ? ri.u.certRecipInfo
                    : r.kind == Recipient::SignedData ? ri.u.signedDataRecipInfo
                                                      : ri.u.rekRecipInfo;
        ri.t = r.kind == Recipient::Certificate ? 3 : r.kind == Recipient::SignedData ? 4 : 5;
        pk = a.make<emit::Pointee<std::remove_reference_t<decltype(pk)>>>();
        emit::setFixed(pk->recipientId, id);
        Curve c = r.key->curve();
        // The index separates recipients that share a seed: with seed "abc" the second recipient
        // derives from "abc2", so no two get the same input.
        Bytes eph = deriveScalar(c, "ephemeral", bytes(seed + std::to_string(index)));
        EciesResult w = eciesEncrypt(*r.key, out.dataKey, c == Curve::Sm2 ? Bytes{} : r.p1(s.alg), s.vForm, eph);
        setWrappedKey(a, pk->encKey, c, w);
        return;
      }
    }
  });
  out.ciphertext = ccmEncrypt(s.alg, out.dataKey, out.nonce, out.plaintext);
  // Flips one bit of the last octet for the tag and of the first for the ciphertext. This happens
  // before the message is assembled, so out.ciphertext and the encoding carry the same altered
  // octets.
  if (s.corruptTag) out.ciphertext.back() ^= 1;
  if (s.corruptCiphertext) out.ciphertext.front() ^= 1;
  setCiphertext(a, ed->ciphertext, s.alg, out.nonce, out.ciphertext);
  out.oer = encode(data);
  return out;
}

template <class Data>
Bytes decryptImpl(const Bytes& oer, const Recipient& who, const std::optional<Key>& privateKey) {
  Decoded<Data> d(oer);
  if (d->content.t != emit::kContentEncrypted || !d->content.u.encryptedData) throw Error("not encrypted data");
  const auto& ed = *d->content.u.encryptedData;
  const auto& ct = ed.ciphertext;
  SymmAlg alg = ct.t == 1 ? SymmAlg::Aes128Ccm : ct.t == 2 ? SymmAlg::Sm4Ccm : throw Error("unknown ciphertext choice");
  const auto* body = alg == SymmAlg::Aes128Ccm ? ct.u.aes128ccm : ct.u.sm4Ccm;
  // Computed with the algorithm found in the message, since id depends on it for some kinds.
  Bytes id = who.id(alg);
  std::optional<Bytes> dataKey;
  // Stops at the first entry that yields a data key. Entries of another kind or with another id
  // are skipped, but a matching entry that cannot be unwrapped throws and later ones are not
  // tried.
  for (OSUINT32 i = 0; i < ed.recipients.n && !dataKey; ++i) {
    const auto& ri = ed.recipients.elem[i];
    if (ri.t == 1 && who.kind == Recipient::PreSharedKey && octets(*ri.u.pskRecipInfo) == id) {
      dataKey = who.symmetricKey;
    } else if (ri.t == 2 && who.kind == Recipient::SymmetricKey && octets(ri.u.symmRecipInfo->recipientId) == id) {
      const auto& ek = ri.u.symmRecipInfo->encKey;
      const auto* kb = ek.t == 1 ? ek.u.aes128ccm : ek.u.sm4Ccm;
      dataKey = ccmDecrypt(who.keyAlg, who.symmetricKey, octets(kb->nonce), octets(kb->ccmCiphertext));
      if (!dataKey) throw Error("wrapped data key does not decrypt");
    } else if (ri.t >= 3 && ri.t <= 5 && static_cast<int>(ri.t) == static_cast<int>(who.kind) + 1) {
      const auto* pk = ri.t == 3 ? ri.u.certRecipInfo : ri.t == 4 ? ri.u.signedDataRecipInfo : ri.u.rekRecipInfo;
      if (octets(pk->recipientId) != id) continue;
      if (!privateKey) throw Error("decryption for a public-key recipient needs its private key");
      auto unwrap = [&](const auto* k, Curve c) {
        Bytes v = emit::pointSec1(k->v);
        // The inputs mirror assemble: the same P1, computed from who and the message's algorithm,
        // and empty octets on SM2. A who with another hash or certificate than the one encrypted
        // to would give a different P1.
        return eciesDecrypt(*privateKey, Key::fromPublic(c, v).publicKey(), octets(k->c), octets(k->t),
                            c == Curve::Sm2 ? Bytes{} : who.p1(alg));
      };
      const auto& ek = pk->encKey;
      if (ek.t == 1) dataKey = unwrap(ek.u.eciesNistP256, Curve::NistP256);
      else if (ek.t == 2) dataKey = unwrap(ek.u.eciesBrainpoolP256r1, Curve::BrainpoolP256r1);
      else if (ek.t == 3) dataKey = unwrap(sm2KeyAlt(ek), Curve::Sm2);
      else throw Error("unknown wrapped key choice");
    }
  }
  if (!dataKey) throw Error("no recipient info for this recipient");
  auto plain = ccmDecrypt(alg, *dataKey, octets(body->nonce), octets(body->ccmCiphertext));
  if (!plain) throw Error("ciphertext does not decrypt");
  return *plain;
}

}  // namespace

// Leaves the spec unchanged, so a builder can be built from repeatedly; the standard only selects
// the generated type.
EncryptedMessage EncryptedDataBuilder::build() const {
  if (s_->standard == Standard::Ieee) return assemble<v2xasn::ASN1T_Ieee1609Dot2Data>(*s_);
  return assemble<v2xasn_ydt3957::ASN1T_V2XSecData>(*s_);
}

// The standard is not detected from the octets, so the caller must name the one used to encode.
// privateKey may stay empty for the two symmetric kinds.
Bytes decrypt(const Bytes& oer, Standard s, const Recipient& who, const std::optional<Key>& privateKey) {
  if (s == Standard::Ieee) return decryptImpl<v2xasn::ASN1T_Ieee1609Dot2Data>(oer, who, privateKey);
  return decryptImpl<v2xasn_ydt3957::ASN1T_V2XSecData>(oer, who, privateKey);
}

}  // namespace testpki
