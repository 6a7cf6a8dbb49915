/*
 * Shared fixture for the controller tests. SpeechRecord registers itself as the speech observer
 * for its own lifetime and keeps every item handed to speech, in order. ControllerTest calls
 * root.installData() in SetUp. Each test writes voices.xml, often through espeakVoicesXml, and
 * then calls make(), which replaces any earlier controller. TearDown destroys the controller and
 * puts back the exit hook that was saved when the fixture was built.
 */
#pragma once
// A controller on a private root: installed data, recording fakes of the shell
// tools, real eSpeak NG voices, and a record of everything handed to speech.
#include "langvoice.h"
#include "maincontroller.h"
#include "nelvotts.h"
#include "simulationtap.h"
#include "testsupport.h"

#include <QString>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

struct Spoken
{
    nelvo::sim::SpokenKind kind;
    QString text;
    QString key;
};

class SpeechRecord : public nelvo::sim::SpeechObserver
{
public:
    SpeechRecord() { nelvo::sim::setSpeechObserver(this); }
    ~SpeechRecord() override { nelvo::sim::setSpeechObserver(nullptr); }
    void spoken(nelvo::sim::SpokenKind kind, const QString& text, const QString& key) override
    {
        items.push_back({kind, text, key});
    }
    // Keys in spoken order; items with an empty key are skipped.
    std::vector<QString> keys() const
    {
        std::vector<QString> k;
        for (const auto& s : items)
            if (!s.key.isEmpty())
                k.push_back(s.key);
        return k;
    }
    bool hasKey(const QString& key) const
    {
        for (const auto& s : items)
            if (s.key == key)
                return true;
        return false;
    }
    std::vector<Spoken> items;
};

// An eSpeak NG combination: {language, voice} pairs.
inline std::string espeakVoicesXml(const std::vector<std::pair<bool, std::vector<std::pair<const char*, const char*>>>>& combs)
{
    // The bool sets the enabled attribute. Each inner pair is a language code and a voice name,
    // inserted without escaping.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Voices>\n";
    for (const auto& c : combs) {
        xml += std::string("<voice enabled=\"") + (c.first ? "true" : "false") + "\">";
        for (const auto& v : c.second)
            xml += std::string("<name engine=\"espeak\" language=\"") + v.first + "\">" + v.second + "</name>";
        xml += "</voice>\n";
    }
    return xml + "</Voices>\n";
}

class ControllerTest : public ::testing::Test
{
protected:
    void SetUp() override { root.installData(); }
    void TearDown() override
    {
        controller.reset();
        MainController::s_exitProcess = savedExit;
    }
    MainController& make()
    {
        controller = std::make_unique<MainController>();
        return *controller;
    }
    // Waits until no message plays and the engine in use has gone quiet.
    bool waitQuiet(int timeoutMs = 20000)
    {
        return nelvo::test::waitFor(
            [this] {
                // A null engine, as in QR setup mode, counts as quiet.
                NelvoTts* t = controller->currentTts();
                return controller->state() != MainController::eMessage && (!t || !t->isSpeaking());
            },
            timeoutMs);
    }

    nelvo::test::TempRoot root;
    nelvo::test::FakeTools fakes{{"killall"}};
    // Declared before controller, so it is destroyed after it and still observes speech while the
    // controller goes away.
    SpeechRecord record;
    std::unique_ptr<MainController> controller;
    std::function<void(int)> savedExit = MainController::s_exitProcess;
};
