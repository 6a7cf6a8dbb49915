// The button, keypad and gesture tables on a real controller: eSpeak NG
// voices, the installed catalogues, a private root. What the dispatch did is
// seen in the messages handed to speech, the signals it emitted and the
// controller's state.
#include "controllerfixture.h"
#include "hwhandler.h"

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QThread>
#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <QWidget>
#include <map>
#include <set>

using nelvo::test::waitFor;

namespace {

// How run treats each step: Down and Up call onButton with the button mask and a pressed flag, and
// KDown and KUp do the same through onBtButton. Wait keeps the event loop running, and Gesture
// passes its number to onGesture.
enum class Act
{
    Down,   // device button mask
    Up,
    KDown,  // keypad key
    KUp,
    Wait,   // ms
    Block,  // the main thread busy for value ms; the next steps follow without events between
    Gesture,
};

// value is a button mask, keypad key number, millisecond count or gesture number, depending on
// act.
struct Step
{
    Act act;
    int value;
};

// Signals a dispatch can emit, counted in the main thread.
const char* const kSignals[] = {"toggleAudioOutput", "toggleGestures", "toggleVoice", "readHelp", "openMainMenu",
                                "sayBatteryStatus", "openBookReadMenu", "goToNextBookPage", "goToPrevBookPage"};

// One dispatch scenario: the key lock is set before the steps run, and name prefixes every failure
// message.
struct Case
{
    const char* name;
    bool keyLock;
    std::vector<Step> steps;
    std::map<std::string, int> emitted; // expected counts; every other signal 0
    std::vector<QString> keys;          // these message keys, in this order, among those spoken
    std::vector<QString> notKeys;       // and none of these
};

constexpr int kHold = 1900; // past the 1.5 s long press, with room for a busy machine

class DispatchTest : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // Two enabled espeak voices, eng and fra. The key 7 case expects currentLangIndex to
        // change, which needs more than one voice.
        root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}, {true, {{"fra", "fr"}}}}));
    }

    // Builds a fresh controller, connects a counter to every signal in kSignals and waits for
    // start-up to settle. The record is cleared last, so start-up speech never reaches check.
    void start()
    {
        MainController& mc = make();
        ASSERT_FALSE(mc.isQrSetupMode());
        // Counted through a lambda per signal so that pool-thread emissions arrive queued here.
        connectCount(&MainController::toggleAudioOutput, "toggleAudioOutput");
        connectCount(&MainController::toggleGestures, "toggleGestures");
        connectCount(&MainController::toggleVoice, "toggleVoice");
        connectCount(&MainController::readHelp, "readHelp");
        connectCount(&MainController::openMainMenu, "openMainMenu");
        connectCount(&MainController::sayBatteryStatus, "sayBatteryStatus");
        connectCount(&MainController::openBookReadMenu, "openBookReadMenu");
        connectCount(&MainController::goToNextBookPage, "goToNextBookPage");
        connectCount(&MainController::goToPrevBookPage, "goToPrevBookPage");
        waitQuiet();
        record.items.clear();
    }

    void connectCount(void (MainController::*sig)(), const std::string& name)
    {
        // counter is the context object, so these connections end when the fixture is destroyed.
        // The name is copied into each lambda, and counts is keyed the same way as kSignals.
        QObject::connect(controller.get(), sig, &counter, [this, name] { ++counts[name]; });
    }

    // After each step, pending events are processed unless a Block came earlier. After a Block,
    // the following input steps go in with no event processing between them, until a Wait clears
    // the flag. The final 200 ms wait lets long-press actions queued from timers arrive before
    // check.
    void run(const std::vector<Step>& steps)
    {
        bool busy = false;
        for (const Step& s : steps) {
            switch (s.act) {
            case Act::Down:
            case Act::Up:
                QMetaObject::invokeMethod(controller.get(), "onButton", Q_ARG(int, s.value),
                                          Q_ARG(bool, s.act == Act::Down));
                break;
            case Act::KDown:
            case Act::KUp:
                QMetaObject::invokeMethod(controller.get(), "onBtButton", Q_ARG(int, s.value),
                                          Q_ARG(bool, s.act == Act::KDown));
                break;
            case Act::Gesture:
                QMetaObject::invokeMethod(controller.get(), "onGesture", Q_ARG(int, s.value));
                break;
            case Act::Wait:
                busy = false;
                // A predicate that is never true turns waitFor into a timed wait that keeps events
                // flowing, unlike Block.
                waitFor([] { return false; }, s.value);
                break;
            case Act::Block:
                busy = true;
                QThread::msleep(static_cast<unsigned long>(s.value));
                break;
            }
            if (!busy)
                QCoreApplication::processEvents();
        }
        waitFor([] { return false; }, 200); // queued long-press actions land
    }

    // Every signal in kSignals is compared, and a signal missing from emitted must count 0. keys
    // must appear as an ordered subsequence of the spoken keys: {A,B} passes against A,X,B but
    // {B,A} fails, because the search for A starts after B. notKeys may not appear anywhere.
    void check(const Case& c)
    {
        for (const char* s : kSignals) {
            const auto it = c.emitted.find(s);
            EXPECT_EQ(counts[s], it == c.emitted.end() ? 0 : it->second) << c.name << ": " << s;
        }
        const std::vector<QString> spoken = record.keys();
        size_t at = 0;
        for (const QString& k : c.keys) {
            while (at < spoken.size() && spoken[at] != k)
                ++at;
            EXPECT_LT(at, spoken.size()) << c.name << ": " << k.toStdString() << " not spoken in order";
            ++at;
        }
        for (const QString& k : c.notKeys)
            EXPECT_EQ(std::count(spoken.begin(), spoken.end(), k), 0) << c.name << ": " << k.toStdString();
    }

    QObject counter;
    std::map<std::string, int> counts;
};

