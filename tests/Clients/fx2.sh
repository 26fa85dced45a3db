#!/usr/bin/env bash
# A stock client initialises an FX2 token, stores an object on it, and has it compute a digest that satisfies OpenSSL.
set -euo pipefail

[[ ${1:-} == inside ]] || exec "$VK_SOURCE_DIR/scripts/tokens" fx2-blank -- "$0" inside

tool() { pkcs11-tool --module "$VKPKCS11_MODULE" "$@"; }
user() { tool --login --pin 12345678 "$@"; }

tool --init-token --so-pin 87654321 --label Signer
tool --login --so-pin 87654321 --init-pin --new-pin 12345678
grep -qE 'token label +: Signer$' <<<"$(tool --list-token-slots)"

head -c 3000 /dev/urandom >data
user --write-object data --type data --label data --private
user --read-object --type data --label data --output-file copy
cmp data copy

tool --hash --mechanism GOSTR3411 --input-file data --output-file hash
openssl dgst -engine gost -md_gost94 -binary data | cmp - hash
