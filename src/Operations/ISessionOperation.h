// The root of everything that a session can have running.
#pragma once

namespace vk {

class ISessionOperation
{
public:
    ISessionOperation() = default;
    virtual ~ISessionOperation() = default;
    ISessionOperation(const ISessionOperation&) = delete;
    ISessionOperation& operator=(const ISessionOperation&) = delete;

    // When false, only the single-part call reaches the operation.
    virtual bool IsMultiPartSupported() const = 0;
};

} // namespace vk
