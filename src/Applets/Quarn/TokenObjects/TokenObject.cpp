/*
 * Stores an object's attributes as one packed file on the card and keeps the copy in memory in
 * step with it. A stamp at the end of the file tells Reload whether anything changed, so an
 * unchanged object costs one short read instead of a whole one. Create and Delete treat the object
 * file and the key file as a pair, through hooks that do nothing unless a key class overrides
 * them. Update and Reload replace the attributes in memory only once the card has taken or
 * delivered the new ones, which is what lets a failed Update restore the file.
 */
#include "Applets/Quarn/TokenObjects/TokenObject.h"

#include "Applets/Quarn/EC/ECParameters.h"
#include "Applets/Quarn/ObjectAccess.h"
#include "Applets/Quarn/PackedAttributes.h"
#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/Error.h"

namespace vk {

namespace {

// Passed to each PackAttributes call here, so that Create, Update and PutBack write the same
// format.
constexpr uint8_t kFormat = 0;

[[noreturn]] void RefuseCall()
{
    Log("%s: Unexpected function call!!!\n");
    Raise(CKR_GENERAL_ERROR);
}

std::optional<AttributeList> TryUnpack(ByteView file)
{
    try {
        AttributeList attributes = UnpackAttributes(file);
        // The slot asks every object for these, so a malformed one would fail each search.
        for (const CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE})
            attributes.GetAttributeBoolOrDefault(type, false);
        // The correction is made in memory only; the file keeps its stored form until it is next
        // written.
        if (const Bytes* curve = attributes.FindAttribute(CKA_EC_PARAMS))
            attributes.SetAttribute(CKA_EC_PARAMS, CorrectStoredEcParameters(*curve));
        return attributes;
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace

TokenObject::TokenObject(AttributeList attributes) : AppletObject(std::move(attributes)) {}

TokenObject::TokenObject(ByteView parentPath, uint16_t fileId)
    : AppletObject({}, AppletObjectID::MakeChild(parentPath, fileId))
{
}

void TokenObject::CompleteAttributes()
{
    AddClassDefaults();
}

// Reached for classes that do not override it, such as certificates and data objects, which are
// not generated.
void TokenObject::InitGeneratedKey(CK_MECHANISM_TYPE)
{
    RefuseCall();
}

void TokenObject::SelectKey(QuarnAPDU&, size_t*) const
{
    RefuseCall();
}

ByteView TokenObject::GetParentPath() const
{
    return HasAttributeBool(CKA_PRIVATE, false) ? WellKnownPaths::kPublicDirectory : WellKnownPaths::kPrivateDirectory;
}

void TokenObject::Create(QuarnAPDU& apdu, ByteView parentPath, uint16_t fileId, uint8_t pinReference, uint32_t stamp,
                         ByteView name)
{
    // Packing and the size check come before any card command, so an object that fails them leaves
    // the card untouched.
    const Bytes file = PackAttributes(GetAttributes(), kFormat, fileId, stamp, false);
    QuarnAPDU::CheckFileSize(file.size());

    const uint16_t condition = GetAccessCondition(pinReference);
    TlvObject fcp = MakeFcp(fileId);
    AppendTlvWord(fcp, kTagFileSize, static_cast<uint16_t>(file.size()));
    if (!name.empty())
        AppendTlv(fcp, kTagFileName, name);
    AppendTlv(fcp, kTagObjectAccess,
              ObjectAccess(kAccessNever, condition, condition, condition).ToElementaryFileBytes());

    apdu.SelectFileWithPath(parentPath);
    // The ID must be set before the rollback can work, as Delete does nothing without one. The
    // rollback passes false because the object file may not exist yet.
    SetID(AppletObjectID::MakeChild(parentPath, fileId));
    Rollback rollback([&] { Delete(apdu, false); });
    apdu.CreateFile(QuarnAPDU::FileType::Elementary, fcp);
    WriteCurrentFile(apdu, file, stamp);
    CreateKeyFile(apdu, pinReference);
    rollback.Commit();
}

void TokenObject::Update(QuarnAPDU& apdu, const AttributeList& changes, uint32_t stamp)
{
    // The merge is done on a copy: the object keeps its old attributes until the write succeeds,
    // and PutBack packs the old contents from them.
    AttributeList merged = GetAttributes();
    merged.Merge(changes);
    const Bytes file = PackAttributes(merged, kFormat, GetID().GetFileId(), stamp, false);

    apdu.SelectFileWithPath(GetID().GetBytes());
    try {
        WriteCurrentFile(apdu, file, stamp);
    } catch (const Error& error) {
        // The file is rewritten in place: a card that refused a piece is still there to take its old contents back,
        // which no search would find otherwise. A card that is gone keeps what it had received.
        if (!QuarnAPDU::IsLinkFailure(error.Code()))
            PutBack(apdu);
        throw;
    }
    SetAttributes(std::move(merged));
}

bool TokenObject::Reload(QuarnAPDU& apdu)
{
    const std::string path = GetID().ToHexString();
    Log("%s: Reloading object %s\n", path);
    const bool valid = ReadIfChanged(apdu);
    Log("%s: Reloading object %s result: %d\n", path, valid);
    return valid;
}

void TokenObject::Delete(QuarnAPDU& apdu, bool mustExist)
{
    if (GetID().IsEmpty())
        return;
    // The key goes first: an object without its key can still be seen and destroyed, but not the other way round.
    DeleteKeyFile(apdu);
    DeleteObjectFile(apdu, mustExist);
}

std::optional<Bytes> TokenObject::GetClassDefaultAttribute(CK_ATTRIBUTE_TYPE type) const
{
    for (const BoolDefault& row : GetBoolDefaults()) {
        if (row.type == type)
            return BoolToBytes(row.value);
    }
    return std::nullopt;
}

void TokenObject::AddClassDefaults()
{
    for (const BoolDefault& row : GetBoolDefaults()) {
        // A supplied value wins, even a false one where the default is true.
        if (!HasAttribute(row.type))
            SetAttributeBool(row.type, row.value);
    }
}

ByteView TokenObject::GetDirectory() const
{
    // Drops the two bytes of the file identifier, so the ID must not be empty.
    const ByteView path = GetID().GetBytes();
    return path.first(path.size() - sizeof(uint16_t));
}

uint16_t TokenObject::GetAccessCondition(uint8_t pinReference) const
{
    return HasAttributeBool(CKA_PRIVATE, false) ? kAccessAlways : pinReference;
}

bool TokenObject::ReadIfChanged(QuarnAPDU& apdu)
{
    const std::optional<Bytes> fcp = apdu.TrySelectFileWithFcp(GetID().GetBytes());
    if (!fcp)
        return false;

    // Lives until the function returns, so it covers the attributes read here and the key data
    // after them.
    const LogSecretScope secret(IsSecret());
    std::optional<uint32_t> stamp;
    std::optional<AttributeList> attributes;
    // The stamp is the tail of the file: with a stamp of 4 bytes, a file of 100 is read from
    // offset 96. A file shorter than a stamp counts as unreadable.
    if (const size_t size = ParseFcp(*fcp).size; size >= kStampSize) {
        stamp = BytesToUint32(apdu.ReadBinary(static_cast<uint16_t>(size - kStampSize), kStampSize));
        // An empty m_Stamp equals no stamp that was read, so an object just found is read in full.
        if (stamp == m_Stamp)
            return true;
        Log("%s: Reloading object form FS %s\n", GetID().ToHexString());
        attributes = TryUnpack(apdu.ReadFile());
    }
    if (!attributes) {
        Log("%s: Skipping unreadable object %s\n", GetID().ToHexString());
        return false;
    }

    // Without a stamp the next pass tries again for what is missing.
    m_Stamp = ReadKeyData(apdu, *attributes) ? stamp : std::nullopt;
    // Comes after ReadKeyData has added to the list; if that throws, neither the stamp nor the
    // attributes have changed.
    SetAttributes(std::move(*attributes));
    return true;
}

void TokenObject::WriteCurrentFile(QuarnAPDU& apdu, ByteView file, uint32_t stamp)
{
    const LogSecretScope secret(IsSecret());
    apdu.WriteFile(file);
    // Set only after the write, so that PutBack still finds the old stamp when the write fails.
    m_Stamp = stamp;
}

// The old size and contents, with the stamp that they had.
void TokenObject::PutBack(QuarnAPDU& apdu)
{
    const LogSecretScope secret(IsSecret());
    try {
        apdu.SelectFileWithPath(GetID().GetBytes());
        apdu.WriteFile(PackAttributes(GetAttributes(), kFormat, GetID().GetFileId(), m_Stamp.value_or(0), false));
    } catch (const Error& error) {
        // The error ends here so that Update rethrows the one from the write itself.
        Log("%s: Cannot restore object %s: 0x%X\n", GetID().ToHexString(), error.Code());
    }
}

void TokenObject::DeleteObjectFile(QuarnAPDU& apdu, bool mustExist)
{
    if (apdu.TrySelectFile(GetID().GetBytes()))
        apdu.DeleteFile(QuarnAPDU::FileType::Elementary);
    else
        Require(!mustExist, CKR_OBJECT_HANDLE_INVALID);
}

bool TokenObject::IsSecret() const
{
    return MayHoldKeyMaterial() || Equal(GetDirectory(), WellKnownPaths::kPrivateDirectory);
}

} // namespace vk
