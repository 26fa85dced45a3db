#include "Operations/OperationFactory.h"

#include "Software/SWCryptoFactory.h"
#include "Software/SWDigestFactory.h"
#include "Software/SWKeyFactory.h"
#include "Software/SWSignatureFactory.h"
#include "Tools/Functions.h"

#include <algorithm>
#include <utility>

namespace vk {

namespace {

// The answers by which a driver leaves a request to software.
constexpr CK_RV kNoSuchFunction[] = {CKR_FUNCTION_NOT_SUPPORTED};
constexpr CK_RV kNoSuchMechanism[] = {CKR_FUNCTION_NOT_SUPPORTED, CKR_MECHANISM_INVALID};
constexpr CK_RV kNoSuchMechanismOrKey[] = {CKR_FUNCTION_NOT_SUPPORTED, CKR_MECHANISM_INVALID,
                                           CKR_KEY_TYPE_INCONSISTENT};

bool Contains(std::span<const CK_RV> codes, CK_RV code)
{
    return std::ranges::find(codes, code) != codes.end();
}

// A driver declines by returning its code, or by throwing it from deeper down; either is left to software alike,
// which is told the code.
template <class OnToken, class InSoftware>
auto TokenFirst(std::span<const CK_RV> declined, OnToken&& onToken, InSoftware&& inSoftware)
{
    CK_RV code = CKR_OK;
    try {
        auto offer = onToken();
        if (!Contains(declined, offer.DeclinedWith()))
            return std::move(offer).Take();
        code = offer.DeclinedWith();
    } catch (const Error& error) {
        if (!Contains(declined, error.Code()))
            throw;
        code = error.Code();
    }
    return inSoftware(code);
}

// A key that does not fit the token's mechanism may fit software's; but what neither side has is
// CKR_MECHANISM_INVALID, whatever the key, so that a caller can tell the two apart and pass on to another mechanism.
void RequireOfferedKeyOrMechanism(CK_RV declined, void (*requireMechanism)(CK_MECHANISM_TYPE), CK_MECHANISM_TYPE type)
{
    if (declined != CKR_KEY_TYPE_INCONSISTENT)
        requireMechanism(type);
}

void RequireInput(ByteView input)
{
    if (input.empty()) {
        Log("%s: Empty input data!!!\n");
        Raise(CKR_ARGUMENTS_BAD);
    }
}

} // namespace

OperationFactory::OperationFactory(std::shared_ptr<Applet> applet) : m_pApplet(std::move(applet))
{
    Assert(m_pApplet, "pApplet");

    const MechanismRegistrar registrar = [this](const MechanismEntry& entry) { RegisterMechanism(entry); };
    SWDigestFactory::Register(registrar);
    SWCryptoFactory::Register(registrar);
    SWSignatureFactory::Register(registrar);
    SWKeyFactory::Register(registrar);
    // Last, so that the token's own key sizes and flags are the ones reported.
    m_pApplet->RegisterMechanisms(registrar);
}

void OperationFactory::RegisterMechanism(const MechanismEntry& entry)
{
    m_Mechanisms[entry.type] = {entry.minKeySize, entry.maxKeySize, entry.flags};
}

void OperationFactory::GetMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG& count) const
{
    const CK_ULONG room = std::exchange(count, static_cast<CK_ULONG>(m_Mechanisms.size()));
    if (!pList)
        return;
    Require(room >= count, CKR_BUFFER_TOO_SMALL);
    std::ranges::transform(m_Mechanisms, pList, [](const auto& mechanism) { return mechanism.first; });
}

CK_MECHANISM_INFO OperationFactory::GetMechanismInfo(CK_MECHANISM_TYPE type) const
{
    const auto found = m_Mechanisms.find(type);
    Require(found != m_Mechanisms.end(), CKR_MECHANISM_INVALID);
    return found->second;
}

std::unique_ptr<IDigestOperation> OperationFactory::CreateDigestOperation(const CK_MECHANISM& mechanism)
{
    return TokenFirst(
        kNoSuchMechanism, [&] { return m_pApplet->CreateDigestOperation(mechanism); },
        [&](CK_RV) { return SWDigestFactory::Create(mechanism); });
}

std::unique_ptr<ICryptoOperation> OperationFactory::CreateEncryptOperation(const CK_MECHANISM& mechanism,
                                                                           const ObjectPtr& key)
{
    return TokenFirst(
        kNoSuchMechanismOrKey, [&] { return m_pApplet->CreateEncryptOperation(mechanism, key); },
        [&](CK_RV code) {
            RequireOfferedKeyOrMechanism(code, SWCryptoFactory::RequireMechanism, mechanism.mechanism);
            return key->ReadAttributes(
                [&](const AttributeList& attributes) { return SWCryptoFactory::Create(mechanism, attributes, true); });
        });
}

std::unique_ptr<ICryptoOperation> OperationFactory::CreateDecryptOperation(const CK_MECHANISM& mechanism,
                                                                           const ObjectPtr& key)
{
    return TokenFirst(
        kNoSuchMechanismOrKey, [&] { return m_pApplet->CreateDecryptOperation(mechanism, key); },
        [&](CK_RV code) {
            RequireOfferedKeyOrMechanism(code, SWCryptoFactory::RequireMechanism, mechanism.mechanism);
            return key->ReadAttributes(
                [&](const AttributeList& attributes) { return SWCryptoFactory::Create(mechanism, attributes, false); });
        });
}

