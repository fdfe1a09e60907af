/*
 * Connects the model to the desktop. launched() first makes the icon watch, whose changes reach
 * setMark(); it then either opens a normal window, when there is no tray, or builds a frameless
 * popup panel and a tray icon whose clicks go through toggle(). Both ways of opening the panel
 * first call refreshForOpening(). The popup's Hide events, caught by eventFilter(), restart
 * popupClosed_, which lets toggle() ignore the click that closed the popup. showDoctor() hides the
 * popup and reuses one DoctorWindow, made only once a machine was set.
 */
#include "KelmVododIdizor/AppDelegate.h"

#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include "Async/Async.h"
#include "KelmVododIdizor/DoctorWindow.h"
#include "KelmVododIdizor/MenuBarMark.h"
#include "KelmVododIdizor/MenuPanel.h"

namespace KelmVododIdizor {

namespace {

// A click on the icon that comes this soon after the popup closed is the click that closed it.
constexpr qint64 closingClickMs = 300;

// Read again at every setMark(), so each mark is drawn in the palette's current text colour.
QColor markColor() { return QGuiApplication::palette().color(QPalette::WindowText); }

// The window of a desktop without a tray: closing it hides it, once with a word on how to get it
// back, and the bridge goes on running.
class PanelWindow : public QWidget {
 public:
  // SetFixedSize makes the window take the panel's size and keeps the user from resizing it.
  explicit PanelWindow(BridgeModel& model) : panel_(new MenuPanel(model, this)) {
    setWindowTitle(QStringLiteral("Kelm™ Vodod Idizor"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel_);
    layout->setSizeConstraint(QLayout::SetFixedSize);
  }

  MenuPanel* panel() const { return panel_; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // Ignoring the event keeps the widget alive, so openWindow() can show the same window again.
    event->ignore();
    hide();
    // told_ belongs to this window, and openWindow() keeps one window for the run, so the message
    // appears on the first close only.
    if (told_) return;
    told_ = true;
    QMessageBox::information(
        nullptr, QStringLiteral("Kelm™ Vodod Idizor"),
        QStringLiteral("Kelm™ Vodod Idizor keeps running, so that Kelm™ can print. Open "
                       "Kelm™ Vodod Idizor again from the applications menu to see this "
                       "window."));
  }

 private:
  MenuPanel* panel_;
  bool told_ = false;
};

}  // namespace

AppDelegate::AppDelegate(BridgeModel::Environment environment, QObject* parent)
    : QObject(parent), model_(std::make_unique<BridgeModel>(std::move(environment))) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::launched() {
  // Made before the tray exists; setMark() still records the badge when there is no tray.
  watch_ = std::make_unique<IconWatch>(*model_);
  connect(watch_.get(), &IconWatch::iconChanged, this, [this](bool problem) { setMark(problem); });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    openWindow();
    return;
  }
  // The popup exists only with a tray, so toggle() and showPanel() read its absence as "no tray".
  popup_ = std::make_unique<MenuPanel>(*model_);
  connect(popup_.get(), &MenuPanel::checkSetUpRequested, this, [this] { showDoctor(); });
  popup_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
  popup_->installEventFilter(this);
  tray_ = std::make_unique<QSystemTrayIcon>();
  // Gives the icon an image before show(); later marks come from the watch.
  setMark(false);
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            // Other activations, such as the context click, are ignored.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              toggle();
            }
          });
  tray_->show();
}

void AppDelegate::setMark(bool problem) {
  badge_ = problem;
  if (!tray_) return;
  tray_->setIcon(MenuBarMark::icon(problem, markColor()));
  tray_->setToolTip(MenuBarMark::accessibleName(problem));
}

void AppDelegate::refreshForOpening() {
  model_->reloadPrinters();
  model_->refreshCertificate();
  // The status query is started, not awaited, so the panel opens at once.
  Async::start(model_.get(), [model = model_.get()] { return model->refreshStatus(); });
}

void AppDelegate::toggle() {
  if (!popup_) {
    showPanel();
    return;
  }
  if (popup_->isVisible()) {
    popup_->hide();
    return;
  }
  // Every hide restarts the timer, including the one above, so a second click within 300 ms of
  // closing by the icon is ignored too.
  if (popupClosed_.isValid() && popupClosed_.elapsed() < closingClickMs) return;
  openPopup();
}

void AppDelegate::openPopup() {
  refreshForOpening();
  // Sized before its width and height are used for placement.
  popup_->fitContents();
  const QRect icon = tray_ ? tray_->geometry() : QRect();
  // QRect::bottom() is the last row of the icon, so +1 is the first row below it.
  QPoint at = icon.isValid() ? QPoint(icon.left(), icon.bottom() + 1) : QCursor::pos();
  // With no screen at that point, the popup is moved to `at` as it is.
  if (const QScreen* screen = QGuiApplication::screenAt(at)) {
    const QRect room = screen->availableGeometry();
    // Below the icon when there is room, above it otherwise (a tray at the bottom).
    if (at.y() + popup_->height() > room.bottom() && icon.isValid()) {
      at.setY(icon.top() - popup_->height());
    }
    // The std::max keeps clamp's upper bound at or above its lower bound when the popup is wider
    // than the screen. Example: room 0..1919, width 300, icon at x 1800 gives x 1619.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() - popup_->width())));
    at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() - popup_->height())));
  }
  popup_->move(at);
  popup_->show();
  popup_->raise();
  popup_->activateWindow();
}

void AppDelegate::showPanel() {
  if (!popup_) {
    openWindow();
    return;
  }
  if (!popup_->isVisible()) openPopup();
}

bool AppDelegate::panelShown() const {
  return (popup_ && popup_->isVisible()) || (window_ && window_->isVisible());
}

void AppDelegate::openWindow() {
  // Made once and kept; later calls only refresh and show it again.
  if (!window_) {
    auto window = std::make_unique<PanelWindow>(*model_);
    connect(window->panel(), &MenuPanel::checkSetUpRequested, this, [this] { showDoctor(); });
    window_ = std::move(window);
  }
  refreshForOpening();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::showDoctor() {
  if (!doctorMachine_) return;
  if (popup_) popup_->hide();
  // One window is kept; check() runs the checks again on every call.
  if (!doctor_) doctor_ = std::make_unique<DoctorWindow>(*model_, *doctorMachine_);
  doctor_->show();
  doctor_->raise();
  doctor_->activateWindow();
  doctor_->check();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  if (watched == popup_.get() && event->type() == QEvent::Hide) popupClosed_.start();
  // The event is passed on, so the popup still handles its own hide.
  return QObject::eventFilter(watched, event);
}

}  // namespace KelmVododIdizor
