#!/usr/bin/env bash
# What `./dev demo` shows, with a factory-new token in the reader and an empty folder to work in.
set -euo pipefail

build=$(dirname "$VKPKCS11_MODULE")
say() { printf '\n==> %s\n' "$*"; }

say "examples/sign-file.c signs a letter with a new token"
echo "Hello from a Velkor token." >letter.txt
LD_LIBRARY_PATH=$build "$build/sign-file" 87654321 12345678 letter.txt letter.sig

say "pkcs11-tool lists the token and reads the public key"
pkcs11-tool --module "$VKPKCS11_MODULE" --list-token-slots
pkcs11-tool --module "$VKPKCS11_MODULE" --slot 0 --read-object --type pubkey --id 01 --output-file key.der

say "openssl verifies the signature"
openssl dgst -sha256 -keyform DER -verify key.der -signature letter.sig letter.txt
