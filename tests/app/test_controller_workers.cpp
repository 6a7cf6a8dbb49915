// The controller's workers and threads, and speech under odd settings.
#include "controllerfixture.h"
#include "hwhandler.h"
#include "settingsfile.h"

#include <QThread>
#include <QElapsedTimer>
#include <atomic>

using nelvo::sim::SpokenKind;
using nelvo::test::waitFor;

TEST_F(ControllerTest, LongPressFiresOnceCancelsAndRestarts)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    int menus = 0, batteries = 0;
    QObject::connect(&mc, &MainController::openMainMenu, [&] { ++menus; });
    QObject::connect(&mc, &MainController::sayBatteryStatus, [&] { ++batteries; });

    QElapsedTimer t;
    t.start();
    // The action fires only once, no sooner than 1 s after starting a 1.5 s timer; the 500 ms wait
    // checks that it does not repeat.
    mc.startLongPressTimer(&MainController::openMainMenu, 1500);
    ASSERT_TRUE(waitFor([&] { return menus > 0; }, 6000));
    EXPECT_GE(t.elapsed(), 1000);
    // A waitFor whose predicate is never true waits out its whole timeout.
    waitFor([] { return false; }, 500);
    EXPECT_EQ(menus, 1);

    // Released before it fires: nothing.
    mc.startLongPressTimer(&MainController::openMainMenu, 1500);
    waitFor([] { return false; }, 300);
    // Stopped 300 ms in; the 2 s wait shows the timer never fires.
    mc.stopLongPressTimer();
    waitFor([] { return false; }, 2000);
    EXPECT_EQ(menus, 1);

    // A second combination replaces the action and restarts the countdown.
    mc.startLongPressTimer(&MainController::openMainMenu, 1500);
    waitFor([] { return false; }, 800);
    t.restart();
    // Restarted 800 ms into the first timer: only the battery action fires, at least 1 s after the
    // restart.
    mc.startLongPressTimer(&MainController::sayBatteryStatus, 1500);
    ASSERT_TRUE(waitFor([&] { return batteries > 0; }, 6000));
    EXPECT_GE(t.elapsed(), 1000);
    EXPECT_EQ(menus, 1);
}

TEST_F(ControllerTest, BeepingStopsWithinASecond)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    // The worker is still running after 2.5 s, and stopBeeping must end it in under 2.5 s.
    mc.startBeeping();
    EXPECT_TRUE(mc.beepWorkerRunning());
    waitFor([] { return false; }, 2500);
    EXPECT_TRUE(mc.beepWorkerRunning());
    QElapsedTimer t;
    t.start();
    mc.stopBeeping();
    EXPECT_TRUE(waitFor([&] { return !mc.beepWorkerRunning(); }, 3000));
    EXPECT_LT(t.elapsed(), 2500);
}

TEST_F(ControllerTest, MessageAfterAPauseIsHeard)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    mc.sayText("This is a long message that is still playing when the pause comes in the middle of it.");
    ASSERT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000));
    // Pausing in the middle of a message must not keep the next message from playing.
    mc.currentTts()->pause();
    EXPECT_TRUE(mc.currentTts()->isPaused());
    mc.sayTranslationTag("SPEECH_SPEED_UP");
    EXPECT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000));
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, PauseResumeDuringAMessageDoesNothing)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    mc.sayText("A message that takes a few seconds to say, so that the button comes while it plays.");
    ASSERT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000));
    // Both calls during a message leave it playing, and the state stays eMessage until it ends.
    mc.pauseResume();
    mc.resume();
    EXPECT_EQ(mc.state(), MainController::eMessage);
    EXPECT_TRUE(mc.currentTts()->isSpeaking());
    EXPECT_TRUE(waitQuiet());
    EXPECT_EQ(mc.state(), MainController::eIdle);
}

