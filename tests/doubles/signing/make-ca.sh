#!/usr/bin/env bash
# A throwaway code-signing CA for tests and CI, made with openssl into DIR
# (never committed; the keys live only there):
#
#   tests/doubles/signing/make-ca.sh DIR
#
#   ca.crt                the CA (what a verifier trusts)
#   signer.p12            the code-signing certificate (extendedKeyUsage
#                         codeSigning), its key and the CA, as PKCS#12
#   signer.crt            the same certificate ...
#   signer.key            ... and its key, encrypted
#   password              the password of signer.p12 and signer.key
#   tsa.crt, tsa.key      a time-stamp authority (extendedKeyUsage
#   tsa.cnf               timeStamping) for tsa.py, and its openssl settings
#
# Certificates are valid for two days.
set -euo pipefail
dir="${1:?usage: $0 DIR}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
cd "$dir"
umask 077
q() { "$@" >/dev/null 2>openssl.err || { echo "make-ca: $1 $2 failed: $(cat openssl.err)" >&2; exit 1; }; }

# Random, as a real one would be; two words, so that a password is never
# taken for a single token by mistake.
echo "nerio $(openssl rand -hex 12)" >password
q openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 \
  -subj "/CN=Nerio Test Code Signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

issue() {  # name, subject, extended key usage, key options...
  local name="$1" subject="$2" usage="$3"
  shift 3
  printf 'extendedKeyUsage=critical,%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n' \
    "$usage" >"$name.ext"
  q openssl req -new "$@" -nodes -keyout "$name.plain.key" -out "$name.csr" -subj "/CN=$subject"
  q openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$name.crt" -days 2 \
    -extfile "$name.ext"
  rm -f "$name.csr" "$name.ext"
}
issue signer "Nerio Test Signer" codeSigning -newkey rsa:2048
issue tsa "Nerio Test Time-Stamp Authority" timeStamping -newkey ec -pkeyopt ec_paramgen_curve:prime256v1
mv tsa.plain.key tsa.key

q openssl pkey -in signer.plain.key -aes256 -passout file:password -out signer.key
q openssl pkcs12 -export -inkey signer.plain.key -in signer.crt -certfile ca.crt -out signer.p12 \
  -passout file:password
rm -f signer.plain.key openssl.err

echo 01 >tsa.serial
cat >tsa.cnf <<CNF
[ tsa ]
default_tsa = nerio_test_tsa
[ nerio_test_tsa ]
serial = $dir/tsa.serial
signer_cert = $dir/tsa.crt
certs = $dir/ca.crt
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
