#!/usr/bin/env bash
# A stock client initialises a data-store token, then writes, lists, reads and deletes its objects.
set -euo pipefail

[[ ${1:-} == inside ]] || exec "$VK_SOURCE_DIR/scripts/tokens" store -- "$0" inside

tool() { pkcs11-tool --module "$VKPKCS11_MODULE" "$@"; }
user() { tool --login --pin 12345678 "$@"; }
labels() { "$1" --list-objects | sed -nE "s/^ *label: *'?([a-z]+)'?$/\1/p" | sort | xargs; }

tool --init-token --so-pin 87654321 --label Archive
tool --login --pin 87654321 --change-pin --new-pin 12345678
grep -qE 'token label +: Archive$' <<<"$(tool --list-token-slots)"

head -c 3000 /dev/urandom >data
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=Archive -outform DER -out cert 2>/dev/null
openssl pkey -in key.pem -pubout -outform DER -out pubkey
user --write-object data --type data --label data --private
user --write-object cert --type cert --label cert --id 01
user --write-object pubkey --type pubkey --label pubkey --id 01

test "$(labels tool)" = "cert pubkey"
test "$(labels user)" = "cert data pubkey"

for type in data cert pubkey; do
    user --read-object --type $type --label $type --output-file copy
    cmp $type copy
    user --delete-object --type $type --label $type
done
test "$(labels user)" = ""
