// What differs between batches of PKI cards. A call reads those that it needs before it sends anything.
#pragma once

#include "Tools/Settings.h"

namespace vk::QuarnSettings {

// Opens the PIN object that every card has from the factory.
inline Bytes BuiltinPin()
{
    return Settings::Secret("VKPKCS11_QUARN_BUILTIN_PIN", 4);
}

// The value of PIN object 0002, with which a minidriver moves the cache counters.
inline Bytes InternalPin()
{
    return Settings::Secret("VKPKCS11_QUARN_INTERNAL_PIN", 7);
}

inline Bytes DefaultSoPin()
{
    return Settings::Secret("VKPKCS11_QUARN_DEFAULT_SO_PIN", 8);
}

inline Bytes CardId()
{
    return Settings::Value("VKPKCS11_QUARN_CARD_ID", 16, AsBytes("Velkor Quarn PKI"));
}

// The two blocks that describe the match-on-card algorithm.
struct MatcherData
{
    Bytes publicData = Settings::Value("VKPKCS11_QUARN_MATCHER_PUBLIC_DATA", 765, Bytes(765));
    Bytes referenceData = Settings::Value("VKPKCS11_QUARN_MATCHER_REFERENCE_DATA", 118, Bytes(118));
};

} // namespace vk::QuarnSettings
