#!/usr/bin/env bash
# Usage: check_server_start.sh SERVER_SCRIPTS_DIR
# A first start of the test server, which makes the certificates, leaves
# nothing of its making in the state folder.
set -euo pipefail

scripts=${1:?usage: check_server_start.sh SERVER_SCRIPTS_DIR}
state=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-server-check.XXXXXX")
trap 'bash "$scripts/stop" "$state" >/dev/null 2>&1 || true; rm -rf "$state"' EXIT

bash "$scripts/start" "$state" >/dev/null
left=$(find "$state" -maxdepth 1 -name 'certs.*' ! -name certs.version)
if [[ -n $left ]]; then
  echo "left behind by the start: $left" >&2
  exit 1
fi
echo "no certificate workspace left behind"
