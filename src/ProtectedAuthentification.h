// The ways to open a token without typing its PIN into the application: a fingerprint, or the reader's pinpad.
#pragma once

#include "BIOSupport.h"
#include "Vasco/VascoReader.h"

namespace vk {

class ProtectedAuthentification
{
public:
    BIOSupport& GetBIOSupport() { return m_BIOSupport; }
    VascoReader& GetVascoReader() { return m_VascoReader; }

private:
    BIOSupport m_BIOSupport;
    VascoReader m_VascoReader;
};

} // namespace vk
