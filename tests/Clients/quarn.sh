#!/usr/bin/env bash
# The client guide, run as a new user runs it: a Quarn token from the factory, taken into use with stock clients alone.
# Each step is judged from outside the module: openssl verifies, the text decrypts, the listing shows the object, and
# what the guide says fails fails as it says.
set -euo pipefail

[[ ${1:-} == inside ]] || exec "$VK_SOURCE_DIR/scripts/tokens" quarn-blank -- "$0" inside

tool() { pkcs11-tool --module "$VKPKCS11_MODULE" "$@"; }
user() { tool --login --pin 12345678 "$@"; }
# Runs a command that must fail, and gives what it printed.
failing() {
    local output
    if output=$("$@" 2>&1); then
        echo "Expected to fail: $*" >&2
        exit 1
    fi
    echo "$output"
}
# Fails when its input holds the pattern.
absent() {
    if grep -i "$@"; then
        echo "Expected no $*" >&2
        exit 1
    fi
}
# The labels of the objects of a class that the user sees; "-" for one without a label.
labels() {
    user --list-objects --type "$1" 2>/dev/null | sed -nE "s/^ *label: *(.*)$/\1/p" | sed 's/^$/-/' | sort | xargs
}
set -x

# Taking the token into use. Without its settings the client sees a bare failure, and the log names what is missing.
unset_settings=(env -u VKPKCS11_QUARN_BUILTIN_PIN -u VKPKCS11_QUARN_INTERNAL_PIN VKPKCS11_LOG=3:stderr)
refused=$(failing "${unset_settings[@]}" pkcs11-tool --module "$VKPKCS11_MODULE" --init-token --so-pin 87654321 \
    --label Office)
grep -c 'C_InitToken failed: rv = CKR_FUNCTION_FAILED' <<<"$refused"
grep -ac 'Setting VKPKCS11_QUARN_BUILTIN_PIN is not set' <<<"$refused"
tool --init-token --so-pin 87654321 --label Office
tool --login --login-type so --so-pin 87654321 --init-pin --new-pin 12345678
slots=$(tool --list-token-slots)
grep -cE 'token label +: Office$' <<<"$slots"
grep -cE 'token flags +: .*readonly' <<<"$slots"

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=Alice -out cert.pem 2>/dev/null
user --write-object key.pem --type privkey --id 01 --label Alice --usage-sign --usage-decrypt
user --write-object cert.pem --type cert --id 01 --label Alice
openssl x509 -in cert.pem -pubkey -noout >public.pem
# Its self-test finds one error, skips what an imported key cannot do, and succeeds.
tested=$(user --test 2>&1)
grep -c '^1 errors$' <<<"$tested"
grep -c 'C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD' <<<"$tested"
grep -c "testing key 0 (Alice)  -- can't be used for signature, skipping" <<<"$tested"

# Signing with pkcs11-tool: a long file goes in parts, a short one at once.
echo Hello >letter
head -c 5000 /dev/urandom >long
for file in letter long; do
    user --sign --id 01 --mechanism SHA256-RSA-PKCS --input-file $file --output-file $file.sig
    openssl dgst -sha256 -verify public.pem -signature $file.sig $file
done
openssl pkeyutl -encrypt -certin -inkey cert.pem -in letter -out secret
test "$(user --decrypt --id 01 --mechanism RSA-PKCS --input-file secret)" = Hello
openssl pkeyutl -encrypt -certin -inkey cert.pem -pkeyopt rsa_padding_mode:oaep -in letter -out secret
test "$(user --decrypt --id 01 --mechanism RSA-PKCS-OAEP --hash-algorithm SHA-1 --input-file secret)" = Hello
failing user --decrypt --id 01 --mechanism RSA-PKCS-OAEP --input-file secret | grep -c CKR_MECHANISM_PARAM_INVALID

