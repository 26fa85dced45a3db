/*
 * Places a copy of the content flush against the end of the first page, so that the byte after it
 * lies in the inaccessible second one.
 */
#include "Support/FencedBytes.h"

#include <algorithm>
#include <stdexcept>

namespace vk::test {

FencedBytes::FencedBytes(ByteView content) : m_pPages(MapFencedPages(m_PageSize)), m_Size(content.size())
{
    if (!m_pPages || content.size() > m_PageSize)
        throw std::runtime_error("no fenced pages");
    // With pages of 4096 bytes, 10 bytes of content start at offset 4086.
    m_pData = static_cast<uint8_t*>(m_pPages) + m_PageSize - content.size();
    std::ranges::copy(content, m_pData);
}

FencedBytes::~FencedBytes()
{
    UnmapFencedPages(m_pPages, m_PageSize);
}

} // namespace vk::test
