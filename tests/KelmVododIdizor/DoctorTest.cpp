/*
 * Tests the doctor, which runs its checks in order and returns findings, each with a check name, a
 * verdict, a finding text and a fix. The order is certificate, trust in each NSS database, bridge,
 * port, Bluetooth, printer and the printer's answer. The fixture builds real NSS databases in a
 * fresh home and a fake bluetoothd on a private D-Bus with a simulated printer. It also builds a
 * BridgeModel that either serves on the fixture's port or is made for a command with serving off.
 * check() runs Doctor::run as a coroutine task with a 20 second limit. Later tests call the plain
 * helpers printer, answer, bridge, text and json directly, and read a kernel socket table through
 * PortHolder.
 */
#include "KelmVododIdizor/Doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDir>
#include <QProcess>
#include <QTcpServer>

#include "BridgeKit/linux/NSSBrowserTrust.h"
#include "Json/Value.h"
#include "KelmVododIdizor/DoctorWindow.h"
#include "KelmVododIdizor/ModelFixture.h"
#include "PrinterKit/BluetoothTransport.h"
#include "PrinterKit/bluez/BlueZStack.h"
#include "support/FakeBluez.h"

namespace KelmVododIdizor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Verdict = Doctor::Finding::Verdict;
using PrinterKit::BluetoothTransport;

// Colon form of the printer address; Doctor::printer also matches the dashed lower-case form of
// the same address.
const QString kPrinterAddress = QStringLiteral("FC:0F:E7:00:00:01");

// The paired printers of a Bluetooth stack of the test's own, each engine over a Bluetooth
// transport in that stack's context.
class ContextPrinters : public PrinterDirectory {
 public:
  // Holds a reference, so the context must outlive this object; the fixture declares the context
  // before printers, which destroys it after.
  explicit ContextPrinters(BluetoothTransport::Context& context) : context_(context) {}

  // Lists the paired devices through the test's own stack and keeps only each device's name and
  // address.
  QCoro::Task<std::vector<PairedPrinter>> pairedPrinters() override {
    auto listing = BluetoothTransport::pairedPrinters(context_);
    const std::vector<BluetoothTransport::Paired> paired = co_await listing;
    std::vector<PairedPrinter> printers;
    for (const auto& printer : paired) printers.push_back({printer.name, printer.address});
    co_return printers;
  }
  std::shared_ptr<PrinterKit::SPPPrinter> engine(const std::string& address,
                                                 std::optional<std::string> name) override {
    auto engine = PrinterKit::SPPPrinter::create(
        address, std::move(name), std::make_unique<BluetoothTransport>(address, context_));
    // A short status timeout and poll interval keep the silent-printer test from waiting long for
    // an answer that never comes.
    engine->statusTimeout = 0.3;
    engine->pollInterval = 0.05;
    return engine;
  }

 private:
  BluetoothTransport::Context& context_;
};

// "<verdict> <check>" for each finding, e.g. "ok bridge".
std::vector<std::string> verdicts(const Doctor::Findings& findings) {
  // Findings keep their order, so ElementsAre checks the sequence of checks as well as their
  // verdicts.
  std::vector<std::string> lines;
  for (const auto& finding : findings) {
    lines.push_back(std::string(Doctor::verdictName(finding.verdict)) + " " + finding.check);
  }
  return lines;
}

// Returns a pointer into findings, valid only while that vector lives. It is nullptr when no
// finding has that check name, and the first match is taken if a name repeats.
const Doctor::Finding* find(const Doctor::Findings& findings, const std::string& check) {
  for (const auto& finding : findings) {
    if (finding.check == check) return &finding;
  }
  return nullptr;
}

// A user's set-up as the doctor sees it: the key store and real NSS databases in a fresh home,
// a fake bluetoothd on a private bus with a tepra-simulator behind its printer, and the model of
// the running bridge (or of a command run without one) on a port of the test's own.
class DoctorTest : public ModelFixture {
 protected:
  // The key stores and the doctor's machine share one NSS object, so the trust that
  // setUpCertificate writes is what the trust checks read.
  DoctorTest() { stores.browserTrust = nss; }

