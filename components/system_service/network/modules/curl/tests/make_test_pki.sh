#!/usr/bin/env bash
# Makes the certificates of the loopback test servers in directory $1 with the openssl command line:
#   ca.pem                    the trusted test CA
#   server.pem/.key           for 127.0.0.1, issued by the CA
#   wronghost.pem/.key        for wrong.example only, issued by the CA
#   untrusted.pem/.key        for 127.0.0.1, issued by another CA
#   client.pem/.key           a client certificate issued by the CA
set -euo pipefail
# what it makes is writable by its owner alone, whatever the caller's umask: the client refuses a
# TLS file that group or others may write
umask 022
dir=$1
openssl=${2:-openssl}
cd "$dir"

newkey() { "$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # name subject
    newkey "$1.key"
    "$openssl" req -x509 -new -key "$1.key" -out "$1.pem" -days 3 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

leaf() {  # name issuer subject extensions
    newkey "$1.key"
    "$openssl" req -new -key "$1.key" -out "$1.csr" -subj "/CN=$3"
    printf '%s\n' "basicConstraints=CA:FALSE" "$4" > "$1.ext"
    "$openssl" x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3 \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

ca ca "Loopback Test CA"
ca otherca "Other Test CA"
leaf server ca 127.0.0.1 $'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth'
leaf wronghost ca wrong.example $'subjectAltName=DNS:wrong.example\nextendedKeyUsage=serverAuth'
leaf untrusted otherca 127.0.0.1 $'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth'
leaf client ca "Loopback Test Client" "extendedKeyUsage=clientAuth"
chmod 600 ./*.key
