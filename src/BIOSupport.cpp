#include "BIOSupport.h"

#include "Tools/Base64.h"
#include "Tools/ByteReader.h"

#include <algorithm>
#include <cstring>

namespace vk {

namespace {

constexpr char kDefaultLibrary[] = "LibVkAuth";

constexpr uint8_t kPlainMark = 0x00;
constexpr uint8_t kBiometricMark = 0x01;

constexpr int32_t kMaxTicketSize = 1 << 20;
constexpr size_t kTicketPrefixSize = 24;
constexpr uint8_t kTicketTag = 0x01;
constexpr size_t kTicketReservedSize = 4;
constexpr size_t kMaxNameLength = 30;

enum LibraryResult : int32_t
{
    kSuccess = 0,
    kCancelled = 1,
    kNoMatch = 2,
};

void CheckLibraryResult(int32_t result)
{
    Require(result != kCancelled, CKR_FUNCTION_CANCELED);
    Require(result != kNoMatch, CKR_PIN_INCORRECT);
    Require(result == kSuccess, CKR_FUNCTION_FAILED);
}

template <class Function>
void Resolve(Function*& function, const char* functionName, const SharedLibrary& library, const std::string& fileName)
{
    function = library.Find<Function>(functionName);
    if (!function) {
        Log("%s: Cannot find function [%s] in library [%s]\n", functionName, fileName);
        Raise(CKR_VK_BIO_LIBRARY_LOAD_FAILED);
    }
}

// UTF-16LE text that must fit into single bytes. The ticket may end before its field does.
Bytes ReadUserName(ByteReader& reader)
{
    Bytes name;
    while (name.size() < kMaxNameLength && reader.Remaining() >= sizeof(uint16_t)) {
        const uint16_t character = reader.ReadLittleEndian16();
        if (character == 0)
            break;
        Require(character <= UINT8_MAX, CKR_GENERAL_ERROR);
        name.push_back(static_cast<uint8_t>(character));
    }
    return name;
}

BioPin ReadTicket(ByteView text)
{
    const Bytes ticket = Base64Decode(text);
    ByteReader reader(ticket, CKR_GENERAL_ERROR);
    const size_t size = reader.Skip(std::min(kTicketPrefixSize, ticket.size())).Remaining();
    if (size < 2) {
        Log("%s: BIO ticket size too small #1: %d\n", size);
        Raise(CKR_GENERAL_ERROR);
    }
    if (const uint8_t tag = reader.ReadByte(); tag != kTicketTag) {
        Log("%s: Incorrect BIO ticket tag: 0x%X\n", tag);
        Raise(CKR_GENERAL_ERROR);
    }
    const size_t length = reader.ReadByte();
    if (length != reader.Remaining() || length < kTicketReservedSize + BioPin::kHeaderSize + BioPin::kSecretSize) {
        Log("%s: BIO ticket size too small #2: %d (in ticket: %d)\n", size, length);
        Raise(CKR_GENERAL_ERROR);
    }

    const ByteView parts = reader.Skip(kTicketReservedSize).Read(BioPin::kHeaderSize + BioPin::kSecretSize);
    BioPin record;
    record.biometric = std::ranges::any_of(parts, [](uint8_t byte) { return byte != 0; });
    if (record.biometric) {
        record.header = ToBytes(parts.first(BioPin::kHeaderSize));
        record.secret = ToBytes(parts.last(BioPin::kSecretSize));
    }
    record.pin = ReadUserName(reader);
    return record;
}

} // namespace

Bytes PackBioPin(const BioPin& record)
{
    if (record.biometric && record.header.size() == BioPin::kHeaderSize && record.secret.size() == BioPin::kSecretSize)
        return Concat({ByteView(&kBiometricMark, 1), record.header, record.secret, record.pin});
    return Concat({ByteView(&kPlainMark, 1), record.pin});
}

BioPin UnpackBioPin(ByteView blob)
{
    if (blob.size() < 2) {
        Log("%s: Cannot unpack BIO pin. Incorrect size #1: %d\n", blob.size());
        Raise(CKR_PIN_LEN_RANGE);
    }
    ByteReader reader(blob, CKR_PIN_LEN_RANGE);
    BioPin record;
    record.biometric = reader.ReadByte() != kPlainMark;
    if (record.biometric) {
        if (reader.Remaining() < BioPin::kHeaderSize + BioPin::kSecretSize) {
            Log("%s: Cannot unpack BIO pin. Incorrect size #2: %d\n", blob.size());
            Raise(CKR_PIN_LEN_RANGE);
        }
        record.header = ToBytes(reader.Read(BioPin::kHeaderSize));
        record.secret = ToBytes(reader.Read(BioPin::kSecretSize));
    }
    record.pin = ToBytes(reader.ReadRest());
    return record;
}

void BIOSupport::SetLibrary(const void* pName, CK_ULONG nameLength)
{
    const Mutex::Guard guard(m_Mutex);
    Require(!m_Library.vkauth_Auth || !m_Library.vkauth_GetTicketSize || !m_Library.vkauth_EnrollAuto,
            CKR_VK_BIO_LIBRARY_ALREADY_LOADED);
    m_Library = {};

    const bool named = nameLength != 0;
    Require(!named || pName, CKR_ARGUMENTS_BAD);
    const auto* const text = static_cast<const char*>(pName);
    const std::string name =
        named ? std::string(text, strnlen(text, nameLength)) : SharedLibrary::FileName(kDefaultLibrary);

    // The library sees PINs, so a file that happens to lie in the current directory must not stand in for it.
    m_Library.file = SharedLibrary(name, named ? SharedLibrary::Search::Usual : SharedLibrary::Search::TrustedPlaces);
    if (!m_Library.file.IsLoaded()) {
        Log("%s: Failed to load library %s. RC=0x%08.8X\n", name, m_Library.file.GetLoadError());
        Raise(CKR_VK_BIO_LIBRARY_LOAD_FAILED);
    }
    Resolve(m_Library.vkauth_Auth, "vkauth_Auth", m_Library.file, name);
    Resolve(m_Library.vkauth_GetTicketSize, "vkauth_GetTicketSize", m_Library.file, name);
    Resolve(m_Library.vkauth_EnrollAuto, "vkauth_EnrollAuto", m_Library.file, name);
}

void BIOSupport::SetCallerContext(void* context)
{
    const Mutex::Guard guard(m_Mutex);
    m_pCallerContext = context;
}

void BIOSupport::EnrollAuto(const std::string& readerName)
{
    Require(!readerName.empty(), CKR_ARGUMENTS_BAD);
    const Mutex::Guard guard(m_Mutex);
    Require(m_Library.vkauth_EnrollAuto, CKR_VK_BIO_FUNCTION_MISSING);
    CheckLibraryResult(m_Library.vkauth_EnrollAuto(readerName.c_str(), m_pCallerContext));
}

BioPin BIOSupport::Authenticate(const std::string& readerName)
{
    Require(!readerName.empty(), CKR_ARGUMENTS_BAD);
    const Mutex::Guard guard(m_Mutex);
    Require(m_Library.vkauth_Auth && m_Library.vkauth_GetTicketSize, CKR_VK_BIO_FUNCTION_MISSING);

    int32_t size = 0;
    if (m_Library.vkauth_GetTicketSize(&size) != kSuccess || size < 0 || size > kMaxTicketSize) {
        Log("%s: GetTicketSize failed\n");
        Raise(CKR_FUNCTION_FAILED);
    }
    Bytes ticket(static_cast<size_t>(size));
    CheckLibraryResult(m_Library.vkauth_Auth(readerName.c_str(), static_cast<uint32_t>(readerName.size()),
                                             m_pCallerContext, ticket.data(), static_cast<uint32_t>(size)));
    return ReadTicket(ticket);
}

} // namespace vk