  // A paired TEPRA PRO, played by a simulator started with `simulatorArgs`.
  void pairPrinter(const QStringList& simulatorArgs = {}) {
    // The device's Printer property holds what startPrinter returns for a simulator started with
    // simulatorArgs, for example --silent.
    fake.addDevice(
        kPrinterAddress,
        {{QStringLiteral("Name"), QStringLiteral("TEPRA PRO SR5900P")},
         {QStringLiteral("Class"), 0x000680u},
         {QStringLiteral("Printer"), fake.startPrinter(QStringLiteral("printer"), simulatorArgs)}});
  }

  // Creates the key pair at the fixture's now and trusts it through the stores, which include the
  // NSS database; without this the model sees a missing certificate.
  void setUpCertificate() {
    const LocalCertificate::Pair pair = LocalCertificate::create(now, stores);
    LocalCertificate::trust(pair.certificate, stores);
  }

  // The running bridge: serving on the fixture's port, listening once it has a certificate.
  std::unique_ptr<BridgeModel> runningBridge() {
    BridgeModel::Environment env = environment();
    env.printers = printers;
    auto model = std::make_unique<BridgeModel>(std::move(env));
    // With a missing certificate the bridge never listens, so waiting would only time out.
    // Otherwise the test waits for the server, so the bridge and port checks find it running.
    if (model->cert().kind != BridgeModel::CertState::Kind::missing) {
      EXPECT_TRUE(TestSupport::runUntil([&] { return model->serverRunning(); }));
    }
    return model;
  }

  // The model of a command run while no bridge runs.
  std::unique_ptr<BridgeModel> commandModel() {
    BridgeModel::Environment env = environment();
    env.printers = printers;
    // With serving off the model does not take the port, which leaves it free, or free for another
    // program to hold.
    env.serves = false;
    return std::make_unique<BridgeModel>(std::move(env));
  }

  Doctor::Machine machine(bool isBridge) {
    Doctor::Machine machine;
    machine.keyStore = stores.keyStore;
    machine.trust = nss;
    // Reads now on each call, so the doctor sees the fixture's clock as it is when it asks.
    machine.now = [this] { return now; };
    machine.port = port;
    // Asks the given port with the default web host as origin and a limit of 1.0 passed to
    // ListenerProbe.
    machine.probe = [](std::uint16_t asked) {
      return ListenerProbe::ask(asked, "https://" + BridgeModel::Environment::defaultWebHost(),
                                1.0);
    };
    // Uses the real PortHolder::of, so a port held by this test process is reported with this
    // process's pid.
    machine.portHolder = &PortHolder::of;
    // Raw pointer to the fixture's stack; a machine must not outlive the fixture.
    machine.bluetooth = stack.get();
    machine.isBridge = isBridge;
    return machine;
  }

  Doctor::Findings check(BridgeModel& model, bool isBridge, PrinterDirectory* lister = nullptr) {
    auto run = Doctor::run(model, machine(isBridge), lister);
    // Drives the doctor on the event loop for at most 20 seconds. A timeout fails the test and
    // yields empty findings.
    auto findings = TestSupport::runTask(std::move(run), std::chrono::seconds(20));
    EXPECT_TRUE(findings.has_value());
    return findings.value_or(Doctor::Findings{});
  }

  // Member order matters. The fake bus exists before the stack connects to it, the stack before
  // the context that refers to it, and the context before printers. Each member is therefore built
  // after, and destroyed before, what it uses.
  std::shared_ptr<BridgeKit::NSSBrowserTrust> nss =
      std::make_shared<BridgeKit::NSSBrowserTrust>(home.path());
  TestSupport::FakeBluez fake;
  std::unique_ptr<PrinterKit::BlueZ::BlueZStack> stack =
      std::make_unique<PrinterKit::BlueZ::BlueZStack>(
          QDBusConnection::connectToBus(fake.busAddress(), QStringLiteral("doctor-under-test")));
  std::unique_ptr<BluetoothTransport::Context> context =
      std::make_unique<BluetoothTransport::Context>(*stack);
  std::shared_ptr<ContextPrinters> printers = std::make_shared<ContextPrinters>(*context);
};

