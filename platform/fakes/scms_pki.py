#!/usr/bin/env python3
"""Test material of the fake SCMS's back end, made outside the code under test.

Certificates come from the openssl command line, tokens from PyJWT (ES256, raw r||s signatures,
signer chain in the "x5c" header). Writes into OUTDIR:

  root.pem root.der         the back end's root (self-signed, P-256)
  root2.pem root2.der       a second, self-signed root (the successor of the first)
  inter.pem signer.pem      the CTL signer's chain under the root
  foreign_root.der          a root nobody provisioned
  ctl_payload.bin           the CTL bytes the tokens carry
  ctl_good.jwt              signed by the signer, x5c = [signer, inter]
  ctl_tampered.jwt          ctl_good.jwt with one signature byte changed
  ctl_foreign.jwt           signed by a signer under the foreign root, x5c = [signer', foreign root]
  ctl_root_signed.jwt       signed by the root's own key, x5c = []
  ctl_root2.jwt             signed by the second root's own key, x5c = []
  ctl_bad_x5c.jwt           x5c = [42] (not a string), signed by the signer
  ctl_no_x5c.jwt            no x5c, signed by the signer

Usage: scms_pki.py OUTDIR
       scms_pki.py --sign OUTDIR PAYLOAD TOKEN   (a token like ctl_good.jwt over the bytes of PAYLOAD)
"""

import base64
import os
import subprocess
import sys

import jwt


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def key(name, cwd):
    openssl("ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", name + ".key", cwd=cwd)


def self_signed(name, subject, cwd):
    key(name, cwd)
    openssl("req", "-x509", "-new", "-key", name + ".key", "-subj", subject, "-days", "3650", "-sha256",
            "-addext", "basicConstraints=critical,CA:TRUE", "-out", name + ".pem", cwd=cwd)


def issued(name, subject, issuer, ca, cwd):
    key(name, cwd)
    openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr", cwd=cwd)
    ext = name + ".ext"
    with open(os.path.join(cwd, ext), "w") as f:
        f.write("basicConstraints=critical,CA:%s\n" % ("TRUE" if ca else "FALSE"))
    openssl("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
            "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", ext, "-out", name + ".pem", cwd=cwd)


def der(name, cwd):
    openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der", cwd=cwd)
    with open(os.path.join(cwd, name + ".der"), "rb") as f:
        return f.read()


def read(name, cwd):
    with open(os.path.join(cwd, name), "rb") as f:
        return f.read()


def token(payload, signer, x5c, cwd):
    return jwt.api_jws.PyJWS().encode(payload, read(signer + ".key", cwd), algorithm="ES256",
                                      headers={"x5c": x5c})


def b64(data):
    return base64.b64encode(data).decode()


def sign(out, payload_file, token_file):
    chain = [b64(read("signer.der", out)), b64(read("inter.der", out))]
    with open(token_file, "w") as f:
        f.write(token(read(payload_file, out), "signer", chain, out))


def main():
    if sys.argv[1] == "--sign":
        sign(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    self_signed("root", "/CN=Test TRMS Root", out)
    self_signed("root2", "/CN=Test TRMS Root 2", out)
    issued("inter", "/CN=Test CTL CA", "root", True, out)
    issued("signer", "/CN=Test CTL Signer", "inter", False, out)
    self_signed("foreign_root", "/CN=Foreign Root", out)
    issued("foreign_signer", "/CN=Foreign Signer", "foreign_root", False, out)
    chain = [b64(der("signer", out)), b64(der("inter", out))]  # signer.der, inter.der stay for --sign
    der("root", out)
    der("root2", out)
    foreign_root = der("foreign_root", out)

    # binary CTL bytes: every byte value, so nothing on the way may treat them as text
    payload = bytes(range(256)) + b"CTL"
    with open(os.path.join(out, "ctl_payload.bin"), "wb") as f:
        f.write(payload)

    good = token(payload, "signer", chain, out)
    head, body, sig = good.split(".")
    raw = bytearray(base64.urlsafe_b64decode(sig + "=" * (-len(sig) % 4)))
    raw[10] ^= 0x01
    tampered = ".".join([head, body, base64.urlsafe_b64encode(bytes(raw)).decode().rstrip("=")])
    tokens = {
        "ctl_good.jwt": good,
        "ctl_tampered.jwt": tampered,
        "ctl_foreign.jwt": token(payload, "foreign_signer", [b64(der("foreign_signer", out)), b64(foreign_root)], out),
        "ctl_root_signed.jwt": token(payload, "root", [], out),
        "ctl_root2.jwt": token(payload, "root2", [], out),
        "ctl_bad_x5c.jwt": token(payload, "signer", [42], out),
    }
    tokens["ctl_no_x5c.jwt"] = jwt.api_jws.PyJWS().encode(payload, read("signer.key", out), algorithm="ES256")
    for name, text in tokens.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
