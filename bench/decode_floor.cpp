// The processor time the conversion cannot avoid beyond reading and writing: decoding every
// ADPCM block and every DPCM code of a benchmark set with the project's own decoders, on one
// core. Reads the peers directory make_bench_set wrote (one WAVE file per block size, with all
// that size's blocks, and the DPCM codes of every DPCM resource) and prints the seconds of
// processor time the decoding took, the best of a few passes.
// Usage: decode_floor PEERS_DIRECTORY
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/adpcm_decoder.h"
#include "audio/conversion.h"
#include "audio/dpcm.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

double processorSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A WAVE file as make_bench_set writes its peers: the RIFF and WAVE heads, a "fmt " chunk
// with the ADPCM extension, then the data chunk.
struct Peer {
    Bytes file;
    std::size_t extension = 0;
    std::size_t extensionLength = 0;
    std::size_t data = 0;
    std::size_t dataLength = 0;
    std::uint16_t blockAlign = 0;
};

Peer parse(Bytes file) {
    Peer peer;
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::uint32_t length = velmoran::readLe32(file.data() + at + 4);
        if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at) + 4,
                       "fmt ")) {
            peer.blockAlign = velmoran::readLe16(file.data() + at + 8 + velmoran::kBlockAlignOffset);
            peer.extension = at + 8 + velmoran::kExtensionSizeOffset + 2;
            peer.extensionLength = length - velmoran::kExtensionSizeOffset - 2;
        } else if (std::equal(file.begin() + static_cast<std::ptrdiff_t>(at),
                              file.begin() + static_cast<std::ptrdiff_t>(at) + 4, "data")) {
            peer.data = at + 8;
            peer.dataLength = std::min<std::size_t>(length, file.size() - peer.data);
        }
        at += 8 + length + (length & 1);
    }
    peer.file = std::move(file);
    return peer;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: decode_floor PEERS_DIRECTORY\n");
        return 2;
    }
    std::vector<Peer> peers;
    Bytes dpcm;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        if (entry.path().extension() == ".wav") peers.push_back(parse(readAll(entry.path())));
        if (entry.path().filename() == "dpcm.bin") dpcm = readAll(entry.path());
    }
    // Decoded a piece at a time into one buffer, as the conversion decodes into its write
    // buffers: the samples stay in the cache, and the time is the decoding's own.
    Bytes samples(4 * velmoran::kPieceSize);
    double best = 1e30;
    for (int pass = 0; pass < 5; ++pass) {
        const double start = processorSeconds();
        for (const Peer& peer : peers) {
            velmoran::AdpcmDecoder decoder;
            decoder.setAdpcmParameters(peer.file.data() + peer.extension, peer.extensionLength);
            const std::size_t piece = (velmoran::kPieceSize / peer.blockAlign) * peer.blockAlign;
            for (std::size_t at = 0; at < peer.dataLength; at += piece) {
                velmoran::decodeWaveBlocks(decoder, peer.file.data() + peer.data + at,
                                           std::min(piece, peer.dataLength - at), peer.blockAlign, samples.data());
            }
        }
        std::uint8_t accumulator = velmoran::kDpcmStart;
        for (std::size_t at = 0; at < dpcm.size(); at += velmoran::kPieceSize) {
            accumulator = velmoran::decodeDpcm(dpcm.data() + at, std::min(velmoran::kPieceSize, dpcm.size() - at),
                                               samples.data(), accumulator);
        }
        best = std::min(best, processorSeconds() - start);
    }
    std::printf("%.4f\n", best);
    return 0;
}
