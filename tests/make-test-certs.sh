#!/bin/sh
# make-test-certs.sh DIR HOST
# Makes the certificates that the tests of the TLS build use, with the
# openssl command, into DIR:
#   ca.pem, ca.key             the tests' own authority
#   trusted/                   a hashed directory holding only ca.pem, for a
#                              test to mount over /etc/ssl/certs
#   server.pem, server.key     HOST's certificate, from the tests' authority
#   other-name.pem, .key       other.velka.example's, from the same authority
#   rogue-ca.pem, .key         an authority that nothing trusts
#   untrusted.pem, .key        HOST's certificate, from the rogue authority
# All keys are P-256; the certificates are valid for ten years from now.
set -eu
dir=$1
host=$2
mkdir -p "$dir"
cd "$dir"
rm -rf trusted
key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
}
authority() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
# leaf NAME DNSNAME AUTHORITY
leaf() {
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$2"
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" \
        -days 3650 -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
authority ca "Velka Test Authority"
authority rogue-ca "Rogue Authority"
leaf server "$host" ca
leaf other-name other.velka.example ca
leaf untrusted "$host" rogue-ca
mkdir trusted
cp ca.pem trusted/
openssl rehash trusted