# OpenSSL through the PKCS#11 engine
cat >engine.cnf <<END
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11
[pkcs11]
engine_id = pkcs11
MODULE_PATH = $VKPKCS11_MODULE
PIN = 12345678
END
export OPENSSL_CONF=$PWD/engine.cnf
key='pkcs11:token=Office;object=Alice;type=private'
token=(-engine pkcs11 -keyform engine)

openssl dgst -sha256 "${token[@]}" -sign "$key" -out letter.sig letter
openssl dgst -sha256 -verify public.pem -signature letter.sig letter
openssl pkeyutl -encrypt -certin -inkey cert.pem -in letter -out secret
test "$(openssl pkeyutl "${token[@]}" -decrypt -inkey "$key" -in secret)" = Hello
openssl pkeyutl -encrypt -certin -inkey cert.pem -pkeyopt rsa_padding_mode:oaep -in letter -out secret
test "$(openssl pkeyutl "${token[@]}" -decrypt -inkey "$key" -pkeyopt rsa_padding_mode:oaep -in secret)" = Hello
openssl req -new "${token[@]}" -key "$key" -subj /CN=Alice -out alice.csr
openssl req -in alice.csr -verify -noout
test "$(openssl req -in alice.csr -pubkey -noout)" = "$(cat public.pem)"
openssl req -x509 "${token[@]}" -key "$key" -subj /CN=Alice -days 365 -out alice.pem
openssl verify -CAfile alice.pem alice.pem

# Java
printf 'name = Velkor\nlibrary = %s\nslot = 0\n' "$VKPKCS11_MODULE" >velkor.cfg
store=(-keystore NONE -storetype PKCS11 -addprovider SunPKCS11 -providerarg velkor.cfg -storepass 12345678)
keytool -list "${store[@]}" | grep -c '^Alice, PrivateKeyEntry'
keytool -certreq -alias Alice -file java.csr "${store[@]}"
openssl req -in java.csr -verify -noout
test "$(openssl req -in java.csr -pubkey -noout)" = "$(cat public.pem)"
jar cf app.jar letter
jarsigner "${store[@]}" app.jar Alice
jarsigner -verify app.jar | grep -c '^jar verified\.$'

# NSS
mkdir nss && certutil -N -d sql:nss --empty-password
modutil -dbdir sql:nss -add Velkor -libfile "$VKPKCS11_MODULE" -force </dev/null
modutil -dbdir sql:nss -list </dev/null | grep -c 'token: Office'
echo 12345678 >pin
certutil -L -d sql:nss -h Office -f pin | grep -cE '^Office:Alice +u,u,u$'
certutil -K -d sql:nss -h Office -f pin | grep -cE 'rsa +01 +Alice$'
certutil -R -d sql:nss -h Office -f pin -k 01 -s CN=Alice -a -o nss.csr
openssl req -in nss.csr -verify -noout
test "$(openssl req -in nss.csr -pubkey -noout)" = "$(cat public.pem)"
test "$(modutil -dbdir sql:nss -list Velkor </dev/null 2>&1 | grep -c 'ERROR: Unable to get information about token')" = 19

# OpenSSH. The agent takes the PIN from a program, as it would from a dialogue.
test "$(ssh-keygen -D "$VKPKCS11_MODULE" | cut -d' ' -f1,2)" = "$(ssh-keygen -i -m PKCS8 -f public.pem)"
eval "$(ssh-agent -s -P "$VKPKCS11_MODULE")"
trap 'ssh-agent -k >/dev/null 2>&1 || true' EXIT
printf '#!/bin/sh\necho 12345678\n' >ask-pin
chmod +x ask-pin
SSH_ASKPASS=$PWD/ask-pin SSH_ASKPASS_REQUIRE=force ssh-add -s "$VKPKCS11_MODULE" </dev/null
ssh-add -L >alice.pub
test "$(cut -d' ' -f1,2 alice.pub)" = "$(ssh-keygen -i -m PKCS8 -f public.pem)"
rm letter.sig
ssh-keygen -Y sign -f alice.pub -n file letter
echo "alice $(cut -d' ' -f1,2 alice.pub)" >allowed
ssh-keygen -Y verify -f allowed -I alice -n file -s letter.sig <letter
ssh-agent -k

