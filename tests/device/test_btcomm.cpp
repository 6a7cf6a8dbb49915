// The Bluetooth keypad link on socket pairs, and its address file.
#include "BTComm.h"
#include "rfcomm.h"
#include "testsupport.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The keypad's end of a connection handed to BTComm by the connector seam.
class BTCommTest : public ::testing::Test
{
protected:
    // SetUp writes a valid keypad address and swaps the RFCOMM connector for a lambda. The lambda
    // counts attempts and records the address. While failures is above zero it fails with
    // ECONNREFUSED; otherwise it returns one end of a socket pair and keeps the other in peer as
    // the keypad's side.
    void SetUp() override
    {
        root.writeFile("/home/pi/keypad_config.txt", "40:F5:20:47:AB:CD");
        // A 30 ms retry period keeps the retry and stop tests short.
        bt.setRetryPeriodMs(30);
        nelvo::device::setRfcommConnector([this](const std::string& address) {
            ++attempts;
            lastAddress = address;
            if (failures > 0) {
                --failures;
                errno = ECONNREFUSED;
                return -1;
            }
            int sv[2];
            if (socketpair(AF_UNIX, socketType, 0, sv) != 0)
                return -1;
            peer = sv[1];
            return sv[0];
        });
    }
    void TearDown() override
    {
        // An empty connector is installed so the lambda, which captures this fixture, is no longer
        // called once the test is over.
        nelvo::device::setRfcommConnector({});
        if (peer >= 0)
            close(peer);
    }
    void connect()
    {
        ASSERT_EQ(bt.init(), 0);
        std::atomic<bool> stop{false};
        ASSERT_EQ(bt.btConnect(stop), 0);
        ASSERT_TRUE(bt.isConnected());
    }
    void send(std::initializer_list<unsigned char> bytes)
    {
        const std::vector<unsigned char> v(bytes);
        ASSERT_EQ(write(peer, v.data(), v.size()), static_cast<ssize_t>(v.size()));
    }

    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    BTComm bt;
    // The connector reads socketType when it runs, so a test may change it before calling connect.
    int socketType = SOCK_STREAM;
    std::atomic<int> attempts{0};
    // Number of connect attempts still to be refused.
    int failures = 0;
    std::string lastAddress;
    int peer = -1;
};

TEST_F(BTCommTest, FramesOfTheKeypad)
{
    connect();
    EXPECT_EQ(lastAddress, "40:F5:20:47:AB:CD");
    struct Case
    {
        std::initializer_list<unsigned char> bytes;
        int result;
        int value;
    };
    // Each frame is two bytes: receiveLoopStep returns the first as its result and stores the
    // second in value, so {3, 200} gives 3 and 200.
    const Case cases[] = {{{1, 7}, 1, 7}, {{2, 7}, 2, 7}, {{1, 10}, 1, 10}, {{3, 200}, 3, 200}, {{9, 255}, 9, 255}};
    for (const auto& c : cases) {
        send(c.bytes);
        int value = -1;
        EXPECT_EQ(bt.receiveLoopStep(value), c.result);
        EXPECT_EQ(value, c.value);
    }
    int value = -1;
    EXPECT_EQ(bt.receiveLoopStep(value), 0) << "nothing waiting";
    EXPECT_TRUE(bt.isConnected());
}

TEST_F(BTCommTest, OneAndOneByteReadsMakeAFrame)
{
    socketType = SOCK_SEQPACKET; // every write arrives as its own read
    connect();
    send({1});
    send({4});
    int value = -1;
    EXPECT_EQ(bt.receiveLoopStep(value), 1);
    EXPECT_EQ(value, 4);
}

TEST_F(BTCommTest, LoneByteIsDroppedWhenTheSecondIsNotThere)
{
    connect();
    // A single byte with nothing after it makes the step return 0 and is dropped. The following
    // pair {2, 5} is therefore read as type 2 with value 5 and is not shifted by it.
    send({1});
    int value = -1;
    EXPECT_EQ(bt.receiveLoopStep(value), 0);
    send({2, 5});
    EXPECT_EQ(bt.receiveLoopStep(value), 2);
    EXPECT_EQ(value, 5);
}

TEST_F(BTCommTest, KeypadClosingTheLinkIsADisconnection)
{
    connect();
    send({1, 3});
    // The frame sent before the close is still delivered; only the step after it reports -1, and
    // the link stays down on further calls.
    close(peer);
    peer = -1;
    int value = -1;
    EXPECT_EQ(bt.receiveLoopStep(value), 1);
    EXPECT_EQ(bt.receiveLoopStep(value), -1);
    EXPECT_FALSE(bt.isConnected());
    EXPECT_EQ(bt.receiveLoopStep(value), -1);
}

TEST_F(BTCommTest, RandomBytesGiveOnlyWholeFrames)
{
    connect();
    std::mt19937 rng(5);
    // 4001 bytes is odd, so at most 2000 whole pairs fit. The fixed seed makes the run repeatable,
    // and the cap of 5000 steps stops the loop if the steps never return 0.
    std::vector<unsigned char> noise(4001);
    for (auto& b : noise)
        b = static_cast<unsigned char>(rng());
    ASSERT_EQ(write(peer, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    int frames = 0;
    for (int i = 0; i < 5000; ++i) {
        int value = -1;
        const int r = bt.receiveLoopStep(value);
        ASSERT_GE(r, 0);
        ASSERT_LE(r, 255);
        if (r == 0)
            break;
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 255);
        ++frames;
    }
    // Pairs, apart from a last lone byte that is dropped; a zero type reads as nothing.
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 2000);
    EXPECT_TRUE(bt.isConnected());
}