TEST_F(DoctorTest, AHealthySetUpPassesEveryCheck) {
  // Every Bluetooth finding depends on the fake bluetoothd, so the test stops here if it is not
  // running.
  ASSERT_TRUE(fake.isRunning());
  pairPrinter();
  setUpCertificate();
  const auto bridge = runningBridge();
  const Doctor::Findings findings = check(*bridge, true);
  // One trust line appears per NSS database found in the fresh home, and the port check is named
  // after the fixture's port.
  EXPECT_THAT(verdicts(findings), ElementsAre("ok certificate", "ok trust ~/.pki/nssdb",
                                              "ok bridge", "ok port " + std::to_string(port),
                                              "ok bluetooth", "ok printer", "ok printer answers"));
  EXPECT_TRUE(Doctor::passed(findings));
  EXPECT_THAT(find(findings, "printer answers")->finding,
              HasSubstr("TEPRA PRO SR5900P: ready, 18 mm tape"));
  // The bridge itself holds the port, so the port check passes instead of reporting an occupied
  // port.
  EXPECT_THAT(find(findings, "port " + std::to_string(port))->finding, "held by the bridge");
}

TEST_F(DoctorTest, AMissingCertificateIsNamedWithItsFixAndTheBridgeDoesNotListen) {
  pairPrinter();
  const auto bridge = runningBridge();
  const Doctor::Findings findings = check(*bridge, true);
  ASSERT_GE(findings.size(), 2u);
  // The missing certificate is the first finding and its fix names the exact command. The bridge
  // check right after it fails because the bridge never listened.
  EXPECT_EQ(findings[0], (Doctor::Finding{"certificate", Verdict::fail, "missing",
                                          "run \"kelm-vodod-idizor certificate setup\""}));
  EXPECT_EQ(findings[1].check, "bridge");
  EXPECT_EQ(findings[1].verdict, Verdict::fail);
  EXPECT_THAT(findings[1].fix, HasSubstr("certificate setup"));
  EXPECT_FALSE(Doctor::passed(findings));
}

TEST_F(DoctorTest, ACertificateTrustedInSomeBrowserDatabasesFailsForTheOthers) {
  pairPrinter();
  setUpCertificate();
  // Firefox made its profile after the certificate was trusted.
  const QString profile = QString::fromStdString(home.path()) + "/.mozilla/firefox/t.default";
  // A new, empty NSS database made after setUpCertificate carries no trust. The doctor must check
  // it on its own and fail it while the older database still passes.
  ASSERT_TRUE(QDir().mkpath(profile));
  ASSERT_EQ(QProcess::execute(QStringLiteral("certutil"),
                              {"-N", "-d", "sql:" + profile, "--empty-password"}),
            0);
  const auto bridge = runningBridge();
  const Doctor::Findings findings = check(*bridge, true);
  // Check names carry each database path relative to home, with ~ standing for the fresh home.
  EXPECT_EQ(find(findings, "trust ~/.pki/nssdb")->verdict, Verdict::ok);
  const Doctor::Finding* firefox = find(findings, "trust ~/.mozilla/firefox/t.default");
  ASSERT_NE(firefox, nullptr);
  EXPECT_EQ(firefox->verdict, Verdict::fail);
  EXPECT_EQ(firefox->finding, "not trusted");
  EXPECT_THAT(firefox->fix, HasSubstr("certificate setup"));
  EXPECT_FALSE(Doctor::passed(findings));
}

TEST_F(DoctorTest, APortHeldByAnotherProgramNamesThatProgram) {
  pairPrinter();
  setUpCertificate();
  // This test program holds the port and never answers: it is not the bridge.
  QTcpServer other;
  // Listening on the fixture's port without answering makes the probe see a holder that is not the
  // bridge.
  ASSERT_TRUE(other.listen(QHostAddress::LocalHost, port));
  const auto command = commandModel();
  const Doctor::Findings findings = check(*command, false, printers.get());
  const Doctor::Finding* bridge = find(findings, "bridge");
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(bridge->finding, "not running");
  const Doctor::Finding* held = find(findings, "port " + std::to_string(port));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->verdict, Verdict::fail);
  // The holder is found through the kernel socket table, so its pid is this test process.
  EXPECT_THAT(held->finding, HasSubstr("(pid " + std::to_string(::getpid()) + ")"));
  EXPECT_THAT(held->fix, HasSubstr("127.0.0.1:" + std::to_string(port)));
}

