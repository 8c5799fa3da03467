#!/usr/bin/env bash
# Authenticode signing of the Windows build (scripts/sign.sh, osslsigncode),
# judged by osslsigncode's own verification:
#
#   1. with a throwaway CA and time-stamp authority made here, a copy of the
#      build's nerio.exe signed each way a certificate can be given
#      (PKCS#12; certificate and encrypted key), with and without an RFC 3161
#      time-stamp, verifies against that CA; signed a second time it still
#      carries one signature; a copy with one byte changed, or checked
#      against another CA, fails;
#   2. with no certificate set: one line, and the file as it was;
#   3. wrong settings end with an error that names them, the file as it was;
#   4. with NERIO_SIGN_CA (the CA of a build that was signed, as CI's): the
#      build's nerio.exe and nerio-setup.exe verify against it, and a
#      tampered copy of each does not. (The uninstaller exists only once
#      the installer has written it: installer_test.sh checks that one.)
#
# Without NERIO_WINDOWS_BUILD (or its nerio.exe) the test is skipped (77).
set -uo pipefail
build="${NERIO_WINDOWS_BUILD:-}"
if [ -z "$build" ] || [ ! -f "$build/nerio.exe" ]; then
  echo "skipped: NERIO_WINDOWS_BUILD does not name a Windows build with nerio.exe"
  exit 77
fi
src="$(cd "$(dirname "$0")/../.." && pwd)"
sign="$src/scripts/sign.sh"
command -v osslsigncode >/dev/null || { echo "FAIL: osslsigncode is missing (scripts/install-deps.sh installs it)"; exit 1; }

tmp="$(mktemp -d)"
tsa_pid=""
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

# The settings of this test alone: a build's own (CI's) must not leak in.
unset NERIO_SIGN_PKCS12 NERIO_SIGN_CERT NERIO_SIGN_KEY NERIO_SIGN_PASSWORD_FILE NERIO_SIGN_TIMESTAMP_URL

verify() {  # file, CA -> status of osslsigncode's verification; its output in $tmp/verify.out
  osslsigncode verify -CAfile "$2" -TSA-CAfile "$2" -in "$1" >"$tmp/verify.out" 2>&1
}
tampered() {  # file -> a copy with one byte of its code changed
  cp "$1" "$tmp/tampered.exe"
  local at=$(($(stat -c %s "$1") / 3))
  local byte
  byte="$(od -An -tu1 -j "$at" -N1 "$1" | tr -d ' ')"
  printf "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$tmp/tampered.exe" bs=1 seek="$at" conv=notrunc 2>/dev/null
  echo "$tmp/tampered.exe"
}
judged() {  # what, file, CA: must verify; a tampered copy and another CA must not
  if verify "$2" "$3"; then
    pass "$1: the signature verifies"
  else
    fail "$1: no valid signature: $(grep -iE 'fail|error|mismatch' "$tmp/verify.out" | head -3 | tr '\n' ' ')"
  fi
  if verify "$(tampered "$2")" "$3"; then
    fail "$1: a copy with one byte changed still verifies"
  elif grep -q "MISMATCH" "$tmp/verify.out"; then
    pass "$1: a copy with one byte changed fails (digest mismatch)"
  else
    fail "$1: a changed copy failed, but not for its digest: $(tail -2 "$tmp/verify.out" | tr '\n' ' ')"
  fi
}

ca="$tmp/ca"
other="$tmp/other"
"$src/tests/doubles/signing/make-ca.sh" "$ca" || { echo "FAIL: no test CA"; exit 1; }
"$src/tests/doubles/signing/make-ca.sh" "$other" || { echo "FAIL: no second test CA"; exit 1; }
python3 "$src/tests/doubles/signing/tsa.py" "$ca" "$tmp/tsa.port" 2>"$tmp/tsa.err" &
tsa_pid=$!
for _ in $(seq 100); do [ -s "$tmp/tsa.port" ] && break; sleep 0.05; done
[ -s "$tmp/tsa.port" ] || { echo "FAIL: the time-stamp authority did not start: $(cat "$tmp/tsa.err")"; exit 1; }
tsa="http://127.0.0.1:$(cat "$tmp/tsa.port")"

# --- 1. Each way of giving the certificate ---------------------------

# Each row: a name, then the settings as NAME=value words ($ca is the CA's
# folder, $tsa the time-stamp authority).
while read -r name settings; do
  [ -n "$name" ] || continue
  cp "$build/nerio.exe" "$tmp/$name.exe"
  # shellcheck disable=SC2086  # settings are words by design
  if ! out="$(env $settings "$sign" "$tmp/$name.exe" 2>&1)"; then
    fail "$name: signing failed: $out"
    continue
  fi
  judged "$name" "$tmp/$name.exe" "$ca/ca.crt"
  verify "$tmp/$name.exe" "$ca/ca.crt"
  if [[ "$settings" == *TIMESTAMP* ]]; then
    if grep -q "Timestamp Server Signature verification: ok" "$tmp/verify.out"; then
      pass "$name: time-stamped by the authority"
    else
      fail "$name: no verified time-stamp: $(grep -i timestamp "$tmp/verify.out" | tr '\n' ' ')"
    fi
  fi
  if verify "$tmp/$name.exe" "$other/ca.crt"; then
    fail "$name: verifies against a CA that never signed it"
  else
    pass "$name: fails against another CA"
  fi
