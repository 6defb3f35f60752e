// Samples per second of the block decoder, one block at a time and several blocks at
// once, beside a plain form of the same arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "audio/adpcm_decoder.h"
#include "tests/support/fixture_builder.h"

namespace {

using velmoran::AdpcmDecoder;
using namespace velmoran::fixtures;

constexpr std::size_t kBlocks = 1024;

struct Stream {
    AdpcmFormat format;
    Bytes extension;
    Bytes blocks;
};

Stream makeStream(std::uint16_t blockAlign) {
    Stream stream;
    stream.format = {22050, blockAlign};
    const Bytes fmt = adpcmFmtData(stream.format);
    // The 16 bytes of fmt fields and the 2-byte extension size come first, so the extension begins
    // at byte 18, with the samples per block.
    stream.extension.assign(fmt.begin() + 18, fmt.end());
    stream.blocks = encodeAdpcm(testSignal(kBlocks * stream.format.samplesPerBlock(), blockAlign), stream.format);
    return stream;
}

// The arithmetic as plainly as it can be written: one sample at a time, a branch for
// every condition.
std::size_t plainDecode(const std::uint8_t* ext, const std::uint8_t* block, std::size_t length, std::uint8_t* out) {
    // Step multipliers in 256ths, looked up by the raw nibble: 230 shrinks the step to about 0.9
    // of itself, 768 triples it.
    static const int adaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
    const int samplesPerBlock = ext[0] | (ext[1] << 8);
    const int index = block[0];
    // A predictor is a pair of 16-bit coefficients, and the pairs start at byte 4 of ext: index 1
    // reads bytes 8 to 11.
    const int coef1 = static_cast<std::int16_t>(ext[4 + 4 * index] | (ext[5 + 4 * index] << 8));
    const int coef2 = static_cast<std::int16_t>(ext[6 + 4 * index] | (ext[7 + 4 * index] << 8));
    int delta = static_cast<std::int16_t>(block[1] | (block[2] << 8));
    int sample1 = static_cast<std::int16_t>(block[3] | (block[4] << 8));
    int sample2 = static_cast<std::int16_t>(block[5] | (block[6] << 8));
    std::size_t n = 0;
    auto store = [&](int sample) {
        out[2 * n] = static_cast<std::uint8_t>(sample);
        out[2 * n + 1] = static_cast<std::uint8_t>(sample >> 8);
        ++n;
    };
    // The header's second sample is the older one, so it goes out first.
    store(sample2);
    store(sample1);
    // Two samples came from the 7-byte header, so a 256-byte block gives at most 2 + 2 * 249 = 500
    // samples, or 1000 bytes.
    for (std::size_t i = 7; i < length && n < static_cast<std::size_t>(samplesPerBlock); ++i) {
        for (int nibble : {block[i] >> 4, block[i] & 15}) {
            // An odd number of samples per block ends after a high nibble, leaving the low one
            // unused.
            if (n >= static_cast<std::size_t>(samplesPerBlock)) break;
            // The nibble is a signed 4-bit code: 7 stays 7, 8 means -8 and 15 means -1.
            const int code = nibble >= 8 ? nibble - 16 : nibble;
            // The products are summed in 64 bits because two of them can pass the range of int.
            // Coefficients count in 256ths: samples 1000 and 900 with 512 and -256 give 281600 >>
            // 8 = 1100.
            const int predicted = static_cast<int>(static_cast<std::int64_t>(sample1) * coef1 + static_cast<std::int64_t>(sample2) * coef2) >> 8;
            int sample = predicted + code * delta;
            if (sample > 32767) sample = 32767;
            if (sample < -32768) sample = -32768;
            // The step changes only after it has served this sample: 100 with nibble 7 becomes
            // 61400 >> 8 = 239, while 16 with nibble 0 gives 14 and is raised to 16.
            delta = static_cast<std::int16_t>((delta * adaptation[nibble]) >> 8);
            if (delta < 16) delta = 16;
            sample2 = sample1;
            sample1 = sample;
            store(sample);
        }
    }
    return 2 * n;
}

// Decodes the stream of the benchmark's block size over and over with decodeAll, which
// returns the bytes of samples it stored, and reports samples per second.
template <typename DecodeAll>
void measure(benchmark::State& state, DecodeAll decodeAll) {
    const Stream stream = makeStream(static_cast<std::uint16_t>(state.range(0)));
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(stream.extension.data(), stream.extension.size());
    // A byte of codes yields two 2-byte samples and the 7 header bytes yield only 4 bytes, so four
    // times the input is enough room.
    std::vector<std::uint8_t> output(4 * stream.blocks.size());
    std::size_t samples = 0;
    for (auto _ : state) {
        samples += decodeAll(stream, decoder, output.data()) / 2;
        // Nothing else reads the samples, so this keeps the optimizer from dropping the work that
        // stores them.
        benchmark::DoNotOptimize(output.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}

void OneBlockAtATime(benchmark::State& state) {
    measure(state, [](const Stream& stream, AdpcmDecoder& decoder, std::uint8_t* output) {
        std::size_t produced = 0;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            // The decoder is pointed at each block before decoding it, with its output placed
            // right after the samples of the blocks before.
            decoder.setAdpcmBlock(stream.blocks.data() + b * stream.format.blockAlign, output + produced);
            produced += decoder.decodeAdpcmBlock(stream.format.blockAlign);
        }
        return produced;
    });
}

void SeveralBlocksAtOnce(benchmark::State& state) {
    measure(state, [](const Stream& stream, AdpcmDecoder& decoder, std::uint8_t* output) {
        return decoder.decodeAdpcmBlocks(stream.blocks.data(), kBlocks, stream.format.blockAlign, output);
    });
}

void PlainForm(benchmark::State& state) {
    measure(state, [](const Stream& stream, AdpcmDecoder&, std::uint8_t* output) {
        std::size_t produced = 0;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            produced += plainDecode(stream.extension.data(), stream.blocks.data() + b * stream.format.blockAlign,
                                    stream.format.blockAlign, output + produced);
        }
        return produced;
    });
}

// The arguments are block sizes in bytes, which measure reads through state.range(0).
BENCHMARK(PlainForm)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(OneBlockAtATime)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(SeveralBlocksAtOnce)->Arg(256)->Arg(512)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
