/*
 * Tests MenuPanel against a model built by ModelFixture. Each test builds a BridgeModel, puts a
 * panel on it, acts on widgets found by object name and waits with runUntil until the panel
 * catches up with the model. The panel adds and removes widgets as the model changes, so the tests
 * look widgets up again after each wait instead of keeping old pointers. GatedTrust takes the
 * place of the fixture's browser trust, so a set-up can be held part-way and the busy panel
 * inspected. The last test calls the static bluetoothSettingsCommand directly, with a scripted
 * answer to which programs exist.
 */
#include "KelmVododIdizor/MenuPanel.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "KelmVododIdizor/ModelFixture.h"
#include "KelmVododIdizor/PanelProbe.h"
#include "support/RunTask.h"

namespace KelmVododIdizor {
namespace {

using PanelProbe::find;
using PanelProbe::text;

using TestSupport::runUntil;
using CertKind = BridgeModel::CertState::Kind;

// Browser trust that, once closed, keeps every trust call waiting (on the worker thread that makes
// it) until opened, so that a test sees the panel while a set-up is in progress.
class GatedTrust : public testing::FakeBrowserTrust {
 public:
  std::int32_t trust(std::span<const std::uint8_t> der, std::string_view name) override {
    std::unique_lock lock(mutex_);
    // The predicate form rechecks open_ after every wakeup, so a spurious wakeup cannot let the
    // call reach the real trust while the gate is still closed.
    changed_.wait(lock, [this] { return open_; });
    return FakeBrowserTrust::trust(der, name);
  }
  void close() {
    // No notify here: only the opening needs to wake waiters.
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    // The flag is set under the lock and the notify follows its release, so woken waiters see
    // open_ true and need not contend for a still-held mutex.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Open by default, so trust calls in tests that never close the gate pass straight through.
  bool open_ = true;
};

class MenuPanelTest : public testing::ModelFixture {
 protected:
  MenuPanelTest() {
    browserTrust = gate;
    // Both trust slots point at the same gate, so whatever the fixture builds from either one
    // waits on it.
    stores.browserTrust = gate;
  }
  // A worker still waiting at the gate would outlive the test.
  ~MenuPanelTest() override { gate->open(); }

  // The model of a user who has accepted the notice.
  std::unique_ptr<BridgeModel> workingModel() {
    std::unique_ptr<BridgeModel> model = makeModel();
    // Accepted before any panel exists, so a panel built on this model opens on the working view
    // rather than the notice.
    model->setNoticeAccepted(true);
    return model;
  }

