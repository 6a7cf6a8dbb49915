/*
 * Builds each test's setting in SetUp: a temporary root with the installed data, fake tools and a
 * simulated camera with no frame delay. The camera itself is made only by makeCamera or start, so
 * a test can set faults on the simulation first. step and stepUntil drive AcquireFrameStep one
 * frame at a time and append every result to history. TearDown releases the camera before the
 * simulation, tools and root it was built on.
 */
#include "camerafixture.h"

#include <algorithm>

void CameraFixture::SetUp()
{
    root = std::make_unique<nelvo::test::TempRoot>();
    root->installData();
    tools = std::make_unique<nelvo::test::FakeTools>();
    sim = std::make_shared<SimulatedCamera>();
    sim->setFramePeriodMs(0);
}

void CameraFixture::TearDown()
{
    camera.reset();
    sim.reset();
    tools.reset();
    root.reset();
}

void CameraFixture::makeCamera()
{
    camera = std::make_unique<NelvoCamera>(sim, sim->gpio());
}

void CameraFixture::start()
{
    if (!camera)
        makeCamera();
    camera->setArmPosition(true);
    ASSERT_EQ(camera->initCamera(), 0);
}

int CameraFixture::stepUntil(std::initializer_list<int> wanted, int maxFrames)
{
    for (int i = 0; i < maxFrames; ++i) {
        const int r = camera->AcquireFrameStep();
        history.push_back(r);
        if (std::find(wanted.begin(), wanted.end(), r) != wanted.end())
            return r;
    }
    // -100 means none of the wanted results appeared within maxFrames; all the frames stepped are
    // still in history.
    return -100;
}

std::vector<int> CameraFixture::step(int frames)
{
    std::vector<int> out;
    for (int i = 0; i < frames; ++i) {
        out.push_back(camera->AcquireFrameStep());
        history.push_back(out.back());
    }
    return out;
}

void CameraFixture::reachReady()
{
    ASSERT_EQ(stepUntil({NelvoCamera::TargetVisible}, 30), NelvoCamera::TargetVisible);
    ASSERT_EQ(camera->state(), NelvoCamera::TrayEmpty);
}

std::string CameraFixture::pagePath(const char* name)
{
    return nelvo::test::sourceDir() + "/tests/data/ocr/" + name;
}
