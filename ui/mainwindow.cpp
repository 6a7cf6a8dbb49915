/*
 * Connects the window to its controller: controller signals feed the text mirror and the preview
 * label, form buttons and a one-second heartbeat call controller slots, and the service keyboard
 * maps keys to camera, light, voice and diagnostic actions. The preview page lives outside the
 * stack and is added only while shown. Keys that need a camera frame, such as saving the preview
 * or cropping and restoring the target, only set a flag that updatePreview carries out and clears
 * on the next frame. While the controller reports a menu open, key events go straight to the base
 * class.
 */
#include "mainwindow.h"

#include "controllerdeps.h"
#include "nelvocamera.h"
#include "previewimage.h"
#include "shell.h"
#include "textmirror.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QDebug>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <opencv2/imgcodecs.hpp>

MainWindow::MainWindow(bool bBluetooth, QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), m_bBluetooth(bBluetooth)
{
    ui->setupUi(this);
    // The mirror writes into the form's text browser, so it can only be made after setupUi has
    // created it.
    m_mirror = std::make_unique<TextMirror>(ui->textBrowser);
    ui->stackedWidget->setCurrentWidget(ui->readerPage);
    // The preview page joins the stack only while it is shown.
    m_cameraViewPage = new QWidget();
    m_cameraViewPage->setObjectName("cameraViewPage");
    m_cameraView = new QLabel(m_cameraViewPage);
    m_cameraView->setObjectName("cameraView");
    m_cameraView->setGeometry(190, 30, 701, 581);
    // Starts with every service widget hidden and m_bButtonsShown false; Shift+S toggles them.
    ShowButtons(false);

    connect(ui->startButton, &QPushButton::clicked, this, &MainWindow::start);
    connect(&m_controller, &MainController::textUpdated, this, &MainWindow::updateText);
    connect(&m_controller, &MainController::wordPositionChanged, this, &MainWindow::highlighWord);
    connect(&m_controller, &MainController::previewUpdated, this, &MainWindow::updatePreview);
    connect(&m_controller, &MainController::openMainMenu, this, &MainWindow::mainMenu);
    connect(&m_controller, &MainController::clearTextPosition, this, &MainWindow::clearTextPosition);
    connect(&m_controller, &MainController::onBatteryLevel, this, [this](int nBatteryLevel, int nRawLevel) {
        ui->battery_level->setText("Battery read: " + QString::number(nBatteryLevel));
        ui->battery_raw_level->setText("Battery raw: " + QString::number(nRawLevel));
    });
    connect(&m_controller, &MainController::onDisplayError, this,
            [this](const QString& error) { ui->error_display->setText(error); });
    connect(&m_controller, &MainController::clearWindow, this, &MainWindow::Clear);
    connect(&m_controller, &MainController::nelvoBookReadAction, this, &MainWindow::onNelvoBookReadAction);
    connect(ui->pauseButton, &QPushButton::clicked, this, &MainWindow::onPauseResumeButton);
    connect(ui->nextWordButton, &QPushButton::clicked, &m_controller, &MainController::nextWord);
    connect(ui->backWordButton, &QPushButton::clicked, &m_controller, &MainController::backWord);
    connect(ui->nextSentenceButton, &QPushButton::clicked, &m_controller, &MainController::nextSentence);
    connect(ui->backSentenceButton, &QPushButton::clicked, &m_controller, &MainController::backSentence);
    connect(ui->spellWordButton, &QPushButton::clicked, &m_controller, &MainController::spellCurrentWord);
    connect(ui->rateUpButton, &QPushButton::clicked, &m_controller, &MainController::speechRateUp);
    connect(ui->rateDownButton, &QPushButton::clicked, &m_controller, &MainController::speechRateDown);
    connect(ui->nextVoiceButton, &QPushButton::clicked, &m_controller, &MainController::nextVoice);
    connect(ui->toggleSinkButton, &QPushButton::clicked, &m_controller, &MainController::onToggleAudioSink);
    connect(&m_heartbeatTimer, &QTimer::timeout, &m_controller, &MainController::onHeartBeat);
    connect(ui->menuButton, &QPushButton::clicked, this, &MainWindow::mainMenu);

    ui->fileNameLineEdit->setText("/home/pi/RawImage_1.bmp");
    m_heartbeatTimer.start(1000);

    if (m_bBluetooth) {
        // The Bluetooth audio handler and its menus come with their own work;
        // until then routing stays on the built-in output.
        qDebug() << "Bluetooth set-up: no Bluetooth handler in this build";
    }
}