# An EC key, for TLS 1.3
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.pem -subj /CN=Carol -out carol.pem \
    2>/dev/null
user --write-object ec.pem --type privkey --id 02 --label Carol --usage-sign
user --write-object carol.pem --type cert --id 02 --label Carol
ec='pkcs11:token=Office;object=Carol;type=private'
test "$(ssh-keygen -D "$VKPKCS11_MODULE" | cut -d' ' -f1 | xargs)" = "ssh-rsa ecdsa-sha2-nistp256"
openssl pkey -in ec.pem -pubout -out ec.pub
failing user --write-object ec.pub --type pubkey --id 02 --label Carol | grep -c CKR_KEY_SIZE_RANGE
failing user --keypairgen --key-type rsa:2048 --label Bob | grep -c CKR_TEMPLATE_INCONSISTENT
failing user --keygen --key-type AES:32 --label Bob | grep -c CKR_TEMPLATE_INCONSISTENT

# TLS with OpenSSL. The other side is a plain server or client with keys in files.
openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -subj /CN=localhost -out server.pem 2>/dev/null
# Each server takes one connection, on a free port that it finds by trying.
serve() {
    local attempt
    for attempt in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 20000))
        rm -f server.log
        openssl s_server -accept $port -naccept 1 -www "$@" >server.log 2>&1 &
        until grep -q ACCEPT server.log 2>/dev/null; do
            kill -0 $! 2>/dev/null || continue 2
            sleep 0.05
        done
        return 0
    done
    return 1
}
connect() { echo | timeout 20 openssl s_client -connect localhost:$port "$@" 2>&1; }
# The token's key as the server's; then as the client's, for a server that asks for a certificate.
serve "${token[@]}" -key "$key" -cert cert.pem -tls1_2 -sigalgs RSA+SHA256
connect -CAfile cert.pem | grep -c 'New, TLSv1.2, Cipher is ECDHE-RSA'
wait
serve -key server.key -cert server.pem -Verify 1 -CAfile cert.pem
connect "${token[@]}" -key "$key" -cert cert.pem -CAfile server.pem -tls1_2 -sigalgs RSA+SHA256 | grep -c 'New, TLSv1.2'
wait
grep -q 'CN = Alice' server.log
serve "${token[@]}" -key "$ec" -cert carol.pem
connect -CAfile carol.pem | grep -c 'New, TLSv1.3'
wait
serve -key server.key -cert server.pem -Verify 1 -CAfile carol.pem
connect "${token[@]}" -key "$ec" -cert carol.pem -CAfile server.pem | grep -c 'New, TLSv1.3'
wait
grep -q 'CN = Carol' server.log
# An RSA key of the token cannot sign in TLS 1.3, nor with TLS 1.2's default algorithms.
serve "${token[@]}" -key "$key" -cert cert.pem
connect -CAfile cert.pem >/dev/null || true
wait || true
grep -q 'Mechanism invalid' server.log
serve -key server.key -cert server.pem -Verify 1 -CAfile cert.pem
connect "${token[@]}" -key "$key" -cert cert.pem -CAfile server.pem >client.log || true
wait || true
grep -q 'Mechanism invalid' client.log

