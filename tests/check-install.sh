#!/usr/bin/env bash
# check-install.sh BUILD-FOLDER LIBRARY
# Installing places library and header and nothing else; the DLL is stripped and tells its version.
set -euo pipefail
build=$1 library=$2

cmake --install "$build" --prefix "$PWD"
installed() { find . -type f -printf '%f\n' | LC_ALL=C sort | xargs; }
set -x

if [[ $library == *.dll ]]; then
    test "$(installed)" = "libvkPKCS11-2.dll.a vkPKCS11-2.dll vkPKCS11.h"
    cmp "$library" bin/vkPKCS11-2.dll
    test -z "$(x86_64-w64-mingw32-nm --quiet "$library")"
    resources=$(x86_64-w64-mingw32-windres -J coff -O rc "$library")
    grep -q 'FILEVERSION 2, 1, 0, 0' <<<"$resources"
    grep -q '"FileDescription", "Velkor PKCS#11 module"' <<<"$resources"
else
    test "$(installed)" = "libvkPKCS11-2.so vkPKCS11.h"
fi
