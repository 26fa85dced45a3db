#!/usr/bin/env bash
# A new user takes a Quarn token from the factory into use with stock clients alone; openssl judges the results.
set -euo pipefail

[[ ${1:-} == inside ]] || exec "$VK_SOURCE_DIR/scripts/tokens" quarn-blank -- "$0" inside

tool() { pkcs11-tool --module "$VKPKCS11_MODULE" "$@"; }
user() { tool --login --pin 12345678 "$@"; }
# GnuTLS forbids a module to start threads, so p11-kit runs ours in a process of its own.
export P11_KIT_SERVER_ADDRESS="|p11-kit remote '$VKPKCS11_MODULE'"
gnutls() { GNUTLS_PIN=12345678 p11tool --provider p11-kit-client.so --login "$@"; }
set -x

tool --init-token --so-pin 87654321 --label Office
tool --login --login-type so --so-pin 87654321 --init-pin --new-pin 12345678

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=Alice -out cert.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out public.pem
user --write-object key.pem --type privkey --id 01 --label Alice --usage-sign --usage-decrypt
user --write-object cert.pem --type cert --id 01 --label Alice

# The tool signs a long file in parts and a short one at once.
head -c 100 /dev/urandom >short
head -c 5000 /dev/urandom >long
for file in short long; do
    user --sign --id 01 --mechanism SHA256-RSA-PKCS --input-file $file --output-file signature
    openssl dgst -sha256 -verify public.pem -signature signature $file
done

openssl pkeyutl -encrypt -pubin -inkey public.pem -in short -out secret
user --decrypt --id 01 --mechanism RSA-PKCS --input-file secret --output-file plain
cmp short plain

openssl pkeyutl -encrypt -pubin -inkey public.pem -pkeyopt rsa_padding_mode:oaep -in short -out secret
user --decrypt --id 01 --mechanism RSA-PKCS-OAEP --hash-algorithm SHA-1 --input-file secret --output-file oaep
cmp short oaep

listing=$(gnutls --list-all pkcs11:token=Office)
grep -q 'object=Alice;type=private' <<<"$listing"
grep -q 'object=Alice;type=cert' <<<"$listing"
gnutls --export 'pkcs11:token=Office;object=Alice;type=cert' | openssl x509 | cmp - cert.pem

test "$(ssh-keygen -D "$VKPKCS11_MODULE" | cut -d' ' -f1,2)" = "$(ssh-keygen -i -m PKCS8 -f public.pem)"
