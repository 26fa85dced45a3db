// The PIN and authentication policy of a PKI token, which the card keeps as tagged settings in four files.
#pragma once

#include "Applets/Quarn/ObjectAccess.h"
#include "Applets/Quarn/QuarnAPDU.h"

#include <chrono>

namespace vk {

class TagException : public std::logic_error
{
public:
    TagException() : std::logic_error("Error in parsing settings") {}
};

class PersonalizationProfile
{
public:
    // The contents of EEEC, EEED, EEEE and EEEF.
    using Files = std::array<Bytes, 4>;

    PersonalizationProfile() { LoadDefaults(false); }

    // Gives unset fields their defaults and logs every field that is out of range.
    [[nodiscard]] static bool Validate(PersonalizationData& data);
    static PinPolicyRecord BuildPinPolicy(const PersonalizationData& data, bool administrator);
    static void WipeNewAdminPin(PersonalizationData& data);

    const PersonalizationData& GetData() const { return m_PersonalizationData; }
    // The validity period starts now, and the new SO PIN is left out.
    void SetData(const PersonalizationData& data);
    void MarkInitialized() { m_PersonalizationData.State = 1; }

    void LoadDefaults(bool biometric);
    // False where the card has no profile. A refusal of another kind fails, as it tells nothing of the profile. Both
    // leave the profile as it was.
    [[nodiscard]] bool LoadFromCard(QuarnAPDU& apdu);
    void SaveToCard(QuarnAPDU& apdu) const;

    // Starts a new validity period, here alone or on the card too.
    void SetStartDateNow();
    void ResetStartDate(QuarnAPDU& apdu);
    bool IsWithinValidity() const;

private:
    void Parse(const Files& files);
    Files Serialize() const;

    PersonalizationData m_PersonalizationData{};
    std::chrono::sys_seconds m_ValidityStart;
};

constexpr bool UsesPin(uint32_t userPinType)
{
    return userPinType == VK_PKI_USER_PIN || userPinType == VK_PKI_USER_PIN_OR_FINGER ||
           userPinType == VK_PKI_USER_PIN_AND_FINGER;
}

constexpr bool UsesFinger(uint32_t userPinType)
{
    return userPinType >= VK_PKI_USER_FINGER && userPinType <= VK_PKI_USER_PIN_AND_FINGER;
}

} // namespace vk
