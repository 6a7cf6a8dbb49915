/*
 * Tests keypad entry of the stored address and the one-shot camera focus check, each on a single
 * English eSpeak voice.
 */
#include "controllerfixture.h"
#include "hwhandler.h"
#include "ocrhandler.h"

using nelvo::sim::SpokenKind;
using nelvo::test::waitFor;

TEST_F(ControllerTest, KeypadAddressEntryAndReadBack)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    struct Case { const char* typed; bool saved; const char* spoken; };
    // The accepted entries here are four uppercase letters and digits. Lowercase, a fifth
    // character or ';' are refused, and the last saved address is then read back in pairs.
    const Case cases[] = {
        {"A1B2", true, "A1 B2"},
        {"a1b2", false, "A1 B2"},  // rejected: the stored address stays
        {"A1B2C", false, "A1 B2"},
        {"A1;reboot", false, "A1 B2"},
        {"C3D4", true, "C3 D4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mc.write_keypad_config(c.typed), c.saved) << c.typed;
        record.items.clear();
        mc.SaySN();
        ASSERT_FALSE(record.items.empty());
        EXPECT_EQ(record.items.back().text, c.spoken) << c.typed;
    }
    // The last saved pair ends the full address written to keypad_config.txt.
    EXPECT_NE(root.readFile("/home/pi/keypad_config.txt").find("40:F5:20:47:C3:D4"), std::string::npos);
}

TEST_F(ControllerTest, FocusCheckTakesTheNextSnapshotInsteadOfReading)
{
    root.writeFile("/home/pi/voices.xml", espeakVoicesXml({{true, {{"eng", "en"}}}}));
    MainController& mc = make();
    mc.checkCameraFocusImage();
    record.items.clear();
    // An empty tray: no calibration frame to find.
    const cv::Mat tray(2464, 3280, CV_8UC1, cv::Scalar(128));
    // The frame arrives as a snapshot through hwHandler's signal. The focus check answers instead
    // of OCR, which stays Idle.
    emit mc.hwHandler()->imageReceived(tray, true);
    ASSERT_TRUE(waitFor([&] { return !record.items.empty(); }, 10000));
    EXPECT_EQ(record.items.back().text, "Cannot find calibration page frame");
    EXPECT_EQ(MainController::ocr()->getStatus(), "Idle");
    EXPECT_EQ(mc.state(), MainController::eMessage);
    EXPECT_TRUE(waitQuiet());

    // The check is one-shot: the next snapshot is read again.
    record.items.clear();
    emit mc.hwHandler()->imageReceived(tray, true);
    EXPECT_TRUE(waitFor([&] { return mc.state() == MainController::eReading; }, 5000));
}
