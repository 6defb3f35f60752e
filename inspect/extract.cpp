#include "inspect/extract.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include "audio/adpcm_decoder.h"
#include "audio/conversion.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"
#include "files/resource_set.h"
#include "inspect/audio_volume_reading.h"
#include "inspect/inspect.h"
#include "inspect/resource_reading.h"

namespace velmoran {

namespace {

// A standard mono PCM WAVE file made as the samples come: the 44-byte header of a "fmt "
// chunk of 16 bytes and a "data" chunk, written again with the sizes at the end, then the
// samples, with a pad byte after an odd count.
class WaveFileWriter {
public:
    WaveFileWriter(const File& file, unsigned bitsPerSample, std::uint32_t rate)
        : file_(file), bitsPerSample_(bitsPerSample), rate_(rate), written_(file_.write(header().data(), kHeaderSize)) {}

    void take(const std::uint8_t* samples, std::size_t n) {
        // A RIFF file's sizes are 32-bit: samples past what they can count are left out.
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMostSampleBytes - dataSize_));
        truncated_ = truncated_ || room < n;
        written_ = written_ && file_.write(samples, room);
        dataSize_ += room;
    }
    // Completes the file; false when it could not be written whole.
    bool finish() {
        const std::uint8_t pad = 0;
        if (dataSize_ % 2 != 0) written_ = written_ && file_.write(&pad, 1);
        return written_ && file_.seek(0, SeekOrigin::Start) && file_.write(header().data(), kHeaderSize);
    }
    bool truncated() const { return truncated_; }

private:
    static constexpr std::size_t kHeaderSize = 44;
    static constexpr std::uint64_t kMostSampleBytes = 0xFFFFFFFFu - kHeaderSize;

    std::array<std::uint8_t, kHeaderSize> header() const {
        const auto blockAlign = static_cast<std::uint16_t>(bitsPerSample_ / 8);
        const auto dataSize = static_cast<std::uint32_t>(dataSize_);
        std::array<std::uint8_t, kHeaderSize> header{};
        std::memcpy(header.data(), "RIFF", 4);
        writeLe32(header.data() + 4, static_cast<std::uint32_t>(kHeaderSize - 8) + dataSize + (dataSize % 2));
        std::memcpy(header.data() + 8, "WAVEfmt ", 8);
        writeLe32(header.data() + 16, 16);
        writeLe16(header.data() + 20, 1);  // PCM
        writeLe16(header.data() + 22, 1);  // mono
        writeLe32(header.data() + 24, rate_);
        writeLe32(header.data() + 28, rate_ * blockAlign);
        writeLe16(header.data() + 32, blockAlign);
        writeLe16(header.data() + 34, static_cast<std::uint16_t>(bitsPerSample_));
        std::memcpy(header.data() + 36, "data", 4);
        writeLe32(header.data() + 40, dataSize);
        return header;
    }

    const File& file_;
    unsigned bitsPerSample_;
    std::uint32_t rate_;
    std::uint64_t dataSize_ = 0;
    bool written_;
    bool truncated_ = false;
};

// What decides the samples of a WAVE resource beside its own bytes: the fmt chunk in
// force, which a resource without one of its own takes from the one read last.
struct WaveDecoding {
    std::uint32_t rate = 0;
    std::uint16_t blockAlign = 0;
    AdpcmDecoder decoder;

    explicit WaveDecoding(const FmtChunk& fmt)
        : rate(readLe32(fmt.fields.data() + kSampleRateOffset)), blockAlign(readLe16(fmt.fields.data() + kBlockAlignOffset)) {
        decoder.setAdpcmParameters(fmt.extension.data(), fmt.extensionFilled);
    }
    bool decodesLike(const WaveDecoding& other) const {
        return rate == other.rate && blockAlign == other.blockAlign && decoder.decodesLike(other.decoder);
    }
};

// A resource already written, and how it was decoded.
struct WrittenResource {
    std::string name;
    ResourceKind kind;
    WaveDecoding decoding;
};

bool sameResource(const WrittenResource& earlier, ResourceKind kind, const WaveDecoding& decoding) {
    return earlier.kind == kind && (kind != ResourceKind::Wave || earlier.decoding.decodesLike(decoding));
}

// One entry's resource on its way to a WAVE file: decided once the resource is known, at
// the read's first samples, so that each resource is read once. A resource already written
// under the same decoding is not read further.
class EntrySink final : public SampleSink {
public:
    EntrySink(FileSystem& fs, std::string path, const AudioVolumeReading& audio,
              const std::map<std::uint32_t, WrittenResource>& written, std::uint32_t offset, std::uint32_t rateWhenNone)
        : fs_(fs), path_(std::move(path)), audio_(audio), written_(written), offset_(offset), rateWhenNone_(rateWhenNone),
          decoding_(audio.fmt) {}

    bool begin(ResourceKind kind, unsigned bitsPerSample, std::uint32_t rate) override {
        kind_ = kind;
        decoding_ = WaveDecoding(audio_.fmt);
        if (const auto earlier = written_.find(offset_);
            earlier != written_.end() && sameResource(earlier->second, kind, decoding_)) {
            sameAs_ = &earlier->second.name;
            return false;
        }
        file_ = fs_.createExclusive(path_);
        writer_.emplace(file_, bitsPerSample, rate != 0 ? rate : rateWhenNone_);
        return true;
    }
    void take(const std::uint8_t* samples, std::size_t n) override { writer_->take(samples, n); }

