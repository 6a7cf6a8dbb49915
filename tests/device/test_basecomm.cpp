// The board link against the simulated board: transactions, the echo rule,
// short and shifted replies, amplifier presets.
#include "BaseComm.h"
#include "simulatedboard.h"

#include <gtest/gtest.h>

using nelvo::device::SimulatedBoard;

namespace {

// Each test gets a fresh simulated board, a BaseComm built on that board's bus and a two-byte
// reply buffer; SetUp requires init to succeed.
class BaseCommTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(comm.init(), 0); }

    std::shared_ptr<SimulatedBoard> board = SimulatedBoard::create();
    BaseComm comm{board->makeBus()};
    unsigned char reply[2] = {0, 0};
};

TEST_F(BaseCommTest, InitWritesPresetFourAndSelectsTheBoard)
{
    // After init the amplifier must hold the fourth row of SpeakerPresets with register 0
    // untouched, and the board must answer at once. With button 0x04 held the state reply reads
    // 0x24, against 0x20 with nothing pressed.
    const auto regs = board->amplifierRegisters();
    const std::array<uint8_t, 8> expected{0, 0xC3, 0x01, 0x01, 0x00, 0x04, 0x10, 0xC0};
    EXPECT_EQ(regs, expected);
    board->pressButtons(0x04);
    ASSERT_EQ(comm.sendCommand(0x40, reply, true), 0);
    EXPECT_EQ(reply[0], 0x24);
    EXPECT_EQ(reply[1], 0x24);
}

TEST_F(BaseCommTest, RepliesOfEachCommand)
{
    board->setBatteryLevel(143);
    board->setSerialNumber(0x1A2B);
    board->setFirmwareVersion(12);
    struct Case
    {
        unsigned char cmd;
        bool check;
        unsigned char b0, b1;
    };
    // Only 0xD0 and 0x40 are sent with the check. The others return a data byte second: battery
    // 143, firmware 12, and the serial 0x1A2B split into 0x1A from 0xD4 and 0x2B from 0xD5.
    const Case cases[] = {
        {0xD0, true, 0xD0, 0xD0}, {0x40, true, 0x20, 0x20},  {0x80, false, 0x80, 143},
        {0xD3, false, 0xD3, 12},  {0xD4, false, 0xD4, 0x1A}, {0xD5, false, 0xD5, 0x2B},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(comm.sendCommand(c.cmd, reply, c.check), 0);
        EXPECT_EQ(reply[0], c.b0);
        EXPECT_EQ(reply[1], c.b1);
    }
}

TEST_F(BaseCommTest, EchoMismatchIsDiscardedAndDrained)
{
    // The checked call returns -1 for the unequal pair 0x05, 0x04 and drains the link, which is
    // why the last checked call is back in step.
    board->queueReply(0x40, 0x05, 0x04);
    EXPECT_EQ(comm.sendCommand(0x40, reply, true), -1);
    // Without the check the same pair is handed over as it came.
    board->queueReply(0x40, 0x05, 0x04);
    ASSERT_EQ(comm.sendCommand(0x40, reply, false), 0);
    EXPECT_EQ(reply[0], 0x05);
    EXPECT_EQ(reply[1], 0x04);
    // The next transaction is in step again.
    ASSERT_EQ(comm.sendCommand(0x40, reply, true), 0);
    EXPECT_EQ(reply[0], 0x20);
}

TEST_F(BaseCommTest, ShiftedReplyFailsTheCheckAndTheDrainPutsTheLinkBackInStep)
{
    board->insertStrayBytes({0x77});
    EXPECT_EQ(comm.sendCommand(0x40, reply, true), -1); // reads (0x77, 0x20), drains 0x20 and an empty byte
    ASSERT_EQ(comm.sendCommand(0x40, reply, true), 0);
    EXPECT_EQ(reply[0], 0x20);
    EXPECT_EQ(reply[1], 0x20);
}

TEST_F(BaseCommTest, ShortReadIsCompletedOnceOrFails)
{
    // One short read is made up by a further read; with two, the transaction gives up with -1.
    board->setShortReads(1, 1);
    ASSERT_EQ(comm.sendCommand(0x80, reply, false), 0);
    EXPECT_EQ(reply[0], 0x80);
    board->setShortReads(2, 0);
    EXPECT_EQ(comm.sendCommand(0x80, reply, false), -1);
}