done <<EOF
pkcs12 NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$ca/password
pkcs12-stamped NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$ca/password NERIO_SIGN_TIMESTAMP_URL=$tsa
cert-key NERIO_SIGN_CERT=$ca/signer.crt NERIO_SIGN_KEY=$ca/signer.key NERIO_SIGN_PASSWORD_FILE=$ca/password
cert-key-stamped NERIO_SIGN_CERT=$ca/signer.crt NERIO_SIGN_KEY=$ca/signer.key NERIO_SIGN_PASSWORD_FILE=$ca/password NERIO_SIGN_TIMESTAMP_URL=$tsa
EOF

# A build run twice signs the same program twice: one signature, not two.
if env NERIO_SIGN_PKCS12="$ca/signer.p12" NERIO_SIGN_PASSWORD_FILE="$ca/password" "$sign" "$tmp/pkcs12.exe" >/dev/null &&
  verify "$tmp/pkcs12.exe" "$ca/ca.crt" && grep -q "Number of verified signatures: 1" "$tmp/verify.out" &&
  ! grep -qi "nested" "$tmp/verify.out"; then
  pass "signed again: still one valid signature"
else
  fail "signed again: $(grep -iE 'signatures|nested|fail' "$tmp/verify.out" | tr '\n' ' ')"
fi

# --- 2. No certificate: a developer's build ----------------------------

cp "$build/nerio.exe" "$tmp/plain.exe"
out="$("$sign" "$tmp/plain.exe" 2>&1)"
status=$?
if [ "$status" -eq 0 ] && [ "$(echo "$out" | grep -c .)" -eq 1 ] && [[ "$out" == *"left unsigned"* ]] &&
  cmp -s "$build/nerio.exe" "$tmp/plain.exe"; then
  pass "no certificate: one line (\"$out\"), the file as it was"
else
  fail "no certificate: status $status, output \"$out\", file changed: $(cmp -s "$build/nerio.exe" "$tmp/plain.exe" || echo yes)"
fi
if "$sign" --configured; then fail "--configured says yes with nothing set"; else pass "--configured says no with nothing set"; fi

# --- 3. Wrong settings -------------------------------------------------

echo "not the password" >"$tmp/wrong-password"
# Each row: a name, the settings, and a part of the message that must
# explain the refusal.
while IFS='|' read -r name settings want; do
  [ -n "$name" ] || continue
  cp "$build/nerio.exe" "$tmp/bad.exe"
  # shellcheck disable=SC2086
  if out="$(env $settings "$sign" "$tmp/bad.exe" 2>&1)"; then
    fail "$name: accepted: $out"
  elif [[ "$out" != *"$want"* ]]; then
    fail "$name: refused without saying \"$want\": $out"
  elif ! cmp -s "$build/nerio.exe" "$tmp/bad.exe" || ls "$tmp"/bad.exe.* >/dev/null 2>&1; then
    fail "$name: refused, but the file was changed or a scrap left beside it"
  else
    pass "$name: refused: $out"
  fi
done <<EOF
both ways|NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_CERT=$ca/signer.crt NERIO_SIGN_KEY=$ca/signer.key|not both
certificate without key|NERIO_SIGN_CERT=$ca/signer.crt|NERIO_SIGN_KEY, its private key, is not
key without certificate|NERIO_SIGN_KEY=$ca/signer.key|NERIO_SIGN_CERT, its certificate, is not
missing PKCS#12|NERIO_SIGN_PKCS12=$tmp/none.p12|NERIO_SIGN_PKCS12 names no readable file: $tmp/none.p12
missing password file|NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$tmp/none|NERIO_SIGN_PASSWORD_FILE names no readable file
wrong password|NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$tmp/wrong-password|could not sign it
time-stamp address|NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$ca/password NERIO_SIGN_TIMESTAMP_URL=timestamp.example|not an http:// or https:// address
time-stamp server away|NERIO_SIGN_PKCS12=$ca/signer.p12 NERIO_SIGN_PASSWORD_FILE=$ca/password NERIO_SIGN_TIMESTAMP_URL=http://127.0.0.1:1|could not sign it
EOF
if out="$(env NERIO_SIGN_PKCS12="$ca/signer.p12" "$sign" "$tmp/none.exe" 2>&1)"; then
  fail "a missing file to sign is accepted"
else
  pass "a missing file to sign: $out"
fi

# --- 4. The build's own signatures ---------------------------------------

if [ -n "${NERIO_SIGN_CA:-}" ]; then
  judged "the build's nerio.exe" "$build/nerio.exe" "$NERIO_SIGN_CA"
  if [ -f "$build/nerio-setup.exe" ]; then
    judged "the build's nerio-setup.exe" "$build/nerio-setup.exe" "$NERIO_SIGN_CA"
  else
    fail "NERIO_SIGN_CA is set but the build has no nerio-setup.exe"
  fi
else
  echo "note  no NERIO_SIGN_CA: the build's own files are not judged (an unsigned build)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