// tap presses and releases the same mask, ktap does the same for a keypad key, and cat joins step
// lists in order.
std::vector<Step> tap(int mask) { return {{Act::Down, mask}, {Act::Up, mask}}; }
std::vector<Step> ktap(int key) { return {{Act::KDown, key}, {Act::KUp, key}}; }
std::vector<Step> cat(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST_F(DispatchTest, DeviceButtons)
{
    // Masks are bit sets, so an Up of 0x06 or 0x14 releases two held buttons in one call. Several
    // cases differ only in which of two buttons went down first, and the expected result follows
    // that order.
    const Case cases[] = {
        {"rate up on release", false, tap(0x04), {}, {"SPEECH_SPEED_UP"}, {}},
        {"rate down on release", false, tap(0x10), {}, {"SPEECH_SPEED_DN"}, {}},
        {"rate keys beep under the key lock", true, cat({tap(0x04), tap(0x10)}), {}, {},
         {"SPEECH_SPEED_UP", "SPEECH_SPEED_DN"}},
        {"hold 0x01: gestures toggled, release does nothing", false,
         {{Act::Down, 0x01}, {Act::Wait, kHold}, {Act::Up, 0x01}}, {{"toggleGestures", 1}}, {}, {}},
        {"0x01 released early: no long press", false, {{Act::Down, 0x01}, {Act::Wait, 300}, {Act::Up, 0x01}, {Act::Wait, kHold}},
         {}, {}, {}},
        {"0x04 held, 0x02 pressed: main menu at once", false, {{Act::Down, 0x04}, {Act::Down, 0x02}}, {{"openMainMenu", 1}},
         {}, {}},
        {"0x04 held, 0x02 pressed under the key lock: beep", true, {{Act::Down, 0x04}, {Act::Down, 0x02}, {Act::Wait, kHold}},
         {}, {}, {}},
        {"0x02 held, 0x04 pressed: main menu after the long press", false,
         {{Act::Down, 0x02}, {Act::Down, 0x04}, {Act::Wait, kHold}, {Act::Up, 0x06}}, {{"openMainMenu", 1}}, {},
         {"SPEECH_SPEED_UP"}},
        {"0x02 alone held: battery status", false, {{Act::Down, 0x02}, {Act::Wait, kHold}, {Act::Up, 0x02}},
         {{"sayBatteryStatus", 1}}, {}, {}},
        {"0x01 then 0x04 held: audio output", false, {{Act::Down, 0x01}, {Act::Down, 0x04}, {Act::Wait, kHold}},
         {{"toggleAudioOutput", 1}}, {}, {}},
        {"0x04 then 0x01 held: audio output", false, {{Act::Down, 0x04}, {Act::Down, 0x01}, {Act::Wait, kHold}},
         {{"toggleAudioOutput", 1}}, {}, {}},
        {"0x01 then 0x10 held: voice", false, {{Act::Down, 0x01}, {Act::Down, 0x10}, {Act::Wait, kHold}},
         {{"toggleVoice", 1}}, {}, {}},
        {"0x10 then 0x01 held under the key lock: gestures only", true,
         {{Act::Down, 0x10}, {Act::Down, 0x01}, {Act::Wait, kHold}}, {}, {}, {}},
        {"0x04 and 0x10: read through columns at once", false, {{Act::Down, 0x04}, {Act::Down, 0x10}},
         {}, {"READ_THRU_COLUMNS"}, {}},
        {"0x10 and 0x04: and back", false, cat({{{Act::Down, 0x10}, {Act::Down, 0x04}, {Act::Up, 0x14}},
                                                 {{Act::Down, 0x10}, {Act::Down, 0x04}, {Act::Up, 0x14}}}),
         {}, {"READ_THRU_COLUMNS", "READ_NORMAL"}, {"SPEECH_SPEED_UP", "SPEECH_SPEED_DN"}},
        {"bits without a function", false, cat({tap(0x08), tap(0x40), tap(0x00)}), {}, {}, {}},
    };
    // Each case gets a new controller, but the settings file in the root survives between cases.
    for (const auto& c : cases) {
        start();
        if (controller->keyLock() != c.keyLock) { // the lock is kept in the settings across cases
            controller->setKeyLock(c.keyLock);
            // The lock's own announcement is cleared away so it is not counted in the case's
            // check.
            waitQuiet();
            record.items.clear();
        }
        // The rate is read before the steps; under the lock it must be unchanged afterwards, and
        // the voice must not have been toggled.
        const int rate = controller->speechRate();
        run(c.steps);
        check(c);
        if (c.keyLock) {
            EXPECT_EQ(controller->speechRate(), rate) << c.name;
            EXPECT_EQ(counts["toggleVoice"], 0) << c.name;
        }
        // The controller is destroyed before the next start. counts is cleared here because start
        // does not clear it.
        controller.reset();
        counts.clear();
    }
}

TEST_F(DispatchTest, KeyLockIsSpokenAndKept)
{
    start();
    controller->setKeyLock(true);
    controller->setKeyLock(false);
    controller->setKeyLock(true);
    // Each change is spoken, including a repeat of the same state.
    EXPECT_EQ(record.keys(), (std::vector<QString>{"KEYS_LOCK_ON", "KEYS_LOCK_OFF", "KEYS_LOCK_ON"}));
    EXPECT_TRUE(controller->keyLock());
    // The setting is written to NelvoSettings.xml, and a controller built again from that root
    // reads the lock back as on.
    EXPECT_NE(root.readFile("/home/pi/NelvoSettings.xml").find("bKeyLock"), std::string::npos);
    controller.reset();
    MainController& again = make();
    EXPECT_TRUE(again.keyLock());
}

TEST_F(DispatchTest, KeypadKeys)
{
    // Holding key 9 or 10 turns the next key into a slot action: 9 with 3 saves slot 2, and 10
    // with 4 recalls slot 3. Holding key 6 enters help, where later keys speak their help text
    // instead of acting.
    const Case cases[] = {
        {"key 2: previous unit", false, ktap(2), {}, {"NAVIGATION_BY_SYMBOL"}, {}},
        {"key 3: next unit", false, ktap(3), {}, {"NAVIGATION_BY_SENTENCE"}, {}},
        {"keys 3 3 3: wraps round four units", false, cat({ktap(3), ktap(3), ktap(3)}), {},
         {"NAVIGATION_BY_SENTENCE", "NAVIGATION_BY_PARAGRAPH", "NAVIGATION_BY_SYMBOL"}, {}},
        {"key 9 held, key 3: slot 2", false, {{Act::KDown, 9}, {Act::KDown, 3}, {Act::KUp, 3}, {Act::KUp, 9}}, {}, {},
         {"NAVIGATION_BY_SENTENCE"}},
        {"key 10 held, key 4: empty slot 3 beeps", false,
         {{Act::KDown, 10}, {Act::KDown, 4}, {Act::KUp, 4}, {Act::KUp, 10}}, {}, {}, {"PAGE_RECALL"}},
        {"key 4 held, key 5: read through columns", false, {{Act::KDown, 4}, {Act::KDown, 5}}, {},
         {"READ_THRU_COLUMNS"}, {}},
        {"key 5 held, key 4: read through columns", false, {{Act::KDown, 5}, {Act::KDown, 4}}, {},
         {"READ_THRU_COLUMNS"}, {}},
        {"key 6 held: help, then key 8 speaks its help; releasing 6 ends it", false,
         {{Act::KDown, 6}, {Act::Wait, kHold}, {Act::KDown, 8}, {Act::KUp, 8}, {Act::KDown, 1}, {Act::KUp, 1},
          {Act::KUp, 6}, {Act::KDown, 3}, {Act::KUp, 3}},
         {{"readHelp", 1}}, {"BUTTON_HELP", "BUTTON_SPELL", "BUTTON_PAUSE_RESUME", "NAVIGATION_BY_SENTENCE"}, {}},
        // The long press fires while the main thread is busy; key 8 comes and
        // goes before the help is entered there, and still speaks its help.
        {"key 8 tapped as help fires", false,
         {{Act::KDown, 6}, {Act::Block, kHold + 1000}, {Act::KDown, 8}, {Act::KUp, 8}, {Act::Wait, 300}, {Act::KUp, 6}},
         {{"readHelp", 1}}, {"BUTTON_SPELL", "BUTTON_HELP"}, {}},
        {"key 6 short press: silence, no help", false, {{Act::KDown, 6}, {Act::Wait, 300}, {Act::KUp, 6}, {Act::Wait, kHold}},
         {}, {}, {"BUTTON_HELP"}},
        {"key 7 short: next voice on release", false, ktap(7), {}, {}, {}},
        {"key 2 held, key 7 held: audio output, release changes nothing", false,
         {{Act::KDown, 2}, {Act::KDown, 7}, {Act::Wait, kHold}, {Act::KUp, 7}, {Act::KUp, 2}},
         {{"toggleAudioOutput", 1}}, {}, {}},
        {"keys out of range do nothing", false,
         {{Act::KDown, 0}, {Act::KUp, 0}, {Act::KDown, 11}, {Act::KUp, 11}, {Act::KDown, -1}, {Act::KDown, 1 << 20}},
         {}, {}, {}},
    };
    for (const auto& c : cases) {
        start();
        // Language and mode are read before the steps; only the key 7 case may change the language
        // index.
        const int lang = controller->currentLangIndex();
        const int mode = controller->navigationMode();
        run(c.steps);
        check(c);
        // rfind at position 0 tests whether the name starts with "key 7 short".
        const bool voiceKey = std::string(c.name).rfind("key 7 short", 0) == 0;
        if (std::string(c.name) == "key 9 held, key 3: slot 2") {
            // Whatever the camera holds: the spoken result matches the file.
            const bool saved = root.exists("/home/pi/RawImage_2.bmp");
            // Exactly one key may be spoken, and which one depends on whether RawImage_2.bmp
            // exists after the save.
            EXPECT_EQ(record.keys(), (std::vector<QString>{saved ? "PAGE_SAVED" : "ERROR_GENERAL"}));
        }
        EXPECT_EQ(controller->currentLangIndex() != lang, voiceKey) << c.name;
        if (std::string(c.name) == "keys out of range do nothing") {
            EXPECT_EQ(controller->navigationMode(), mode);
            // For out-of-range keys nothing at all may be spoken, which is stricter than the empty
            // lists in the case.
            EXPECT_TRUE(record.items.empty());
        }
        controller.reset();
        counts.clear();
    }
}

TEST_F(DispatchTest, KeyLockStopsTheVoiceKey)
{
    start();
    controller->setKeyLock(true);
    const int lang = controller->currentLangIndex();
    // The same tap that changes the voice in KeypadKeys must leave the language index unchanged
    // while the lock is on.
    run(ktap(7));
    EXPECT_EQ(controller->currentLangIndex(), lang);
}

TEST_F(DispatchTest, RecalledSlotIsAnnouncedAndRead)
{
    const std::string page = nelvo::test::sourceDir() + "/tests/data/ocr/en_print_turnscrew_p85.png";
    cv::Mat img = cv::imread(page, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(img.empty());
    // The test page stored as RawImage_2.bmp fills slot 2, which key 10 held with key 3 recalls.
    ASSERT_TRUE(cv::imwrite(root("/home/pi/RawImage_2.bmp"), img));
    start();
    // Records the size and shutter flag of every image the hardware handler emits.
    std::vector<std::pair<cv::Size, bool>> images;
    QObject::connect(controller->hwHandler(), &HWHandler::imageReceived, &counter,
                     [&](cv::Mat m, bool shutter) { images.emplace_back(m.size(), shutter); });
    run({{Act::KDown, 10}, {Act::KDown, 3}, {Act::KUp, 3}, {Act::KUp, 10}});
    EXPECT_TRUE(record.hasKey("PAGE_RECALL"));
    // After the announcement the recalled image arrives as a new page, without the shutter.
    ASSERT_TRUE(waitFor([&] { return !images.empty(); }, 10000));
    // The recalled image must have the same size as the grayscale page that was written.
    EXPECT_EQ(images[0].first, img.size());
    EXPECT_FALSE(images[0].second);
}

TEST_F(DispatchTest, GesturesPauseAndResume)
{
    start();
    // Idle: gesture 2 starts reading (nothing to read yet), gesture 2 again pauses.
    run({{Act::Gesture, 2}});
    EXPECT_EQ(controller->state(), MainController::eReading);
    run({{Act::Gesture, 2}});
    EXPECT_EQ(controller->state(), MainController::ePaused);
    run({{Act::Gesture, 1}});
    EXPECT_EQ(controller->state(), MainController::eReading);
    // Gestures 0, 3 and -7 must leave the reading state as it is.
    run({{Act::Gesture, 0}, {Act::Gesture, 3}, {Act::Gesture, -7}});
    EXPECT_EQ(controller->state(), MainController::eReading);
}

TEST_F(DispatchTest, MenuKeysGoToTheMenu)
{
    start();
    QWidget focus;
    std::vector<int> keys;
    // Records the key code of every KeyPress reaching the focus widget. Returning false lets the
    // event carry on to the widget.
    struct Recorder : QObject
    {
        std::vector<int>* out;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::KeyPress)
                out->push_back(static_cast<QKeyEvent*>(e)->key());
            return false;
        }
    } recorder;
    recorder.out = &keys;
    focus.installEventFilter(&recorder);
    focus.setFocusPolicy(Qt::StrongFocus);
    focus.show();
    QApplication::setActiveWindow(&focus);
    focus.setFocus();
    // The keys go to the focused object, so the steps must wait until the widget actually holds
    // focus.
    ASSERT_TRUE(waitFor([&] { return QGuiApplication::focusObject() == &focus; }, 3000));
    controller->setMenuOpen(true);
    const int mode = controller->navigationMode();
    run(cat({ktap(1), ktap(2), ktap(3), ktap(4), ktap(5), tap(0x01), tap(0x02), tap(0x04), tap(0x10)}));
    run({{Act::Down, 0x01}, {Act::Wait, kHold}, {Act::Up, 0x01}}); // no long press in a menu
    // Nothing of the reading commands happened.
    EXPECT_EQ(controller->navigationMode(), mode);
    EXPECT_EQ(controller->state(), MainController::eIdle);
    EXPECT_TRUE(record.items.empty());
    EXPECT_EQ(counts["toggleGestures"], 0);
    // Nine taps and one long hold give ten keys. Keypad keys 1 to 5 give Return, Up, Down, Left
    // and Right, and buttons 0x01, 0x02, 0x04 and 0x10 give Return, Escape, Up and Down. The held
    // 0x01 gives one more Return instead of a long press.
    EXPECT_EQ(keys, (std::vector<int>{Qt::Key_Return, Qt::Key_Up, Qt::Key_Down, Qt::Key_Left, Qt::Key_Right,
                                      Qt::Key_Return, Qt::Key_Escape, Qt::Key_Up, Qt::Key_Down, Qt::Key_Return}));
}
