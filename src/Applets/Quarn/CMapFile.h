// The container map, through which a minidriver finds the keys and certificates of the PKI applet.
#pragma once

#include "Applets/Quarn/QuarnAPDU.h"
#include "AttributeList.h"

namespace vk {

class CMapFile
{
public:
    struct Guid
    {
        Bytes name; // 80 bytes of UTF-16
        bool escaped;
    };

    // The container name for a CKA_ID. One that is too long fails with CKR_TEMPLATE_INCONSISTENT.
    static Guid GuidFromId(ByteView id);

    // Fails for a damaged file; an absent one is an empty map.
    void Read(QuarnAPDU& apdu);
    // Fills the file of a token that is being initialised.
    void CreateDefault(QuarnAPDU& apdu);

    // Other processes change the map too, so these read it first, inside the caller's transaction.
    bool Contains(QuarnAPDU& apdu, ByteView id);
    void Insert(QuarnAPDU& apdu, ByteView id, size_t exchangeKeyBits, size_t signatureKeyBits);
    void Remove(QuarnAPDU& apdu, ByteView id);

private:
    void Load(ByteView file);
    // The records of the current file. A damaged one counts as the default map.
    Bytes ReadRecords(QuarnAPDU& apdu);
    void Replace(QuarnAPDU& apdu, ByteView before, ByteView records);
    void Write(QuarnAPDU& apdu, ByteView records);

    AttributeList m_Attributes;
};

} // namespace vk