# GnuTLS, through p11-kit. p11-kit reads a user's configuration only for a user other than root.
mkdir -p home/.config/pkcs11/modules
echo 'module: p11-kit-client.so' >home/.config/pkcs11/modules/velkor.module
export P11_KIT_SERVER_ADDRESS="|p11-kit remote '$VKPKCS11_MODULE'"
as_user() { HOME=$PWD/home unshare --user --map-user=1000 --map-group=1000 "$@"; }
gnutls() { GNUTLS_PIN=12345678 p11tool --provider p11-kit-client.so --login "$@"; }
listing=$(gnutls --list-all pkcs11:token=Office)
grep -q 'object=Alice;type=private' <<<"$listing"
grep -q 'object=Alice;type=cert' <<<"$listing"
gnutls --export 'pkcs11:token=Office;object=Alice;type=cert' | openssl x509 | cmp - cert.pem
grep -q 'object=Alice;type=cert' <<<"$(as_user p11tool --list-all-certs pkcs11:token=Office)"
serve -key server.key -cert server.pem -Verify 1 -CAfile cert.pem
echo | as_user gnutls-cli --port $port --x509cafile server.pem \
    --priority NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA256 \
    --x509certfile 'pkcs11:token=Office;object=Alice;type=cert' \
    --x509keyfile 'pkcs11:token=Office;object=Alice;type=private;pin-value=12345678' localhost |
    grep -c 'Successfully sent 1 certificate'
wait
grep -q 'CN = Alice' server.log
# By default it sends no certificate, and tells nothing of why.
serve -key server.key -cert server.pem -Verify 1 -CAfile cert.pem
echo | failing as_user gnutls-cli --port $port --x509cafile server.pem \
    --x509certfile 'pkcs11:token=Office;object=Alice;type=cert' \
    --x509keyfile 'pkcs11:token=Office;object=Alice;type=private;pin-value=12345678' localhost |
    grep -c 'Certificate is required'
wait || true
serve -key server.key -cert server.pem -Verify 1 -CAfile carol.pem
echo | as_user gnutls-cli --port $port --x509cafile server.pem \
    --x509certfile 'pkcs11:token=Office;object=Carol;type=cert' \
    --x509keyfile 'pkcs11:token=Office;object=Carol;type=private;pin-value=12345678' localhost |
    grep -c '(TLS1.3-X.509)'
wait
grep -q 'CN = Carol' server.log

# GnuTLS cannot load the module itself, nor through a configuration that names it.
{ p11tool --provider "$VKPKCS11_MODULE" --list-tokens 2>&1 || true; } | grep -c 'Thread locking error'
mkdir -p direct/.config/pkcs11/modules
echo "module: $VKPKCS11_MODULE" >direct/.config/pkcs11/modules/velkor.module
tokens=$(HOME=$PWD/direct VKPKCS11_LOG=3:$PWD/direct.log unshare --user --map-user=1000 --map-group=1000 \
    p11tool --list-tokens)
grep -c 'Label: System Trust' <<<"$tokens"
absent 'Label: Office' <<<"$tokens"
grep -ac 'C_Initialize.*CKR_NEED_TO_CREATE_THREADS' direct.log
if ((EUID == 0)); then
    absent 'Label: Office' <<<"$(HOME=$PWD/home p11tool --list-tokens)"
fi

# Mail
openssl smime -sign "${token[@]}" -inkey "$key" -signer cert.pem -in letter -out signed.eml
test "$(openssl smime -verify -CAfile cert.pem -in signed.eml | tr -d "\r")" = Hello
openssl cms -encrypt -aes256 -in letter -out sealed.eml cert.pem
test "$(openssl cms -decrypt "${token[@]}" -inkey "$key" -recip cert.pem -in sealed.eml | tr -d "\r")" = Hello

