// Cost of growing the text model the way recognition does: one line at a time.
#include "textpage.h"

#include <benchmark/benchmark.h>

namespace {

QString line60(int i)
{
    // 60 characters of ordinary prose with a sentence end now and then.
    QString s = QStringLiteral("The quick brown fox jumps over the lazy dog again and again");
    if (i % 3 == 0)
        s[s.size() - 1] = QLatin1Char('.');
    return s;
}

void LongParagraph2000Lines(benchmark::State& state)
{
    for (auto _ : state) {
        // Each iteration builds a new page and appends 2000 lines to a single paragraph, which
        // times a long paragraph growing one line at a time.
        TextPage page;
        page.addParagraph();
        for (int i = 0; i < 2000; ++i)
            page.addParagraphLine(line60(i), "eng");
        benchmark::DoNotOptimize(page.paragraph(0).words().size());
    }
}
BENCHMARK(LongParagraph2000Lines)->Unit(benchmark::kMillisecond);

void TypicalPage40x8(benchmark::State& state)
{
    for (auto _ : state) {
        TextPage page;
        for (int p = 0; p < 40; ++p) {
            page.addParagraph();
            for (int l = 0; l < 8; ++l)
                page.addParagraphLine(line60(l), "eng");
        }
        // Completing the page and reading its text are included in the timed iteration.
        page.setCompleted();
        benchmark::DoNotOptimize(page.text().size());
    }
}
BENCHMARK(TypicalPage40x8)->Unit(benchmark::kMillisecond);

void GetTextOfGrowingParagraph(benchmark::State& state)
{
    // The 200-line paragraph is built once outside the loop; only getText(0, 0) is timed.
    TextPage page;
    page.addParagraph();
    for (int i = 0; i < 200; ++i)
        page.addParagraphLine(line60(i), "eng");
    for (auto _ : state)
        benchmark::DoNotOptimize(page.getText(0, 0).second.size());
}
BENCHMARK(GetTextOfGrowingParagraph)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
