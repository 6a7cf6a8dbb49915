/*
 * Tests MainController end to end: voice selection at start-up from voices.xml and the settings
 * file, QR setup when no voice exists, catalogue messages, voice cycling, rate, pitch and text
 * preparation. Each test writes its inputs into the temporary root and builds a controller. It
 * then checks the record of speech, the shell commands the fakes saw and the files left behind.
 */
#include "controllerfixture.h"
#include "hwhandler.h"
#include "settingsfile.h"

#include <QThread>
#include <QElapsedTimer>
#include <atomic>

using nelvo::sim::SpokenKind;
using nelvo::test::waitFor;

TEST_F(ControllerTest, MessagesComeFromTheCatalogueInTheVoiceLanguage)
{
    struct Case { const char* lang; const char* voice; const char* key; const char* text; };
    const Case cases[] = {
        {"eng", "en", "KEYS_LOCK_ON", "Keys locked."},
        {"fra", "fr", "MENU_EXIT", "Quitter"},
        {"deu", "de", "END_OF_TEXT", "Ende des Textes."},
        {"spa", "es", "TOP_OF_TEXT", "Inicio del texto."},
        {"ita", "it", "END_OF_TEXT", "End of text."}, // no Italian text: English
        {"eng", "en", "NO_SUCH_KEY", "NO_SUCH_KEY"},   // no entry: the key itself
    };
    for (const auto& c : cases) {
        // Each case rewrites voices.xml with one enabled combination and builds a fresh
        // controller, which is reset at the end of the loop.
        root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{c.lang, c.voice}}}}));
        MainController& mc = make();
        // One enabled combination with one voice gives exactly one engine and no QR mode.
        ASSERT_FALSE(mc.isQrSetupMode());
        ASSERT_EQ(mc.ttsEngines().size(), 1u);
        ASSERT_NE(mc.currentTts(), nullptr);
        // Cleared after start-up so only the requested message is counted.
        record.items.clear();
        mc.sayTranslationTag(c.key);
        EXPECT_EQ(mc.state(), MainController::eMessage);
        ASSERT_EQ(record.items.size(), 1u);
        EXPECT_EQ(record.items[0].text, QString::fromUtf8(c.text)) << c.lang;
        EXPECT_EQ(record.items[0].key, c.key);
        EXPECT_EQ(record.items[0].kind, SpokenKind::Message);
        // The message really plays and the state returns when it ends.
        EXPECT_TRUE(waitFor([&] { return mc.currentTts()->isSpeaking(); }, 10000)) << c.lang;
        EXPECT_TRUE(waitQuiet()) << c.lang;
        EXPECT_EQ(mc.state(), MainController::eIdle);
        controller.reset();
    }
}

TEST_F(ControllerTest, QrSetupWithoutVoices)
{
    struct Case { std::string xml; };
    // Missing, broken, and usable-looking files without any voice all need the QR code.
    const Case cases[] = {{""}, {"<Voices><voice"}, {"<Voices><voice enabled=\"true\"/></Voices>"}};
    for (const auto& c : cases) {
        // The empty case comes first and writes nothing, so voices.xml is truly absent; later
        // cases overwrite it.
        if (!c.xml.empty())
            root.writeFile("/home/pi/voices.xml", c.xml);
        MainController& mc = make();
        EXPECT_TRUE(mc.isQrSetupMode());
        EXPECT_TRUE(mc.ttsEngines().empty());
        EXPECT_EQ(mc.currentTts(), nullptr);
        // With no engine, none of these calls hands anything to speech.
        mc.sayTranslationTag("PLACE_DOC"); // only a warning in the log
        mc.nextWord();
        mc.pauseResume();
        EXPECT_TRUE(record.items.empty());
        controller.reset();
        // Nothing was read, so nothing of the user's settings is overwritten.
        EXPECT_FALSE(root.exists("/home/pi/NelvoSettings.xml"));
    }
}

