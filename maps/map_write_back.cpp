#include "maps/map_write_back.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmoran {

void MapWriteBack::overlay(const FileId& file, std::string_view name, std::uint64_t offset, std::uint8_t* bytes,
                           std::size_t n) const {
    for (const MapImageWrite& write : writes_) {
        if (!(write.file == file) && write.fileName != name) continue;
        const std::uint64_t begin = std::max<std::uint64_t>(offset, write.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + n, write.offset + write.relocated.size());
        if (begin >= end) continue;
        std::memcpy(bytes + (begin - offset), write.relocated.data() + (begin - write.offset), end - begin);
    }
}

namespace {

std::uint64_t endOf(const MapImageWrite& image) { return std::uint64_t{image.offset} + image.relocated.size(); }

// Copies the part of one image's bytes that falls within a span.
void copyOverlap(const MapImageWrite& image, const std::vector<std::uint8_t>& from, std::uint64_t spanOffset,
                 std::vector<std::uint8_t>& to) {
    const std::uint64_t begin = std::max<std::uint64_t>(spanOffset, image.offset);
    const std::uint64_t end = std::min<std::uint64_t>(spanOffset + to.size(), endOf(image));
    if (begin >= end) return;
    std::memcpy(to.data() + (begin - spanOffset), from.data() + (begin - image.offset), end - begin);
}

}  // namespace

std::vector<ImageSpan> mergeImages(const std::vector<const MapImageWrite*>& images) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const MapImageWrite* image : images) {
        if (!image->relocated.empty()) ranges.emplace_back(image->offset, endOf(*image));
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<ImageSpan> spans;
    std::uint64_t spanEnd = 0;
    for (const auto& [begin, end] : ranges) {
        if (!spans.empty() && begin <= spanEnd) {
            spanEnd = std::max(spanEnd, end);
        } else {
            if (!spans.empty()) spans.back().relocated.resize(spanEnd - spans.back().offset);
            spans.push_back({begin, {}, {}});
            spanEnd = end;
        }
    }
    if (!spans.empty()) spans.back().relocated.resize(spanEnd - spans.back().offset);
    for (ImageSpan& span : spans) {
        span.original.resize(span.relocated.size());
        for (const MapImageWrite* image : images) copyOverlap(*image, image->relocated, span.offset, span.relocated);
        for (auto it = images.rbegin(); it != images.rend(); ++it) {
            copyOverlap(**it, (*it)->original, span.offset, span.original);
        }
    }
    return spans;
}

bool holdsImageBytes(const std::vector<const MapImageWrite*>& images, std::uint64_t offset, const std::uint8_t* bytes,
                     std::size_t n) {
    std::vector<bool> known(n, false);
    for (const MapImageWrite* image : images) {
        const std::uint64_t begin = std::max<std::uint64_t>(offset, image->offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + n, endOf(*image));
        for (std::uint64_t at = begin; at < end; ++at) {
            const std::uint8_t byte = bytes[at - offset];
            const std::size_t inImage = static_cast<std::size_t>(at - image->offset);
            if (byte == image->original[inImage] || byte == image->relocated[inImage]) known[at - offset] = true;
        }
    }
    return std::all_of(known.begin(), known.end(), [](bool byte) { return byte; });
}

}  // namespace velmoran
