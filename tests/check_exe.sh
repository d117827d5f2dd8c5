#!/usr/bin/env bash
# Usage: check_exe.sh EXE [gui|console]
# The product is one self-contained 64-bit GUI program: PE32+ for x86-64, the
# Windows GUI subsystem, terminal-server aware, and an import table that
# names only system DLLs that Windows always loads from its own folder (known
# DLLs): any other library is bound at run time from the system folder, never
# from the download folder. The publisher's tool is the same as a console
# program.
#
# The product's functions are checked too, since a known DLL's function may
# be forwarded to one that is not: advapi32's SystemFunction036 to
# cryptbase.dll, its CryptGenRandom and kin to cryptsp.dll, which the loader
# would then look for beside the program before its first line runs. Of
# advapi32 only the registry functions (Reg...) may be imported; of kernel32
# and msvcrt anything they export.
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

if [[ $subsystem == gui ]]; then
  characteristics=$(awk '$1 == "DllCharacteristics" { print $2; exit }' <<<"$headers")
  (( (16#${characteristics:-0} & 0x8000) != 0 )) || fail "not terminal-server aware (DllCharacteristics ${characteristics:-none}; link with --tsaware)"

  # "DLL Name: X" starts each DLL's list; its functions follow, one a line:
  # address, hint and name.
  mapfile -t functions < <(awk '
    /^[[:space:]]*DLL Name: / { dll = tolower($3); next }
    /^[[:space:]]*$/ { dll = "" }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ && NF >= 3 { print dll " " $3 }
  ' <<<"$headers")
  ((${#functions[@]})) || fail "no imported function found"
  for entry in "${functions[@]}"; do
    dll=${entry%% *} function=${entry#* }
    case $dll in
      kernel32.dll | msvcrt.dll) ;;
      advapi32.dll) [[ $function =~ ^Reg[A-Z] ]] || fail "imports $function from $dll: only its registry functions may be" ;;
      *) fail "imports $function from $dll" ;;
    esac
  done
  registry=$(printf '%s\n' "${functions[@]}" | sed -n 's/^advapi32\.dll //p' | tr '\n' ' ')
  echo "check_exe: ${#functions[@]} functions imported; from advapi32: ${registry:-none}"
fi
echo "check_exe: $exe imports ${dlls[*]}"