TEST_F(ControllerTest, QrPromptsCycleAndStopWhenACodeIsFound)
{
    std::atomic<int> exitCode{-1};
    // The hook replaces process exit so the test can read the code.
    MainController::s_exitProcess = [&](int code) { exitCode = code; };
    MainController& mc = make();
    ASSERT_TRUE(mc.isQrSetupMode());
    // No prompt plays right after start; within 12 s the English and then the French prompt play.
    EXPECT_TRUE(fakes.commandsOf("aplay").empty()); // the prompts wait 4 s
    ASSERT_TRUE(waitFor([&] { return fakes.commandsOf("aplay").size() >= 2; }, 12000));
    const auto prompts = fakes.commandsOf("aplay");
    EXPECT_NE(prompts[0].find("BarcodePromptEnglish.wav"), std::string::npos) << prompts[0];
    EXPECT_NE(prompts[1].find("BarcodePromptFrench.wav"), std::string::npos) << prompts[1];

    // A Cerence voice that cannot come up: the file goes, the error sound plays.
    fakes.clear();
    mc.onQrCodeFound("eng NoSuchVoiceAnywhere 1");
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(mc.beepWorkerRunning());
    EXPECT_FALSE(root.exists("/home/pi/voices.xml"));
    const auto cmds = fakes.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds.front(), "killall aplay");
    EXPECT_NE(cmds[cmds.size() - 2].find("error1.wav"), std::string::npos) << cmds[cmds.size() - 2];
    EXPECT_EQ(cmds.back(), "sync");
}

TEST_F(ControllerTest, QrCodesThatGiveNoVoiceEndWithTheErrorSound)
{
    // Empty (nothing written), only separators, only a flag, control characters.
    const char* const codes[] = {"", ";;;", "1", "\x01\x02 1"};
    for (const char* code : codes) {
        std::atomic<int> exitCode{-1};
        MainController::s_exitProcess = [&](int c) { exitCode = c; };
        MainController& mc = make();
        // Cleared after start-up; each code must still exit with 0, play error1.wav and leave no
        // voices.xml.
        fakes.clear();
        mc.onQrCodeFound(QString::fromUtf8(code));
        EXPECT_EQ(exitCode, 0) << code;
        const auto aplay = fakes.commandsOf("aplay");
        ASSERT_FALSE(aplay.empty()) << code;
        EXPECT_NE(aplay.back().find("error1.wav"), std::string::npos) << code;
        EXPECT_FALSE(root.exists("/home/pi/voices.xml")) << code;
        controller.reset();
    }
}

TEST_F(ControllerTest, AVoiceThatDidNotComeUpNeverLeavesAMessageHanging)
{
    // A Cerence voice the engine does not have: created, but not initialised.
    root.writeFile("/home/pi/voices.xml",
                   "<Voices><voice enabled=\"true\"><name language=\"eng\">NoSuchVoice</name></voice></Voices>");
    // The name element has no engine attribute. The engine exists but is not initialised, so the
    // message must not leave eMessage set, and waiting must return within 1 s.
    MainController& mc = make();
    ASSERT_NE(mc.currentTts(), nullptr);
    EXPECT_FALSE(mc.currentTts()->m_bInitialized);
    mc.sayTranslationTag("PLACE_DOC");
    EXPECT_NE(mc.state(), MainController::eMessage);
    QElapsedTimer t;
    t.start();
    mc.waitForSayTextFinished();
    EXPECT_LT(t.elapsed(), 1000);
}