MainWindow::~MainWindow()
{
    // The label is deleted before its parent page, and the page is taken off the stack before
    // deletion so the stack keeps no pointer to it. The LED is switched off through the controller
    // here because the controller member is destroyed only after this body.
    delete m_cameraView;
    m_cameraView = nullptr;
    if (m_cameraViewPage) {
        ui->stackedWidget->removeWidget(m_cameraViewPage);
        delete m_cameraViewPage;
        m_cameraViewPage = nullptr;
    }
    m_mirror.reset();
    delete ui;
    ui = nullptr;
    if (HWHandler* hw = m_controller.hwHandler())
        hw->setLed(false);
    m_scanningTimer.stop();
    m_heartbeatTimer.stop();
    // The controller (a member) goes next, then the Qt base with the form's widgets.
}

TextPosition MainWindow::lastHighlight() const
{
    return m_mirror->lastHighlight();
}

void MainWindow::start()
{
    m_controller.startFile(ui->fileNameLineEdit->text());
}

void MainWindow::updateText(QString text)
{
    m_mirror->updateText(text);
}

void MainWindow::highlighWord(TextPosition position)
{
    m_mirror->highlightWord(position);
}

void MainWindow::clearTextPosition()
{
    m_mirror->clearTextPosition();
}

void MainWindow::Clear()
{
    m_mirror->clear();
}

void MainWindow::updatePreview(cv::Mat frame)
{
    // Runs once per preview frame and also carries out the one-shot requests set by keys: each
    // flag is cleared before its action, so a failing save or crop is not repeated on every later
    // frame.
    if (m_bPreviewShown && m_cameraView) {
        // The converted picture reuses m_previewImage frame after frame; QPixmap::fromImage
        // converts it into a pixmap, so the label keeps nothing pointing into that buffer.
        const QImage img = previewToImage(frame, m_previewImage);
        if (!img.isNull())
            m_cameraView->setPixmap(QPixmap::fromImage(img));
    }
    if (m_bSavePreview) {
        m_bSavePreview = false;
        try {
            cv::imwrite("PreviewImage.bmp", frame);
        } catch (const cv::Exception& e) {
            qWarning() << "Saving preview image failed" << e.what();
        }
    }
    HWHandler* hw = m_controller.hwHandler();
    if (m_nTargetRequest == 1) {
        m_nTargetRequest = 0;
        // Without a hardware handler the crop counts as not done and is announced that way.
        const bool cropped = hw && hw->CropCameraTarget(frame);
        m_controller.sayTranslationTag(cropped ? "Target Croped" : "No Target Crop needed");
    } else if (m_nTargetRequest == -1) {
        m_nTargetRequest = 0;
        // Without a hardware handler the restore counts as failed and the saved target is
        // announced as not found.
        const bool restored = hw && hw->RestoreCameraTarget();
        m_controller.sayTranslationTag(restored ? "Target Restored" : "Saved Target was not found");
    }
}

void MainWindow::onPauseResumeButton()
{
    // Converting saved pages comes with the books on the USB key; until then
    // the button only pauses and resumes.
    m_controller.pauseResume();
}

void MainWindow::ShowButtons(bool bShow)
{
    // Hides or shows every push button on the reader page plus the file name field, the labels,
    // the battery and error displays and the menu bar, remembering the state for toggling.
    m_bButtonsShown = bShow;
    for (QPushButton* b : ui->readerPage->findChildren<QPushButton*>())
        b->setVisible(bShow);
    for (QWidget* w : {static_cast<QWidget*>(ui->fileNameLineEdit), static_cast<QWidget*>(ui->label),
                       static_cast<QWidget*>(ui->battery_level), static_cast<QWidget*>(ui->battery_raw_level),
                       static_cast<QWidget*>(ui->error_display), static_cast<QWidget*>(ui->menubar)})
        w->setVisible(bShow);
}

