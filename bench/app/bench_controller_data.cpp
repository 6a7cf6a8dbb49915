// Start-up and per-message costs of the controller's data: catalogue loading
// and lookup, voices.xml reading, and the text preparation of every stretch.
#include "langvoice.h"
#include "maincontroller.h"
#include "translator.h"

#include <QDir>
#include <QString>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <fstream>

namespace {

std::string catalogue()
{
    // The catalogue is read from the source tree through NELVO_SOURCE_DIR, so no installed root is
    // needed.
    return std::string(NELVO_SOURCE_DIR) + "/data/opt/nelvo/Distrib/Data/NelvoTranslate.xml";
}

void BM_CatalogueInit(benchmark::State& state)
{
    // A new Translator in each iteration times the whole parse, not just a refill.
    for (auto _ : state) {
        Translator t;
        benchmark::DoNotOptimize(t.Init(catalogue()));
    }
}
BENCHMARK(BM_CatalogueInit);

void BM_CatalogueLookup(benchmark::State& state)
{
    Translator t;
    // Only the lookup is timed; the catalogue is loaded once, outside the loop.
    t.Init(catalogue());
    t.SetLanguage("fra");
    for (auto _ : state)
        benchmark::DoNotOptimize(t.GetString("WAIT_FOR_OCR_TO_COMPLETE"));
}
BENCHMARK(BM_CatalogueLookup);

void BM_ReadVoicesXml(benchmark::State& state)
{
    const std::string path = QDir::tempPath().toStdString() + "/bench_voices.xml";
    // There are state.range(0) combinations (4 or 64), the even-indexed ones enabled, each with
    // two identical voices. The file is written once, and only reading it back plus FillLanguages
    // is timed.
    std::vector<LangVoiceComb> list(state.range(0));
    for (size_t i = 0; i < list.size(); ++i) {
        list[i].bEnabled = i % 2 == 0;
        LangVoice v;
        v.nEngine = 1;
        v.sLanguage = "eng";
        v.sName = QString("voice%1").arg(i);
        list[i].vVoices = {v, v};
    }
    WriteLangVoiceSettings(list, path);
    for (auto _ : state) {
        std::vector<LangVoiceComb> back;
        ReadLangVoiceSettings(back, path);
        std::vector<LangVoice> langs;
        FillLanguages(back, langs);
        benchmark::DoNotOptimize(langs.size());
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_ReadVoicesXml)->Arg(4)->Arg(64);

void BM_PrepareStretch(benchmark::State& state)
{
    QString text;
    // Twenty copies of an 81-character sentence with four numbers give a stretch of 1,620
    // characters.
    for (int i = 0; i < 20; ++i)
        text += "The order number 4711 was sent on 2024 to customer 1234567 at the usual address. ";
    for (auto _ : state)
        benchmark::DoNotOptimize(MainController::prepareTextToSpeak(text));
}
BENCHMARK(BM_PrepareStretch);

} // namespace

BENCHMARK_MAIN();
