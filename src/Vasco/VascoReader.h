// The Vasco pinpad and display reader, driven by escape commands through the token's own connection.
//
// Operations return their result and leave it to the driver what to throw: CKR_OK or another CK_RV, unless said
// otherwise. They begin no transaction. pData and pulDataLen are those of C_vkCtrl and follow its rules; nothing is
// sent for a size query or a short buffer, except by VascoYolmStop, whose size only the reader knows.
#pragma once

#include "SC/SCSender.h"

#include <vkPKCS11.h>

namespace vk {

CK_RV VascoStatusToCkr(StatusWord status);
// Leaves a word that is not the reader's own, such as the token's, as it is.
CK_RV VascoStatusToCkrOrRaw(StatusWord status);

class VascoReader
{
public:
    // Out: VascoReaderProperties.
    CK_RV GetProperties(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const;
    CK_RV Personalize(SCSender& sender) const;
    // Out: 64 bytes.
    CK_RV Enroll(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const;

    // These three throw when the exchange fails. The first two give the result of VascoStatusToCkrOrRaw.
    CK_RV VerifyPin(SCSender& sender, uint8_t userType) const;
    CK_RV ChangePin(SCSender& sender, uint8_t userType) const;
    StatusWord InitPin(SCSender& sender, uint16_t language, bool confirm) const;

    // The display session.
    CK_RV VascoYolmStart(SCSender& sender) const;
    // In: VascoDisplayText.
    CK_RV VascoYolmDisplay(SCSender& sender, const void* pData, const CK_ULONG* pulDataLen) const;
    // Out: the session's result.
    CK_RV VascoYolmStop(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const;
    // Out: 8 bytes.
    CK_RV VascoYolmGetAppletSN(SCSender& sender, void* pData, CK_ULONG* pulDataLen) const;
};

} // namespace vk
