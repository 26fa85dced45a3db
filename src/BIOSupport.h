// The binding of the biometric authentication library, and the PIN record that its tickets become.
#pragma once

#include "Platform/SharedLibrary.h"
#include "Tools/Bytes.h"
#include "Tools/Mutex.h"

#include <vkPKCS11.h>

#include <string>

namespace vk {

struct BioPin
{
    static constexpr size_t kHeaderSize = 4;
    static constexpr size_t kSecretSize = 16;

    bool biometric = false;
    Bytes header; // empty unless biometric
    Bytes secret; // likewise
    Bytes pin;    // from a ticket: the text in its user-name field
};

// 01, header, secret and PIN; or 00 and the PIN.
Bytes PackBioPin(const BioPin& record);
BioPin UnpackBioPin(ByteView blob);

// One operation runs at a time, however long the library waits for a finger.
class BIOSupport
{
public:
    // A length of 0 loads the library by its default name. A library with all its functions is never replaced.
    void SetLibrary(const void* pName, CK_ULONG nameLength);
    // Handed to the library as it is.
    void SetCallerContext(void* context);

    void EnrollAuto(const std::string& readerName);
    BioPin Authenticate(const std::string& readerName);

private:
    struct Library
    {
        SharedLibrary file;
        int32_t (*vkauth_Auth)(const char* input, uint32_t inputLength, void* context, uint8_t* ticket,
                               uint32_t ticketSize) = nullptr;
        int32_t (*vkauth_GetTicketSize)(int32_t* size) = nullptr;
        int32_t (*vkauth_EnrollAuto)(const char* input, void* context) = nullptr;
    };

    Mutex m_Mutex;
    Library m_Library;
    void* m_pCallerContext = nullptr;
};

} // namespace vk
