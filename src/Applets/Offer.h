// A driver's answer to a request that software may serve in its place: what the driver made, or the code with which
// it leaves the request. A decline is returned, not thrown, since unwinding would be most of what a short digest or
// MAC costs, and every request that software serves is offered to the token first.
#pragma once

#include "Tools/Error.h"

#include <concepts>
#include <utility>

namespace vk {

// The code with which a driver leaves a request.
struct [[nodiscard]] Declined
{
    CK_RV code;
};

// Leaves the line that a thrown failure from `where` would leave.
inline Declined Decline(CK_RV code, SourcePosition where = SourcePosition::Current()) noexcept
{
    return {LoggedError(code, where).Code()};
}

template <class T = void>
class [[nodiscard]] Offer
{
public:
    template <class Made>
    requires std::constructible_from<T, Made&&> Offer(Made&& made) : m_Made(std::forward<Made>(made)) {}
    Offer(Declined declined) noexcept : m_Declined(declined.code) {}

    // CKR_OK when the driver serves the request.
    CK_RV DeclinedWith() const noexcept { return m_Declined; }

    // What the driver made. A decline fails with its code, whose line is already written.
    T Take() &&
    {
        if (m_Declined != CKR_OK)
            throw Error(m_Declined);
        return std::move(m_Made);
    }

private:
    T m_Made{};
    CK_RV m_Declined = CKR_OK;
};

template <>
class [[nodiscard]] Offer<void>
{
public:
    Offer() noexcept = default;
    Offer(Declined declined) noexcept : m_Declined(declined.code) {}

    CK_RV DeclinedWith() const noexcept { return m_Declined; }

    void Take() &&
    {
        if (m_Declined != CKR_OK)
            throw Error(m_Declined);
    }

private:
    CK_RV m_Declined = CKR_OK;
};

} // namespace vk