# What does not work, and what it leaves behind
unset OPENSSL_CONF
gnutls --generate-privkey rsa --bits 2048 --label Bob pkcs11:token=Office >/dev/null
gnutls --test-sign 'pkcs11:token=Office;object=Bob' 2>&1 | grep -c 'Verifying against public key in the token... ok'
failing gnutls --generate-privkey ecdsa --label Dave pkcs11:token=Office | grep -c 'Error in pkcs11_generate'
failing gnutls --test-sign 'pkcs11:token=Office;object=Dave' | grep -c 'Cannot import public key'
gnutls --test-sign 'pkcs11:token=Office;object=Carol' 2>&1 | grep -c 'Signing using ECDSA-SHA256... ok'
ssh-keygen -D "$VKPKCS11_MODULE" >keys.pub 2>keys.err
test "$(cut -d' ' -f1 keys.pub | xargs)" = "ssh-rsa ssh-rsa ecdsa-sha2-nistp256"
grep -c 'failed to fetch key' keys.err
test "$(labels privkey)" = "Alice Bob Carol Dave"
user --delete-object --type privkey --label Dave
user --delete-object --type pubkey --label Dave
test "$(labels pubkey)" = "Bob"

failing keytool -importcert -alias Frank -file server.pem -noprompt "${store[@]}" | grep -c 'token write-protected'
failing keytool -genkeypair -alias Hal -keyalg EC -dname CN=Hal "${store[@]}" | grep -c 'token write-protected'
# Java offers no RSASSA-PSS through the module.
signatures=$(java "$VK_SOURCE_DIR/tests/Clients/Signatures.java" velkor.cfg)
grep -cx SHA256withRSA <<<"$signatures"
absent pss <<<"$signatures"
# A generated pair passes the self-test's signatures, verification and PKCS#1 decryption.
tested=$(user --test 2>&1)
grep -c '^1 errors$' <<<"$tested"
grep -Pzc 'testing key 1 \(Bob\) \n  testing signature mechanisms:\n    RSA-PKCS: OK\n    SHA1-RSA-PKCS: OK\n    SHA256-RSA-PKCS: OK' <<<"$tested"
grep -Pzc 'Decryption [^\n]*\n[^\n]*\n  testing key 1 \(Bob\)\n    RSA-PKCS: OK' <<<"$tested"

# What has neither label nor identifier is deleted by its place among the objects of its class.
unlabelled() {
    user --list-objects --type "$1" 2>/dev/null | sed -nE 's/^ *label: *(.*)$/\1/p' | grep -nm1 '^$' | cut -d: -f1
}
for command in -G "-S -x -n Gina -t u,u,u"; do
    # shellcheck disable=SC2086
    failing certutil $command -d sql:nss -h Office -f pin -s CN=Gina -z long | grep -c SEC_ERROR_READ_ONLY
    test "$(labels privkey)" = "- Alice Bob Carol"
    test "$(labels pubkey)" = "- Bob"
    user --delete-object --type privkey --object-index $(($(unlabelled privkey) - 1))
    user --delete-object --type pubkey --object-index $(($(unlabelled pubkey) - 1))
done

openssl pkcs12 -export -inkey server.key -in server.pem -name Erin -passout pass:secret -out erin.p12
failing pk12util -i erin.p12 -d sql:nss -h Office -k pin -W secret | grep -c SEC_ERROR_ADDING_CERT
test "$(labels privkey)" = "- Alice Bob Carol"
test "$(labels pubkey)" = "- - Bob"
# NSS gave the three objects the same identifier.
left=$(user --list-objects --type privkey 2>/dev/null | grep -A1 '^ *label: *$' | sed -nE 's/^ *ID: *([0-9a-f]+)$/\1/p')
test ${#left} = 40
user --delete-object --type privkey --id "$left"
user --delete-object --type pubkey --id "$left"
user --delete-object --type pubkey --id "$left"
openssl pkcs12 -in erin.p12 -passin pass:secret -nodes -nocerts -out erin.key
openssl pkcs12 -in erin.p12 -passin pass:secret -nokeys -clcerts -out erin.pem
user --write-object erin.key --type privkey --id 03 --label Erin --usage-sign --usage-decrypt
user --write-object erin.pem --type cert --id 03 --label Erin
certutil -L -d sql:nss -h Office -f pin | grep -cE '^Office:Erin +u,u,u$'

test "$(labels privkey)" = "Alice Bob Carol Erin"
test "$(labels pubkey)" = "Bob"
