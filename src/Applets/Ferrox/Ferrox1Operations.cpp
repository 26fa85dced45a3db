// Digests and signatures. The slot ends every operation before it lets go of the driver that they call back.
#include "Applets/Ferrox/FX1Common.h"
#include "Applets/Ferrox/FX1Digest.h"
#include "Applets/Ferrox/FX1Signature.h"
#include "Applets/Ferrox/Ferrox1.h"
#include "Software/SWDigestFactory.h"
#include "Tools/OID.h"

namespace vk::FX1 {

// The reader setting is looked at first: with m_TrustedInputReader set, the digest goes through
// PalmexDigest even if the caller named a parameter set. Without it, a named set leads to software
// and a bare mechanism to the token. Another mechanism is declined, while a wrong parameter
// raises.
Offer<std::unique_ptr<IDigestOperation>> Ferrox1::CreateDigestOperation(const CK_MECHANISM& mechanism)
{
    if (mechanism.mechanism != CKM_GOSTR3411)
        return Decline(CKR_MECHANISM_INVALID);
    // Either a pointer or a length counts as a parameter, so a half-filled mechanism is held
    // against the OID and not taken for a bare one.
    const bool hasParameter = mechanism.pParameter || mechanism.ulParameterLen != 0;
    Require(!hasParameter || Equal(ParameterBytes(mechanism), OID::kGostR3411CryptoPro), CKR_MECHANISM_PARAM_INVALID);

    const auto sender = [this](ByteView command) { return SendDigestCommand(command); };
    if (m_TrustedInputReader)
        return std::make_unique<DigestOperation>(mechanism, std::make_unique<PalmexDigest>(sender));
    // Naming the parameter set is how callers ask for the speed of software.
    if (hasParameter)
        return SWDigestFactory::Create(mechanism);
    return std::make_unique<TokenDigest>(sender);
}

Bytes Ferrox1::SendDigestCommand(ByteView command)
{
    // The transaction spans one command, not a whole digest, and no self-test is asked for here,
    // unlike in the signing and verifying methods below.
    return ExecuteInTransaction([&] {
        // Key derivations hash keys into keys.
        const LogSecretScope secret;
        return m_Apdu.SendReceive(command);
    });
}

std::unique_ptr<IDigestOperation> Ferrox1::CreateInnerDigest(const CK_MECHANISM& signatureMechanism)
{
    if (signatureMechanism.mechanism != CKM_GOSTR3410_WITH_GOSTR3411)
        return nullptr;
    // The bare mechanism passes both checks of CreateDigestOperation, so there is an operation to
    // take, and it comes from the reader or the token, not from software.
    return CreateDigestOperation({CKM_GOSTR3411, nullptr, 0}).Take();
}

Offer<std::unique_ptr<ISignatureOperation>> Ferrox1::CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                         const ObjectPtr& key)
{
    if (const auto declined = SignatureOperation::CheckMechanismAndKey(mechanism, *key, CKO_PRIVATE_KEY))
        return *declined;
    // Signing names the key by its file ID on the card, so a session object is declined.
    if (key->IsSessionObject())
        return Decline(CKR_KEY_TYPE_INCONSISTENT);

    const auto sign = [this, id = key->GetID().GetFileId()](ByteView digest) { return SignHash(id, digest); };
    return std::make_unique<SignatureOperation>(sign, nullptr, CreateInnerDigest(mechanism));
}

Offer<std::unique_ptr<ISignatureOperation>> Ferrox1::CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                           const ObjectPtr& key)
{
    if (const auto declined = SignatureOperation::CheckMechanismAndKey(mechanism, *key, CKO_PUBLIC_KEY))
        return *declined;

    SignatureOperation::VerifyFunction verify;
    if (key->IsSessionObject()) {
        const Bytes value = key->GetAttribute(CKA_VALUE);
        // A session key without a value is declined, but a value of the wrong length raises
        // CKR_KEY_SIZE_RANGE.
        if (value.empty())
            return Decline(CKR_KEY_TYPE_INCONSISTENT);
        Require(value.size() == kPublicKeySize, CKR_KEY_SIZE_RANGE);
        const ParamSet paramSet = GetGostParamSetIndex(key->GetAttributes());
        // The value and the parameter set are copied into the closure, because it runs after this
        // method has returned.
        verify = [this, paramSet, value](ByteView digest, ByteView signature) {
            VerifyWithPublicKey(digest, signature, paramSet, value);
        };
    } else {
        verify = [this, id = key->GetID().GetFileId()](ByteView digest, ByteView signature) {
            VerifyWithTokenKey(digest, signature, id);
        };
    }
    return std::make_unique<SignatureOperation>(nullptr, std::move(verify), CreateInnerDigest(mechanism));
}

Bytes Ferrox1::SignHash(ObjectId key, ByteView digest)
{
    return ExecuteOnTestedCard([&] {
        Bytes signature = WithRelogin(CKU_USER, [&] { return m_Apdu.SignCmd(key, digest); });
        if (signature.size() != kSignatureSize) {
            Log("%s: Invalid signature size: %ld\n", signature.size());
            Raise(CKR_DEVICE_ERROR);
        }
        // The extended tests need a signature made with a real key, so they wait for the first
        // good one. The flag is set after they pass: a failure raises, withholds the signature and
        // leaves the tests due again at the next one.
        if (!m_SkipSelfTests && m_ExtendedSelfTests && !m_ExtendedSelfTestsDone) {
            RunExtendedSelfTests(digest, signature, key);
            m_ExtendedSelfTestsDone = true;
        }
        return signature;
    });
}

void Ferrox1::VerifyWithTokenKey(ByteView digest, ByteView signature, ObjectId key)
{
    ExecuteOnTestedCard([&] { CheckStatusWord(m_Apdu.VerifyCmd(key, digest, signature)); });
}

void Ferrox1::VerifyWithPublicKey(ByteView digest, ByteView signature, ParamSet paramSet, ByteView publicKey)
{
    ExecuteOnTestedCard([&] { CheckStatusWord(m_Apdu.VerifyExPubCmd(digest, signature, paramSet, publicKey)); });
}

} // namespace vk::FX1
