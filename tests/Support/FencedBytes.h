// Bytes that end where readable memory ends: a call that reads one byte more than it was given faults at once,
// with or without a sanitizer.
#pragma once

#include "Tools/Bytes.h"

namespace vk::test {

class FencedBytes
{
public:
    explicit FencedBytes(ByteView content);
    ~FencedBytes();
    FencedBytes(const FencedBytes&) = delete;
    FencedBytes& operator=(const FencedBytes&) = delete;

    uint8_t* data() const { return m_pData; }
    size_t size() const { return m_Size; }

private:
    void* m_pPages;
    size_t m_PageSize;
    uint8_t* m_pData;
    size_t m_Size;
};

// The system's side of it: two pages, of which the second can be neither read nor written.
void* MapFencedPages(size_t& pageSize);
void UnmapFencedPages(void* pPages, size_t pageSize);

} // namespace vk::test
