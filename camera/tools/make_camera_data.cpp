// Writes the camera's installed data: the tray target "Target.bmp", the
// printable calibration page and the reference capture "FocusTestImg.bmp"
// of that page, taken through the simulated camera.
//   nelvo_make_camera_data <checkout>/data
#include "calibrationpage.h"
#include "simulatedcamera.h"

#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path data = argv[1];
    const fs::path distrib = data / "opt/nelvo/Distrib/Data";
    const fs::path calib = data / "calibration";
    fs::create_directories(distrib);
    fs::create_directories(calib);

    const cv::Mat target = calibrationpage::makeTarget();
    const cv::Mat page = calibrationpage::makePage();
    bool ok = cv::imwrite((distrib / "Target.bmp").string(), target);
    ok = cv::imwrite((calib / "CalibrationPage.png").string(), page) && ok;

    SimulatedCamera camera;
    camera.setTrayTarget(target);
    camera.placePage(page, calibrationpage::referencePlacement());
    const cv::Mat raw = camera.renderRaw(true, 1760.f);
    ok = cv::imwrite((distrib / "FocusTestImg.bmp").string(), raw) && ok;
    std::printf("%s\n", ok ? "written" : "FAILED");
    return ok ? 0 : 1;
}
