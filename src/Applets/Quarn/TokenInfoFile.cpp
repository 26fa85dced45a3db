#include "Applets/Quarn/TokenInfoFile.h"

#include "Applets/Quarn/WellKnownPaths.h"
#include "Tools/ByteReader.h"

namespace vk::TokenInfoFile {

namespace {

constexpr CK_ULONG CK_TOKEN_INFO::*kNumbers[] = {
    &CK_TOKEN_INFO::flags,
    &CK_TOKEN_INFO::ulMaxSessionCount,
    &CK_TOKEN_INFO::ulSessionCount,
    &CK_TOKEN_INFO::ulMaxRwSessionCount,
    &CK_TOKEN_INFO::ulRwSessionCount,
    &CK_TOKEN_INFO::ulMaxPinLen,
    &CK_TOKEN_INFO::ulMinPinLen,
    &CK_TOKEN_INFO::ulTotalPublicMemory,
    &CK_TOKEN_INFO::ulFreePublicMemory,
    &CK_TOKEN_INFO::ulTotalPrivateMemory,
    &CK_TOKEN_INFO::ulFreePrivateMemory,
};

constexpr ByteView kEndMark = "FF"_hex;

CK_TOKEN_INFO Decode(ByteView file)
{
    ByteReader reader(file, CKR_DEVICE_ERROR);
    const auto readText = [&](MutableByteView field) { CopyTo(field, reader.Read(field.size())); };

    CK_TOKEN_INFO info{};
    readText(info.label);
    readText(info.manufacturerID);
    readText(info.model);
    readText(info.serialNumber);
    for (const auto number : kNumbers)
        info.*number = Widen(reader.ReadLittleEndian32());
    info.hardwareVersion = {reader.ReadByte(), reader.ReadByte()};
    info.firmwareVersion = {reader.ReadByte(), reader.ReadByte()};
    readText(info.utcTime);
    return info;
}

Bytes Encode(const CK_TOKEN_INFO& info)
{
    Bytes numbers;
    for (const auto number : kNumbers)
        Append(numbers, LittleEndian32(static_cast<uint32_t>(info.*number)));
    const std::array versions{info.hardwareVersion.major, info.hardwareVersion.minor, info.firmwareVersion.major,
                              info.firmwareVersion.minor};
    return Concat(
        {info.label, info.manufacturerID, info.model, info.serialNumber, numbers, versions, info.utcTime, kEndMark});
}

} // namespace

std::optional<CK_TOKEN_INFO> Read(QuarnAPDU& apdu)
{
    try {
        return ReadWhole(apdu);
    } catch (const Error& error) {
        // A card that was never initialised has no such file.
        if (QuarnAPDU::IsLinkFailure(error.Code()))
            throw;
    }
    return std::nullopt;
}

CK_TOKEN_INFO ReadWhole(QuarnAPDU& apdu)
{
    apdu.SelectFileWithPath(WellKnownPaths::kTokenInfo);
    const Bytes file = apdu.ReadFile();
    if (file.size() != kSize) {
        Log("%s: TokeInfo file incorrect size: %ld\n", file.size());
        Raise(CKR_DEVICE_ERROR);
    }
    return Decode(file);
}

void Write(QuarnAPDU& apdu, const CK_TOKEN_INFO& info)
{
    apdu.SelectFileWithPath(WellKnownPaths::kTokenInfo);
    apdu.WriteFile(Encode(info));
}

} // namespace vk::TokenInfoFile