TEST_F(ControllerTest, StartUpSelectionAndSettings)
{
    // Combinations [enabled, enabled, disabled]; the saved index points at the disabled one.
    root.writeFile("/home/pi/voices.xml",
                   espeakVoicesXml({{true, {{"eng", "en"}}}, {true, {{"fra", "fr"}, {"deu", "de"}}}, {false, {{"spa", "es"}}}}));
    NelvoSettings saved;
    saved.nCurrentLangaugeSettingIndx = 2;
    saved.nSpeechRate = 300;
    saved.bKeyLock = true;
    ASSERT_TRUE(writeSettingsFile(saved));
    {
        MainController& mc = make();
        EXPECT_EQ(mc.currentLangIndex(), 0); // the search wraps to the next enabled one
        // One engine per voice across all combinations, the disabled one included: 1 + 2 + 1 = 4.
        EXPECT_EQ(mc.ttsEngines().size(), 4u);
        EXPECT_EQ(mc.currentTtsIndex(), 0);
        EXPECT_TRUE(mc.keyLock());
        EXPECT_EQ(mc.speechRate(), 300);
        EXPECT_EQ(mc.currentTts()->getSpeechRate(), 300);
        EXPECT_EQ(mc.translator().language(), "eng");
        controller.reset();
    }
    // Destroying the controller saved the corrected index 0 with the other values unchanged.
    const NelvoSettings after = readSettingsFile();
    EXPECT_EQ(after.nCurrentLangaugeSettingIndx, 0);
    EXPECT_EQ(after.nSpeechRate, 300);
    EXPECT_EQ(after.bKeyLock, true);

    // A damaged settings file is gone after start-up; defaults apply.
    root.writeFile("/home/pi/NelvoSettings.xml", "<?xml version=\"1.0\"?><opencv_storage><nSpeechRate>1");
    MainController& mc = make();
    EXPECT_FALSE(root.exists("/home/pi/NelvoSettings.xml"));
    EXPECT_EQ(mc.speechRate(), -1);
    EXPECT_FALSE(mc.keyLock());
}

TEST_F(ControllerTest, NoEnabledCombinationSpeaksThroughTheFirstWithVoices)
{
    // The only enabled combination is empty and the others are disabled. The first combination
    // with voices, index 1, is used, so the message comes in French.
    root.writeFile("/home/pi/voices.xml",
                   espeakVoicesXml({{true, {}}, {false, {{"fra", "fr"}}}, {false, {{"eng", "en"}}}}));
    MainController& mc = make();
    EXPECT_FALSE(mc.isQrSetupMode());
    EXPECT_EQ(mc.currentLangIndex(), 1);
    ASSERT_NE(mc.currentTts(), nullptr);
    mc.sayTranslationTag("END_OF_TEXT");
    ASSERT_FALSE(record.items.empty());
    EXPECT_EQ(record.items.back().text, "Fin du texte.");
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, VoiceCyclingAnnouncesAndPersists)
{
    root.writeFile("/home/pi/voices.xml",
                   espeakVoicesXml({{true, {{"eng", "en"}}}, {true, {{"fra", "fr"}, {"deu", "de"}}}, {false, {{"spa", "es"}}}}));
    NelvoSettings saved;
    saved.nCurrentLangaugeSettingIndx = 1;
    ASSERT_TRUE(writeSettingsFile(saved));
    MainController& mc = make();
    ASSERT_EQ(mc.currentLangIndex(), 1);
    EXPECT_EQ(mc.translator().language(), "fra");

    struct Step { int index; const char* announcement; const char* lang; };
    // Toggling from 1 goes 0, 1, 0 and skips the disabled combination 2. Each step is announced in
    // its language, saved, and selects the engine of that combination's first voice.
    const Step steps[] = {{0, "Voice, en", "eng"}, {1, "Voix automatiques, fr, de", "fra"}, {0, "Voice, en", "eng"}};
    for (const auto& s : steps) {
        record.items.clear();
        mc.onToggleVoice();
        EXPECT_EQ(mc.currentLangIndex(), s.index);
        EXPECT_EQ(mc.translator().language(), s.lang);
        ASSERT_EQ(record.items.size(), 1u);
        EXPECT_EQ(record.items[0].text, s.announcement);
        EXPECT_EQ(readSettingsFile().nCurrentLangaugeSettingIndx, s.index);
        EXPECT_EQ(mc.currentTts(), mc.ttsEngines()[s.index == 0 ? 0 : 1]);
    }
    EXPECT_TRUE(waitQuiet());

    // The languages list and enabling: the last enabled one cannot go.
    QStringList list;
    // Each entry lists "voice (language)" pairs followed by on or off.
    mc.getListOfLanguges(list);
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list[1], "fr (fra), de (deu) - on");
    EXPECT_EQ(list[2], "es (spa) - off");
    // Disabling 1 leaves 0 as the only enabled combination, so disabling 0 is refused.
    mc.toggleVoiceEnabled(1);
    mc.toggleVoiceEnabled(0); // the last enabled one: refused
    EXPECT_TRUE(g_vLangVoiceSettings[0].bEnabled);
    mc.saveVoiceSettings();
    std::vector<LangVoiceComb> back;
    ASSERT_TRUE(ReadLangVoiceSettings(back));
    EXPECT_TRUE(back[0].bEnabled);
    EXPECT_FALSE(back[1].bEnabled);
    record.items.clear();
    mc.onToggleVoice(); // a single enabled combination is selected and announced again
    EXPECT_EQ(mc.currentLangIndex(), 0);
    ASSERT_EQ(record.items.size(), 1u);
    EXPECT_EQ(record.items[0].text, "Voice, en");
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, RateAndPitch)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    // Each press moves the rate by 10 and saves it; the spoken key names the direction.
    const int before = mc.currentTts()->getSpeechRate();
    mc.speechRateUp();
    EXPECT_EQ(mc.speechRate(), before + 10);
    EXPECT_EQ(record.items.back().key, "SPEECH_SPEED_UP");
    EXPECT_EQ(readSettingsFile().nSpeechRate, before + 10);
    mc.speechRateDown();
    EXPECT_EQ(record.items.back().key, "SPEECH_SPEED_DN");
    EXPECT_EQ(mc.speechRate(), before);
    // Many presses in a row: the rate the engine reports is what is kept.
    for (int i = 0; i < 30; ++i)
        mc.changeVoiceSpeed(10);
    // After 30 presses the kept and saved rate is the one the engine reports; the test only
    // requires that it has risen.
    EXPECT_GT(mc.speechRate(), before);
    EXPECT_EQ(mc.speechRate(), mc.currentTts()->getSpeechRate());
    EXPECT_EQ(readSettingsFile().nSpeechRate, mc.speechRate());
    const int pitch = mc.getCurrentVoicePitch();
    mc.changeCurrentVoicePitch(5);
    const int atSave = mc.getCurrentVoicePitch();
    // The pitch at save time lands in the first voice of the first combination in voices.xml.
    mc.saveCurrentVoicePitch();
    EXPECT_EQ(record.items.back().text, "Pitch saved");
    std::vector<LangVoiceComb> back;
    ASSERT_TRUE(ReadLangVoiceSettings(back));
    EXPECT_EQ(back[0].vVoices[0].nPitch, atSave);
    EXPECT_GE(pitch, 0);
    EXPECT_TRUE(waitQuiet());
}