TEST_F(DoctorTest, BluetoothProblemsEndTheChecksWithTheirFix) {
  struct Case {
    const char* name;
    std::function<void(TestSupport::FakeBluez&)> breakIt;
    const char* finding;
  };
  const std::vector<Case> cases = {
      {"bluetoothd absent", [](TestSupport::FakeBluez& f) { f.stop(); },
       "bluetoothd does not answer"},
      {"adapter off", [](TestSupport::FakeBluez& f) { f.setAdapterPowered(false); },
       "adapter kelm-test (00:1A:7D:DA:71:13) is off"},
  };
  setUpCertificate();
  pairPrinter();
  const auto command = commandModel();
  // One command model serves both cases. restart brings the fake back to a working state before
  // each case breaks it in its own way.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake.restart());
    c.breakIt(fake);
    const Doctor::Findings findings = check(*command, false, printers.get());
    ASSERT_FALSE(findings.empty());
    // A broken Bluetooth stack must be the last finding, so no printer check follows it.
    EXPECT_EQ(findings.back().check, "bluetooth");
    EXPECT_EQ(findings.back().verdict, Verdict::fail);
    EXPECT_EQ(findings.back().finding, c.finding);
    EXPECT_FALSE(findings.back().fix.empty());
  }
}

TEST_F(DoctorTest, NoPairedPrinterIsNamedWithItsFix) {
  // No printer is paired, so the printer check is last, with a fixed finding and fix.
  setUpCertificate();
  const auto bridge = runningBridge();
  const Doctor::Findings findings = check(*bridge, true);
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(findings.back(),
            (Doctor::Finding{"printer", Verdict::fail, "no printer paired",
                             "turn the printer on and pair it in the Bluetooth settings"}));
}

TEST_F(DoctorTest, AChosenPrinterThatIsSilentFailsTheLastCheck) {
  pairPrinter({QStringLiteral("--silent")});
  setUpCertificate();
  const auto command = commandModel();
  // Choosing the printer in the model makes the printer check pass. The silent simulator is then
  // reached by the answer check, which must fail once the short status timeout runs out.
  BridgeModelTestAccess::setChoice(*command, kPrinterAddress.toStdString(), false);
  const Doctor::Findings findings = check(*command, false, printers.get());
  ASSERT_FALSE(findings.empty());
  EXPECT_EQ(find(findings, "printer")->verdict, Verdict::ok);
  EXPECT_EQ(findings.back().check, "printer answers");
  EXPECT_EQ(findings.back().verdict, Verdict::fail);
  // Only the name prefix is fixed; the rest is whatever error the printer engine reports.
  EXPECT_THAT(findings.back().finding, HasSubstr("TEPRA PRO SR5900P: "));
  EXPECT_FALSE(findings.back().fix.empty());
}

TEST_F(DoctorTest, TheSetUpWindowShowsTheSameLinesAsTheCommand) {
  setUpCertificate();
  const auto command = commandModel();
  DoctorWindow window(*command, machine(false));
  int checked = 0;
  QObject::connect(&window, &DoctorWindow::checked, [&checked] { ++checked; });
  window.check();
  window.check();  // already checking: no second run
  ASSERT_TRUE(TestSupport::runUntil([&] { return checked > 0; }, std::chrono::seconds(20)));
  // Exactly one checked signal shows that the second call, made while a check was running, started
  // no run.
  EXPECT_EQ(checked, 1);
  auto* lines = window.findChild<QPlainTextEdit*>(QStringLiteral("doctorLines"));
  ASSERT_NE(lines, nullptr);
  // The window shows Doctor::text of its own findings, so it and the command print the same lines.
  // With no bridge running, the bridge line fails and the summary reports a problem.
  EXPECT_EQ(lines->toPlainText().toStdString(), Doctor::text(window.findings()));
  EXPECT_THAT(lines->toPlainText().toStdString(), HasSubstr("FAIL  bridge: not running"));
  auto* summary = window.findChild<QLabel*>(QStringLiteral("doctorSummary"));
  ASSERT_NE(summary, nullptr);
  EXPECT_TRUE(summary->text().startsWith(QStringLiteral("Something stands")));
}

