// The names under which the call trace shows PKCS#11 constants. A value without a name gives null.
#pragma once

#include <vkPKCS11.h>

namespace vk {

const char* MechanismName(CK_MECHANISM_TYPE type) noexcept;
const char* ReturnValueName(CK_RV value) noexcept;
const char* AttributeName(CK_ATTRIBUTE_TYPE type) noexcept;
const char* ObjectClassName(CK_OBJECT_CLASS objectClass) noexcept;
const char* ControlCodeName(CK_ULONG operation) noexcept;

} // namespace vk
