#pragma once

#include <cstddef>

namespace platform::sys {

// Asks the kernel to back the whole pages of [data, data + bytes) with huge
// pages where it can. Meant for a large buffer that is about to be filled
// once: the first touch of every ordinary page is a fault, and one huge page
// takes the place of hundreds of them. Advice only: nothing changes for
// ranges smaller than a huge page, or where the kernel does not offer them.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace platform::sys
