// An object of an FX2 token, and the file in which the card keeps it:
//
//     "ATAD", kind, key number, {type (4), length (2), value}..., revision (4)       numbers are little-endian
#pragma once

#include "Applets/AppletObject.h"
#include "Applets/Ferrox2/FX2Apdu.h"

#include <atomic>

namespace vk::FX2 {

struct ObjectFile
{
    KeyReference key;
    AttributeList attributes;
    uint32_t revision;
};

Bytes EncodeObjectFile(KeyReference key, const AttributeList& attributes, uint32_t revision);
ObjectFile DecodeObjectFile(ByteView bytes);

class TokenObject : public AppletObject
{
public:
    // A new object. One that is never to have a file has an empty identifier.
    TokenObject(AppletObjectID id, uint16_t access, KeyReference key, AttributeList attributes);
    // An object from the directory listing; Read gives it its attributes.
    TokenObject(AppletObjectID id, size_t fileSize, uint16_t access);

    KeyReference GetKey() const { return m_Key; }
    Kind GetKind() const { return GetKey().kind; }
    bool HasFile() const { return !GetID().IsEmpty(); }

    // Catches up with the file, if that has another revision.
    void Read(Apdu& apdu);
    // Stores the attributes as the next revision. Those in memory stay as they are.
    void Write(Apdu& apdu, const AttributeList& attributes, bool existing);

private:
    bool CheckUserAccess(CK_USER_TYPE userType) const override;

    Apdu::FileInfo SelectFile(Apdu& apdu) const;
    void Replace(Apdu& apdu, ByteView former, ByteView contents, bool inPlace);
    void Restore(Apdu& apdu, ByteView contents);

    // These two are also read outside transactions.
    std::atomic<KeyReference> m_Key;
    std::atomic<uint16_t> m_Access;
    size_t m_FileSize = 0;
    std::optional<uint32_t> m_Revision;
};

using TokenObjectPtr = std::shared_ptr<TokenObject>;

// For a key that lives on the host this gives CKR_KEY_TYPE_INCONSISTENT, which hands the operation to software.
TokenObject& AsTokenKey(const ObjectPtr& key);

} // namespace vk::FX2
