// The USB keypad's frames through a real pseudo-terminal.
#include "simulatedkeypad.h"
#include "testsupport.h"
#include "usbcomm.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <thread>

using nelvo::device::SimulatedUsbKeypad;

namespace {

// Each test gets a private root, a simulated keypad plugged in as ttyUSB0, and a USBComm opened on
// that path inside the root. The keypad is plugged before Init because Init refuses anything that
// is not a terminal.
class UsbCommTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(keypad.plug("ttyUSB0"));
        ASSERT_TRUE(usb.Init(root("/dev/ttyUSB0")));
        usb.setTimeouts(50, 300);
    }

    nelvo::test::TempRoot root;
    SimulatedUsbKeypad keypad;
    USBComm usb;
};

TEST_F(UsbCommTest, Frames)
{
    struct Case
    {
        const char* bytes;
        int type;
        int value; // -1: not looked at
    };
    // Each case is sent on its own and read with a single Receive; type -1 means no frame was
    // reported. In a frame, the first digit is the type and the two digits between the markers are
    // the value: "2k99k\n" gives 2 and 99.
    const Case cases[] = {
        {"1x07x\n", 1, 7},
        {"2x10x\n", 2, 10},
        {"1k01k\n", 1, 1},
        {"2k99k\n", 2, 99},
        // A wrong terminator is logged and the frame still used.
        {"1x05xY", 1, 5},
        {"3abcd\n", 3, -1},
        {"5abcd\n", 5, -1},
        {"4x03x\n", 4, 3},
        // Stray line ends between frames are skipped one by one.
        {"\r", -1, -1},
        {"\n", -1, -1},
        {" ", -1, -1},
        // Non-digits where the key number goes: no key.
        {"1xa7x\n", -1, -1},
        {"2x7?x\n", -1, -1},
    };
    // A case that left bytes unread would shift every later case; the check after the loop makes
    // sure nothing is left over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        ASSERT_TRUE(keypad.sendRaw(c.bytes));
        // Resetting value before each call keeps a value left from the previous case from passing.
        int value = -1;
        EXPECT_EQ(usb.Receive(value), c.type);
        if (c.value >= 0) {
            EXPECT_EQ(value, c.value);
        }
    }
    int value = 0;
    EXPECT_EQ(usb.Receive(value), -1) << "nothing left over";
}

TEST_F(UsbCommTest, AddressFrameIsDecodedOnce)
{
    // The address frame is 6 followed by 18 digits, three per byte, each shown in hex: 064 gives
    // 40, 245 gives f5, 205 gives cd.
    ASSERT_TRUE(keypad.sendRaw("6064245032071171205x\n"));
    int value = 0;
    EXPECT_EQ(usb.Receive(value), 6);
    EXPECT_EQ(usb.serial(), "40:f5:20:47:ab:cd");
    // A second one in the same session does not replace it.
    ASSERT_TRUE(keypad.sendAddress("40:f5:20:47:00:01"));
    EXPECT_EQ(usb.Receive(value), 6);
    EXPECT_EQ(usb.serial(), "40:f5:20:47:ab:cd");
}

TEST_F(UsbCommTest, FrameSplitAcrossWritesIsStillOneFrame)
{
    // The frame arrives in two writes 60 ms apart. The reader may call Receive up to five times,
    // so an early -1 is allowed, but "2x" must be kept and joined to the rest into one frame.
    std::thread writer([this] {
        keypad.sendRaw("2x");
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        keypad.sendRaw("08x\n");
    });
    int value = 0;
    int type = -1;
    for (int i = 0; i < 5 && type == -1; ++i)
        type = usb.Receive(value);
    writer.join();
    EXPECT_EQ(type, 2);
    EXPECT_EQ(value, 8);
}

TEST_F(UsbCommTest, KeypadVanishingMidFrameGivesNoKeyAndNoHang)
{
    // After three bytes of a frame the device goes away. Both calls must return -1, and the second
    // shows that a closed device keeps returning no key instead of blocking.
    ASSERT_TRUE(keypad.sendRaw("1x0"));
    keypad.unplug();
    int value = 0;
    EXPECT_EQ(usb.Receive(value), -1);
    EXPECT_EQ(usb.Receive(value), -1);
}

TEST_F(UsbCommTest, FloodOfRandomBytesNeverYieldsAKeyOutOfRange)
{
    // A fixed seed gives the same 3000 bytes on every run, covering all 256 byte values.
    std::mt19937 rng(8);
    std::string flood;
    for (int i = 0; i < 3000; ++i)
        flood += static_cast<char>(rng() & 0xFF);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        keypad.sendRaw(flood);
        done = true;
    });
    int value = -1;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        const int type = usb.Receive(value);
        if (type == 1 || type == 2) {
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 99);
        }
        // Whatever the flood held, a type may not exceed 255 - '0', that is 207.
        EXPECT_LE(type, 255 - '0');
        // Done once the writer has finished and a read really waited for nothing.
        if (type == -1 && done && std::chrono::steady_clock::now() - t0 >= std::chrono::milliseconds(40))
            break;
    }
    writer.join();
    // A real key press after the flood must still decode correctly, so the reader did not fall out
    // of step with the frames.
    ASSERT_TRUE(keypad.pressKey(9));
    EXPECT_EQ(usb.Receive(value), 1);
    EXPECT_EQ(value, 9);
}

TEST(UsbCommOpen, OnlySerialPortsOpen)
{
    nelvo::test::TempRoot root;
    // A regular file at the device path, a path that does not exist and an empty path must all
    // fail. Receive on a port that never opened returns -1.
    root.writeFile("/dev/ttyUSB0", "not a terminal");
    USBComm usb;
    EXPECT_FALSE(usb.Init(root("/dev/ttyUSB0")));
    EXPECT_FALSE(usb.Init(root("/dev/ttyUSB9")));
    EXPECT_FALSE(usb.Init(""));
    int value = 0;
    EXPECT_EQ(usb.Receive(value), -1);
}

TEST(UsbCommSerial, FillSerialNumber)
{
    struct Case
    {
        const char* digits;
        const char* expected;
    };
    // A fresh USBComm per case starts with no serial; every malformed case leaves it empty,
    // including 17 digits and groups above 255.
    const Case cases[] = {
        {"064245032071171205", "40:f5:20:47:ab:cd"},
        {"000000000000000255", "00:00:00:00:00:ff"},
        {"064245032071171256", ""}, // 256 is not a byte
        {"0642450320711712x5", ""},
        {"06424503207117120", ""}, // one digit short
        {"999999999999999999", ""},
    };
    for (const auto& c : cases) {
        USBComm usb;
        usb.FillSerialNumber(c.digits);
        EXPECT_EQ(usb.serial(), c.expected) << c.digits;
    }
}

TEST(UsbCommSerial, SimulatedKeypadFramesAreTheDevicesFormat)
{
    // keyFrame pads the key to two digits between 'k' markers, and addressFrame writes 6 and the
    // same digit groups that FillSerialNumber decodes above.
    EXPECT_EQ(SimulatedUsbKeypad::keyFrame(1, 7), "1k07k\n");
    EXPECT_EQ(SimulatedUsbKeypad::keyFrame(2, 10), "2k10k\n");
    EXPECT_EQ(SimulatedUsbKeypad::addressFrame("40:f5:20:47:ab:cd"), "6064245032071171205k\n");
}

} // namespace
