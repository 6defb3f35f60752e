#pragma once

#include <cstdint>

#include "audio/conversion.h"
#include "buffers/read_ahead.h"

namespace velmoran {

// The audio volume as the inspector reads it: through the converter's reader, the fmt
// chunk kept from one resource to the next as the converter keeps it.
struct AudioVolumeReading {
    ReadAhead reader{kReadAheadSize};
    FmtChunk fmt;
    std::uint64_t size = 0;
};

}  // namespace velmoran
