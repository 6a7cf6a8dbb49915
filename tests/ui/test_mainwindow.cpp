// The window on a real controller (eSpeak NG, catalogues, private root):
// the form, the connections, the service keys, the preview and a screenshot.
#include "controllerfixture.h"
#include "hwhandler.h"
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <cstdlib>

using nelvo::test::waitFor;

namespace {

// Adds a MainWindow to the controller fixture; root, fakes and record come from ControllerTest.
class WindowTest : public ControllerTest
{
protected:
    void SetUp() override
    {
        ControllerTest::SetUp();
        // The voices catalogue is written in SetUp, so it already exists when open() constructs
        // the window.
        root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    }
    MainWindow& open()
    {
        // The always-false predicate pumps events for 100 ms so the start-up work runs. Clearing
        // the spoken items afterwards leaves each test with only what its own actions say.
        window = std::make_unique<MainWindow>(false);
        waitFor([] { return false; }, 100);
        record.items.clear();
        return *window;
    }
    void TearDown() override
    {
        // The window is destroyed before the base teardown runs, while the fixture's root and
        // fakes still exist.
        window.reset();
        ControllerTest::TearDown();
    }
    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(WindowTest, FormHasEveryObjectAndText)
{
    MainWindow& w = open();
    EXPECT_EQ(w.objectName(), "MainWindow");
    EXPECT_EQ(w.windowTitle(), "MainWindow");
    struct Item { const char* name; const char* cls; const char* text; };
    const Item items[] = {
        {"centralwidget", "QWidget", nullptr},         {"stackedWidget", "QStackedWidget", nullptr},
        {"readerPage", "QWidget", nullptr},            {"startButton", "QPushButton", "Start"},
        {"label", "QLabel", "Image path:"},            {"fileNameLineEdit", "QLineEdit", "/home/pi/RawImage_1.bmp"},
        {"pauseButton", "QPushButton", "Pause/Resume"}, {"backWordButton", "QPushButton", "Prev word"},
        {"nextWordButton", "QPushButton", "Next word"}, {"backSentenceButton", "QPushButton", "Prev sentence"},
        {"nextSentenceButton", "QPushButton", "Next sentence"}, {"spellWordButton", "QPushButton", "Spell word"},
        {"menuButton", "QPushButton", "Menu"},         {"battery_level", "QLabel", "Battery level"},
        {"battery_raw_level", "QLabel", "Battery raw level"}, {"error_display", "QLabel", "OK"},
        {"toggleSinkButton", "QPushButton", "Toggle sink"}, {"nextVoiceButton", "QPushButton", "Next voice"},
        {"rateUpButton", "QPushButton", "Rate Up"},    {"rateDownButton", "QPushButton", "Rate Down"},
        {"textBrowser", "QTextBrowser", nullptr},      {"menubar", "QMenuBar", nullptr},
        {"statusbar", "QStatusBar", nullptr},
    };
    // Texts as the form sets them (the running window updates the battery labels at once).
    QMainWindow bare;
    // A bare copy of the form keeps the designed texts, because the running window changes the
    // battery labels right away.
    Ui_MainWindow form;
    form.setupUi(&bare);
    for (const auto& i : items) {
        // Each object's presence and class are checked on the live window; its designed text is
        // checked on the bare form.
        QObject* o = w.findChild<QObject*>(i.name);
        ASSERT_NE(o, nullptr) << i.name;
        EXPECT_TRUE(o->inherits(i.cls)) << i.name;
        QObject* f = bare.findChild<QObject*>(i.name);
        ASSERT_NE(f, nullptr) << i.name;
        if (i.text) {
            EXPECT_EQ(f->property("text").toString(), i.text) << i.name;
        }
    }
    EXPECT_EQ(bare.size(), QSize(1072, 667));
    for (const char* layout : {"verticalLayout", "gridLayout", "horizontalLayout", "horizontalLayout_2"})
        EXPECT_NE(w.findChild<QLayout*>(layout), nullptr) << layout;
    EXPECT_EQ(w.form().readerPage->minimumSize(), QSize(1072, 623));
    EXPECT_EQ(w.form().menubar->geometry(), QRect(0, 0, 1072, 22));
    EXPECT_EQ(w.form().stackedWidget->currentWidget(), w.form().readerPage);
    EXPECT_EQ(w.form().stackedWidget->count(), 1); // the preview joins only when shown
    // Buttons start hidden, and every push button goes with them.
    for (QPushButton* b : w.findChildren<QPushButton*>())
        EXPECT_TRUE(b->isHidden()) << b->objectName().toStdString();
    EXPECT_TRUE(w.form().fileNameLineEdit->isHidden());
    EXPECT_TRUE(w.form().menubar->isHidden());
    QLabel* view = w.findChild<QLabel*>("cameraView");
    EXPECT_EQ(view, nullptr) << "the preview page is not in the window until shown";
}

TEST_F(WindowTest, ControllerSignalsReachTheWindow)
{
    MainWindow& w = open();
    MainController& c = w.controller();
    // A new text replaces the old one instead of being appended, so only "Hello world" remains.
    emit c.textUpdated("Hello");
    emit c.textUpdated("Hello world");
    EXPECT_EQ(w.form().textBrowser->toPlainText(), "Hello world");
    emit c.wordPositionChanged(TextPosition(6, 6, 5));
    EXPECT_EQ(w.lastHighlight(), TextPosition(6, 6, 5));
    emit c.clearTextPosition();
    EXPECT_TRUE(w.lastHighlight().isEmpty());
    // The two numbers become separate labels, "Battery read: 87" and "Battery raw: 200".
    emit c.onBatteryLevel(87, 200);
    EXPECT_EQ(w.form().battery_level->text(), "Battery read: 87");
    EXPECT_EQ(w.form().battery_raw_level->text(), "Battery raw: 200");
    emit c.onDisplayError("Battery read error: 3");
    EXPECT_EQ(w.form().error_display->text(), "Battery read error: 3");
    emit c.clearWindow();
    EXPECT_TRUE(w.form().textBrowser->toPlainText().isEmpty());
    emit c.textUpdated("Bye");
    EXPECT_EQ(w.form().textBrowser->toPlainText(), "Bye");
}

TEST_F(WindowTest, ServiceKeys)
{
    MainWindow& w = open();
    MainController& c = w.controller();
    // The fake prints this output when asked, so T must speak it exactly as given, newline
    // included.
    fakes.setOutput("vcgencmd", "temp=51.0'C\n");

    // Shift+S shows and hides the buttons; Ctrl+S adds and removes the preview page.
    QTest::keyClick(&w, Qt::Key_S, Qt::ShiftModifier);
    EXPECT_TRUE(w.buttonsShown());
    EXPECT_FALSE(w.form().startButton->isHidden());
    QTest::keyClick(&w, Qt::Key_S, Qt::ShiftModifier);
    EXPECT_TRUE(w.form().startButton->isHidden());
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(w.previewShown());
    EXPECT_EQ(w.form().stackedWidget->currentWidget()->objectName(), "cameraViewPage");
    // A 240 by 135 single-channel grey frame must give a pixmap of the same size.
    cv::Mat frame(135, 240, CV_8UC1, cv::Scalar(90));
    w.updatePreview(frame);
    QLabel* view = w.findChild<QLabel*>("cameraView");
    ASSERT_NE(view, nullptr);
    ASSERT_FALSE(view->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_EQ(view->pixmap(Qt::ReturnByValue).size(), QSize(240, 135));
    QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
    EXPECT_FALSE(w.previewShown());
    EXPECT_EQ(w.form().stackedWidget->currentWidget(), w.form().readerPage);
    // Hiding the preview removes its page again, so the stack is back to the reader page alone.
    EXPECT_EQ(w.form().stackedWidget->count(), 1);

    // Key lock on and off.
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(c.keyLock());
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(c.keyLock());
    // Navigation units on the arrows' release.
    const int mode = c.navigationMode();
    QTest::keyClick(&w, Qt::Key_Down);
    // The navigation mode cycles through four values: Down moves forward and wraps, and Up moves
    // back.
    EXPECT_EQ(c.navigationMode(), (mode + 1) % 4);
    QTest::keyClick(&w, Qt::Key_Up);
    EXPECT_EQ(c.navigationMode(), mode);
    // The temperature, as the tool says it.
    record.items.clear();
    QTest::keyClick(&w, Qt::Key_T);
    ASSERT_FALSE(record.items.empty());
    EXPECT_EQ(record.items.back().text, "temp=51.0'C\n");
    // Pitch: +10, announced with the new value.
    const int pitch = c.getCurrentVoicePitch();
    QTest::keyClick(&w, Qt::Key_P);
    EXPECT_EQ(c.getCurrentVoicePitch(), pitch + 10);
    // P raises the pitch by 10 and speaks the new value; Shift+Ctrl+P then lowers it by 1.
    EXPECT_EQ(record.items.back().text, "Pitch changed to " + QString::number(pitch + 10));
    QTest::keyClick(&w, Qt::Key_P, Qt::ShiftModifier | Qt::ControlModifier);
    EXPECT_EQ(c.getCurrentVoicePitch(), pitch + 9);

    // While a menu is open the window leaves the keys alone.
    c.setMenuOpen(true);
    QTest::keyClick(&w, Qt::Key_Down);
    QTest::keyClick(&w, Qt::Key_L, Qt::ControlModifier);
    QTest::keyClick(&w, Qt::Key_S, Qt::ShiftModifier);
    // With the menu open, none of Down, Ctrl+L or Shift+S changes anything: the mode is the same,
    // the lock is off and the buttons stay hidden.
    EXPECT_EQ(c.navigationMode(), mode);
    EXPECT_FALSE(c.keyLock());
    EXPECT_FALSE(w.buttonsShown());
}

TEST_F(WindowTest, StartButtonReadsTheNamedFile)
{
    MainWindow& w = open();
    std::vector<int> cleared;
    QObject::connect(&w.controller(), &MainController::clearTextPosition, &w, [&] { cleared.push_back(1); });
    // The file does not exist under the root; the test checks only that the click reached
    // startFile, which clears the text position once.
    w.form().fileNameLineEdit->setText(QString::fromStdString(root("/home/pi/none.bmp")));
    QTest::mouseClick(w.form().startButton, Qt::LeftButton);
    EXPECT_EQ(cleared.size(), 1u); // startFile ran
}

// Under Xvfb (and offscreen): the yellow lands on the spoken word's place in the window.
TEST_F(WindowTest, ScreenshotWithHighlightedWord)
{
    MainWindow& w = open();
    w.show();
    const QString page = "A reading machine speaks every page aloud.\nThe yellow follows the voice word by word.";
    emit w.controller().textUpdated(page);
    const int at = page.indexOf("follows");
    // The first line is 42 characters plus a newline, 43 in all, so "follows" at page offset `at`
    // is at paragraph offset at - 43.
    emit w.controller().wordPositionChanged(TextPosition(at - 43, at, 7));
    // 200 ms of events let the window paint the text and the highlight before the grab.
    waitFor([] { return false; }, 200);

    const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const char* buildDir = std::getenv("NELVO_BUILD_DIR");
    const QString dir = QString(buildDir ? buildDir : ".") + "/test-artefacts";
    QDir().mkpath(dir);
    // The screenshot is kept as mainwindow_<platform>.png in NELVO_BUILD_DIR/test-artefacts, or in
    // ./test-artefacts when that variable is unset.
    shot.save(dir + "/mainwindow_" + QGuiApplication::platformName() + ".png");

    QTextBrowser* b = w.form().textBrowser;
    QTextCursor c0(b->document()), c1(b->document());
    c0.setPosition(at);
    c1.setPosition(at + 7);
    const QPoint origin = b->viewport()->mapTo(&w, QPoint(0, 0));
    // The word's box runs from the cursor rectangle at its start to the one at its end, translated
    // from viewport to window coordinates.
    const QRect word = QRect(b->cursorRect(c0).topLeft(), QPoint(b->cursorRect(c1).left(), b->cursorRect(c0).bottom()))
                           .translated(origin);
    // A width above 10 pixels shows that the word was actually laid out.
    ASSERT_GT(word.width(), 10);
    int inside = 0, outside = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            const QColor px = shot.pixelColor(x, y);
            // Only yellow pixels are counted: red and green above 200, blue below 80.
            if (!(px.red() > 200 && px.green() > 200 && px.blue() < 80))
                continue;
            // A 2-pixel margin lets the highlight's edges count as inside.
            if (word.adjusted(-2, -2, 2, 2).contains(x, y))
                ++inside;
            else
                ++outside;
        }
    // Yellow must cover more than a third of the word's box and appear nowhere else.
    EXPECT_GT(inside, word.width() * word.height() / 3);
    EXPECT_EQ(outside, 0);
}

TEST_F(WindowTest, KeypadSerialByHand)
{
    MainWindow& w = open();
    QTest::keyClick(&w, Qt::Key_F6);
    ASSERT_FALSE(record.items.empty());
    // With no keypad saved yet, F6 says "No keypad".
    EXPECT_EQ(record.items.back().text, "No keypad");

    struct Case { const char* typed; bool saved; };
    // Only "AB12" is saved, and it comes last, so every earlier case still finds no file.
    const Case cases[] = {{"zz;r", false}, {"AB1", false}, {"$(x)", false}, {"AB12", true}};
    for (const auto& c : cases) {
        record.items.clear();
        QTest::keyClick(&w, Qt::Key_F5);
        ASSERT_FALSE(record.items.empty());
        EXPECT_EQ(record.items.front().text, "Type the serial number");
        auto* dialog = w.findChild<QInputDialog*>();
        ASSERT_NE(dialog, nullptr) << c.typed;
        EXPECT_EQ(dialog->windowTitle(), "Keypad MAC");
        dialog->setTextValue(c.typed);
        dialog->accept();
        waitFor([] { return false; }, 50);
        EXPECT_EQ(root.exists("/home/pi/keypad_config.txt"), c.saved) << c.typed;
        // The prompt is spoken and at least one more item follows, whether or not the serial was
        // saved.
        EXPECT_GE(record.items.size(), 2u) << c.typed; // the result is spoken either way
    }
    // The saved line ends its first 17 characters with the accepted serial written as "AB:12".
    EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt").substr(0, 17), "40:F5:20:47:AB:12");
    record.items.clear();
    QTest::keyClick(&w, Qt::Key_F6);
    ASSERT_FALSE(record.items.empty());
    // F6 now speaks the saved serial as "AB 12".
    EXPECT_EQ(record.items.back().text, "AB 12");
}
