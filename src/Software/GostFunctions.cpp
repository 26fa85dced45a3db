/*
 * Looks up a key's encoded parameter set in one table that ties it to an S-box, a stream mode and
 * key meshing, and prepares mechanism parameters for the callers. An unknown value is an error
 * when settings are asked for, but a plain false in the check for key transport.
 */
#include "Software/GostFunctions.h"

#include "Tools/Mechanism.h"
#include "Tools/OID.h"

namespace vk {
namespace {

struct ParamSetRow
{
    ByteView value;
    const Gost28147SBox* sBox;
    Gost28147Mode streamMode;
    bool keyMeshing;
};

// The S-box alone does not identify a row: two rows share the tables of CryptoProA but differ in
// mode.
constexpr ParamSetRow kParamSets[] = {
    {OID::kGost28147Test, &kGost28147SBoxTest, Gost28147Mode::Counter, false},
    {OID::kGost28147CryptoProA, &kGost28147SBoxCryptoProA, Gost28147Mode::CFB, true},
    {OID::kGost28147CryptoProB, &kGost28147SBoxCryptoProB, Gost28147Mode::CFB, true},
    {OID::kGost28147CryptoProC, &kGost28147SBoxCryptoProC, Gost28147Mode::CFB, true},
    {OID::kGost28147CryptoProD, &kGost28147SBoxCryptoProD, Gost28147Mode::CFB, true},
    {OID::kGost28147Set101, &kGost28147SBoxCryptoProA, Gost28147Mode::Counter, true},
    {kGost28147ParamSetZValue, &kGost28147ParamSetZ, Gost28147Mode::CFB, false},
};

const ParamSetRow* FindParamSet(ByteView value)
{
    for (const ParamSetRow& row : kParamSets) {
        if (Equal(row.value, value))
            return &row;
    }
    return nullptr;
}

} // namespace

Gost28147ParamSet GetGost28147ParamSet(CK_MECHANISM_TYPE mechanism, ByteView value)
{
    const ParamSetRow* row = FindParamSet(value);
    Require(row, CKR_KEY_TYPE_INCONSISTENT);
    if (mechanism == CKM_GOST28147)
        return {*row->sBox, row->streamMode, row->keyMeshing};
    // Every other mechanism, such as ECB or the MAC, takes only the S-box from the row.
    return {*row->sBox, Gost28147Mode::ECB, false};
}

bool IsGostWrapParamSet(ByteView value)
{
    return FindParamSet(value) && !Equal(value, kGost28147ParamSetZValue);
}

Bytes GetGost28147IV(const CK_MECHANISM& mechanism)
{
    if (!mechanism.pParameter)
        return Bytes(Gost28147::kBlockSize);
    Require(mechanism.ulParameterLen == Gost28147::kBlockSize, CKR_MECHANISM_PARAM_INVALID);
    return ToBytes(ParameterBytes(mechanism));
}

CK_MECHANISM GostDigestMechanism(CK_BYTE* pParamSet, CK_ULONG length)
{
    Require(pParamSet || length == 0, CKR_MECHANISM_PARAM_INVALID);
    // Only the pointer is stored, so the caller's bytes must outlive the mechanism.
    return {CKM_GOSTR3411, pParamSet, length};
}

} // namespace vk
