// The computing behind one page and one whole update, without the line:
// the frame check over a page, building a page frame and the closing
// frame, and the whole 248-page image read from memory and framed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "image/update_image.h"
#include "protocol/protocol.h"
#include "support/images.h"

namespace {

using namespace quendal;
using test::Page;
using test::RandomPage;

// A microcode image of every page up to the bound, as the file holds it.
std::vector<std::uint8_t> FullFirmwareImage() {
    return test::ImageBytes(static_cast<std::uint8_t>(ImageKind::Firmware), test::RandomPages(kPageBound, 1));
}

void BM_FrameCheck(benchmark::State& state) {
    const Page page = RandomPage(1);
    unsigned number = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(FrameCheck(number, page));
        number = (number + 1) % kPageBound;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPageNumberSize + kPageSize));
}
BENCHMARK(BM_FrameCheck);

void BM_MakePageFrame(benchmark::State& state) {
    const Page page = RandomPage(2);
    unsigned number = 0;
    for (auto _ : state) {
        PageFrame frame = MakePageFrame(number, page);
        benchmark::DoNotOptimize(frame);
        number = (number + 1) % kPageBound;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFrameSize));
}
BENCHMARK(BM_MakePageFrame);

void BM_MakeClosingFrame(benchmark::State& state) {
    unsigned number = 0;
    for (auto _ : state) {
        PageFrame frame = MakeClosingFrame(number);
        benchmark::DoNotOptimize(frame);
        number = (number + 1) % kPageBound;
    }
}
BENCHMARK(BM_MakeClosingFrame);

// What the updater computes for a whole update: the image checked and
// copied in, then every page taken out and framed.
void BM_WholeImageFramed(benchmark::State& state) {
    const std::vector<std::uint8_t> file = FullFirmwareImage();
    for (auto _ : state) {
        UpdateImage image;
        if (image.Load(file) != ImageStatus::Ok) {
            state.SkipWithError("the image did not load");
            break;
        }
        Page data{};
        unsigned number = image.FirstPageNumber();
        while (image.NextPage(data)) {
            PageFrame frame = MakePageFrame(number++, data);
            benchmark::DoNotOptimize(frame);
        }
    }
    state.counters["pages"] = kPageBound;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_WholeImageFramed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
