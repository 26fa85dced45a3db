#!/usr/bin/env bash
# check-library.sh LIBRARY LIST
# The library exports the names in the list and no others; a DLL needs only what comes with Windows.
set -euo pipefail
library=$1 list=$2

if [[ $library == *.dll ]]; then
    headers=$(x86_64-w64-mingw32-objdump -p "$library")
    exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' <<<"$headers")
    system='advapi32|bcrypt|crypt32|kernel32|msvcrt|ole32|shell32|shlwapi|user32|version|winscard|ws2_32'
    if sed -n 's/^\s*DLL Name: //p' <<<"$headers" | grep -ivxE "($system)\.dll"; then
        echo "The DLLs above are imported but do not come with Windows."
        exit 1
    fi
else
    exported=$(nm -D --defined-only --format=just-symbols "$library")
fi

diff -U0 --label listed --label exported <(sed 's/#.*//' "$list" | grep -oE '\w+' | sort) <(sort <<<"$exported")