TEST_F(BaseCommTest, BoardThatStopsAnsweringFailsEveryTransaction)
{
    // While the board is silent every call fails, a single ReadByte included. The link works again
    // as soon as the board answers, with no new init.
    board->setResponding(false);
    EXPECT_EQ(comm.sendCommand(0x40, reply, true), -1);
    EXPECT_EQ(comm.sendCommand(0x80, reply, false), -1);
    EXPECT_LT(comm.ReadByte(), 0);
    board->setResponding(true);
    EXPECT_EQ(comm.sendCommand(0x40, reply, true), 0);
}

TEST_F(BaseCommTest, AllOnesIsHandedOverAsTheBoardSentIt)
{
    // Without the check, a reply of 0xFF, 0xFF still counts as success and is copied as it came.
    board->setAllOnes(true);
    ASSERT_EQ(comm.sendCommand(0x80, reply, false), 0);
    EXPECT_EQ(reply[0], 0xFF);
    EXPECT_EQ(reply[1], 0xFF);
}

TEST_F(BaseCommTest, SpeakerPresets)
{
    const std::array<std::array<uint8_t, 7>, 5> presets{{
        {0xC3, 0x05, 0x0B, 0x00, 0x06, 0x3A, 0xC3},
        {0xC3, 0x3F, 0x3F, 0x3F, 0x06, 0x06, 0xC2},
        {0xC3, 0x01, 0x01, 0x00, 0x06, 0x1F, 0xC2},
        {0xC3, 0x01, 0x01, 0x00, 0x04, 0x10, 0xC0},
        {0xC3, 0x3F, 0x3F, 0x3F, 0x16, 0x1F, 0x23},
    }};
    // Presets are numbered 1 to 5 and fill registers 1 to 7; row n-1 of the table holds the bytes
    // for preset n.
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(comm.setSpeakerSetting(n), 0);
        const auto regs = board->amplifierRegisters();
        for (int r = 0; r < 7; ++r)
            EXPECT_EQ(regs[r + 1], presets[n - 1][r]);
        // The board is selected again for the loop's next command.
        ASSERT_EQ(comm.sendCommand(0x40, reply, true), 0);
        EXPECT_EQ(reply[0], 0x20);
    }
}

TEST_F(BaseCommTest, SpeakerPresetOutOfRangeWritesNothing)
{
    // The write counter is read before and after, so any register write made by a refused preset
    // would show up.
    const int writes = board->amplifierWrites();
    for (int n : {0, 6, -1, 100}) {
        EXPECT_EQ(comm.setSpeakerSetting(n), -1) << n;
    }
    EXPECT_EQ(board->amplifierWrites(), writes);
}

TEST(BaseCommClosed, BusThatCannotBeOpenedFailsEverythingWithoutExiting)
{
    auto board = SimulatedBoard::create();
    board->setOpenFails(true);
    BaseComm comm(board->makeBus());
    EXPECT_EQ(comm.init(), -1);
    unsigned char reply[2];
    EXPECT_EQ(comm.sendCommand(0x40, reply, true), -1);
    EXPECT_EQ(comm.setSpeakerSetting(3), -1);
    EXPECT_TRUE(board->commands().empty());
}

TEST(BaseCommDeathTest, AddressThatCannotBeSelectedEndsTheProgramWithCode1)
{
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the board and comm are built inside the child. The child must exit with code 1 and print the
    // address message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto board = SimulatedBoard::create();
            board->setSelectFails(true);
            BaseComm comm(board->makeBus());
            comm.init();
        },
        ::testing::ExitedWithCode(1), "cannot select I2C address 0x58");
}

TEST(BaseCommFactory, InstalledBoardIsTheProcessBus)
{
    auto board = SimulatedBoard::create();
    // install makes the simulated board the bus of a default-constructed BaseComm. The inner scope
    // destroys comm before uninstall, and the board's counter still shows the single 0xD3.
    board->install();
    {
        BaseComm comm;
        ASSERT_EQ(comm.init(), 0);
        unsigned char reply[2];
        ASSERT_EQ(comm.sendCommand(0xD3, reply, false), 0);
    }
    SimulatedBoard::uninstall();
    EXPECT_EQ(board->commandCount(0xD3), 1);
}

} // namespace
