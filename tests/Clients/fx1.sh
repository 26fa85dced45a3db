#!/usr/bin/env bash
# A stock client initialises an FX1 token, keeps an object on it, and has it hash.
set -euo pipefail

[[ ${1:-} == inside ]] || exec "$VK_SOURCE_DIR/scripts/tokens" fx1 -- "$0" inside

tool() { pkcs11-tool --module "$VKPKCS11_MODULE" "$@"; }
user() { tool --login --pin 24681357 "$@"; }

tool --init-token --so-pin 87654321 --label Signer
tool --login --login-type so --so-pin 87654321 --init-pin --new-pin 24681357
grep -qE 'token label +: Signer$' <<<"$(tool --list-token-slots)"

head -c 3000 /dev/urandom >data
user --write-object data --type data --label data --private
user --read-object --type data --label data --output-file copy
cmp data copy
user --delete-object --type data --label data

tool --hash --mechanism GOSTR3411 --input-file data --output-file digest
openssl dgst -engine gost -md_gost94 -binary data | cmp digest -
