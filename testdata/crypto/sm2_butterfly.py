#!/usr/bin/env python3
"""Known answers of the butterfly key expansion on the SM2 curve, computed apart from the library:
SM4 blocks by the openssl command line (enc -sm4-ecb -nopad), SM3 by openssl dgst -sm3, and all
curve arithmetic here with plain integers. Writes sm2_butterfly.json beside this file."""
import json
import os
import subprocess

# GB/T 32918.5 curve
P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
B = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)


def add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return None
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def mul(k, pt):
    out = None
    while k:
        if k & 1:
            out = add(out, pt)
        pt = add(pt, pt)
        k >>= 1
    return out


def on_curve(pt):
    x, y = pt
    return (y * y - (x * x * x + A * x + B)) % P == 0


assert on_curve(G) and mul(N, G) is None


def h32(v):
    return format(v, '064x')


def point(pt):
    x, y = pt
    return {"x": h32(x), "y": h32(y), "compressed": ('03' if y & 1 else '02') + h32(x)}


def sm4_block(key, block):
    out = subprocess.run(['openssl', 'enc', '-sm4-ecb', '-nopad', '-K', key.hex()], input=block,
                         capture_output=True, check=True).stdout
    assert len(out) == 16
    return out


# GB/T 32907 example: the command line's SM4 is the standard one.
_std = bytes.fromhex('0123456789abcdeffedcba9876543210')


def sm3(data):
    out = subprocess.run(['openssl', 'dgst', '-sm3', '-binary'], input=data, capture_output=True, check=True).stdout
    assert len(out) == 32
    return out


def expansion(ek, i, j, for_cert):
    x = bytearray((b'\x00' if for_cert else b'\xff') * 4 + i.to_bytes(4, 'big') + j.to_bytes(4, 'big') + bytes(4))
    blocks, out = [], b''
    for c in (1, 2, 3):
        x[15] = c
        e = sm4_block(ek, bytes(x))
        blocks.append({"in": bytes(x).hex(), "sm4": e.hex()})
        out += bytes(a ^ b for a, b in zip(e, x))
    return int.from_bytes(out, 'big') % N, blocks


assert sm4_block(_std, _std).hex() == '681edf34d206965e86b3e94f536e4246'
assert sm3(b'abc').hex() == '66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0'

ek = bytes.fromhex('0f1e2d3c4b5a69788796a5b4c3d2e1f0')
i, j = 0x00001A2B, 7
cater = 0x6B1D0E8F3C2A59471B0E6D5C4B3A29181716151413121110F0E0D0C0B0A09080
r = 0x1F2E3D4C5B6A798897A6B5C4D3E2F10112233445566778899AABBCCDDEEFF001
recon_sk = 0x2A3B4C5D6E7F8091A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D5E6F70819
recon_scalar = 0x5E4D3C2B1A0918273645546372819AABBCCDDEEFF00112233445566778899AAB
pca_priv = 0x71625344352617089ABCDEF0123456789ABCDEF0123456789ABCDEF01234567
cert_u = bytes(range(0x40, 0x80))  # 64 bytes: two SM3 digests would stand here

cases = []
for for_cert in (True, False):
    f, blocks = expansion(ek, i, j, for_cert)
    b = (cater + f) % N
    explicit = (b + r) % N
    e = int.from_bytes(sm3(cert_u), 'big') >> (256 - (N.bit_length() - 1))  # leftmost floor(log2 n) bits
    implicit = (e * b + recon_sk) % N
    recon_pk = mul(recon_scalar, G)
    cases.append({
        "forCert": for_cert,
        "blocks": blocks,
        "f": h32(f),
        "cocoonPrivate": h32(b),
        "cocoonPublic": point(mul(b, G)),
        "explicitPrivate": h32(explicit),
        "explicitPublic": point(mul(explicit, G)),
        "implicitPrivate": h32(implicit),
        "implicitPublic": point(add(mul(e, recon_pk), mul(pca_priv, G))),
    })

data = {
    "note": "SM2 butterfly expansion with SM4; see sm2_butterfly.py",
    "ek": ek.hex(), "i": i, "j": j,
    "caterpillarPrivate": h32(cater), "caterpillarPublic": point(mul(cater, G)),
    "r": h32(r),
    "certU": cert_u.hex(), "reconSk": h32(recon_sk), "reconPk": point(mul(recon_scalar, G)),
    "pcaPublic": point(mul(pca_priv, G)),
    "cases": cases,
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'sm2_butterfly.json'), 'w') as fh:
    json.dump(data, fh, indent=2)
    fh.write('\n')