  std::shared_ptr<GatedTrust> gate = std::make_shared<GatedTrust>();
};

TEST_F(MenuPanelTest, AFirstRunShowsOnlyTheNoticeUntilContinued) {
  std::unique_ptr<BridgeModel> model = makeModel();
  MenuPanel panel(*model);
  EXPECT_EQ(panel.width(), MenuPanel::panelWidth);
  EXPECT_EQ(text(panel, "versionLabel"), QString::fromStdString("v" + model->version()));
  auto* accept = find<QPushButton>(panel, "continueButton");
  ASSERT_NE(accept, nullptr);
  // Before continuing, the working controls must not exist at all; findChild returns null only
  // when no such widget has been created, which a hidden widget would not satisfy.
  for (const char* name :
       {"setUpButton", "renewButton", "printerPicker", "lookAgainButton", "testPrintButton",
        "openAtLoginSwitch", "openKelmButton", "moreButton"}) {
    EXPECT_EQ(panel.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  }

  accept->click();
  // The working view appears only after the panel reacts to the acceptance, so wait for one of its
  // buttons rather than checking at once.
  ASSERT_TRUE(runUntil([&] { return find<QPushButton>(panel, "openKelmButton") != nullptr; }));
  EXPECT_TRUE(model->noticeAccepted());
  EXPECT_EQ(find<QPushButton>(panel, "continueButton"), nullptr);
  EXPECT_NE(find<QPushButton>(panel, "setUpButton"), nullptr);
  EXPECT_NE(find<QToolButton>(panel, "moreButton"), nullptr);
  EXPECT_NE(find<QCheckBox>(panel, "openAtLoginSwitch"), nullptr);
}

TEST_F(MenuPanelTest, SetUpIsOfferedForAMissingCertificateAndDisabledWhileItRuns) {
  std::unique_ptr<BridgeModel> model = workingModel();
  MenuPanel panel(*model);
  auto* setUp = find<QPushButton>(panel, "setUpButton");
  ASSERT_NE(setUp, nullptr);
  EXPECT_EQ(setUp->text(), QStringLiteral("Set up…"));
  EXPECT_TRUE(setUp->isEnabled());
  EXPECT_TRUE(text(panel, "attentionText")
                  .startsWith(QString::fromStdString(model->webHost()) +
                              QStringLiteral(" talks to this app at https://127.0.0.1.")));

  // Closing before the click leaves the trust call blocked on its worker thread, which keeps the
  // model busy long enough to see the disabled button and the progress text.
  gate->close();
  setUp->click();
  ASSERT_TRUE(runUntil([&] {
    auto* button = find<QPushButton>(panel, "setUpButton");
    return button != nullptr && !button->isEnabled();
  }));
  EXPECT_EQ(text(panel, "bottomLabel"), QStringLiteral("Trusting the certificate…"));

  gate->open();
  // All three conditions are awaited together, because the certificate can turn trusted before the
  // busy flag clears and the panel drops its attention box.
  ASSERT_TRUE(runUntil([&] {
    return model->cert().kind == CertKind::trusted && !model->busy() &&
           find<QWidget>(panel, "attentionBox") == nullptr;
  }));
  EXPECT_EQ(find<QPushButton>(panel, "setUpButton"), nullptr);

  // The certificate's removal, from the "More" menu, brings the set-up back.
  auto* more = find<QToolButton>(panel, "moreButton");
  ASSERT_NE(more, nullptr);
  ASSERT_NE(more->menu(), nullptr);
  QAction* remove = nullptr;
  QAction* checkSetUp = nullptr;
  QStringList items;
  for (QAction* action : more->menu()->actions()) {
    items << action->text();
    if (action->text() == QStringLiteral("Remove the certificate")) remove = action;
    if (action->text() == QStringLiteral("Check the set-up…")) checkSetUp = action;
  }
  // With a trusted certificate the menu holds exactly these three items, in this order.
  EXPECT_EQ(items, QStringList({QStringLiteral("Check the set-up…"),
                                QStringLiteral("Remove the certificate"), QStringLiteral("Quit")}));
  ASSERT_NE(checkSetUp, nullptr);
  int asked = 0;
  QObject::connect(&panel, &MenuPanel::checkSetUpRequested, [&asked] { ++asked; });
  // trigger() runs synchronously, so the signal connected just above has fired by the next line
  // and no wait is needed.
  checkSetUp->trigger();
  EXPECT_EQ(asked, 1);
  ASSERT_NE(remove, nullptr);
  remove->trigger();
  // Removal runs asynchronously; the set-up button's return marks the certificate as missing
  // again.
  ASSERT_TRUE(runUntil([&] { return find<QPushButton>(panel, "setUpButton") != nullptr; }));
  EXPECT_EQ(model->cert().kind, CertKind::missing);
}

TEST_F(MenuPanelTest, AnUntrustedCertificateIsOfferedTrust) {
  // A certificate written to the stores before the model is built makes the model start in the
  // untrusted state, as the assertion checks.
  BridgeKit::LocalCertificate::create(now, stores);
  std::unique_ptr<BridgeModel> model = workingModel();
  ASSERT_EQ(model->cert().kind, CertKind::untrusted);
  MenuPanel panel(*model);
  auto* setUp = find<QPushButton>(panel, "setUpButton");
  ASSERT_NE(setUp, nullptr);
  EXPECT_EQ(setUp->text(), QStringLiteral("Trust the certificate…"));
}

TEST_F(MenuPanelTest, ThePickerListsThePairedPrintersAndChoosesTheOnePicked) {
  devices->add("SR-MK1", "FC:0F:E7:00:00:01");
  devices->add("SR-MK2", "FC:0F:E7:00:00:02");
  std::unique_ptr<BridgeModel> model = workingModel();
  MenuPanel panel(*model);
  // An enabled test-print button is the sign that the printers have been listed and a status has
  // arrived.
  ASSERT_TRUE(runUntil([&] {
    auto* testPrint = find<QPushButton>(panel, "testPrintButton");
    return testPrint != nullptr && testPrint->isEnabled();
  }));
  auto* picker = find<QComboBox>(panel, "printerPicker");
  ASSERT_NE(picker, nullptr);
  ASSERT_EQ(picker->count(), 2);
  EXPECT_EQ(picker->itemText(0), QStringLiteral("SR-MK1"));
  EXPECT_EQ(picker->itemText(1), QStringLiteral("SR-MK2"));
  EXPECT_EQ(picker->currentIndex(), 0);
  EXPECT_EQ(text(panel, "statusLabel"), QStringLiteral("Ready · 18 mm tape"));

  // setCurrentIndex does not emit activated, which QComboBox sends only for user choices, so the
  // test emits it to stand for a pick by hand.
  picker->setCurrentIndex(1);
  emit picker->activated(1);
  ASSERT_TRUE(runUntil([&] {
    auto* current = find<QComboBox>(panel, "printerPicker");
    // A pick by hand must clear autoChosen, and the rebuilt picker must still show the chosen row.
    return model->selected() == "FC:0F:E7:00:00:02" && !model->autoChosen() && model->status() &&
           current != nullptr && current->currentIndex() == 1;
  }));
}

TEST_F(MenuPanelTest, TestPrintStaysDisabledUntilATapeWidthIsKnown) {
  testing::SimulatedDevices::Device& device = devices->add("SR-MK1", "FC:0F:E7:00:00:01");
  // With this tape code the status reports the width as unknown, and test printing stays off.
  device.printer.settings().tapeCode = 0xEE;
  std::unique_ptr<BridgeModel> model = workingModel();
  MenuPanel panel(*model);
  ASSERT_TRUE(runUntil([&] { return text(panel, "statusLabel") == "Ready · tape width unknown"; }));
  auto* testPrint = find<QPushButton>(panel, "testPrintButton");
  ASSERT_NE(testPrint, nullptr);
  EXPECT_FALSE(testPrint->isEnabled());

  device.printer.settings().tapeCode = 0x04;
  auto* refresh = find<QToolButton>(panel, "refreshButton");
  ASSERT_NE(refresh, nullptr);
  // The new tape code takes effect only when refresh asks the printer for its status again.
  refresh->click();
  ASSERT_TRUE(runUntil([&] {
    auto* button = find<QPushButton>(panel, "testPrintButton");
    return button != nullptr && button->isEnabled();
  }));
  EXPECT_EQ(text(panel, "statusLabel"), QStringLiteral("Ready · 18 mm tape"));
}

TEST_F(MenuPanelTest, WithNoPrinterPairedTheBluetoothButtonsShareARowOnlyWhenTheyFit) {
  std::unique_ptr<BridgeModel> model = workingModel();
  MenuPanel panel(*model);
  // Shown so the layout assigns real geometry; until then the positions compared below are
  // meaningless.
  panel.show();
  ASSERT_TRUE(runUntil([&] { return find<QPushButton>(panel, "lookAgainButton") != nullptr; }));
  const auto positions = [&panel] {
    const auto* settings = find<QPushButton>(panel, "openBluetoothButton");
    const auto* again = find<QPushButton>(panel, "lookAgainButton");
    EXPECT_NE(settings, nullptr);
    EXPECT_NE(again, nullptr);
    // Mapped into panel coordinates so the two buttons compare correctly even if they sit in
    // different parent widgets.
    return std::pair(settings->mapTo(&panel, QPoint()), again->mapTo(&panel, QPoint()));
  };
  auto [settings, again] = positions();
  EXPECT_EQ(settings.y(), again.y());
  EXPECT_GT(again.x(), settings.x());

  QFont large = panel.font();
  large.setPointSizeF(28);
  panel.setFont(large);
  panel.rebuild();
  // The larger font makes the two buttons too wide for one row; rebuild and then processEvents let
  // the new layout settle before measuring.
  QCoreApplication::processEvents();
  std::tie(settings, again) = positions();
  EXPECT_EQ(settings.x(), again.x());
  EXPECT_GT(again.y(), settings.y());

  // Counting listings shows that "look again" really asks for the paired devices again rather than
  // only redrawing.
  const int listings = devices->listings;
  find<QPushButton>(panel, "lookAgainButton")->click();
  ASSERT_TRUE(runUntil([&] { return devices->listings == listings + 1; }));
}

TEST(MenuPanelBluetoothSettings, TheCurrentDesktopsToolComesFirstThenAnyThatExists) {
  const QStringList gnome = {"gnome-control-center", "bluetooth"};
  const QStringList kde = {"systemsettings", "kcm_bluetooth"};
  const QStringList blueman = {"blueman-manager"};
  const std::set<QString> all = {"gnome-control-center", "systemsettings", "blueman-manager"};
  struct Case {
    QString desktops;
    std::set<QString> installed;
    std::optional<QStringList> command;
  };
  // The desktops string is colon-separated, and an unknown entry such as X-Generic is skipped. The
  // current desktop's tool wins if it is installed. Otherwise, as with an empty string, the first
  // installed tool in the order gnome, kde, blueman is used, and nullopt comes back when none
  // exists.
  const Case cases[] = {
      {"KDE", all, kde},
      {"ubuntu:GNOME", all, gnome},
      {"XFCE", all, blueman},
      {"X-Generic:KDE", all, kde},
      {"KDE", {"blueman-manager"}, blueman},
      {"", all, gnome},
      {"", {"systemsettings"}, kde},
      {"GNOME", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // exists consults only the case's set, so no real program on the machine is probed.
    const auto exists = [&c](const QString& program) { return c.installed.contains(program); };
    EXPECT_EQ(MenuPanel::bluetoothSettingsCommand(c.desktops, exists), c.command)
        << c.desktops.toStdString();
  }
}

}  // namespace
}  // namespace KelmVododIdizor
