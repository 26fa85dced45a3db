/* A C program's view of the public header, which must need no other header before it. */
#include <vkPKCS11.h>

/* Fills records as a caller would. */
void FillRecordsFromC(CK_TLS_GOST_KEY_MAT_PARAMS* parameters, VK_TOKEN_PROPERTIES* properties, CK_ULONG ivLength)
{
    parameters->KeyMatParams.ulIVSizeInBits = 8 * ivLength;
    parameters->ulDigestParameterLen = 9;
    properties->ulAppletCount = VK_APPLET_QUARN;
}

#if defined(data_params) || defined(public_data) || defined(iv_len) || defined(hash_alg) || defined(value)
#error "The header leaves a lower-case macro behind"
#endif