std::unique_ptr<ISignatureOperation> OperationFactory::CreateSignOperation(const CK_MECHANISM& mechanism,
                                                                           const ObjectPtr& key)
{
    return TokenFirst(
        kNoSuchMechanismOrKey, [&] { return m_pApplet->CreateSignOperation(mechanism, key); },
        [&](CK_RV code) {
            RequireOfferedKeyOrMechanism(code, SWSignatureFactory::RequireMechanism, mechanism.mechanism);
            return key->ReadAttributes(
                [&](const AttributeList& attributes) { return SWSignatureFactory::Create(mechanism, attributes); });
        });
}

std::unique_ptr<ISignatureOperation> OperationFactory::CreateVerifyOperation(const CK_MECHANISM& mechanism,
                                                                             const ObjectPtr& key)
{
    return TokenFirst(
        kNoSuchMechanismOrKey, [&] { return m_pApplet->CreateVerifyOperation(mechanism, key); },
        [&](CK_RV code) {
            RequireOfferedKeyOrMechanism(code, SWSignatureFactory::RequireMechanism, mechanism.mechanism);
            return key->ReadAttributes(
                [&](const AttributeList& attributes) { return SWSignatureFactory::Create(mechanism, attributes); });
        });
}

ObjectPtr OperationFactory::GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate)
{
    return TokenFirst(
        kNoSuchMechanism, [&] { return m_pApplet->GenerateKey(mechanism, keyTemplate); },
        [&](CK_RV) { return SWKeyFactory::GenerateKey(*this, mechanism, keyTemplate); });
}

KeyPair OperationFactory::GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                                          const AttributeList& privateTemplate)
{
    return m_pApplet->GenerateKeyPair(mechanism, publicTemplate, privateTemplate);
}

void OperationFactory::WrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey, const ObjectPtr& key,
                               const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength)
{
    TokenFirst(
        kNoSuchMechanism,
        [&] { return m_pApplet->WrapKey(mechanism, wrappingKey, key, parameterKey, pWrappedKey, wrappedKeyLength); },
        [&](CK_RV) {
            SWKeyFactory::WrapKey(*this, mechanism, wrappingKey, key, parameterKey, pWrappedKey, wrappedKeyLength);
        });
}

ObjectPtr OperationFactory::UnwrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey,
                                      const ObjectPtr& parameterKey, ByteView wrappedKey,
                                      const AttributeList& keyTemplate)
{
    return TokenFirst(
        kNoSuchMechanism,
        [&] { return m_pApplet->UnwrapKey(mechanism, unwrappingKey, parameterKey, wrappedKey, keyTemplate); },
        [&](CK_RV) {
            return SWKeyFactory::UnwrapKey(*this, mechanism, unwrappingKey, parameterKey, wrappedKey, keyTemplate);
        });
}

ObjectPtr OperationFactory::DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey,
                                      const AttributeList& keyTemplate, const KeyCreator& keyCreator)
{
    return TokenFirst(
        kNoSuchMechanism, [&] { return m_pApplet->DeriveKey(mechanism, baseKey, keyTemplate, keyCreator); },
        [&](CK_RV) { return SWKeyFactory::DeriveKey(*this, mechanism, baseKey, keyTemplate, keyCreator); });
}

void OperationFactory::GenerateRandom(MutableByteView out, bool software)
{
    if (out.empty())
        return;
    if (software)
        FillPseudoRandom(out);
    else
        TokenFirst(
            kNoSuchFunction, [&] { return m_pApplet->GenerateRandom(out); }, [&](CK_RV) { FillPseudoRandom(out); });
}

void OperationFactory::DestroyObject(const ObjectPtr& object)
{
    Assert(object, "pObject");
    if (!object->GetID().IsEmpty())
        m_pApplet->DestroyObject(object);
}

Bytes OperationFactory::Digest(const CK_MECHANISM& mechanism, ByteView data)
{
    RequireInput(data);
    const auto operation = CreateDigestOperation(mechanism);
    operation->Init();
    operation->Update(data);
    return operation->Final();
}

Bytes OperationFactory::EncryptDecrypt(const CK_MECHANISM& mechanism, const ObjectPtr& key, bool encrypt,
                                       ByteView input)
{
    RequireInput(input);
    const auto operation = encrypt ? CreateEncryptOperation(mechanism, key) : CreateDecryptOperation(mechanism, key);
    operation->Init();
    return operation->Process(input);
}

Bytes OperationFactory::Sign(const CK_MECHANISM& mechanism, const ObjectPtr& key, ByteView data)
{
    RequireInput(data);
    const auto operation = CreateSignOperation(mechanism, key);
    operation->Init();
    operation->Update(data);
    return operation->SignFinal();
}

void OperationFactory::Verify(const CK_MECHANISM& mechanism, const ObjectPtr& key, ByteView data, ByteView signature)
{
    RequireInput(data);
    const auto operation = CreateVerifyOperation(mechanism, key);
    operation->Init();
    operation->Update(data);
    operation->VerifyFinal(signature);
}

} // namespace vk
