// A key of the PKI applet. Beside its object file lies a key file, with which the card computes.
#pragma once

#include "Applets/Quarn/TokenObjects/TokenObject.h"

namespace vk {

class KeyObject : public TokenObject
{
public:
    using TokenObject::TokenObject;

    // In bytes: of the modulus, of the curve's field, or of a secret key's value. 0 for a key found on the card.
    size_t GetKeySize() const { return m_KeySize; }
    void SetKeySize(size_t size);

    void SelectKey(QuarnAPDU& apdu, size_t* pKeySize = nullptr) const override;

protected:
    virtual uint16_t GetKeyFileId(uint16_t fileId) const = 0;
    virtual Bytes BuildKeyHeader() const = 0;
    // Appends the components of an RSA or EC key to the key file's control parameters.
    virtual void BuildKeyInfo(TlvObject& fcp) const;

    // The header of an RSA or EC key's file; only the first differs between public and private keys.
    Bytes ChooseKeyHeader(ByteView rsaHeader) const;
    size_t GetFieldSize() const;
    [[noreturn]] void RefuseKeyType() const;
    [[noreturn]] static void RefuseMechanism(CK_MECHANISM_TYPE mechanism);

private:
    void CreateKeyFile(QuarnAPDU& apdu, uint8_t pinReference) override;
    void DeleteKeyFile(QuarnAPDU& apdu) override;
    bool ReadKeyData(QuarnAPDU& apdu, AttributeList& attributes) const override;

    Bytes GetKeyPath() const;

    uint16_t m_KeySize = 0;
};

} // namespace vk
