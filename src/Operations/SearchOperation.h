// The handles that a search matched when it began, handed out in order. Later changes of the objects do not show.
#pragma once

#include "Operations/ISessionOperation.h"

#include <vkPKCS11.h>

#include <span>
#include <vector>

namespace vk {

class SearchOperation final : public ISessionOperation
{
public:
    explicit SearchOperation(std::vector<CK_OBJECT_HANDLE> handles) : m_Handles(std::move(handles)) {}

    bool IsMultiPartSupported() const override { return true; }

    // Returns how many handles it wrote.
    size_t GetNext(std::span<CK_OBJECT_HANDLE> out);

private:
    const std::vector<CK_OBJECT_HANDLE> m_Handles;
    size_t m_Next = 0;
};

} // namespace vk
