// An application's session as the extensions see it: through a function list, like any other PKCS#11 client.
// A token's failure is thrown as it stands.
#pragma once

#include "Extensions/Extensions.h"
#include "Tools/OpenSSLWrappers.h"

namespace vk {

class TokenSession
{
public:
    explicit TokenSession(CK_SESSION_HANDLE session, const CK_FUNCTION_LIST* functions = GetExtensionsFunctionList())
        : m_Session(session), m_pFunctions(functions)
    {
    }

    // The result of one call on the session: Call(&CK_FUNCTION_LIST::C_DestroyObject, object).
    template <class Function, class... Arguments>
    [[nodiscard]] CK_RV Call(Function CK_FUNCTION_LIST::*entry, Arguments... arguments) const
    {
        if (!m_pFunctions || !m_pFunctions->C_Initialize)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
        const Function function = m_pFunctions->*entry;
        return function ? function(m_Session, arguments...) : CKR_FUNCTION_NOT_SUPPORTED;
    }

    // A value of unknown size.
    Bytes GetAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;

    struct AttributeRoom
    {
        CK_ATTRIBUTE_TYPE type;
        size_t capacity;
    };
    // Values of bounded size, in one call.
    std::vector<Bytes> GetAttributes(CK_OBJECT_HANDLE object, std::initializer_list<AttributeRoom> attributes) const;

    // CKR_ATTRIBUTE_VALUE_INVALID when the object's value is no certificate.
    OpenSSLWrapper<X509> ReadCertificate(CK_OBJECT_HANDLE certificate) const;

    // The private key with the CKA_ID of a certificate or a public key; CKR_OBJECT_HANDLE_INVALID unless there is
    // exactly one.
    CK_OBJECT_HANDLE FindPrivateKey(CK_OBJECT_HANDLE certificateOrPublicKey) const;

    CK_OBJECT_HANDLE CreateObject(std::span<CK_ATTRIBUTE> attributes) const;
    Bytes Digest(CK_MECHANISM mechanism, ByteView data, size_t size) const;
    Bytes Sign(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data, size_t maxSize) const;
    void Verify(CK_MECHANISM mechanism, CK_OBJECT_HANDLE key, ByteView data, ByteView signature) const;

private:
    CK_SESSION_HANDLE m_Session;
    const CK_FUNCTION_LIST* m_pFunctions;
};

// An entry of a template that the token only reads.
CK_ATTRIBUTE BytesAttribute(CK_ATTRIBUTE_TYPE type, ByteView value);

template <std::integral Number>
CK_ATTRIBUTE NumberAttribute(CK_ATTRIBUTE_TYPE type, const Number& value)
{
    return {type, const_cast<Number*>(&value), sizeof value};
}
template <std::integral Number>
CK_ATTRIBUTE NumberAttribute(CK_ATTRIBUTE_TYPE type, const Number&& value) = delete;

} // namespace vk
