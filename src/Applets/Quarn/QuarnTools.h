// The small encodings of the PKI applet: templates with one-byte tags, file control parameters and file names.
#pragma once

#include "Tools/Bytes.h"

#include <vkPKCS11.h>

namespace vk {

// File control parameters.
constexpr uint8_t kTagFcp = 0x62;
constexpr uint8_t kTagFileSize = 0x80;
constexpr uint8_t kTagFileId = 0x83;
constexpr uint8_t kTagFileName = 0x84;
constexpr uint8_t kTagObjectHeader = 0x85;
constexpr uint8_t kTagObjectAccess = 0x86;
constexpr uint8_t kTagLifeCycle = 0x8A;

// A template under construction.
struct TlvObject
{
    uint8_t tag = 0;
    Bytes content;
};

void AppendBerLength(size_t length, Bytes& output);
void AppendTlv(TlvObject& object, uint8_t tag, ByteView value);
void AppendTlvByte(TlvObject& object, uint8_t tag, uint8_t value);
void AppendTlvWord(TlvObject& object, uint8_t tag, uint16_t value);
Bytes SerializeTlvObject(const TlvObject& object);

// How the control parameters of every new file begin: the operational state and the identifier.
TlvObject MakeFcp(uint16_t fileId);

// The value of the first of consecutive TLVs that has the tag. Throws std::runtime_error when there is none.
Bytes FindTlvValue(ByteView data, uint8_t tag);
Bytes FindTlvValueOrEmpty(ByteView data, uint8_t tag);

struct FileControlInfo
{
    uint16_t fileId;
    uint16_t size;
    Bytes access; // an ObjectAccess
};

// What the control parameters of a PIN or key file tell.
struct ObjectHeaderInfo
{
    uint8_t objectClass;
    uint8_t usage;
    uint8_t algorithm;
    uint8_t options;
    uint8_t remainingTries; // both 0 for an algorithm that counts no tries
    uint8_t maxTries;
    uint16_t size;
};

// Both take the value of kTagFcp.
FileControlInfo ParseFcp(ByteView fcp);
ObjectHeaderInfo ParseObjectHeader(ByteView fcp);

// The name under which a minidriver looks for a container's key or certificate.
Bytes BuildContainerFileName(uint8_t index, bool signature, bool exchange, bool certificate);

// The authentication object that stands for the user in access conditions.
uint8_t PinTypeToPinReference(uint32_t userPinType);

Bytes StripStatusWord(ByteView response);
// Little-endian.
uint32_t BytesToUint32(ByteView data);

} // namespace vk
