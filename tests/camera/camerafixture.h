#pragma once
// A camera on the simulated device in a private root with the installed
// data, with helpers to step frames until something happens.
#include "nelvocamera.h"
#include "simulatedcamera.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

class CameraFixture : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the camera (after the fixture changed the simulation's faults).
    void makeCamera();
    // Opens the arm and the device.
    void start();
    // Steps until a result in `wanted` or maxFrames; returns the result
    // (or -100). Every result is appended to results().
    int stepUntil(std::initializer_list<int> wanted, int maxFrames);
    std::vector<int> step(int frames);
    // Steps until the tray is recognised (result 2).
    void reachReady();
    static std::string pagePath(const char* name);

    std::unique_ptr<nelvo::test::TempRoot> root;
    std::unique_ptr<nelvo::test::FakeTools> tools;
    std::shared_ptr<SimulatedCamera> sim;
    std::unique_ptr<NelvoCamera> camera;
    std::vector<int> history;
};
