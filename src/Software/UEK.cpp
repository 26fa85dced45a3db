/*
 * Derives a generic secret by hashing the base key together with the caller's data, and returns it
 * as a new object built from the caller's template.
 */
#include "Software/UEK.h"

#include "Operations/OperationFactory.h"
#include "Software/GostFunctions.h"
#include "Tools/Mechanism.h"

namespace vk {

ObjectPtr UekDerive(OperationFactory& factory, const CK_MECHANISM& mechanism, const AttributeList& baseKey,
                    const AttributeList& keyTemplate)
{
    // Nothing below sets CKA_CLASS, so the template must bring it.
    Assert(keyTemplate.HasAttribute(CKA_CLASS), "keyTemplate.HasAttribute(0x00000000)");
    Require(mechanism.mechanism == CKM_UEK_DERIVE, CKR_MECHANISM_INVALID);
    const auto parameter = GetParameter<CK_UEK_DERIVE_PARAMS>(mechanism);
    const ByteView data = ParameterBytes(parameter.pData, parameter.ulDataLen);
    const CK_MECHANISM digest = GostDigestMechanism(parameter.pDigestParameter, parameter.ulDigestParameterLen);

    const Bytes& secret = baseKey.GetAttribute(CKA_VALUE);
    // The base key must have the GOST 28147-89 key length, 32 bytes.
    Require(secret.size() == Gost28147::kKeySize, CKR_KEY_SIZE_RANGE);
    const Bytes value = factory.Digest(digest, Concat({secret, data}));

    // Value, length and type are set on a copy, over the template's entries.
    AttributeList key = keyTemplate;
    key.SetAttribute(CKA_VALUE, value);
    key.SetAttributeLong(CKA_VALUE_LEN, static_cast<CK_ULONG>(value.size()));
    key.SetAttributeLong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
    return std::make_shared<AppletObject>(std::move(key));
}

} // namespace vk