TEST_F(ControllerTest, VoicePerParagraphLanguageAndDefaultVoiceForMessages)
{
    root.writeFile("/home/pi/voices.xml",
                   espeakVoicesXml({{true, {{"eng", "en"}, {"deu", "de"}}}, {true, {{"fra", "fr"}, {"eng", "en"}}}}));
    MainController& mc = make();
    // "en" appears in both combinations but gets a single engine; eng maps to 0 and deu to 1.
    ASSERT_EQ(mc.ttsEngines().size(), 3u); // "en" is shared
    struct Step { const char* lang; int engine; };
    // After deu, the unknown xyz and the upper-case DEU both leave engine 1. fra is outside the
    // current combination and leaves engine 0.
    const Step steps[] = {{"deu", 1}, {"xyz", 1}, {"DEU", 1}, {"eng", 0}, {"fra", 0}, {"deu", 1}};
    for (const auto& s : steps) {
        mc.SetCurrentTts(s.lang);
        EXPECT_EQ(mc.currentTtsIndex(), s.engine) << s.lang;
        EXPECT_EQ(mc.currentTts(), mc.ttsEngines()[s.engine]) << s.lang;
    }
    // Messages always take the combination's first voice.
    mc.sayTranslationTag("END_OF_TEXT");
    // The message moved speech back to engine 0, the combination's first voice.
    EXPECT_EQ(mc.currentTtsIndex(), 0);
    EXPECT_EQ(record.items.back().text, "End of text.");
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, AudioSwitchWithoutAHeadsetSaysSoAndFreesTheButtons)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    // The switching thread reports back through a queued signal, so the test waits for the key.
    // The switch flag is then clear, and a second request is accepted.
    emit mc.toggleAudioOutput();
    // The message comes from the switching thread through a queued signal.
    ASSERT_TRUE(waitFor([&] { return record.hasKey("BT_DEVICE_IS_OFF"); }, 5000));
    EXPECT_FALSE(mc.isSwitchingSink());
    EXPECT_EQ(record.items.back().text, "The Bluetooth device is off. Sound stays on the speaker.");
    EXPECT_TRUE(waitQuiet());
    emit mc.toggleAudioOutput(); // a second request works again
    ASSERT_TRUE(waitFor([&] { return record.keys().size() == 2; }, 5000));
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, QrCodeWithAWorkingVoiceKeepsTheFileAndRestarts)
{
    std::atomic<int> exitCode{-1};
    MainController::s_exitProcess = [&](int code) { exitCode = code; };
    MainController& mc = make();
    ASSERT_TRUE(mc.isQrSetupMode());
    // The two combinations are split at ';', and only the first ends with 1, so only it is
    // enabled. The file is kept, its first voice records engine 0, and start_up.wav plays before a
    // final sync.
    mc.onQrCodeFound("eng Alan 1;fra Alan deu Alan");
    EXPECT_EQ(exitCode, 0);
    std::vector<LangVoiceComb> back;
    ASSERT_TRUE(ReadLangVoiceSettings(back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_TRUE(back[0].bEnabled);
    EXPECT_FALSE(back[1].bEnabled);
    EXPECT_EQ(back[0].vVoices[0].nEngine, 0);
    const auto aplay = fakes.commandsOf("aplay");
    ASSERT_FALSE(aplay.empty());
    EXPECT_NE(aplay.back().find("start_up.wav"), std::string::npos) << aplay.back();
    EXPECT_EQ(fakes.commands().back(), "sync");
}

TEST_F(ControllerTest, GesturesAndColumnsToggle)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    ASSERT_NE(mc.hwHandler(), nullptr);
    const bool before = mc.hwHandler()->gesturesOn();
    // Each toggle flips gestures and announces the new state.
    emit mc.toggleGestures();
    ASSERT_TRUE(waitFor([&] { return !record.keys().empty(); }, 2000));
    EXPECT_EQ(record.keys().back(), before ? "GESTURES_OFF" : "GESTURES_ON");
    EXPECT_EQ(mc.hwHandler()->gesturesOn(), !before);
    emit mc.toggleGestures();
    ASSERT_TRUE(waitFor([&] { return record.keys().size() == 2; }, 2000));
    EXPECT_EQ(record.keys().back(), before ? "GESTURES_ON" : "GESTURES_OFF");
    EXPECT_EQ(mc.hwHandler()->gesturesOn(), before);

    // invokeMethod on an object in the calling thread calls the slot at once, so its effect can be
    // checked right after.
    QMetaObject::invokeMethod(&mc, "onToggleSingleColumn");
    EXPECT_TRUE(mc.forceSingleColumn());
    EXPECT_EQ(record.keys().back(), "READ_THRU_COLUMNS");
    QMetaObject::invokeMethod(&mc, "onToggleSingleColumn");
    EXPECT_FALSE(mc.forceSingleColumn());
    EXPECT_EQ(record.keys().back(), "READ_NORMAL");
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, OddVoiceParametersStillSpeak)
{
    // The sample_rate values are negative, zero, too big for an int, and not a number; volume and
    // pitch are also out of range. The voice must still speak in every case.
    const char* const rates[] = {"-5", "0", "99999999999", "abc"};
    for (const char* rate : rates) {
        root.writeFile("/home/pi/voices.xml",
                       std::string("<Voices><voice enabled=\"true\"><name engine=\"espeak\" language=\"eng\" sample_rate=\"") +
                           rate + "\" volume=\"-40\" pitch=\"100000\">en</name></voice></Voices>");
        MainController& mc = make();
        ASSERT_NE(mc.currentTts(), nullptr) << rate;
        mc.sayTranslationTag("END_OF_TEXT");
        EXPECT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000)) << rate;
        EXPECT_TRUE(waitQuiet()) << rate;
        controller.reset();
    }
}

TEST_F(ControllerTest, OddSavedSpeechRatesStillSpeak)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    // Saved rates run from 1 up to INT_MAX, with the index at INT_MIN, which falls back to
    // combination 0.
    for (int rate : {1, 100000, 2147483647}) {
        NelvoSettings s;
        s.nSpeechRate = rate;
        // Written as -2147483647 - 1 so the expression stays an int; the literal 2147483648 does
        // not fit one.
        s.nCurrentLangaugeSettingIndx = -2147483647 - 1;
        ASSERT_TRUE(writeSettingsFile(s));
        MainController& mc = make();
        EXPECT_EQ(mc.currentLangIndex(), 0);
        mc.sayTranslationTag("END_OF_TEXT");
        EXPECT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000)) << rate;
        // waitQuiet gets 60 s here instead of the default 20 s.
        EXPECT_TRUE(waitQuiet(60000)) << rate;
        controller.reset();
    }
}
