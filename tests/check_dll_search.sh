#!/usr/bin/env bash
# Usage: check_dll_search.sh EMULATOR PROGRAM.exe PLANTED.dll
# A download shares its folder with whatever else was downloaded. The product
# runs silently under Wine from a folder where a DLL sits under the names of
# system libraries that are loaded late by bare name (imm32 by user32,
# version), each preferred over Wine's own: neither may be loaded, and the
# run goes on as without them. The release check goes to a proxy on
# 127.0.0.1 that refuses, so it fails at once without leaving the machine.
# (Wine 8 resolves delay-loaded imports, such as WinHTTP's crypt32 and
# bcrypt, without the default directories: those it would take from the
# folder whatever the program asks, so they are not planted here.)
set -euo pipefail
emulator=$1 exe=$2 planted=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_dll_search: $*" >&2; exit 1; }

cp "$exe" "$work/setup.exe"
for name in imm32 version; do cp "$planted" "$work/$name.dll"; done
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};imm32,version=n,b"
export HTTPS_PROXY=http://127.0.0.1:1 HTTP_PROXY=http://127.0.0.1:1
unset NO_PROXY no_proxy https_proxy http_proxy

status=0
# Through a pipe: it ends only when every writer has, so the output is whole
# even when the emulator passes standard error through a filter of its own.
(cd "$work" && timeout 120 "$emulator" "$work/setup.exe" /silent </dev/null 2>&1 | cat >"$work/out.txt"
  exit "${PIPESTATUS[0]}") || status=$?
said=$(tr -d '\r' <"$work/out.txt" | grep '^tarvik-edit-setup: ' || true)
[[ ! -e $work/planted-dll-loaded.txt ]] || fail "a DLL from the program's folder was loaded (status $status: $said)"
((status == 2)) || fail "status $status, want 2 (the network): $(cat "$work/out.txt")"
[[ $said == "tarvik-edit-setup: error 2 (network): "* ]] || fail "said: $said"
echo "check_dll_search: no DLL loaded from the program's folder; $said"
