#!/usr/bin/env bash
# Usage: check_signed_exe.sh EMULATOR EXE HOLDER
# The product, signed as tarvik-release sign-exe signs it (the same
# osslsigncode command, with a throwaway certificate), still loads under Wine
# and runs its own code: started while HOLDER keeps the one-copy lock, it ends
# with status 7, "another copy runs", without a display and before it touches
# anything. A loader that refused the signed image would end it otherwise.
set -euo pipefail
emulator=$1 exe=$2 holder=$3
work=$(mktemp -d)
holder_pid=
cleanup() {
  touch "$work/release"  # the holder ends by itself once this file exists
  [[ -z $holder_pid ]] || wait "$holder_pid" || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_signed_exe: $*" >&2; exit 1; }

signed=$work/tarvik-edit-setup.exe
printf 'throwaway password\n' >"$work/password.txt"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tarvik Test Publisher" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/cert.p12" \
  -passout "file:$work/password.txt"
osslsigncode sign -pkcs12 "$work/cert.p12" -readpass "$work/password.txt" -h sha256 \
  -in "$exe" -out "$signed" >"$work/sign.txt" 2>&1 || fail "signing failed: $(cat "$work/sign.txt")"
osslsigncode verify -CAfile "$work/cert.pem" -in "$signed" >"$work/verify.txt" 2>&1 ||
  fail "the signature does not verify: $(cat "$work/verify.txt")"
grep -Eq 'Message digest algorithm *: SHA256' "$work/verify.txt" || fail "no SHA-256 digest: $(cat "$work/verify.txt")"

"$emulator" "$holder" "Z:$work/release" >"$work/holder.txt" &
holder_pid=$!
for ((i = 0; i < 600; i++)); do  # up to a minute for Wine to start it
  grep -q . "$work/holder.txt" || ! kill -0 "$holder_pid" 2>/dev/null && break
  sleep 0.1
done
grep -q '^held' "$work/holder.txt" || fail "the one-copy lock could not be taken: $(cat "$work/holder.txt")"

status=0
timeout 120 "$emulator" "$signed" >"$work/setup.txt" 2>&1 || status=$?
[[ $status == 7 ]] || fail "the signed program ended with status $status, not 7: $(cat "$work/setup.txt")"
# The emulator filters Wine's standard error through a process of its own,
# which may still be writing when the program has ended.
said() { grep -q 'Another copy of the Tarvik Edit setup program is running' "$work/setup.txt"; }
for ((i = 0; i < 50; i++)); do  # up to 5 s
  said && break
  sleep 0.1
done
said || fail "the signed program did not say why it ended: $(cat "$work/setup.txt")"
echo "check_signed_exe: signed with SHA-256, $(wc -c <"$signed") bytes, ends with 7 as a second copy under Wine"
