#!/usr/bin/env bash
# Usage: make-test-cert.sh OUT_DIR [--force]
# Writes OUT_DIR/cert.pem and OUT_DIR/key.pem: a self-signed certificate for the hosts the
# end-to-end tests use. Keeps an existing pair that is still valid for a day and names the
# same hosts (an e2e build trusts the exact certificate it was built with); --force makes a
# new one.
set -euo pipefail

out=${1:?usage: make-test-cert.sh OUT_DIR [--force]}
force=${2:-}
cert=$out/cert.pem
key=$out/key.pem
# Every host name the tests load (and the e2e build trusts the certificate for).
hosts="DNS:kelvara.test,DNS:*.kelvara.test,DNS:a.b.kelvara.test,DNS:kelvaratest.example,DNS:*.kelvaratest.example"
hosts+=",DNS:other.example,DNS:*.other.example,DNS:localhost,IP:127.0.0.1"
stamp=$out/hosts

mkdir -p "$out"
exec 9>"$out/.lock"
flock 9

if [[ $force != --force && -s $cert && -s $key && $(cat "$stamp" 2>/dev/null) == "$hosts" ]] &&
   openssl x509 -in "$cert" -noout -checkend 86400 >/dev/null 2>&1 &&
   [[ $(openssl x509 -in "$cert" -noout -pubkey 2>/dev/null) == $(openssl pkey -in "$key" -pubout 2>/dev/null) ]]; then
  exit 0
fi

tmp=$(mktemp -d "$out/.cert.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" -days 825 -subj "/CN=kelvara.test" \
  -addext "subjectAltName=$hosts" \
  -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=serverAuth" 2>/dev/null
chmod 600 "$tmp/key.pem"
mv "$tmp/key.pem" "$key"
mv "$tmp/cert.pem" "$cert"
printf '%s\n' "$hosts" >"$stamp"
