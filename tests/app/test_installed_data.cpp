// The catalogues, sounds and prompts the device ships.
#include "testsupport.h"
#include "translator.h"

#include <QFile>
#include <gtest/gtest.h>

namespace {

std::string dataPath(const char* name)
{
    return nelvo::test::sourceDir() + "/data/opt/nelvo/Distrib/Data/" + name;
}

// Every key the program looks up.
const char* const kMessageKeys[] = {
    "PLACE_DOC", "CLEAR_SURF", "TEXT_NOT_FOUND", "END_OF_TEXT", "TOP_OF_TEXT", "WAIT_FOR_OCR_TO_COMPLETE",
    "NAVIGATION_BY_SYMBOL", "NAVIGATION_BY_WORD", "NAVIGATION_BY_SENTENCE", "NAVIGATION_BY_PARAGRAPH",
    "NAVIGATION_BY_PAGE", "NAVIGATION_BY_BOOK", "READ_NORMAL", "READ_THRU_COLUMNS", "GESTURES_ON", "GESTURES_OFF",
    "KEYS_LOCK_ON", "KEYS_LOCK_OFF", "SPEECH_SPEED_UP", "SPEECH_SPEED_DN", "VOLUME_UP", "VOLUME_DN", "VOICE_SET_TO",
    "VOICE_SET_AUTO", "PAGE_SAVED", "ERROR_GENERAL", "PAGE_RECALL", "BUTTON_HELP", "BUTTON_PAUSE_RESUME",
    "BUTTON_ARROW_UP", "BUTTON_ARROW_DOWN", "BUTTON_ARROW_LEFT", "BUTTON_ARROW_RIGHT", "BUTTON_VOICE", "BUTTON_SPELL",
    "BUTTON_SAVE", "BUTTON_RECALL", "MAIN_BATTERY_LEVEL", "BT_DEVICE_IS_OFF", "USB_KEY_INSERTED", "USB_KEY_REMOVED",
    "ERROR_USB", "USB_FILES_TO_CONVERT", "USB_KEY_CONV_PAGE", "USB_CONVERT_COMPLETE", "USB_IMAGE_PROCESSING_CANCELED",
    "USB_OPENING_BOOK_PAGE", "USB_NO_SAVED_BOOKS", "USB_BOOK_HAS_NO_PAGES", "USB_FIRST_PAGE", "USB_LAST_PAGE",
    "USB_FIRST_BOOK", "USB_LAST_BOK", "MENU_MENU", "MENU_LANGUAGE", "MENU_OPTIONS", "MENU_ABOUT", "MENU_BLUETOOTH",
    "MENU_BOOK_READING", "MENU_BOOK_PAGES", "MENU_SCAN_DEV", "MENU_PAIRED_DEV", "MENU_EXIT", "MENU_MSG_EXITED",
    "MENU_ENABLED", "MENU_DISABLED", "MENU_ENABLE_FLASH", "MENU_SERIAL", "MENU_VERSION", "MENU_FIRMWARE_VERSION",
    "MENU_OCR_LIB", "MENU_MSG_SCANNING", "MSG_BLUETOOTH_SCAN_FINISHED", "MENU_MSG_BLUETOOTH_ERROR", "MENU_MSG_PAIRING",
    "MENU_MSG_PAIRED_DEV", "MENU_MSG_PAIR_ERROR", "MENU_MSG_UNPAIR"};
const char* const kSymbolKeys[] = {"PUNCT_SPACE", "PUNCT_EOL", "PUNCT_TAB", "\xc3\xa6", "\xc3\xb8", "\xc3\xa5"};
const char* const kLanguages[] = {"eng", "fra", "deu", "spa"};

void expectComplete(const char* file, const char* const* keys, size_t n)
{
    Translator t;
    ASSERT_TRUE(t.Init(dataPath(file))) << file;
    EXPECT_EQ(t.size(), n) << file; // nothing missing, nothing left over
    for (size_t i = 0; i < n; ++i) {
        for (const char* lang : kLanguages) {
            EXPECT_TRUE(t.hasText(keys[i], lang)) << file << " " << keys[i] << " " << lang;
            t.SetLanguage(lang);
            const std::string text = t.GetString(keys[i]);
            EXPECT_FALSE(text.empty()) << keys[i] << " " << lang;
            EXPECT_NE(text, keys[i]) << lang;
        }
    }
}

} // namespace

TEST(InstalledData, CataloguesHaveEveryKeyInEveryLanguage)
{
    expectComplete("NelvoTranslate.xml", kMessageKeys, std::size(kMessageKeys));
    expectComplete("NelvoSpellSymbols.xml", kSymbolKeys, std::size(kSymbolKeys));
}

TEST(InstalledData, SoundsArePlayableWaves)
{
    const char* const files[] = {"camera-shutter-click-01.wav", "beep-08b.wav", "open_arm.wav", "close_arm.wav",
                                 "Shutdown.wav", "success.wav", "error1.wav", "start_up.wav",
                                 "BarcodePromptEnglish.wav", "BarcodePromptFrench.wav", "BarcodePromptGerman.wav"};
    for (const char* f : files) {
        QFile file(QString::fromStdString(dataPath(f)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << f;
        const QByteArray b = file.readAll();
        ASSERT_GT(b.size(), 44) << f;
        EXPECT_EQ(b.left(4), "RIFF") << f;
        EXPECT_EQ(b.mid(8, 4), "WAVE") << f;
        EXPECT_EQ(b.mid(36, 4), "data") << f;
        const quint32 dataBytes = quint8(b[40]) | quint8(b[41]) << 8 | quint8(b[42]) << 16 | quint32(quint8(b[43])) << 24;
        EXPECT_EQ(dataBytes, quint32(b.size() - 44)) << f;
        // Not silence: something in the samples is loud enough to be heard.
        int peak = 0;
        for (int i = 44; i + 1 < b.size(); i += 2)
            peak = std::max(peak, std::abs(int(qint16(quint8(b[i]) | quint8(b[i + 1]) << 8))));
        EXPECT_GT(peak, 3000) << f;
    }
}
