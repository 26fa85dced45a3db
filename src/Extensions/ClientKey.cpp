#include "Extensions/ClientKey.h"

#include "Extensions/ClientKeyTransport.h"
#include "Extensions/GostKeys.h"

#include <openssl/engine.h>

namespace vk {
namespace {

constexpr int kKeyType = NID_id_GostR3410_2001;
// The place that OpenSSL keeps in every object for the data of its owner.
constexpr int kOwnerData = 0;
// With EVP_PKEY_CTRL_PEER_KEY: the client has proved its key in the exchange, so no CertificateVerify follows.
constexpr int kCertificateKeyUsed = 3;

const TokenKeyBinding& BindingOf(EVP_PKEY_CTX* context)
{
    const void* binding = EVP_PKEY_get_ex_data(EVP_PKEY_CTX_get0_pkey(context), kOwnerData);
    Assert(binding, "binding");
    return *static_cast<const TokenKeyBinding*>(binding);
}

Bytes DeriveOnToken(const EVP_PKEY* peerKey, const TokenKeyBinding& binding, Bytes ukm)
{
    Bytes peerValue = GostPublicKeyValue(peerKey, CKR_FUNCTION_FAILED);
    CK_GOSTR3410_DERIVE_PARAMS parameter = {CKD_NULL, peerValue.data(), static_cast<CK_ULONG>(peerValue.size()),
                                            ukm.data(), static_cast<CK_ULONG>(ukm.size())};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &parameter, sizeof parameter};
    const CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE sessionObject = NumberAttribute(CKA_TOKEN, no);

    CK_OBJECT_HANDLE derived = CK_INVALID_HANDLE;
    const CK_RV made =
        binding.token.Call(&CK_FUNCTION_LIST::C_DeriveKey, &mechanism, binding.key, &sessionObject, 1, &derived);
    if (made != CKR_OK) {
        Log("%s: Failed to derive session key. rc=%.08X\n", made);
        throw Error(made);
    }

    // Nothing may throw before the object is gone again.
    std::array<uint8_t, Gost28147::kKeySize> value{};
    const ScopeExit wipe([&] { WipeMemory(value.data(), value.size()); });
    CK_ATTRIBUTE attribute = {CKA_VALUE, value.data(), value.size()};
    const CK_RV read = binding.token.Call(&CK_FUNCTION_LIST::C_GetAttributeValue, derived, &attribute, 1);
    if (read != CKR_OK)
        Log("%s: Failed to read session key attribute value. rc=%.08X\n", read);
    const CK_RV deleted = binding.token.Call(&CK_FUNCTION_LIST::C_DestroyObject, derived);
    if (deleted != CKR_OK)
        Log("%s: Failed to delete session key object. rc=%.08X\n", deleted);

    Require(read == CKR_OK && deleted == CKR_OK && attribute.ulValueLen == value.size(), CKR_FUNCTION_FAILED);
    return ToBytes(value);
}

// OpenSSL takes a peer key only if it lies on our curve, and has already offered the client certificate's.
const EVP_PKEY* ChoosePeerKey(EVP_PKEY_CTX* context, const KeyTransport& transport)
{
    const int chosen = transport.ephemeralKey
                           ? EVP_PKEY_derive_set_peer(context, transport.ephemeralKey->Get())
                           : EVP_PKEY_CTX_ctrl(context, -1, -1, EVP_PKEY_CTRL_PEER_KEY, kCertificateKeyUsed, nullptr);
    const EVP_PKEY* peerKey = EVP_PKEY_CTX_get0_peerkey(context);
    Require(chosen > 0 && peerKey, CKR_FUNCTION_FAILED);
    return peerKey;
}

// A key operation as OpenSSL calls it: without a buffer it asks for the size, and it can take no exception.
template <class Operation>
int Answer(unsigned char* output, size_t* length, size_t size, const Operation& operation) noexcept
{
    const CK_RV result = Extension([&] {
        if (output) {
            Require(*length >= size, CKR_BUFFER_TOO_SMALL);
            Require(CopyTo({output, size}, operation()) == size, CKR_FUNCTION_FAILED);
        }
        *length = size;
    });
    return result == CKR_OK ? 1 : 0;
}

int SignOnToken(EVP_PKEY_CTX* context, unsigned char* signature, size_t* length, const unsigned char* digest,
                size_t digestSize) noexcept
{
    return Answer(signature, length, kGostSignatureSize, [&] {
        const TokenKeyBinding& binding = BindingOf(context);
        return binding.token.Sign({CKM_GOSTR3410, nullptr, 0}, binding.key, {digest, digestSize}, kGostSignatureSize);
    });
}

int DecryptOnToken(EVP_PKEY_CTX* context, unsigned char* secret, size_t* length, const unsigned char* message,
                   size_t messageSize) noexcept
{
    return Answer(secret, length, Gost28147::kKeySize, [&] {
        const KeyTransport transport = KeyTransport::Decode({message, messageSize});
        return transport.Unwrap(DeriveOnToken(ChoosePeerKey(context, transport), BindingOf(context), transport.ukm));
    });
}

// Without `method` OpenSSL asks for the list of key types.
int SelectMethod(ENGINE* engine, EVP_PKEY_METHOD** method, const int** keyTypes, int keyType) noexcept
{
    if (!method) {
        *keyTypes = &kKeyType;
        return 1;
    }
    *method = keyType == kKeyType ? static_cast<EVP_PKEY_METHOD*>(ENGINE_get_ex_data(engine, kOwnerData)) : nullptr;
    return *method ? 1 : 0;
}

// The GOST engine's method, with the token in place of the private key.
OpenSSLWrapper<EVP_PKEY_METHOD> MakeTokenMethod()
{
    ENGINE* found = ENGINE_get_pkey_meth_engine(kKeyType);
    Require(found, CKR_FUNCTION_FAILED);
    const OpenSSLWrapper gost(found, [](ENGINE* engine) { ENGINE_finish(engine); });
    const EVP_PKEY_METHOD* original = ENGINE_get_pkey_meth(gost.Get(), kKeyType);
    Require(original, CKR_FUNCTION_FAILED);

    OpenSSLWrapper method(EVP_PKEY_meth_new(kKeyType, 0), EVP_PKEY_meth_free);
    EVP_PKEY_meth_copy(method.Get(), original);
    EVP_PKEY_meth_set_sign(method.Get(), nullptr, SignOnToken);
    EVP_PKEY_meth_set_decrypt(method.Get(), nullptr, DecryptOnToken);
    return method;
}

} // namespace

// The engine is never registered, so nobody but this key knows it. The key releases it, and it releases its method.
void BindToToken(EVP_PKEY* publicKey, const TokenKeyBinding& binding)
{
    Require(IsGostKey(publicKey), CKR_FUNCTION_FAILED);
    OpenSSLWrapper method = MakeTokenMethod();
    const OpenSSLWrapper engine(ENGINE_new(), [](ENGINE* made) { ENGINE_free(made); });
    Require(ENGINE_set_ex_data(engine.Get(), kOwnerData, method.Get()) &&
                ENGINE_set_pkey_meths(engine.Get(), SelectMethod),
            CKR_FUNCTION_FAILED);
    method.Release();

    Require(EVP_PKEY_set_ex_data(publicKey, kOwnerData, const_cast<TokenKeyBinding*>(&binding)) &&
                EVP_PKEY_set1_engine(publicKey, engine.Get()),
            CKR_FUNCTION_FAILED);
}

} // namespace vk
