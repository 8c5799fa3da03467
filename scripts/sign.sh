#!/usr/bin/env bash
# Signs Windows programs with Authenticode (osslsigncode), in place:
#
#   scripts/sign.sh FILE...        signs each FILE
#   scripts/sign.sh --configured   status 0 when a certificate is set, else 1
#
# The certificate is a setting of the machine that builds, never of the
# repository; it comes from the environment:
#
#   NERIO_SIGN_PKCS12          a PKCS#12 file: the certificate, its chain and its key
#   NERIO_SIGN_CERT            or the certificate (with its chain, PEM or DER) ...
#   NERIO_SIGN_KEY             ... and its private key (PEM or DER)
#   NERIO_SIGN_PASSWORD_FILE   optional: a file whose first line is the password of
#                              the PKCS#12 file or of the key
#   NERIO_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server; a signature
#                              with a time-stamp stays valid after the certificate
#                              expires
#
# With no certificate set the files stay as they are and one line says so:
# a developer without a certificate still builds. A setting that is set but
# wrong (a missing file, half of a pair, a time-stamp server that does not
# answer) is an error: a release must not go out unsigned by mistake.
#
# Status: 0 signed, or nothing to sign with; 1 a wrong setting or a failed
# signature (each file is then as it was); 2 usage.
set -euo pipefail
me="sign"
die() { echo "$me: $*" >&2; exit 1; }

configured() { [ -n "${NERIO_SIGN_PKCS12:-}${NERIO_SIGN_CERT:-}${NERIO_SIGN_KEY:-}" ]; }

if [ "${1:-}" = "--configured" ] && [ $# -eq 1 ]; then
  configured
  exit
fi
if [ $# -eq 0 ] || [[ "$1" == -* ]]; then
  echo "usage: $0 FILE... | --configured" >&2
  exit 2
fi
for f in "$@"; do
  [ -f "$f" ] || die "no such file to sign: $f"
done

if ! configured; then
  echo "$me: no certificate set (NERIO_SIGN_PKCS12, or NERIO_SIGN_CERT and NERIO_SIGN_KEY): left unsigned: $*"
  exit 0
fi

readable() {  # setting name, its value
  [ -f "$2" ] && [ -r "$2" ] || die "$1 names no readable file: $2"
}
key=()
if [ -n "${NERIO_SIGN_PKCS12:-}" ]; then
  [ -z "${NERIO_SIGN_CERT:-}${NERIO_SIGN_KEY:-}" ] ||
    die "set NERIO_SIGN_PKCS12, or NERIO_SIGN_CERT with NERIO_SIGN_KEY, not both"
  readable NERIO_SIGN_PKCS12 "$NERIO_SIGN_PKCS12"
  key=(-pkcs12 "$NERIO_SIGN_PKCS12")
else
  [ -n "${NERIO_SIGN_CERT:-}" ] || die "NERIO_SIGN_KEY is set but NERIO_SIGN_CERT, its certificate, is not"
  [ -n "${NERIO_SIGN_KEY:-}" ] || die "NERIO_SIGN_CERT is set but NERIO_SIGN_KEY, its private key, is not"
  readable NERIO_SIGN_CERT "$NERIO_SIGN_CERT"
  readable NERIO_SIGN_KEY "$NERIO_SIGN_KEY"
  key=(-certs "$NERIO_SIGN_CERT" -key "$NERIO_SIGN_KEY")
fi
if [ -n "${NERIO_SIGN_PASSWORD_FILE:-}" ]; then
  readable NERIO_SIGN_PASSWORD_FILE "$NERIO_SIGN_PASSWORD_FILE"
  key+=(-readpass "$NERIO_SIGN_PASSWORD_FILE")
fi
stamp=()
if [ -n "${NERIO_SIGN_TIMESTAMP_URL:-}" ]; then
  [[ "$NERIO_SIGN_TIMESTAMP_URL" =~ ^https?://[^/]+ ]] ||
    die "NERIO_SIGN_TIMESTAMP_URL is not an http:// or https:// address: $NERIO_SIGN_TIMESTAMP_URL"
  stamp=(-ts "$NERIO_SIGN_TIMESTAMP_URL")
fi
command -v osslsigncode >/dev/null || die "osslsigncode is missing (scripts/install-deps.sh installs it)"

for f in "$@"; do
  tmp="$f.signing"
  rm -f "$tmp"
  # A file signed before (a second build run over the same program) gets
  # its signature replaced, not a second one nested beside it.
  in="$f"
  if osslsigncode extract-signature -in "$f" -out "$tmp.old" >/dev/null 2>&1; then
    osslsigncode remove-signature -in "$f" -out "$tmp.bare" >/dev/null 2>&1 || {
      rm -f "$tmp.old" "$tmp.bare"
      die "$f: cannot remove its earlier signature"
    }
    in="$tmp.bare"
  fi
  rm -f "$tmp.old"
  if ! out="$(osslsigncode sign "${key[@]}" "${stamp[@]}" -h sha256 -n "Nerio VPN" -in "$in" -out "$tmp" 2>&1)"; then
    rm -f "$tmp" "$tmp.bare"
    die "$f: osslsigncode could not sign it: $(echo "$out" | grep -v '^Connecting to' | tail -3 | tr '\n' ' ')"
  fi
  rm -f "$tmp.bare"
  chmod --reference="$f" "$tmp"
  mv -f "$tmp" "$f"
  how="signed"
  [ ${#stamp[@]} -eq 0 ] || how="signed and time-stamped"
  echo "$me: $how $f"
done