void MainWindow::mainMenu()
{
    // The spoken menus come with their own work.
    qDebug() << "mainMenu: no spoken menus in this build";
}

void MainWindow::onNelvoBookReadAction(ENelvoBookReadAction action)
{
    qDebug() << "onNelvoBookReadAction" << action << ": no book menus in this build";
}

void MainWindow::togglePreview()
{
    // Adds the preview page to the stack only when showing it and removes it when hiding,
    // returning to the reader page; updatePreview draws only while the flag is set.
    if (m_bPreviewShown) {
        ui->stackedWidget->removeWidget(m_cameraViewPage);
        ui->stackedWidget->setCurrentWidget(ui->readerPage);
    } else {
        ui->stackedWidget->addWidget(m_cameraViewPage);
        ui->stackedWidget->setCurrentWidget(m_cameraViewPage);
    }
    m_bPreviewShown = !m_bPreviewShown;
    qDebug() << "Preview" << (m_bPreviewShown ? "ON" : "OFF");
}

void MainWindow::showInfo(const QString& text)
{
    // Not modal: the device's work goes on while the box is open.
    auto* box = new QMessageBox(QMessageBox::Information, windowTitle(), text, QMessageBox::Ok, this);
    // Deleted by Qt when closed, since nothing else keeps the pointer.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::askKeypadSerial()
{
    m_controller.sayText("Type the serial number");
    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle("Keypad MAC");
    dialog->setLabelText(QString());
    dialog->setTextValue(QString());
    // An empty entry writes nothing; a cancelled dialog emits no selected value at all, and the
    // text goes to the controller as UTF-8 bytes.
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& text) {
        if (text.isEmpty())
            return;
        m_controller.write_keypad_config(text.toUtf8().toStdString());
    });
    dialog->open();
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    if (m_controller.isMenuOpen()) {
        QMainWindow::keyPressEvent(event);
        return;
    }
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool shift = mods & Qt::ShiftModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool alt = mods & Qt::AltModifier;
    HWHandler* hw = m_controller.hwHandler();
    // Camera keys do nothing without a hardware handler, since camera is then null.
    nelvo::device::CameraPort* camera = hw ? &hw->camera() : nullptr;
    // Steps of 10, or 1 with the named modifier.
    auto step = [](bool fine, bool down) { return (fine ? 1 : 10) * (down ? -1 : 1); };

    // step gives ±10, or ±1 with the fine modifier: A and Q use Shift for fine steps, while P and
    // V use Ctrl for fine and Shift for down, so Ctrl+Shift+P lowers the pitch by 1 and P alone
    // raises it by 10.
    switch (event->key()) {
    case Qt::Key_A:
        if (camera)
            camera->setGain(camera->getGain() + step(shift, false));
        break;
    case Qt::Key_B:
        if (shift && ctrl)
            qDebug() << "Battery test: not in this build";
        break;
    case Qt::Key_D:
        // Reports 0 when there is no hardware handler.
        showInfo("Current exposure step:" + QString::number(hw ? hw->getExposureStep() : 0.0f));
        break;
    case Qt::Key_E:
        // -1 stands in for exposure and gain when no camera is reachable.
        showInfo("Current exposure:" + QString::number(camera ? camera->getExposure() : -1) + " Gain: " +
                 QString::number(camera ? camera->getGain() : -1));
        break;
    case Qt::Key_F:
        qDebug() << "Flash Led";
        if (hw)
            hw->flashLed(1000);
        break;
    case Qt::Key_H:
        // H turns the full-resolution preview on, Shift+H turns it off.
        if (hw)
            hw->setFullResPreview(!shift);
        break;
    case Qt::Key_I:
        if (ctrl) {
            m_controller.checkCameraFocusImage();
        } else {
            qDebug() << "SnapShot";
            if (hw)
                hw->snapImage();
        }
        break;
    case Qt::Key_K:
        // Only Ctrl+Shift+K quits, leaving the event loop with exit code 1.
        if (shift && ctrl)
            QCoreApplication::exit(1);
        break;
    case Qt::Key_L:
        // Ctrl and Alt act independently, so Ctrl+Alt+L sets both key lock and light; Shift
        // switches off in either case.
        if (ctrl) {
            qDebug() << (shift ? "KeyLock OFF" : "KeyLock ON");
            m_controller.setKeyLock(!shift);
        }
        if (alt) {
            qDebug() << (shift ? "Light OFF" : "Light ON");
            if (hw)
                hw->setLed(!shift);
        }
        break;
    case Qt::Key_N:
        m_controller.onToggleVoice();
        break;
    case Qt::Key_P: {
        const int old = m_controller.getCurrentVoicePitch();
        const int pitch = m_controller.changeCurrentVoicePitch(step(ctrl, shift));
        // The new pitch is spoken only when the controller's returned value differs from the one
        // read before.
        if (pitch != old)
            m_controller.sayText("Pitch changed to " + QString::number(pitch));
        break;
    }
    // Q raises exposure by 10, or 1 with Shift; Z lowers it by the same steps.
    case Qt::Key_Q:
        if (hw)
            hw->ChangeCameraExposure(step(shift, false));
        break;
    case Qt::Key_Z:
        if (hw)
            hw->ChangeCameraExposure(step(shift, true));
        break;
    case Qt::Key_R:
        if (ctrl)
            qDebug() << (shift ? "Stop stress test" : "Start stress test") << ": not in this build";
        break;
    case Qt::Key_S:
        // Ctrl+S toggles the preview page, Shift+S the service widgets, and plain S asks
        // updatePreview to save the next frame to PreviewImage.bmp.
        if (ctrl) {
            togglePreview();
        } else if (shift) {
            ShowButtons(!m_bButtonsShown);
        } else {
            qDebug() << "Saving preview image";
            m_bSavePreview = true;
        }
        break;
    case Qt::Key_T:
        if (ctrl) {
            // Ctrl+T asks for a target crop and Ctrl+Shift+T for a restore, both done by
            // updatePreview on the next frame; a second request before that frame overwrites the
            // first.
            m_nTargetRequest = shift ? -1 : 1;
        } else if (shift) {
            m_controller.toggleAudioSink();
        } else {
            qDebug() << "GetCpuTemp";
            // Speaks the raw vcgencmd output line, which is empty when the tool cannot run.
            m_controller.sayText(GetCpuTemp());
        }
        break;
    case Qt::Key_V:
        m_controller.changeVoiceVolume(step(ctrl, shift));
        break;
    case Qt::Key_F1:
    case Qt::Key_F2:
    case Qt::Key_F3:
    case Qt::Key_F4: {
        // Maps F1 to F4 onto image slots 1 to 4: Shift+F3 saves slot 3, and F3 alone reads it.
        const int slot = event->key() - Qt::Key_F1 + 1;
        if (shift)
            m_controller.SaveImage(slot);
        else
            m_controller.ReadImage(slot);
        break;
    }
    case Qt::Key_F5:
        askKeypadSerial();
        break;
    case Qt::Key_F6:
        m_controller.SaySN();
        break;
    case Qt::Key_F7:
        // Passes whether Shift is held to the camera's SetLocalLightFreqTest, only when the camera
        // object is present.
        if (camera && camera->nelvoCamera())
            camera->nelvoCamera()->SetLocalLightFreqTest(shift);
        break;
    case Qt::Key_F10:
        m_controller.saveCurrentVoicePitch();
        break;
    // Unlisted keys go to the base class; listed ones are handled here and not passed on, even
    // when their modifier combination does nothing.
    default:
        QMainWindow::keyPressEvent(event);
        return;
    }
}

void MainWindow::keyReleaseEvent(QKeyEvent* event)
{
    if (m_controller.isMenuOpen()) {
        QMainWindow::keyReleaseEvent(event);
        return;
    }
    // Arrow keys act on release rather than on press; Up and Down pass false and true to
    // toggleNavigationMode.
    switch (event->key()) {
    case Qt::Key_Left:
        m_controller.onLeftArrow();
        break;
    case Qt::Key_Right:
        m_controller.onRightArrow();
        break;
    case Qt::Key_Up:
        m_controller.toggleNavigationMode(false);
        break;
    case Qt::Key_Down:
        m_controller.toggleNavigationMode(true);
        break;
    default:
        QMainWindow::keyReleaseEvent(event);
        break;
    }
}
