// An object of the PKI applet: a file of packed attributes in the PUBLIC or the PRIVATE directory.
// Whatever takes the command layer runs inside the caller's transaction.
#pragma once

#include "Applets/AppletObject.h"
#include "Applets/Quarn/QuarnAPDU.h"

namespace vk {

// A range of file identifiers, bounds included.
struct FileIdRange
{
    uint16_t first;
    uint16_t last;

    constexpr bool Contains(uint16_t fileId) const { return first <= fileId && fileId <= last; }
};

class TokenObject : public AppletObject
{
public:
    // An object that is not on the card yet.
    explicit TokenObject(AttributeList attributes);
    // An object found on the card. It has no attributes until Reload.
    TokenObject(ByteView parentPath, uint16_t fileId);

    // Checks the attributes of an object that the caller supplies in full, and adds those that follow from them.
    virtual void CompleteAttributes();
    // The same for a key whose value is yet to be generated.
    virtual void InitGeneratedKey(CK_MECHANISM_TYPE mechanism);

    // The directory in which the object belongs, by its CKA_PRIVATE.
    ByteView GetParentPath() const;

    // Writes the object file and, for a key, the key file; a failure leaves neither behind. `pinReference` guards a
    // private object, and `name` may be empty.
    void Create(QuarnAPDU& apdu, ByteView parentPath, uint16_t fileId, uint8_t pinReference, uint32_t stamp,
                ByteView name = {});
    // Rewrites the object file. A card that refuses a part of it gets the old contents back.
    void Update(QuarnAPDU& apdu, const AttributeList& changes, uint32_t stamp);
    // Reads the file again if its stamp has changed. False when it is gone or does not unpack.
    bool Reload(QuarnAPDU& apdu);
    // Deletes the key file, if there is one, and the object file. Does nothing to an object that was never created.
    void Delete(QuarnAPDU& apdu, bool mustExist);

    // Makes the key file the card's current file. `pKeySize` receives the size in bytes that the card gives for it.
    virtual void SelectKey(QuarnAPDU& apdu, size_t* pKeySize = nullptr) const;

protected:
    struct BoolDefault
    {
        CK_ATTRIBUTE_TYPE type;
        bool value;
    };

    virtual std::span<const BoolDefault> GetBoolDefaults() const = 0;
    std::optional<Bytes> GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE type) const override;
    void AddClassDefaults();

    // The path of the directory that holds the object's file.
    ByteView GetDirectory() const;
    uint16_t GetAccessCondition(uint8_t pinReference) const;
    // Whether the object file may hold a key's value, even if the object is public.
    virtual bool MayHoldKeyMaterial() const { return false; }

    virtual void CreateKeyFile(QuarnAPDU& /*apdu*/, uint8_t /*pinReference*/) {}
    virtual void DeleteKeyFile(QuarnAPDU& /*apdu*/) {}
    // Adds what the key file tells of a public key. False when the card would not tell.
    virtual bool ReadKeyData(QuarnAPDU& /*apdu*/, AttributeList& /*attributes*/) const { return true; }

private:
    bool ReadIfChanged(QuarnAPDU& apdu);
    void WriteCurrentFile(QuarnAPDU& apdu, ByteView file, uint32_t stamp);
    void PutBack(QuarnAPDU& apdu);
    void DeleteObjectFile(QuarnAPDU& apdu, bool mustExist);
    bool IsSecret() const;

    // The end of the file as last read or written.
    std::optional<uint32_t> m_Stamp;
};

} // namespace vk
