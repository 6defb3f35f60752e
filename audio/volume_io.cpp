/*
 * Passes audio volume reads and temporary volume writes on to the buffered reader and writer,
 * turning a failed read or a full volume into a Failure with its exit code. The calls that
 * lengthen the temporary volume measure the room from writer.appended() before they hand bytes on.
 * Reserving and rewriting skip that test: reserved bytes are tested when they are committed, and a
 * rewrite touches bytes already appended.
 */
#include "audio/volume_io.h"

#include "common/failure.h"

namespace velmoran {

namespace {

// A read of the disk that failed is told as such, not as audio the converter does not know.
[[noreturn]] void readFailed(const ReadAhead& reader) {
    throw Failure(ExitCode::InvalidAudio).because("the disk could not be read (" + reader.failureReason() + ")");
}

}  // namespace

std::size_t readAudioVolume(ReadAhead& reader, std::uint8_t* buffer, std::size_t n) {
    const std::optional<std::size_t> got = reader.read(buffer, n);
    // An empty optional means the read failed; a count of 0 is no failure and is returned as it
    // is.
    if (!got) readFailed(reader);
    return *got;
}

std::size_t viewAudioVolume(ReadAhead& reader, std::size_t n, const std::uint8_t*& bytes) {
    const std::optional<std::size_t> got = reader.view(n, bytes);
    if (!got) readFailed(reader);
    return *got;
}

void checkNewVolumeRoom(std::uint64_t position, std::size_t n) {
    // A position at or past the limit leaves no room, so there only n = 0 passes.
    if (!fitsInVolume(position, n)) {
        throw Failure(ExitCode::DiskFull).because("the new volume would grow past 4 GB, the most a map can point into");
    }
}

namespace {

void checkRoomFor(const WriteBehind& writer, std::size_t n) { checkNewVolumeRoom(writer.appended(), n); }

}  // namespace

void appendToTemporaryVolume(WriteBehind& writer, const std::uint8_t* bytes, std::size_t n) {
    checkRoomFor(writer, n);
    writer.append(bytes, n);
}

std::uint8_t* reserveInTemporaryVolume(WriteBehind& writer, std::size_t n) { return writer.reserve(n); }

void commitToTemporaryVolume(WriteBehind& writer, std::size_t n) {
    checkRoomFor(writer, n);
    writer.commit(n);
}

void deferToTemporaryVolume(WriteBehind& writer, std::size_t outputLength, WriteBehind::Fill fill,
                            const void* parameters, std::size_t parametersSize, const std::uint8_t* input,
                            std::size_t inputLength) {
    // With no output to make, the room is not tested and fill is never queued.
    if (outputLength == 0) return;
    checkRoomFor(writer, outputLength);
    writer.appendDeferred(outputLength, fill, parameters, parametersSize, input, inputLength);
}

void rewriteInTemporaryVolume(WriteBehind& writer, std::uint64_t offset, const std::uint8_t* previous,
                              const std::uint8_t* bytes, std::size_t n) {
    writer.overwrite(offset, previous, bytes, n);
}

}  // namespace velmoran
