// The short names of the extension exports, which differ from the vkPKCS11x names only in being traced.
#include "PKCS11.h"

using namespace vk;
using namespace vk::trace;

CK_RV useHardwareHash(CK_BBOOL hardware)
{
    return Traced(__func__, {}, [&] { return API::useHardwareHash(hardware); }, {FormatBool("hardware", hardware)});
}

CK_RV freeBuffer(CK_BYTE_PTR buffer)
{
    return Traced(__func__, {}, [&] { return API::freeBuffer(buffer); }, {"buffer"});
}
