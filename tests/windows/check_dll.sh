#!/bin/sh
# fpdconn.dll exports exactly the two factory functions, by their plain C
# names, and imports nothing but system DLLs.
set -eu
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

# Export table: the lines after "[Ordinal/Name Pointer] Table" up to the
# next blank line, e.g. "	[   0] CreateFpdConnectionObj".
exports=$(printf '%s\n' "$dump" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next}
  on && NF == 0 {on=0} on {print $NF}' | sort)
expected=$(printf 'CreateFpdConnectionObj\nDestroyFpdConnectionObj\n')
if [ "$exports" != "$expected" ]; then
  echo "unexpected exports of $dll:"; printf '%s\n' "$exports"; exit 1
fi

# Imports: every "DLL Name:" must be a DLL that every Windows system has.
imports=$(printf '%s\n' "$dump" | awk '/DLL Name:/ {print tolower($3)}' | sort -u)
[ -n "$imports" ] || { echo "no import table found in $dll"; exit 1; }
status=0
for name in $imports; do
  case "$name" in
    kernel32.dll|msvcrt.dll|ws2_32.dll|mswsock.dll|iphlpapi.dll|winmm.dll|advapi32.dll|user32.dll|ntdll.dll|api-ms-win-*.dll) ;;
    *) echo "fpdconn.dll imports a non-system DLL: $name"; status=1 ;;
  esac
done
[ $status -eq 0 ] || exit 1
echo "exports: $(echo $exports); imports: $(echo $imports)"
