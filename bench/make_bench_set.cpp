// Writes a resource set of about the given size for the benchmark: utterance-sized
// resources, about 70% of the bytes Microsoft ADPCM WAVE files of three block sizes, the
// rest DPCM and plain sound resources, spread over 50 numbered map files and an index with
// embedded maps. Beside it, one WAVE file per block size holding all that size's blocks,
// for decoders that are timed on the same bytes, and the codes of every DPCM resource.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "audio/sound_header.h"
#include "tests/support/fixture_builder.h"

using namespace velmoran::fixtures;

namespace {

struct Utterance {
    Bytes resource;
    std::uint16_t blockAlign = 0;  // 0 for a sound resource
    Bytes blocks;
    std::uint64_t samples = 0;
};

// A pool of distinct utterances, reused across the set so that encoding stays cheap.
std::vector<Utterance> makePool() {
    std::vector<Utterance> pool;
    const std::uint16_t aligns[] = {256, 512, 1024};
    const std::uint32_t rates[] = {11025, 22050, 44100};
    for (std::uint32_t i = 0; i < 24; ++i) {
        const AdpcmFormat format{rates[i % 3], aligns[i % 3]};
        const std::size_t count = format.sampleRate * (5 + i % 20) / 10;  // 0.5 to 2.4 s
        Utterance wave;
        wave.blockAlign = format.blockAlign;
        wave.blocks = encodeAdpcm(testSignal(count, i), format);
        wave.resource = waveFile(adpcmFmtData(format), wave.blocks);
        wave.samples = count;
        pool.push_back(wave);
    }
    for (std::uint32_t i = 0; i < 16; ++i) {
        const Bytes samples = eightBitSamples(testSignal(11025 * (4 + i % 12) / 10, 100 + i));
        Utterance sound;
        sound.resource = i % 2 == 0 ? soundResource(0x01, encodeDpcm(samples)) : soundResource(0x00, samples);
        pool.push_back(sound);
    }
    return pool;
}

void write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_bench_set DIRECTORY PEERS_DIRECTORY MEGABYTES\n";
        return 2;
    }
    const std::string directory = argv[1];
    const std::string peers = argv[2];
    const std::uint64_t target = std::strtoull(argv[3], nullptr, 10) << 20;
    std::filesystem::create_directories(directory);
    std::filesystem::create_directories(peers);

    const std::vector<Utterance> pool = makePool();
    std::ofstream volume(directory + "/RESOURCE.AUD", std::ios::binary | std::ios::trunc);
    std::vector<std::vector<std::uint32_t>> maps(60);
    std::map<std::uint16_t, Bytes> peerBlocks;
    Bytes dpcmCodes;
    std::uint64_t size = 0;
    std::uint64_t waveBytes = 0;
    std::uint64_t adpcmSamples = 0;
    for (std::size_t n = 0; size < target; ++n) {
        // As many WAVE files as sound resources: being larger, they make about 70% of the bytes.
        const Utterance& u = (n % 2 == 0) ? pool[(n / 2 * 7) % 24] : pool[24 + (n / 2 * 3) % 16];
        maps[n % maps.size()].push_back(static_cast<std::uint32_t>(size));
        volume.write(reinterpret_cast<const char*>(u.resource.data()), static_cast<std::streamsize>(u.resource.size()));
        size += u.resource.size();
        if (u.blockAlign != 0) {
            waveBytes += u.resource.size();
            adpcmSamples += u.samples;
            append(peerBlocks[u.blockAlign], u.blocks);
        } else if ((u.resource[velmoran::kSoundFlagsOffset] & velmoran::kDpcmFlag) != 0) {
            dpcmCodes.insert(dpcmCodes.end(), u.resource.begin() + velmoran::kSoundHeaderSize, u.resource.end());
        }
    }
    volume.close();
    // 50 numbered map files, 10 embedded maps.
    for (std::size_t m = 0; m < 50; ++m) {
        write(directory + "/" + std::to_string(100 + m) + ".MAP", numberedMap(static_cast<std::uint16_t>(100 + m), maps[m]));
    }
    Bytes resource(512, 0);
    std::vector<std::uint32_t> offsets;
    for (std::size_t m = 50; m < maps.size(); ++m) {
        offsets.push_back(static_cast<std::uint32_t>(resource.size()));
        append(resource, embeddedMap(static_cast<std::uint16_t>(1000 + m), maps[m]));
        if (resource.size() % 2 != 0) resource.push_back(0);
    }
    write(directory + "/RESOURCE.000", resource);
    write(directory + "/RESOURCE.MAP", resourceIndex(offsets));
    for (const auto& [align, blocks] : peerBlocks) {
        const AdpcmFormat format{22050, align};
        write(peers + "/adpcm-" + std::to_string(align) + ".wav", waveFile(adpcmFmtData(format), blocks));
    }
    write(peers + "/dpcm.bin", dpcmCodes);
    std::cout << size << " bytes, " << waveBytes * 100 / size << "% WAVE, " << adpcmSamples << " ADPCM samples\n";
    return 0;
}
