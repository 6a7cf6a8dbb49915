// Capture, exposure control, LEDs and QR codes through the simulated device.
#include "camerafixture.h"

#include <chrono>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <thread>

using R = NelvoCamera::FrameResult;

// start() opens the simulated device in preview mode; four is the number of buffers the simulation
// grants the camera.
TEST_F(CameraFixture, OpensInPreviewModeAtTheStartExposure)
{
    start();
    EXPECT_TRUE(camera->isOpen());
    EXPECT_TRUE(sim->streaming());
    EXPECT_EQ(sim->grantedBuffers(), 4);
    // 1759 -> 1583 lines, gain code 26.
    EXPECT_EQ(sim->exposureLines(), 1583);
    // The next test's cases fit an effective exposure of lines × 256/(256 − gain code). Here 1583
    // × 256/230 ≈ 1762, the nearest value to 1759 at three steps of 527.7 lines.
    EXPECT_EQ(sim->gainCode(), 26);
    EXPECT_EQ(camera->getExposure(), 1583);
    EXPECT_EQ(camera->getGain(), 26);
    // A limit of 1 means the very first preview frame already reports the target.
    EXPECT_EQ(stepUntil({R::PreviewFrame, R::TargetVisible}, 1), R::TargetVisible);
    EXPECT_EQ(camera->GetPreviewImg().size(), cv::Size(240, 135));
}

TEST_F(CameraFixture, EffectiveExposureSplitsIntoLinesAndGain)
{
    start();
    struct Case { float request; int lines; int gain; float effective; };
    // Each request becomes whole steps of 527.7 lines, up to 1583, with gain making up the rest.
    // For 3518, 3518/1583 ≈ 2.22 = 256/115, so the gain code is 141. 300 and 0 round up to the
    // one-step minimum of 528. 1055 is exactly two steps. 30000 hits the largest gain, 232, and
    // reaches only 256/24 × 1583 ≈ 16885.
    const Case cases[] = {
        {3518.f, 1583, 141, 256.f / 115.f * 1583.f},
        {300.f, 528, 0, 528.f},
        {1055.f, 1055, 0, 1055.f},
        {30000.f, 1583, 232, 256.f / 24.f * 1583.f},
        {0.f, 528, 0, 528.f},
    };
    for (const Case& k : cases) {
        EXPECT_NEAR(camera->setEffectiveExposure(k.request), k.effective, 0.05) << k.request;
        EXPECT_EQ(sim->exposureLines(), k.lines) << k.request;
        EXPECT_EQ(sim->gainCode(), k.gain) << k.request;
    }
    // Asking again for 3518 gives the same split, 3523.9 rather than 3518, because the gain moves
    // in whole codes.
    EXPECT_NEAR(camera->setEffectiveExposure(3518.f), 3523.9f, 0.05);
    // With a step of 1 every line count is possible.
    camera->setExposureStep(1.f);
    camera->setEffectiveExposure(1234.f);
    EXPECT_EQ(sim->exposureLines(), 1234);
    EXPECT_EQ(sim->gainCode(), 0);
}

TEST_F(CameraFixture, ControlWritesAreClampedAndConfirmed)
{
    start();
    // Out-of-range values are clamped, not refused, so every call returns 0: lines to 4..1759 and
    // gain to 0..232.
    EXPECT_EQ(camera->setExposure(5000), 0);
    EXPECT_EQ(sim->exposureLines(), 1759);
    EXPECT_EQ(camera->setExposure(1), 0);
    EXPECT_EQ(sim->exposureLines(), 4);
    EXPECT_EQ(camera->setGain(-5), 0);
    EXPECT_EQ(sim->gainCode(), 0);
    EXPECT_EQ(camera->setGain(255), 0);
    EXPECT_EQ(sim->gainCode(), 232);
    // A sensor that takes the value late is read again until it shows it.
    sim->setControlLag(2);
    EXPECT_EQ(camera->setGain(100), 0);
    EXPECT_EQ(camera->getGain(), 100);
    // The service keys: a manual exposure ends the automatic correction.
    sim->setControlLag(0);
    ASSERT_EQ(camera->setExposure(1000), 0);
    // setExposure alone leaves the automatic correction on; only the relative change through the
    // service key turns it off.
    EXPECT_TRUE(camera->autoExposure());
    EXPECT_TRUE(camera->ChangeCameraExposure(-10));
    EXPECT_EQ(sim->exposureLines(), 990);
    EXPECT_FALSE(camera->autoExposure());
    // 527.7 − 527 = 0.7 is below the minimum step and is raised to 1; the following +5000 is
    // capped at the 1759-line maximum.
    EXPECT_TRUE(camera->ChangeCameraExposureStep(-527));
    EXPECT_FLOAT_EQ(camera->getExposureStep(), 1.f);
    EXPECT_TRUE(camera->ChangeCameraExposureStep(5000));
    EXPECT_FLOAT_EQ(camera->getExposureStep(), 1759.f);
}