TEST_F(BTCommTest, ConnectRetriesUntilTheKeypadAnswers)
{
    failures = 2;
    connect();
    // Two refused attempts and one that succeeds make three calls to the connector.
    EXPECT_EQ(attempts, 3);
}

TEST_F(BTCommTest, StopEndsTheConnectAttempts)
{
    failures = 1000;
    ASSERT_EQ(bt.init(), 0);
    std::atomic<bool> stop{false};
    // The stop flag is raised from another thread after 150 ms while btConnect retries every 30
    // ms; btConnect must then give up with -1.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = true;
    });
    EXPECT_EQ(bt.btConnect(stop), -1);
    stopper.join();
    EXPECT_GE(attempts, 2);
    EXPECT_FALSE(bt.isConnected());
}

TEST_F(BTCommTest, NoAttemptWhileSpeechPlaysOnABluetoothHeadset)
{
    ASSERT_EQ(bt.init(), 0);
    std::atomic<bool> busy{true};
    // With the busy check true and output not local, btConnect waits without trying. The 120 ms
    // sleep checks that no attempt was made, and clearing busy lets exactly one attempt through.
    bt.setAudioBusyCheck([&] { return busy.load(); });
    bt.setLocalOutput(false);
    std::atomic<bool> stop{false};
    int result = 1;
    std::thread t([&] { result = bt.btConnect(stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(attempts, 0);
    busy = false;
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(attempts, 1);
}

TEST_F(BTCommTest, SpeechOnTheBuiltInOutputDoesNotHoldBackAnAttempt)
{
    ASSERT_EQ(bt.init(), 0);
    // On the built-in output, a busy check that always says true does not delay the connection.
    bt.setAudioBusyCheck([] { return true; });
    bt.setLocalOutput(true);
    std::atomic<bool> stop{false};
    EXPECT_EQ(bt.btConnect(stop), 0);
}

TEST(BTCommConfig, AddressFile)
{
    nelvo::test::TempRoot root;
    struct Case
    {
        std::string content;
        bool ok;
        std::string address;
    };
    // One address line followed by 1 MiB of padding; only the first line is taken.
    std::string big = "40:F5:20:47:AB:CD\n" + std::string(1 << 20, 'x');
    // Lower case and a trailing newline are accepted. Short, empty, oversized, wrongly separated
    // or shell-like content is refused, which leaves the address empty and makes init return -1.
    const Case cases[] = {
        {"40:F5:20:47:AB:CD", true, "40:F5:20:47:AB:CD"},
        {"40:f5:20:47:ab:cd\n", true, "40:f5:20:47:ab:cd"},
        {big, true, "40:F5:20:47:AB:CD"},
        {"40:", false, ""},
        {"", false, ""},
        {std::string(1 << 20, 'z'), false, ""},
        {"40:F5:20:47:AB:C", false, ""},
        {"40;F5:20:47:AB:CD", false, ""},
        {"$(reboot)xxxxxxxxxx", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        root.writeFile("/home/pi/keypad_config.txt", c.content);
        BTComm bt;
        EXPECT_EQ(bt.readKpConfig(), c.ok);
        EXPECT_EQ(bt.init(), c.ok ? 0 : -1);
        EXPECT_EQ(bt.kpAddress(), c.address);
    }
}

TEST(BTCommConfig, MissingFile)
{
    nelvo::test::TempRoot root;
    BTComm bt;
    EXPECT_FALSE(bt.readKpConfig());
    EXPECT_EQ(bt.init(), -1);
    EXPECT_EQ(bt.kpAddress(), "");
}

TEST(BTCommConfig, StoringAnAddress)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    BTComm bt;
    ASSERT_TRUE(bt.setKpConfig("40:f5:20:47:ab:cd"));
    EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt"), "40:f5:20:47:ab:cd");
    EXPECT_EQ(bt.kpAddress(), "40:f5:20:47:ab:cd");
    // Storing is followed by exactly one sync command through the shell.
    EXPECT_EQ(tools.commandsOf("sync").size(), 1u);
    // Nothing unvalidated reaches the file.
    for (const char* bad : {"", "zzzz", "40:f5:20:47:ab:cd; reboot", "40:f5:20:47:ab:c\n", "40-f5-20-47-ab-cd"}) {
        EXPECT_FALSE(bt.setKpConfig(bad)) << bad;
    }
    EXPECT_EQ(root.readFile("/home/pi/keypad_config.txt"), "40:f5:20:47:ab:cd");
    EXPECT_EQ(bt.kpAddress(), "40:f5:20:47:ab:cd");
    // And the stored address reads back.
    BTComm other;
    EXPECT_TRUE(other.readKpConfig());
    EXPECT_EQ(other.kpAddress(), "40:f5:20:47:ab:cd");
}

TEST(BTCommConfig, UnwritableFileFails)
{
    nelvo::test::TempRoot root;
    nelvo::test::FakeTools tools;
    // A folder in the file's place cannot be replaced by a file.
    std::filesystem::create_directories(root("/home/pi/keypad_config.txt/x"));
    BTComm bt;
    // The write fails, and the address stays empty, as it was before the call.
    EXPECT_FALSE(bt.setKpConfig("40:f5:20:47:ab:cd"));
    EXPECT_EQ(bt.kpAddress(), "");
}

} // namespace
