/*
 * Hands out the matched handles in batches: five handles into buffers of three give 3, 2, then 0.
 */
#include "Operations/SearchOperation.h"

#include <algorithm>

namespace vk {

size_t SearchOperation::GetNext(std::span<CK_OBJECT_HANDLE> out)
{
    const size_t count = std::min(out.size(), m_Handles.size() - m_Next);
    std::ranges::copy(std::span(m_Handles).subspan(m_Next, count), out.begin());
    m_Next += count;
    return count;
}

} // namespace vk