TEST(DoctorChecks, PrinterAndAnswerVerdicts) {
  const std::vector<PairedPrinter> paired = {{"SR5900P", "FC:0F:E7:00:00:01"}};
  // With no choice the finding is "none chosen". A dashed lower-case choice still matches the
  // paired colon-form address. An address that is not paired is named in the finding.
  EXPECT_EQ(Doctor::printer(paired, std::nullopt).finding, "none chosen");
  EXPECT_EQ(Doctor::printer(paired, "fc-0f-e7-00-00-01").verdict, Verdict::ok);
  EXPECT_EQ(Doctor::printer(paired, "00:11:22:33:44:55").finding,
            "the chosen printer 00:11:22:33:44:55 is not paired");

  PrinterKit::PrinterStatus status{};
  status.state = PrinterKit::PrinterStatus::State::ready;
  status.tapeMm = 12;
  // A status gives name, state and tape width. A problem such as an open cover turns the verdict
  // to warn with a fix. With no status, the error text follows the name.
  EXPECT_EQ(Doctor::answer("P", status, std::nullopt),
            (Doctor::Finding{"printer answers", Verdict::ok, "P: ready, 12 mm tape", ""}));
  status.tapeMm.reset();
  status.problem = PrinterKit::PrinterStatus::Problem::coverOpen;
  const Doctor::Finding cover = Doctor::answer("P", status, std::nullopt);
  EXPECT_EQ(cover.verdict, Verdict::warn);
  EXPECT_EQ(cover.fix, "close the printer's cover");
  EXPECT_EQ(Doctor::answer("P", std::nullopt, "The printer did not answer").finding,
            "P: The printer did not answer");
}

TEST(DoctorChecks, BridgeServingAnOlderCertificateIsAWarning) {
  ListenerProbe::Answer answer{ListenerProbe::Answer::Kind::bridge, "0.1.0", "aa"};
  // When the answer's certificate value equals the expected one the verdict is ok; when they
  // differ it is warn.
  EXPECT_EQ(Doctor::bridge(false, answer, "aa", 52719).verdict, Verdict::ok);
  EXPECT_EQ(Doctor::bridge(false, answer, "bb", 52719).verdict, Verdict::warn);
}

TEST(DoctorChecks, TextAndJsonCarryTheSameFindings) {
  const Doctor::Findings findings = {
      {"certificate", Verdict::ok, "valid until 2027-01-31", ""},
      {"bluetooth", Verdict::fail, "adapter hci0 is off", "bluetoothctl power on"},
  };
  // Text pads each verdict to six characters, writes FAIL in upper case, and appends " -- fix: "
  // only when the fix is not empty.
  EXPECT_EQ(Doctor::text(findings),
            "ok    certificate: valid until 2027-01-31\n"
            "FAIL  bluetooth: adapter hci0 is off -- fix: bluetoothctl power on\n");
  // The JSON is an array of objects with keys check, verdict, finding and fix, the verdict in
  // lower case.
  const std::optional<Json::Value> parsed = Json::parse(Doctor::json(findings));
  ASSERT_TRUE(parsed && parsed->asArray());
  ASSERT_EQ(parsed->asArray()->size(), 2u);
  const Json::Value& second = (*parsed->asArray())[1];
  EXPECT_EQ(*second.find("check")->asString(), "bluetooth");
  EXPECT_EQ(*second.find("verdict")->asString(), "fail");
  EXPECT_EQ(*second.find("finding")->asString(), "adapter hci0 is off");
  EXPECT_EQ(*second.find("fix")->asString(), "bluetoothctl power on");
}

TEST(PortHolderTest, FindsTheListeningSocketOfThePortInTheKernelTable) {
  // The rows use the kernel's TCP table layout, where the local port follows the colon in hex and
  // the socket inode sits near the end of each row.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:CDEF 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000 0 111 1\n"
      "   1: 0100007F:CDEF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 222 1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 333 1\n";
  // The first two rows share a local port. Only the second, in state 0A rather than 01, is
  // returned, so a connected socket on the port is not taken for the listener. Port 22 matches
  // 0016 read as hex, and a port with no row gives nullopt.
  EXPECT_EQ(PortHolder::listeningInode(table, 52719), 222u);
  EXPECT_EQ(PortHolder::listeningInode(table, 22), 333u);
  EXPECT_EQ(PortHolder::listeningInode(table, 80), std::nullopt);

  QTcpServer server;
  // Port 0 lets the system pick a free port, which is read back with serverPort().
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  const PortHolder held = PortHolder::of(server.serverPort());
  EXPECT_TRUE(held.inUse);
  EXPECT_EQ(held.pid, ::getpid());
  // The port is saved before close; once closed, it must be reported as not in use.
  const std::uint16_t port = server.serverPort();
  server.close();
  EXPECT_FALSE(PortHolder::of(port).inUse);
}

}  // namespace
}  // namespace KelmVododIdizor::testing