TEST_F(ControllerTest, PrepareTextAndSymbolNames)
{
    struct Case { const char* in; const char* out; };
    // Runs of four digits are left as they are; runs of five and seven digits are wrapped in spell
    // and normal escapes.
    const Case cases[] = {
        {"Call 5551234 now", "Call \x1b\\tn=spell\\5551234\x1b\\tn=normal\\ now"},
        {"In 1887 and 2024", "In 1887 and 2024"},
        {"12345", "\x1b\\tn=spell\\12345\x1b\\tn=normal\\"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MainController::prepareTextToSpeak(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;

    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    struct Name { QChar c; const char* name; };
    // Whitespace and a few Latin letters get spoken names; other characters come back as
    // themselves.
    const Name names[] = {{' ', "space"}, {'\n', "end of line"}, {'\t', "tab"}, {QChar(0xD8), "o with stroke"},
                          {QChar(0xF8), "o with stroke"}, {QChar(0xC6), "a e ligature"}, {QChar(0xE5), "a with ring"},
                          {'x', "x"}, {QChar(0xE9), "\xc3\xa9"}};
    for (const auto& n : names)
        EXPECT_EQ(mc.GetCharName(n.c), QString::fromUtf8(n.name)) << n.name;
    // Each character's name is followed by ", ", and the whole string is spoken as one Unit.
    mc.spellText("a b");
    EXPECT_EQ(record.items.back().text, "a, space, b, ");
    EXPECT_EQ(record.items.back().kind, SpokenKind::Unit);
    EXPECT_TRUE(waitQuiet());
}
