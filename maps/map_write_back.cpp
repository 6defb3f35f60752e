/*
 * Keeps relocated map images in memory, shows them to readers before they reach a file, and
 * prepares them for writing. While passes run, overlay lays staged images over bytes just read. At
 * write time mergeImages sorts one file's images into separate stretches, building shared bytes
 * through spanHolding where several meet, and holdsImageBytes tells whether the file's present
 * content may be overwritten. The order of staging matters throughout, because it settles which
 * image wins where two overlap.
 */
#include "maps/map_write_back.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmoran {

void MapWriteBack::overlay(const FileId& file, std::string_view name, std::uint64_t offset, std::uint8_t* bytes,
                           std::size_t n) const {
    // Walks in staging order, so where two images overlap the later one's bytes are laid last and
    // stay.
    for (const MapImageWrite& write : writes_) {
        if (!(write.file == file) && write.fileName != name) continue;
        const std::uint64_t begin = std::max<std::uint64_t>(offset, write.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + n, write.offset + write.relocated.size());
        // Checked before the unsigned subtractions below, which would wrap. An image not yet
        // relocated has an empty range and stops here too. Reading 50 bytes at 100 with an image
        // of 10 bytes at 120 gives 120 to 130, copied to bytes + 20.
        if (begin >= end) continue;
        std::memcpy(bytes + (begin - offset), write.relocated.data() + (begin - write.offset), end - begin);
    }
}

namespace {

std::uint64_t endOf(const MapImageWrite& image) { return std::uint64_t{image.offset} + image.relocated.size(); }

// Copies the part of one image's bytes that falls within a span.
void copyOverlap(const MapImageWrite& image, const std::vector<std::uint8_t>& from, std::uint64_t spanOffset,
                 std::span<std::uint8_t> to) {
    // The range is measured by relocated even when from is the original, so original must be at
    // least as long.
    const std::uint64_t begin = std::max<std::uint64_t>(spanOffset, image.offset);
    const std::uint64_t end = std::min<std::uint64_t>(spanOffset + to.size(), endOf(image));
    if (begin >= end) return;
    std::memcpy(to.data() + (begin - spanOffset), from.data() + (begin - image.offset), end - begin);
}

}  // namespace

ImageSpan spanHolding(std::uint64_t offset, std::vector<std::uint8_t> original, std::vector<std::uint8_t> relocated) {
    // Taken before the vector is moved or extended, as it marks where the original ends and the
    // relocated bytes start.
    const std::size_t originalSize = original.size();
    // A journal's one span has no original: its bytes are taken as they are, not copied.
    if (original.empty()) {
        original = std::move(relocated);
    } else {
        original.insert(original.end(), relocated.begin(), relocated.end());
    }
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(original));
    const std::span<const std::uint8_t> bytes(*held);
    // The views point into the vector on the heap, so moving the pointer that owns it leaves them
    // valid.
    return {offset, bytes.first(originalSize), bytes.subspan(originalSize), std::move(held)};
}

std::vector<ImageSpan> mergeImages(const std::vector<const MapImageWrite*>& images) {
    struct Range {
        std::uint64_t begin, end;
        const MapImageWrite* image;
        bool operator<(const Range& other) const { return begin < other.begin || (begin == other.begin && end < other.end); }
    };
    std::vector<Range> ranges;
    for (const MapImageWrite* image : images) {
        if (!image->relocated.empty()) ranges.push_back({image->offset, endOf(*image), image});
    }
    std::sort(ranges.begin(), ranges.end());
    // Each stretch: where it lies, and its one image where it has one.
    struct Stretch {
        std::uint64_t begin, end;
        const MapImageWrite* only;
    };
    std::vector<Stretch> stretches;
    for (const Range& range : ranges) {
        // Sorted by begin, a range can only meet the last stretch. Equality joins neighbours that
        // merely touch: 10 to 20 and 20 to 25 become 10 to 25.
        if (!stretches.empty() && range.begin <= stretches.back().end) {
            stretches.back().end = std::max(stretches.back().end, range.end);
            stretches.back().only = nullptr;
        } else {
            stretches.push_back({range.begin, range.end, range.image});
        }
    }
    std::vector<ImageSpan> spans;
    spans.reserve(stretches.size());
    for (const Stretch& stretch : stretches) {
        if (stretch.only != nullptr) {
            spans.push_back({stretch.begin, stretch.only->original, stretch.only->relocated, nullptr});
            continue;
        }
        const std::size_t n = static_cast<std::size_t>(stretch.end - stretch.begin);
        std::vector<std::uint8_t> original(n), relocated(n);
        for (const MapImageWrite* image : images) copyOverlap(*image, image->relocated, stretch.begin, relocated);
        // Runs backwards so that the earliest image's original is copied last and stays, the
        // reverse of the line above. Images outside the stretch copy nothing in either pass.
        for (auto it = images.rbegin(); it != images.rend(); ++it) copyOverlap(**it, (*it)->original, stretch.begin, original);
        spans.push_back(spanHolding(stretch.begin, std::move(original), std::move(relocated)));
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
            // Each byte is judged alone, so a mix of old and new bytes passes. A byte that no
            // image covers stays unknown and makes the answer false; n of 0 gives true.
            if (byte == image->original[inImage] || byte == image->relocated[inImage]) known[at - offset] = true;
        }
    }
    return std::all_of(known.begin(), known.end(), [](bool byte) { return byte; });
}

}  // namespace velmoran
