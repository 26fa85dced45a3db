// A slot's mechanisms. Every request goes to the applet driver first, and to software when the driver declines it.
#pragma once

#include "Applets/Applet.h"

#include <map>

namespace vk {

class OperationFactory
{
public:
    explicit OperationFactory(std::shared_ptr<Applet> applet);

    void GetMechanismList(CK_MECHANISM_TYPE* pList, CK_ULONG& count) const;
    CK_MECHANISM_INFO GetMechanismInfo(CK_MECHANISM_TYPE type) const;

    std::unique_ptr<IDigestOperation> CreateDigestOperation(const CK_MECHANISM& mechanism);
    std::unique_ptr<ICryptoOperation> CreateEncryptOperation(const CK_MECHANISM& mechanism, const ObjectPtr& key);
    std::unique_ptr<ICryptoOperation> CreateDecryptOperation(const CK_MECHANISM& mechanism, const ObjectPtr& key);
    std::unique_ptr<ISignatureOperation> CreateSignOperation(const CK_MECHANISM& mechanism, const ObjectPtr& key);
    std::unique_ptr<ISignatureOperation> CreateVerifyOperation(const CK_MECHANISM& mechanism, const ObjectPtr& key);

    // The arguments are those of the Applet's operations of the same names.
    ObjectPtr GenerateKey(const CK_MECHANISM& mechanism, const AttributeList& keyTemplate);
    KeyPair GenerateKeyPair(const CK_MECHANISM& mechanism, const AttributeList& publicTemplate,
                            const AttributeList& privateTemplate);
    void WrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& wrappingKey, const ObjectPtr& key,
                 const ObjectPtr& parameterKey, CK_BYTE* pWrappedKey, CK_ULONG& wrappedKeyLength);
    ObjectPtr UnwrapKey(const CK_MECHANISM& mechanism, const ObjectPtr& unwrappingKey, const ObjectPtr& parameterKey,
                        ByteView wrappedKey, const AttributeList& keyTemplate);
    ObjectPtr DeriveKey(const CK_MECHANISM& mechanism, const ObjectPtr& baseKey, const AttributeList& keyTemplate,
                        const KeyCreator& keyCreator);
    void GenerateRandom(MutableByteView out, bool software = false);

    // Removes an object from the card, if it is there.
    void DestroyObject(const ObjectPtr& object);

    // Whole operations in one call, for composite mechanisms and drivers. Empty input is CKR_ARGUMENTS_BAD.
    Bytes Digest(const CK_MECHANISM& mechanism, ByteView data);
    Bytes EncryptDecrypt(const CK_MECHANISM& mechanism, const ObjectPtr& key, bool encrypt, ByteView input);
    Bytes Sign(const CK_MECHANISM& mechanism, const ObjectPtr& key, ByteView data);
    void Verify(const CK_MECHANISM& mechanism, const ObjectPtr& key, ByteView data, ByteView signature);

private:
    void RegisterMechanism(const MechanismEntry& entry);

    std::shared_ptr<Applet> m_pApplet;
    std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> m_Mechanisms;
};

} // namespace vk