    // The earlier file that holds this resource, where it is one already written.
    const std::string* sameAs() const { return sameAs_; }
    bool fileCreated() const { return file_.isOpen(); }
    bool finish() { return writer_ && writer_->finish(); }
    bool truncated() const { return writer_ && writer_->truncated(); }
    WrittenResource written(const std::string& name) const { return {name, kind_, decoding_}; }

private:
    FileSystem& fs_;
    std::string path_;
    const AudioVolumeReading& audio_;
    const std::map<std::uint32_t, WrittenResource>& written_;
    std::uint32_t offset_;
    std::uint32_t rateWhenNone_;
    ResourceKind kind_ = ResourceKind::Invalid;
    WaveDecoding decoding_;
    const std::string* sameAs_ = nullptr;
    File file_;
    std::optional<WaveFileWriter> writer_;
};

}  // namespace

std::vector<std::vector<std::string>> extractedFileNames(const Inspection& inspection) {
    std::vector<std::vector<std::string>> names;
    std::map<std::string, unsigned> taken;
    for (const MapReport& map : inspection.maps) {
        char text[64];
        std::snprintf(text, sizeof text, "%s%04u", map.embedded ? "embedded" : "map", static_cast<unsigned>(map.number));
        std::string prefix = text;
        if (const unsigned earlier = taken[prefix]++; earlier > 0) {
            std::snprintf(text, sizeof text, ".%u", earlier + 1);
            prefix += text;
        }
        std::vector<std::string>& entries = names.emplace_back();
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            std::snprintf(text, sizeof text, "-entry%03zu.wav", i);
            entries.push_back(prefix + text);
        }
    }
    return names;
}

int extractResources(FileSystem& fs, const std::string& resdir, const std::string& auddir,
                     const ExtractOptions& options, std::ostream& out, std::ostream& err) {
    // Only the listing is used, never the verdict's advice, so its paths need no showing.
    const Inspection inspection =
        inspectResourceSet(fs, resdir, auddir, [](std::string_view path) { return std::string(path); });
    std::string directory = options.directory;
    if (directory.empty() || (directory.back() != '/' && directory.back() != '\\')) directory += '/';
    const std::optional<FileId> target = fs.makeDirectories(directory) ? fs.identityAt(directory) : std::nullopt;
    if (!target) {
        err << "Can not create the directory " << options.directory << ".\n";
        return 1;
    }
    const ResourceSetDirectories directories{resdir, auddir};
    for (const std::string& source : {directories.resdir, directories.audioDirectory()}) {
        if (fs.identityAt(source) == target) {
            err << "The directory " << options.directory << " holds the resource set: choose another.\n";
            return 1;
        }
    }
    const File audioVolume = fs.openReadOnly(inspection.audioVolume);
    const std::optional<std::uint64_t> audioSize = audioVolume.size();
    if (!audioSize) {
        err << formatMessage(ExitCode::CannotOpenAudioVolume);
        return 1;
    }
    AudioVolumeReading audio;
    audio.size = *audioSize;
    audio.reader.attach(audioVolume);
    std::map<std::uint32_t, WrittenResource> written;  // by offset in the audio volume
    const std::vector<std::vector<std::string>> names = extractedFileNames(inspection);
    int status = 0;
    // Every entry is read, in the conversion's order, so that each is read with the state the
    // conversion would carry into it; a file is written for each resource it would make.
    for (std::size_t m = 0; m < inspection.maps.size(); ++m) {
        const MapReport& map = inspection.maps[m];
        for (std::size_t i = 0; i < map.entries.size() && status == 0; ++i) {
            const std::string& name = names[m][i];
            const std::uint32_t offset = map.entries[i].offset;
            const std::string path = makePath(directory, name);
            std::optional<EntrySink> sinkMade;
            try {
                EntrySink& sink = sinkMade.emplace(fs, path, audio, written, offset,
                                                   options.rate != 0 ? options.rate : kDefaultRate);
                if (readResource(audio, offset, &sink, options.eightBit).kind == ResourceKind::Invalid) continue;
                if (const std::string* earlier = sink.sameAs()) {
                    out << name << ": the same resource as " << *earlier << '\n';
                    continue;
                }
                if (!sink.finish()) {
                    if (!sink.fileCreated() && fs.lookUp(path).presence == Presence::Found) {
                        err << directory << name << " exists already: no file is replaced.\n";
                    } else {
                        err << "Can not write " << directory << name << ".\n";
                    }
                    status = 1;
                    break;
                }
                written.insert_or_assign(offset, sink.written(name));
                out << name;
                if (sink.truncated()) out << ": cut at 4 GiB, the most a WAVE file holds";
                out << '\n';
            } catch (const Failure& failure) {
                err << name << ": " << failure.what();
                status = 1;
            } catch (const std::bad_alloc&) {
                // A file cut short would not hold the resource: it goes.
                const bool created = sinkMade && sinkMade->fileCreated();
                sinkMade.reset();
                if (created) fs.remove(path);
                err << "Not enough memory to extract " << directory << name << ".\n";
                return 1;
            }
        }
    }
    return status;
}

}  // namespace velmoran
