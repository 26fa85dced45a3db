// A look through the process's own memory, for tests that show that a secret left nothing behind.
#pragma once

#include "Tools/Bytes.h"

#include <functional>

namespace vk::test {

// How often the process's private writable memory holds these bytes, apart from the bytes given.
size_t CountInMemory(ByteView bytes);

// The system's side of it: each region of private memory that can be read and written, as it is now.
void ForEachWritableRegion(const std::function<void(ByteView)>& visit);

} // namespace vk::test