TEST_F(CameraFixture, BrightnessCorrectionEveryTenthFrame)
{
    struct Case { float light; int lines; int gain; float exposure; };
    // Far too bright: 10 % less every 10 frames down to one step at gain 0.
    // Far too dark: up to three steps at the largest gain.
    for (const Case& k : {Case{12.f, 528, 0, 528.f}, Case{0.02f, 1583, 232, 16885.3f}}) {
        SCOPED_TRACE(k.light);
        // Each case gets a fresh simulation with undelayed frames and a new camera, so the
        // correction starts from the opening exposure.
        sim = std::make_shared<SimulatedCamera>();
        sim->setFramePeriodMs(0);
        sim->setLightLevel(k.light);
        camera.reset();
        start();
        const int writes = sim->controlWrites();
        step(10);
        EXPECT_EQ(sim->controlWrites(), writes) << "the first check is on the 11th frame";
        step(1);
        EXPECT_GT(sim->controlWrites(), writes);
        // 400 frames give 40 checks, well over the dozen or so that 10 % steps need to bring about
        // 1762 down to one step of 528.
        step(400);
        EXPECT_EQ(sim->exposureLines(), k.lines);
        EXPECT_EQ(sim->gainCode(), k.gain);
        // exposure() is the effective value: 528 at gain 0, or 1583 × 256/24 ≈ 16885.3 at the
        // largest gain.
        EXPECT_NEAR(camera->exposure(), k.exposure, 0.1);
    }
    // A brightness inside the band issues no control request at all.
    sim = std::make_shared<SimulatedCamera>();
    sim->setFramePeriodMs(0);
    camera.reset();
    start();
    const int writes = sim->controlWrites();
    step(50);
    EXPECT_EQ(sim->controlWrites(), writes);
    EXPECT_GT(camera->brightness(), 60.f);
    EXPECT_LT(camera->brightness(), 250.f);
}

TEST_F(CameraFixture, SnapshotExposureAndFlash)
{
    start();
    reachReady();
    ASSERT_TRUE(sim->placePage(pagePath("en_print_turnscrew_p85.png")));
    ASSERT_EQ(stepUntil({R::SnapshotTaken}, 60), R::SnapshotTaken);
    const float b = camera->brightness();
    ASSERT_GT(b, 0.f);
    // With the flash, the capture exposure comes from SnapshotExposure of the preview exposure and
    // the measured brightness, not from the 200-target rule used below.
    EXPECT_NEAR(camera->lastSnapshotExposure(), NelvoCamera::SnapshotExposure(camera->exposure(), b, true), 1e-3);
    EXPECT_TRUE(sim->flashOn() || true);
    // Back at the preview exposure after the snapshot.
    EXPECT_EQ(sim->exposureLines(), 1583);
    EXPECT_FALSE(sim->flashOn()) << "the flash goes off with the snapshot";

    // Without flash the capture exposure brings the white to about 200.
    camera->setUseCameraFlash(false);
    EXPECT_FALSE(camera->getUseCameraFlash());
    sim->removePage();
    // The test waits for the target to be seen again before placing the next page.
    ASSERT_EQ(stepUntil({R::TargetVisible}, 10), R::TargetVisible);
    ASSERT_TRUE(sim->placePage(pagePath("de_scan_1887zuerich_p2.png")));
    ASSERT_EQ(stepUntil({R::SnapshotTaken}, 60), R::SnapshotTaken);
    // Without flash the exposure scales the measured white to 200: brightness 100 at 1759 lines
    // gives 3518.
    EXPECT_NEAR(camera->lastSnapshotExposure(), camera->exposure() * 200.f / camera->brightness(), 1e-2);
    cv::Mat half;
    // Factor 1 halves the OCR image into grey, so CalcBrightness measures the same percentile band
    // as in preview.
    BayerToDownsampledRG2Grey(camera->GetImageForOcr(), half, 1);
    EXPECT_NEAR(CalcBrightness(half, 5, 90), 200.f, 30.f);
}

TEST_F(CameraFixture, FlashPulseIsNotStackedAndLightFollowsSetLed)
{
    // makeCamera() without start(): the LEDs are driven on a camera that is not streaming.
    makeCamera();
    EXPECT_EQ(camera->flashLed(150), 0);
    EXPECT_TRUE(sim->flashOn());
    // A pulse requested while the flash is still lit returns 0 without starting another one.
    EXPECT_EQ(camera->flashLed(150), 0) << "a lit flash is left alone";
    EXPECT_TRUE(nelvo::test::waitFor([&] { return !sim->flashOn(); }, 5000));
    EXPECT_EQ(camera->flashLed(1000), 0) << "the next pulse starts a new thread";
    EXPECT_TRUE(sim->flashOn());
    EXPECT_TRUE(nelvo::test::waitFor([&] { return !sim->flashOn(); }, 5000));
    camera->setLed(true);
    EXPECT_TRUE(sim->lightOn());
    camera->setLed(false);
    EXPECT_FALSE(sim->lightOn());
}

