/*
 * Tests BridgeModel's handling of printers over simulated paired devices whose printers answer as
 * a TEPRA PRO, answer with garbage, or stay silent. A model reads its remembered choice from
 * QSettings and lists the devices. It then either keeps that choice or probes the listed devices
 * to choose one, and refreshes the chosen printer's status. The tests check the choice, the
 * engines made for each device, the status or error shown, the settings written, the log and the
 * status body the Router serves. Other tests cover refreshes and test prints that overlap a job,
 * the drawing of the test label, and a print that is still answered while the certificate is
 * renewed. The fixture's clock `now` is moved by hand, and the model's coroutines run through
 * runTask and runUntil on this thread's event loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QImage>
#include <QObject>
#include <QSettings>

#include "BridgeKit/HTTPRequest.h"
#include "BridgeKit/Router.h"
#include "BridgeKit/RouterFixture.h"
#include "BridgeKit/TlsPeers.h"
#include "Json/Value.h"
#include "KelmVododIdizor/BridgeModel.h"
#include "KelmVododIdizor/ModelFixture.h"
#include "PrinterKit/LabelBitmap.h"
#include "PrinterKit/RasterLabel.h"
#include "PrinterKit/TepraPro.h"
#include "support/RunTask.h"

namespace KelmVododIdizor {
namespace {

using namespace std::chrono_literals;
using PrinterKit::PrinterStatus;
using TestSupport::runTask;
using TestSupport::runUntil;
using Access = BridgeModelTestAccess;
using Device = testing::SimulatedDevices::Device;
using Field = BridgeModel::Field;

// Both texts are compared exactly with statusError and lastMessage, so any change of wording shows
// up in these tests.
const std::string notATepraPro = "The device answered, but not as a TEPRA PRO";
const std::string noReply = "The printer did not answer";

// How a simulated device answers a status request.
enum class Answers { tepraPro, garbage, silent };

class BridgeModelPrintersTest : public testing::ModelFixture {
 protected:
  // Adds a paired device whose printer answers as asked. Answers::tepraPro turns both the garbage
  // mode and the silent mode off.
  Device& pair(const std::string& name, const std::string& address,
               Answers answers = Answers::tepraPro) {
    Device& device = devices->add(name, address);
    device.printer.setGarbage(answers == Answers::garbage);
    device.printer.setSilent(answers == Answers::silent);
    return device;
  }

  // The choice a model finds in the settings when it starts.
  static void remember(const std::string& address, bool autoChosen) {
    // Every test calls this before makeModel or startedModel. The autoChosen flag decides whether
    // a later answer that is not a TEPRA PRO may replace the choice by probing again.
    QSettings settings;
    settings.setValue("printerAddress", QString::fromStdString(address));
    settings.setValue("printerAutoChosen", autoChosen);
  }

  // A model that has finished starting: the listing, and the choice and the status refresh that
  // may follow it.
  std::unique_ptr<BridgeModel> startedModel() {
    auto model = makeModel();
    settle(*model);
    return model;
  }

  // Waits until listing, choosing and status checking are all over. A timeout fails the test
  // through EXPECT_TRUE but lets it go on.
  static void settle(BridgeModel& model) {
    EXPECT_TRUE(runUntil(
        [&] { return !model.loadingPrinters() && !model.choosingPrinter() && !model.checking(); }));
  }

  // The printer's name in the status body the Router serves; none when the body has no printer.
  static std::optional<std::string> servedName(BridgeModel& model) {
    // The request goes straight to the Router's handle and not through a socket. Its Origin is one
    // of the Router's default origins and its host is a loopback address.
    const std::string origin = *BridgeKit::Router::defaultOrigins().begin();
    BridgeKit::HTTPRequest request("GET", "/v1/status",
                                   {{"host", "127.0.0.1:52719"}, {"origin", origin}}, {});
    const std::optional<BridgeKit::HTTPResponse> response =
        runTask(model.router().handle(std::move(request)));
    if (!response) return std::nullopt;
    EXPECT_EQ(response->status, 200);
    const std::optional<Json::Value> body =
        Json::parse(std::string(response->body.begin(), response->body.end()));
    const Json::Value* printer = body ? body->find("printer") : nullptr;
    if (printer == nullptr) return std::nullopt;
    const Json::Value* name = printer->find("name");
    // A printer object without a string name gives "(no name)", so a test can tell that case apart
    // from a body that has no printer.
    return name != nullptr && name->asString() != nullptr ? *name->asString() : "(no name)";
  }

  // Matches whole log lines only, not parts of them.
  bool logs(const std::string& line) const {
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }
};

// Listings wait for releaseListing while holdListings is set, so the model's first listing is
// still running when reloadPrinters is called.
TEST_F(BridgeModelPrintersTest, AListingRequestedDuringAListingIsNotStarted) {
  pair("TEPRA PRO", "fc-0f-e7-00-00-01");
  devices->holdListings = true;
  const auto model = makeModel();
  EXPECT_TRUE(model->loadingPrinters());
  model->reloadPrinters();
  // Waiting until the simulated devices have seen the first listing makes sure the next reload
  // falls during that listing and not before it starts.
  ASSERT_TRUE(runUntil([&] { return devices->listings == 1; }));
  model->reloadPrinters();
  devices->releaseListing();
  settle(*model);
  // The reload made during the listing was dropped, not queued: after settling there has still
  // been only one listing.
  EXPECT_EQ(devices->listings, 1);
  EXPECT_EQ(model->printers().size(), 1u);

  // Once the model is idle, a reload does start a listing, and the count reaches 2.
  model->reloadPrinters();
  devices->releaseListing();
  ASSERT_TRUE(runUntil([&] { return devices->listings == 2; }));
  devices->releaseListing();
  settle(*model);
  EXPECT_EQ(devices->listings, 2);
}

// What follows a listing: nothing when it holds the remembered printer or is empty; otherwise
// probing in the listing's order (the first TEPRA PRO, else the first silent device, else the
// first device) and a status refresh of the one chosen.
TEST_F(BridgeModelPrintersTest, AListingKeepsAListedOrEmptyChoiceAndProbesOtherwise) {
  struct Listed {
    std::string name;
    std::string address;
    Answers answers;
  };
  // engines lists, in order, the address of every engine the simulated devices made: one per
  // probe, then one more for the chosen printer's status refresh. In "nothing remembered" the
  // three probes are followed by a fourth engine for the TEPRA PRO. In "remembered and listed" no
  // engine is made at all.
  struct Case {
    const char* name;
    std::vector<Listed> listed;
    std::optional<std::string> remembered;
    std::optional<std::string> selected;
    std::vector<std::string> engines;  // in the order they were made
    std::optional<std::string> statusError;
    std::optional<std::string> logLine;
  };
  const Listed garbage{"Headset", "00-11-22-33-44-01", Answers::garbage};
  const Listed silent{"TEPRA PRO (off)", "00-11-22-33-44-02", Answers::silent};
  const Listed tepra{"TEPRA PRO", "00-11-22-33-44-03", Answers::tepraPro};
  const Listed nameless{"", "00-11-22-33-44-04", Answers::garbage};
  const Case cases[] = {
      {"remembered and listed",
       {garbage, tepra},
       garbage.address,
       garbage.address,
       {},
       std::nullopt,
       std::nullopt},
      {"empty listing",
       {},
       "00-11-22-33-44-09",
       "00-11-22-33-44-09",
       {},
       std::nullopt,
       std::nullopt},
      {"nothing remembered",
       {garbage, silent, tepra},
       std::nullopt,
       tepra.address,
       {garbage.address, silent.address, tepra.address, tepra.address},
       std::nullopt,
       "[printer] chose TEPRA PRO automatically"},
      {"remembered, not listed",
       {garbage, silent, tepra},
       "00-11-22-33-44-09",
       tepra.address,
       {garbage.address, silent.address, tepra.address, tepra.address},
       std::nullopt,
       "[printer] chose TEPRA PRO automatically"},
      {"no TEPRA PRO: the silent one",
       {garbage, silent},
       std::nullopt,
       silent.address,
       {garbage.address, silent.address, silent.address},
       noReply,
       "[printer] chose TEPRA PRO (off) automatically"},
      {"one device, whatever it answers",
       {nameless},
       std::nullopt,
       nameless.address,
       {nameless.address, nameless.address},
       notATepraPro,
       "[printer] chose none automatically"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings, devices and log are reset for each case, so nothing carries over from the case
    // before.
    QSettings().clear();
    if (c.remembered) remember(*c.remembered, false);
    devices = std::make_shared<testing::SimulatedDevices>();
    for (const Listed& listed : c.listed) pair(listed.name, listed.address, listed.answers);
    logged.clear();

    const auto model = startedModel();
    EXPECT_EQ(model->printers().size(), c.listed.size());
    EXPECT_EQ(model->selected(), c.selected);
    EXPECT_EQ(devices->made, c.engines);
    EXPECT_EQ(model->statusError(), c.statusError);
    // Whether probing happened is judged by whether any engine was made. Only then is the choice
    // automatic with a recorded time, and only then is there a status, unless the refresh failed.
    const bool probed = !c.engines.empty();
    EXPECT_EQ(model->status().has_value(), probed && !c.statusError);
    EXPECT_EQ(model->autoChosen(), probed);
    EXPECT_EQ(model->lastAutoChoice().has_value(), probed);
    // The address that is kept or chosen is written back, even when an empty listing keeps a
    // printer that is not listed.
    EXPECT_EQ(QSettings().value("printerAddress").toString().toStdString(),
              c.selected.value_or(""));
    if (c.logLine) {
      EXPECT_TRUE(logs(*c.logLine)) << *c.logLine;
    }
  }
}

// With the silent device listed first, the choice is still running when the model is checked: no
// engine is current, and the served status has no printer.
TEST_F(BridgeModelPrintersTest, NoPrinterIsReachedWhileChoosing) {
  pair("TEPRA PRO (off)", "00-11-22-33-44-02", Answers::silent);
  Device& tepra = pair("TEPRA PRO", "00-11-22-33-44-03");
  const auto model = makeModel();
  ASSERT_TRUE(runUntil([&] { return model->choosingPrinter(); }));
  EXPECT_EQ(Access::currentPrinter(*model), nullptr);
  EXPECT_EQ(servedName(*model), std::nullopt);
  std::vector<Field> changes;
  QObject::connect(model.get(), &BridgeModel::changed,
                   [&changes](Field field) { changes.push_back(field); });
  // While the model is choosing, refreshStatus and testPrint return without touching it: no
  // changed signal is emitted and no engine is made for the TEPRA PRO.
  runTask(model->refreshStatus());
  runTask(model->testPrint());
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(tepra.engines, 0);

  settle(*model);
  // The body without a printer served during the choice is not served again.
  EXPECT_EQ(servedName(*model), "TEPRA PRO");
}

TEST_F(BridgeModelPrintersTest, TheChosenPrintersEngineIsMadeOnceAndDroppedWithTheChoice) {
  Device& first = pair("TEPRA PRO", "00-11-22-33-44-01");
  Device& second = pair("TEPRA PRO 2", "00-11-22-33-44-02");
  const auto model = startedModel();
  ASSERT_EQ(model->selected(), first.address);
  ASSERT_TRUE(model->status());
  EXPECT_EQ(first.engines, 2);  // the probe's and the chosen printer's

  // The engine pointer is kept so the test can show that a refresh, and choosing the same printer
  // again, reuse it instead of making another.
  const std::shared_ptr<PrinterKit::SPPPrinter> engine = Access::currentPrinter(*model);
  runTask(model->refreshStatus());
  EXPECT_EQ(servedName(*model), "TEPRA PRO");
  EXPECT_EQ(Access::currentPrinter(*model), engine);
  EXPECT_EQ(first.engines, 2);
  ASSERT_TRUE(engine->isOpen());
  const int closes = first.linkCloses;  // the probe's

  // The same printer chosen again by hand: only autoChosen changes.
  Access::setChoice(*model, first.address, false);
  // Choosing the selected address again by hand keeps the engine open and its link up, and changes
  // only autoChosen and its setting.
  EXPECT_FALSE(model->autoChosen());
  EXPECT_EQ(QSettings().value("printerAutoChosen"), QVariant(false));
  EXPECT_TRUE(model->status());
  EXPECT_EQ(Access::currentPrinter(*model), engine);
  EXPECT_EQ(first.linkCloses, closes);

  // Another printer: the old engine is closed and the Router no longer serves its cached body.
  Access::setChoice(*model, second.address, false);
  // Choosing another printer closes the old engine and clears the status and the error without
  // asking the new printer. The next served body already names the new printer, and its engine has
  // been made once.
  EXPECT_FALSE(engine->isOpen());
  EXPECT_EQ(first.linkCloses, closes + 1);
  EXPECT_EQ(model->selected(), second.address);
  EXPECT_FALSE(model->status());
  EXPECT_FALSE(model->statusError());
  EXPECT_EQ(QSettings().value("printerAddress").toString().toStdString(), second.address);
  EXPECT_EQ(servedName(*model), "TEPRA PRO 2");
  EXPECT_EQ(second.engines, 1);

  // Choosing nothing removes printerAddress from the settings, stores the autoChosen flag, drops
  // the engine, and leaves the served body without a printer.
  Access::setChoice(*model, std::nullopt, true);
  EXPECT_FALSE(QSettings().contains("printerAddress"));
  EXPECT_EQ(QSettings().value("printerAutoChosen"), QVariant(true));
  EXPECT_EQ(Access::currentPrinter(*model), nullptr);
  EXPECT_EQ(servedName(*model), std::nullopt);
}

TEST_F(BridgeModelPrintersTest, RefreshShowsTheStatusOrTheFailure) {
  struct Case {
    const char* name;
    Answers answers;
    std::uint8_t problemCode;
    std::optional<std::string> statusError;
    std::optional<PrinterStatus::Problem> problem;
  };
  // Each case pairs the problemCode the simulated printer reports with the problem the model is
  // expected to show.
  const Case cases[] = {
      {"ready", Answers::tepraPro, 0x00, std::nullopt, std::nullopt},
      {"cover open", Answers::tepraPro, 0x21, std::nullopt, PrinterStatus::Problem::coverOpen},
      {"silent", Answers::silent, 0x00, noReply, std::nullopt},
      {"not a TEPRA PRO", Answers::garbage, 0x00, notATepraPro, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devices = std::make_shared<testing::SimulatedDevices>();
    Device& device = pair("TEPRA PRO", "00-11-22-33-44-01");
    remember(device.address, false);
    const auto model = startedModel();
    // A first refresh leaves the opposite outcome for the case's refresh to replace.
    device.printer.setSilent(!c.statusError);
    runTask(model->refreshStatus());
    // Confirms that the first refresh gave the opposite of the case's outcome, so the check below
    // sees that outcome replaced rather than left over.
    ASSERT_EQ(model->statusError().has_value(), !c.statusError);

    device.printer.setSilent(c.answers == Answers::silent);
    device.printer.setGarbage(c.answers == Answers::garbage);
    device.printer.settings().problemCode = c.problemCode;
    runTask(model->refreshStatus());
    EXPECT_EQ(model->statusError(), c.statusError);
    EXPECT_EQ(model->status().has_value(), !c.statusError);
    if (model->status()) {
      EXPECT_EQ(model->status()->problem, c.problem);
      // tapeMm is 18 when no problem is reported and absent when one is.
      EXPECT_EQ(model->status()->tapeMm, c.problem ? std::nullopt : std::optional<int>(18));
    }
    EXPECT_FALSE(model->checking());
    // A failed refresh leaves the selection as it was.
    EXPECT_EQ(model->selected(), device.address);
  }
}

TEST_F(BridgeModelPrintersTest, ARefreshDuringARefreshOrAJobAsksNothing) {
  Device& device = pair("TEPRA PRO", "00-11-22-33-44-01", Answers::silent);
  remember(device.address, false);
  const auto model = startedModel();
  // The first refresh is started but not awaited, and the printer is silent, so the model is still
  // checking when a second refresh runs. That second refresh writes nothing, and the device sees
  // one write in all.
  QCoro::Task<> first = model->refreshStatus();
  EXPECT_TRUE(model->checking());
  runTask(model->refreshStatus());
  runTask(std::move(first));
  EXPECT_EQ(device.writes, 1);
  EXPECT_EQ(model->statusError(), noReply);

  // During a job the engine's last status is copied and no query is made.
  device.printer.setSilent(false);
  device.printer.settings().mmPerSecond = 40.0;
  const std::shared_ptr<PrinterKit::SPPPrinter> engine = Access::currentPrinter(*model);
  // A 216-dot label with 142 blank lines, printed at 40 mm per second, keeps the job running while
  // the status is refreshed.
  PrinterKit::RasterLabel label(216);
  label.appendBlankLines(142);
  QCoro::Task<> job = engine->print({label}, 18);
  ASSERT_TRUE(runUntil([&] { return device.printer.isPrinting(); }));
  ASSERT_TRUE(engine->lastStatus());
  std::vector<Field> changes;
  QObject::connect(model.get(), &BridgeModel::changed,
                   [&changes](Field field) { changes.push_back(field); });
  // During a job the refresh copies the engine's lastStatus, clears the error, and emits exactly
  // status and then statusError.
  runTask(model->refreshStatus());
  EXPECT_EQ(model->status(), engine->lastStatus());
  EXPECT_FALSE(model->statusError());
  EXPECT_EQ(changes, (std::vector<Field>{Field::status, Field::statusError}));
  runTask(std::move(job));
}

// A choice made automatically is made again when its device answers as no TEPRA PRO, another
// printer is paired and the last automatic choice lies more than reprobeInterval in the past.
TEST_F(BridgeModelPrintersTest, ANotATepraProAnswerLeadsToANewChoiceAtMostOncePerInterval) {
  struct Case {
    const char* name;
    int paired;
    std::optional<bool> rememberedAuto;  // none: chosen automatically at start
    std::chrono::milliseconds later;
    bool reprobes;
  };
  // A manual choice is never replaced. An automatic choice read from the settings is replaced at
  // once. With one paired printer there is nothing else to choose. A choice made at start is
  // replaced only after more than 600000 ms (ten minutes): at exactly 600000 ms it is kept, and at
  // 600001 ms it is replaced.
  const Case cases[] = {
      {"manual choice", 2, false, 0ms, false},
      {"automatic, not chosen in this run", 2, true, 0ms, true},
      {"automatic, one printer", 1, true, 0ms, false},
      {"chosen just now", 2, std::nullopt, 0ms, false},
      {"chosen exactly an interval ago", 2, std::nullopt, 600'000ms, false},
      {"chosen just over an interval ago", 2, std::nullopt, 600'001ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings().clear();
    devices = std::make_shared<testing::SimulatedDevices>();
    Device& first = pair("TEPRA PRO", "00-11-22-33-44-01");
    Device* second = c.paired > 1 ? &pair("TEPRA PRO 2", "00-11-22-33-44-02") : nullptr;
    if (c.rememberedAuto) remember(first.address, *c.rememberedAuto);
    const auto model = startedModel();
    ASSERT_EQ(model->selected(), first.address);

    first.printer.setGarbage(true);
    // The clock moves after the model has started, so later is the time since the choice made at
    // start.
    now += c.later;
    runTask(model->refreshStatus());
    // Probing again makes the second printer the automatic choice, refreshes its status, and
    // records the current clock as lastAutoChoice.
    if (c.reprobes) {
      EXPECT_EQ(model->selected(), second->address);
      EXPECT_TRUE(model->status());
      EXPECT_FALSE(model->statusError());
      EXPECT_EQ(model->lastAutoChoice(), now);
      EXPECT_TRUE(model->autoChosen());
    } else {
      EXPECT_EQ(model->selected(), first.address);
      EXPECT_EQ(model->statusError(), notATepraPro);
      if (second != nullptr) {
        // When the choice is kept, the second printer is not even probed.
        EXPECT_EQ(second->engines, 0);
      }
    }
    EXPECT_FALSE(model->checking());
    EXPECT_FALSE(model->choosingPrinter());
  }
}

TEST_F(BridgeModelPrintersTest, AReprobeIsNotRepeatedWithinTheInterval) {
  Device& first = pair("TEPRA PRO", "00-11-22-33-44-01");
  Device& second = pair("TEPRA PRO 2", "00-11-22-33-44-02");
  remember(first.address, true);
  const auto model = startedModel();
  first.printer.setGarbage(true);
  runTask(model->refreshStatus());
  ASSERT_EQ(model->selected(), second.address);

  second.printer.setGarbage(true);
  first.printer.setGarbage(false);
  // 599 s is under the 600 s interval, so the garbage answer of the second printer is shown as an
  // error and the choice is kept, even though the first printer answers properly again.
  now += 599s;
  runTask(model->refreshStatus());
  EXPECT_EQ(model->selected(), second.address);
  EXPECT_EQ(model->statusError(), notATepraPro);
}

TEST_F(BridgeModelPrintersTest, TestPrint) {
  struct Case {
    const char* name;
    bool paired;
    std::uint8_t tapeCode;
    std::uint8_t problemCode;
    Answers answers;
    bool coverOpensDuringJob;
    std::optional<std::string> message;
    int dots;  // of the label printed; 0 for none
  };
  // tapeCode sets the tape the printer reports: 0x04 gives 18 mm (216 dots) and 0x03 gives 12 mm
  // (144 dots), while 0x00 and 0x07 give no width, so nothing is printed.
  const Case cases[] = {
      {"no printer", false, 0x04, 0x00, Answers::tepraPro, false, std::nullopt, 0},
      {"18 mm", true, 0x04, 0x00, Answers::tepraPro, false, "Test label printed", 216},
      {"12 mm", true, 0x03, 0x00, Answers::tepraPro, false, "Test label printed", 144},
      {"no tape reported", true, 0x00, 0x00, Answers::tepraPro, false, "Tape width unknown", 0},
      {"a tape code of no known width", true, 0x07, 0x00, Answers::tepraPro, false,
       "Tape width unknown", 0},
      {"cover open", true, 0x04, 0x21, Answers::tepraPro, false, "The cover is open", 0},
      {"no answer", true, 0x04, 0x00, Answers::silent, false, noReply, 0},
      {"cover opens during the job", true, 0x04, 0x00, Answers::tepraPro, true,
       "Printer problem: coverOpen", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings().clear();
    devices = std::make_shared<testing::SimulatedDevices>();
    Device* device = c.paired ? &pair("TEPRA PRO", "00-11-22-33-44-01", c.answers) : nullptr;
    if (device != nullptr) {
      remember(device->address, false);
      device->printer.settings().tapeCode = c.tapeCode;
      device->printer.settings().problemCode = c.problemCode;
      if (c.coverOpensDuringJob) device->printer.openCoverDuringNextJob();
    }
    logged.clear();
    const auto model = startedModel();
    std::vector<std::optional<std::string>> busy;
    QObject::connect(model.get(), &BridgeModel::changed, [&](Field field) {
      // Records busy's value at each change. A paired case shows the job's text and then nothing;
      // without a printer, busy never changes and no message is set.
      if (field == Field::busy) busy.push_back(model->busy());
    });

    runTask(model->testPrint());
    EXPECT_EQ(model->lastMessage(), c.message);
    if (c.paired) {
      EXPECT_EQ(busy,
                (std::vector<std::optional<std::string>>{"Printing a test label…", std::nullopt}));
    } else {
      EXPECT_TRUE(busy.empty());
    }
    if (device == nullptr) continue;
    const std::vector<PrinterKit::RasterLabel>& printed = device->printer.printedLabels();
    // Cases that end before printing must leave the printer with no completed job.
    if (c.dots == 0) {
      EXPECT_EQ(device->printer.jobsCompleted(), 0);
      continue;
    }
    ASSERT_EQ(printed.size(), 1u);
    // The label's width in dots gives its tape, 216 for 18 mm and otherwise 144 for 12 mm. The
    // printed columns must match what testLabel draws for "18 mm OK" or "12 mm OK".
    const int mm = c.dots == 216 ? 18 : 12;
    EXPECT_EQ(printed.front(),
              BridgeModel::testLabel(c.dots, std::to_string(mm) + " mm OK").columns(c.dots));
    // After the job the model shows the engine's last status, and a line starting with "[printer]
    // sent " is logged.
    EXPECT_EQ(model->status(), Access::currentPrinter(*model)->lastStatus());
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
      return line.starts_with("[printer] sent ");
    }));
  }
}

TEST_F(BridgeModelPrintersTest, ATestPrintDuringAJobSaysThePrinterIsBusy) {
  Device& device = pair("TEPRA PRO", "00-11-22-33-44-01");
  remember(device.address, false);
  const auto model = startedModel();
  const std::shared_ptr<PrinterKit::SPPPrinter> engine = Access::currentPrinter(*model);
  PrinterKit::RasterLabel label(216);
  label.appendBlankLines(30);
  // The job is started but not awaited, so the engine is printing when testPrint runs. testPrint
  // then answers "The printer is busy" without a busy signal or a write, and the job still prints
  // its one label afterwards.
  QCoro::Task<> job = engine->print({label}, 18);
  ASSERT_TRUE(engine->isPrinting());
  const int writes = device.writes;
  bool busyChanged = false;
  QObject::connect(model.get(), &BridgeModel::changed, [&](Field field) {
    if (field == Field::busy) busyChanged = true;
  });
  runTask(model->testPrint());
  EXPECT_EQ(model->lastMessage(), "The printer is busy");
  EXPECT_FALSE(busyChanged);
  EXPECT_EQ(device.writes, writes);
  runTask(std::move(job));
  EXPECT_EQ(device.printer.printedLabels().size(), 1u);
}

TEST(BridgeModelProblemTextTest, OneTextPerProblem) {
  using Problem = PrinterStatus::Problem;
  // Each problem has its own fixed text, and the texts are compared exactly.
  EXPECT_EQ(BridgeModel::problemText(Problem::coverOpen), "The cover is open");
  EXPECT_EQ(BridgeModel::problemText(Problem::noCassette), "No tape cassette");
  EXPECT_EQ(BridgeModel::problemText(Problem::unknown), "The printer reports a problem");
}

// The text's advance and line height at 0.36 * dots points, one point per pixel.
std::pair<double, double> measure(int dots, const std::string& text) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setWeight(QFont::DemiBold);
  font.setPointSizeF(0.36 * dots);
  QImage device(1, 1, QImage::Format_Grayscale8);
  // 2835 dots per metre is about 72 per inch, the same as 72 points per inch, so the metrics come
  // out in label pixels. For 216 dots the font is 77.76 points.
  device.setDotsPerMeterX(2835);
  device.setDotsPerMeterY(2835);
  const QFontMetricsF metrics(font, &device);
  return {metrics.horizontalAdvance(QString::fromStdString(text)), metrics.height()};
}

// The smallest rectangle that holds every ink pixel; right and bottom are exclusive.
struct Ink {
  int pixels = 0;
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
};

Ink ink(const PrinterKit::LabelBitmap& label) {
  // left and top start at the far edges and right and bottom at 0, so the first ink pixel sets all
  // four. With no ink, pixels stays 0 and the box is empty.
  Ink found{0, label.width(), 0, label.height(), 0};
  for (int y = 0; y < label.height(); ++y) {
    for (int x = 0; x < label.width(); ++x) {
      if (!label.pixel(x, y)) continue;
      ++found.pixels;
      found.left = std::min(found.left, x);
      found.right = std::max(found.right, x + 1);
      found.top = std::min(found.top, y);
      found.bottom = std::max(found.bottom, y + 1);
    }
  }
  return found;
}

TEST(BridgeModelTestLabelTest, TheTextFollowsTheLeftMarginCentredAcrossTheTape) {
  for (const auto& [mm, dots] : PrinterKit::TepraPro::dotsByTape) {
    const std::string text = std::to_string(mm) + " mm OK";
    SCOPED_TRACE(text);
    const auto [advance, height] = measure(dots, text);
    const PrinterKit::LabelBitmap label = BridgeModel::testLabel(dots, text);
    EXPECT_EQ(label.height(), dots);
    // The width is the text's advance plus a quarter of the height on each side: for 216 dots, 54
    // pixels of margin on the left and 54 on the right.
    EXPECT_EQ(label.width(), static_cast<int>(advance) + dots / 2);

    // Nothing in the left margin or after the text (but for the last glyph's overhang of a pixel
    // or two); the text's box is centred across the tape.
    const Ink found = ink(label);
    // At least dots * 4 ink pixels (864 for 216 dots) are required, so a label that draws nothing
    // or almost nothing fails.
    EXPECT_GT(found.pixels, dots * 4);
    // The ink begins at the left margin and less than a sixteenth of the height after it: for 216
    // dots, from column 54 up to 66.
    EXPECT_GE(found.left, dots / 4);
    EXPECT_LT(found.left, dots / 4 + dots / 16);
    // The right edge lies between 0.8 and 1 times the advance past the margin, allowing up to dots
    // / 64 pixels of overhang (3 for 216 dots).
    EXPECT_LE(found.right, static_cast<int>(std::ceil(dots * 0.25 + advance)) + dots / 64);
    EXPECT_GT(found.right, static_cast<int>(dots * 0.25 + advance * 0.8));
    // Top and bottom fall inside a box of the font's line height, centred on the tape's height.
    EXPECT_GE(found.top, static_cast<int>(std::floor((dots - height) * 0.5)));
    EXPECT_LE(found.bottom, static_cast<int>(std::ceil((dots + height) * 0.5)));
  }
}

TEST(BridgeModelTestLabelTest, TheFirstRowIsTheTopOfTheText) {
  // An underscore lies below the baseline: in the lower half of the tape, near the box's bottom.
  const Ink found = ink(BridgeModel::testLabel(216, "_"));
  EXPECT_GT(found.pixels, 0);
  // The ink starts below row 108 of 216, so row 0 is the top of the line box and not the baseline.
  EXPECT_GT(found.top, 216 / 2);
  EXPECT_LE(found.bottom, static_cast<int>(std::ceil((216 + measure(216, "_").second) * 0.5)));
}

TEST(BridgeModelTestLabelTest, ASurfaceThatCannotBeMadeIsAFailure) {
  // With a height of 1 and an empty text, the width formula gives 0 + 1 / 2 = 0 pixels, and
  // testLabel must throw instead of returning such a label.
  EXPECT_THROW(BridgeModel::testLabel(1, ""), std::runtime_error);
}

TEST_F(BridgeModelPrintersTest, APrintInFlightWhenTheCertificateIsRenewedStillGetsItsAnswer) {
  // A certificate due for renewal is served until the user renews it.
  const BridgeKit::LocalCertificate::Pair old = trustedCertificate(now);
  // The clock is set to a day before the old certificate ends, so the certificate is due for
  // renewal but still served.
  now = *BridgeKit::LocalCertificate::notAfter(old.certificate) - 24h;
  Device& device = pair("TEPRA PRO", "fc-0f-e7-00-00-01");
  device.printer.settings().mmPerSecond = 100.0;  // the 50 mm label prints for half a second
  const auto model = startedModel();
  ASSERT_TRUE(runUntil([&] { return model->serverRunning(); }));

  const std::string head = "HTTP/1.1\r\nHost: 127.0.0.1:52719\r\nOrigin: " +
                           *BridgeKit::Router::defaultOrigins().begin() + "\r\n";
  const std::string body = BridgeKit::printBody(18, {BridgeKit::labelPng(709, 216)});
  // head starts with the HTTP version, so putting "POST /v1/print " in front completes the request
  // line.
  const std::string request =
      "POST /v1/print " + head +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // The port is copied, so the worker thread captures a plain value and does not read the
  // fixture's member.
  const std::uint16_t served = port;
  std::future<BridgeKit::testing::TlsOutcome> print = std::async(std::launch::async, [=] {
    return BridgeKit::testing::tlsExchange(served, {.request = request});
  });
  // Once the printer has been written to, the print is in flight on the old listener when renewal
  // begins.
  ASSERT_TRUE(runUntil([&] { return device.writes > 0; }));

  // Renewal stops the listener that accepted the print and starts one with the new certificate.
  runTask(model->setUpCertificate());
  const auto renewed = BridgeKit::LocalCertificate::current(now, stores);
  // The renewed certificate must differ from the old one by fingerprint.
  ASSERT_TRUE(renewed);
  EXPECT_NE(BridgeKit::LocalCertificate::fingerprint(renewed->certificate),
            BridgeKit::LocalCertificate::fingerprint(old.certificate));

  ASSERT_TRUE(BridgeKit::testing::runUntilSeen(
      [&] { return print.wait_for(0s) == std::future_status::ready; }));
  const BridgeKit::testing::TlsOutcome outcome = print.get();
  // A 200 answer shows that the connection accepted before renewal was served to its end, and the
  // label was printed once.
  EXPECT_TRUE(outcome.answer.starts_with("HTTP/1.1 200 OK")) << outcome.answer;
  EXPECT_EQ(device.printer.printedLabels().size(), 1u);
  ASSERT_TRUE(runUntil([&] { return model->serverRunning(); }));
  // A new connection after the restart gets the renewed certificate, in DER, from the new
  // listener.
  const BridgeKit::testing::TlsOutcome next = BridgeKit::testing::exchangeWhileServing(
      port, {.request = "GET /v1/status " + head + "\r\n"});
  EXPECT_TRUE(next.answer.starts_with("HTTP/1.1 200 OK")) << next.answer;
  EXPECT_EQ(next.peerCertificate, renewed->certificate.toDer());
}

}  // namespace
}  // namespace KelmVododIdizor
