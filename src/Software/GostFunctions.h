// From PKCS#11 keys and mechanisms to the settings of the GOST algorithms.
#pragma once

#include "Software/Gost28147.h"

#include <vkPKCS11.h>

namespace vk {

// CKA_GOST28147_PARAMS of the TC26 parameter set Z. Keys carry it with this length byte, although DER would have 09.
constexpr ByteView kGost28147ParamSetZValue = "06 07 2A 85 03 07 01 02 05 01 01"_hex;

struct Gost28147ParamSet
{
    const Gost28147SBox& sBox;
    Gost28147Mode mode;
    bool keyMeshing;
};

// What a value of CKA_GOST28147_PARAMS means for the mechanism. An unknown one is CKR_KEY_TYPE_INCONSISTENT.
Gost28147ParamSet GetGost28147ParamSet(CK_MECHANISM_TYPE mechanism, ByteView value);

// Whether a key transport may take this parameter set over from the key that it wraps.
bool IsGostWrapParamSet(ByteView value);

// The mechanism's 8-byte IV or UKM; zeros when it has no parameter.
Bytes GetGost28147IV(const CK_MECHANISM& mechanism);

// CKM_GOSTR3411 with the parameter set that a caller's record names, if it names one.
CK_MECHANISM GostDigestMechanism(CK_BYTE* pParamSet, CK_ULONG length);

} // namespace vk