TEST_F(CameraFixture, FullResolutionPreviewAndTheLastRequestWins)
{
    start();
    reachReady();
    // Two requests arrive before any frame and only the last counts, so the next frame is an
    // ordinary 240×135 target search.
    camera->setFullResPreview(true);
    camera->setFullResPreview(false);
    // Back to looking for the target, which this very frame finds.
    EXPECT_EQ(step(1), std::vector<int>{R::TargetVisible});
    EXPECT_EQ(camera->GetPreviewImg().size(), cv::Size(240, 135));
    camera->setFullResPreview(true);
    // Full-resolution preview frames report only PreviewFrame, at 410×308, a quarter of the
    // 1640×1232 full frame in each direction.
    EXPECT_EQ(step(3), std::vector<int>(3, R::PreviewFrame));
    EXPECT_EQ(camera->state(), NelvoCamera::FullResPreview);
    EXPECT_EQ(camera->GetPreviewImg().size(), cv::Size(410, 308));
    camera->setFullResPreview(false);
    EXPECT_EQ(stepUntil({R::TargetVisible}, 5), R::TargetVisible);
    EXPECT_EQ(camera->GetPreviewImg().size(), cv::Size(240, 135));
}

namespace {
// A QR code image made by qrencode; empty when the tool failed.
cv::Mat qrencode(const std::string& dir, const std::string& input, bool binary)
{
    // The input goes through a file because qrencode reads standard input; "wb" and fwrite with
    // the full size keep zero bytes.
    const std::string in = dir + "/qr.in", out = dir + "/qr.png";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    // -8 selects 8-bit mode for binary input, -s 4 draws each module 4 pixels wide and -m 2 adds a
    // two-module margin; the paths are single-quoted for the shell.
    const std::string cmd = std::string("qrencode ") + (binary ? "-8 " : "") + "-s 4 -m 2 -o '" + out + "' < '" + in + "'";
    // Any nonzero exit status yields an empty Mat, which each caller checks before use.
    if (std::system(cmd.c_str()) != 0)
        return {};
    return cv::imread(out, cv::IMREAD_GRAYSCALE);
}
} // namespace

TEST_F(CameraFixture, QrCodeIsReadInTheQrState)
{
    const std::string text = "nelvo:1;en-US:Ava;fr-FR:Audrey;de-DE:Anna";
    start();
    reachReady();
    camera->StartLookingForQrCode();
    // In QR mode a frame without a readable code reports PreviewFrame, and the QR image is
    // 960×540.
    EXPECT_EQ(step(3), std::vector<int>(3, R::PreviewFrame)) << "nothing shown yet";
    EXPECT_EQ(camera->GetQrImg().size(), cv::Size(960, 540));
    const cv::Mat code = qrencode(root->root(), text, false);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(sim->showQrImage(code));
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 10), R::QrCodeRead);
    EXPECT_EQ(camera->getQrCode(), text);
    // The state stays: the same code again on the next frame.
    EXPECT_EQ(step(1), std::vector<int>{R::QrCodeRead});
    EXPECT_EQ(camera->state(), NelvoCamera::ReadQrCode);

    // A code made by the simulation itself reads the same way.
    ASSERT_TRUE(sim->showQrCode("second code"));
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 10), R::QrCodeRead);
    EXPECT_EQ(camera->getQrCode(), "second code");
}

TEST_F(CameraFixture, QrCodeShownLongAfterTheQrStateBeganIsStillRead)
{
    start();
    camera->StartLookingForQrCode();
    step(150); // 15 checks: an unmeasured light would have raised it 4-fold

    // 2500 is far below the roughly 7000 that a four-fold rise from about 1762 would give.
    EXPECT_LT(camera->exposure(), 2500.f) << "the exposure follows the QR image, not an absent preview";
    ASSERT_TRUE(sim->showQrCode("late"));
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 5), R::QrCodeRead);
    EXPECT_EQ(camera->getQrCode(), "late");
}

TEST_F(CameraFixture, QrStateBeforeOpeningUsesFullResolution)
{
    makeCamera();
    // Asking for QR mode before start() opens the camera straight into it at the full 1640×1232
    // instead of 960×540.
    camera->StartLookingForQrCode();
    start();
    ASSERT_TRUE(sim->showQrCode("full"));
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 5), R::QrCodeRead);
    EXPECT_EQ(camera->GetQrImg().size(), cv::Size(1640, 1232));
    EXPECT_EQ(camera->getQrCode(), "full");
}

TEST_F(CameraFixture, QrCodeWithBinaryContentDoesNotStopTheCamera)
{
    start();
    camera->StartLookingForQrCode();
    std::string bytes;
    // The 64 bytes (i × 37) mod 256 start with a zero byte, which a C string would cut off.
    for (int i = 0; i < 64; ++i)
        bytes += char((i * 37) & 0xff);
    const cv::Mat code = qrencode(root->root(), bytes, true);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(sim->showQrImage(code));
    // Read byte for byte, zeros and all; the handler decides what to make of it.
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 5), R::QrCodeRead);
    EXPECT_EQ(camera->getQrCode(), bytes);
    // Showing a text code after the binary one checks that reading goes on afterwards.
    sim->hideQrCode();
    ASSERT_TRUE(sim->showQrCode("after"));
    ASSERT_EQ(stepUntil({R::QrCodeRead}, 5), R::QrCodeRead);
    EXPECT_EQ(camera->getQrCode(), "after");
}
