#!/usr/bin/env bash
# A stock client sees the module and its 20 slots, and no token on a card without an applet of ours.
set -euo pipefail

# The tool ends with status 1 when it finds no token, after it has shown everything.
# shellcheck disable=SC2016
output=$("$VK_SOURCE_DIR/scripts/tokens" blank -- \
    sh -c 'pkcs11-tool --module "$VKPKCS11_MODULE" --show-info --list-slots') || test $? = 1
echo "$output"

grep -qE '^Cryptoki version 2\.30$' <<<"$output"
grep -qE '^Manufacturer +Norveth R\.D\.$' <<<"$output"
grep -qE '^Library +Velkor PKCS#11 module \(ver 2\.1\)$' <<<"$output"
test "$(grep -c '^Slot ' <<<"$output")" = 20
test "$(grep -c '(empty)' <<<"$output")" = 20

# The script says nothing of its own on standard output, and ends with the command's status.
test -z "$("$VK_SOURCE_DIR/scripts/tokens" blank -- true)"
status=0
"$VK_SOURCE_DIR/scripts/tokens" blank -- sh -c 'exit 7' || status=$?
test $status = 7
