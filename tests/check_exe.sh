#!/usr/bin/env bash
# Usage: check_exe.sh EXE [gui|console]
# The product is one self-contained 64-bit GUI program: PE32+ for x86-64, the
# Windows GUI subsystem, and an import table that names only system DLLs that
# Windows always loads from its own folder (known DLLs): any other library is
# bound at run time from the system folder, never from the download folder. The publisher's tool is the same as a console program.
set -euo pipefail
exe=$1
subsystem=${2:-gui}
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
headers=$("$objdump" -p "$exe")
fail() { echo "check_exe: $*" >&2; exit 1; }

grep -q 'file format pei-x86-64' <<<"$headers" || fail "not a PE file for x86-64"
grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || fail "not PE32+"
if [[ $subsystem == console ]]; then
  grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$headers" || fail "not the Windows console subsystem"
else
  grep -Eq '^Subsystem[[:space:]]+00000002' <<<"$headers" || fail "not the Windows GUI subsystem"
fi

allowed=" kernel32.dll msvcrt.dll advapi32.dll "
mapfile -t dlls < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | tr 'A-Z' 'a-z')
((${#dlls[@]})) || fail "no import table found"
for dll in "${dlls[@]}"; do
  [[ $allowed == *" $dll "* ]] || fail "imports $dll, which is not one of Windows' own:${allowed}"
done
echo "check_exe: $exe imports ${dlls[*]}"
