/*
 * Diagnoses, as a list of findings, each link between the web page and the printer: certificate
 * and browser trust, the bridge's listener, its port, Bluetooth, the chosen printer and its
 * answer. Doctor::run gathers the facts in that order through a Machine, which bundles the key
 * store, trust databases, clock, listener probe, port lookup and Bluetooth stack, and feeds each
 * to a pure function that returns a Finding with a verdict and fix. Blocking reads run detached
 * from the main thread. A failed Bluetooth or printer check ends the run early, since later checks
 * would only repeat it. text, json and passed then render or judge the list.
 */
#include "KelmVododIdizor/Doctor.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <utility>

#include <QDir>

#include "Async/Async.h"
#include "Json/Value.h"
#include "KelmVododIdizor/BridgeCommands.h"
#include "PrinterKit/SPPPrinterFailure.h"

namespace KelmVododIdizor {

namespace {

using Finding = Doctor::Finding;
using Verdict = Doctor::Finding::Verdict;
using Moment = BridgeKit::LocalCertificate::Moment;

// Shared fix text of the certificate, trust and bridge findings.
constexpr const char* setUpFix = "run \"kelm-vodod-idizor certificate setup\"";

// An ok finding carries an empty fix, which text() skips and json() writes as "".
Finding ok(std::string check, std::string finding) {
  return {std::move(check), Verdict::ok, std::move(finding), {}};
}
Finding warn(std::string check, std::string finding, std::string fix) {
  return {std::move(check), Verdict::warn, std::move(finding), std::move(fix)};
}
Finding fail(std::string check, std::string finding, std::string fix) {
  return {std::move(check), Verdict::fail, std::move(finding), std::move(fix)};
}

// "2027-01-31", in UTC.
std::string day(Moment moment) {
  // Converted with gmtime_r so the day is in UTC; 16 bytes hold "YYYY-MM-DD" and its terminator
  // for any four-digit year.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// The path with the home directory written as "~".
std::string shortPath(const std::string& path) {
  const std::string home = QDir::homePath().toStdString();
  // Requires the "/" after the home directory, so with home "/home/u" the path
  // "/home/u/.pki/nssdb" becomes "~/.pki/nssdb" while "/home/uv/x" stays whole; an empty or root
  // home leaves every path unchanged.
  if (!home.empty() && home != "/" && path.starts_with(home + "/")) {
    return "~" + path.substr(home.size());
  }
  return path;
}

// Comparison key for Bluetooth addresses: upper case with '-' written as ':', so "aa-bb-cc" and
// "AA:BB:CC" fold to the same key.
std::string folded(const std::string& address) {
  std::string key = address;
  for (char& c : key) {
    c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string listenerAddress(std::uint16_t port) {
  return "https://127.0.0.1:" + std::to_string(port);
}

// The trust of `der` in each browser database.
void addTrust(Doctor::Findings& findings, BridgeKit::NSSBrowserTrust& trust,
              const BridgeKit::LocalCertificate::Bytes& der) {
  // Without certutil no database can be checked, so a single fail stands for all of them.
  if (!trust.hasTool()) {
    findings.push_back(fail("trust", "certutil is missing", "sudo apt install libnss3-tools"));
    return;
  }
  const std::vector<std::string> databases = trust.databases();
  // The snap's own database does not count as the one Chrome and Chromium read; if no other
  // ".pki/nssdb" is listed, a fail is added but the listed databases are still checked one by one
  // below.
  const bool chromium = std::any_of(databases.begin(), databases.end(), [](const auto& path) {
    return path.ends_with("/.pki/nssdb") && !path.ends_with("/snap/chromium/current/.pki/nssdb");
  });
  if (!chromium) {
    findings.push_back(
        fail("trust ~/.pki/nssdb", "no database (Chrome and Chromium read it)", setUpFix));
  }
  for (const std::string& database : databases) {
    const std::string check = "trust " + shortPath(database);
    if (trust.isTrustedIn(database, der, BridgeKit::LocalCertificate::commonName)) {
      findings.push_back(ok(check, "trusted"));
    } else {
      findings.push_back(
          fail(check, "not trusted", std::string(setUpFix) + ", then restart the browser"));
    }
  }
}

// What the certificate checks found, and the fingerprint of the current certificate (empty for
// none), which the bridge check compares with the one served.
struct CertificateFacts {
  Doctor::Findings findings;
  std::string fingerprint;
};

// Stores needs shared pointers; the no-op deleters let it borrow the caller's key store and trust
// without ever deleting them. The fingerprint stays empty when there is no current certificate,
// which bridge() reads as "nothing to set up yet".
CertificateFacts certificateFacts(BridgeKit::KeyStore& keyStore, BridgeKit::NSSBrowserTrust& trust,
                                  Moment now) {
  CertificateFacts facts;
  facts.findings = Doctor::certificate(keyStore, trust, now);
  const BridgeKit::LocalCertificate::Stores stores{
      std::shared_ptr<BridgeKit::KeyStore>(&keyStore, [](BridgeKit::KeyStore*) {}),
      std::shared_ptr<BridgeKit::BrowserTrust>(&trust, [](BridgeKit::BrowserTrust*) {})};
  if (const auto current = BridgeKit::LocalCertificate::current(now, stores)) {
    facts.fingerprint = BridgeKit::LocalCertificate::fingerprint(current->certificate);
  }
  return facts;
}

// Problems without a specific remedy, including unknown and any value outside the enumerators,
// fall back to the printer's display.
const char* fixFor(PrinterKit::PrinterStatus::Problem problem) {
  switch (problem) {
    case PrinterKit::PrinterStatus::Problem::coverOpen:
      return "close the printer's cover";
    case PrinterKit::PrinterStatus::Problem::noCassette:
      return "insert a tape cassette";
    case PrinterKit::PrinterStatus::Problem::unknown:
      break;
  }
  return "see the printer's display";
}

}  // namespace

// Findings come in a fixed order and stop at the first blocking one: an unreadable store, then no
// stored certificate, then no usable current pair. Only a usable pair gets a validity finding
// followed by one trust finding per browser database.
Doctor::Findings Doctor::certificate(BridgeKit::KeyStore& keyStore,
                                     BridgeKit::NSSBrowserTrust& trust, Moment now) {
  using BridgeKit::LocalCertificate;
  const std::string check = "certificate";
  Findings findings;
  const std::optional<std::vector<LocalCertificate::Bytes>> stored =
      keyStore.certificates(LocalCertificate::commonName);
  if (!stored) {
    findings.push_back(fail(check, "the key store cannot be read", setUpFix));
    return findings;
  }
  if (stored->empty()) {
    findings.push_back(fail(check, "missing", setUpFix));
    return findings;
  }
  const LocalCertificate::Stores stores{
      std::shared_ptr<BridgeKit::KeyStore>(&keyStore, [](BridgeKit::KeyStore*) {}),
      std::shared_ptr<BridgeKit::BrowserTrust>(&trust, [](BridgeKit::BrowserTrust*) {})};
  const std::optional<LocalCertificate::Pair> current = LocalCertificate::current(now, stores);
  if (!current) {
    // With no usable pair, the last stored certificate explains why: past its end date it is
    // expired, otherwise the key is taken to be missing.
    const LocalCertificate::Bytes& last = stored->back();
    const QSslCertificate certificate(
        QByteArray(reinterpret_cast<const char*>(last.data()), static_cast<qsizetype>(last.size())),
        QSsl::Der);
    const std::optional<Moment> until = LocalCertificate::notAfter(certificate);
    // An end date equal to now counts as expired; an unreadable end date falls to the missing-key
    // message.
    if (until && *until <= now) {
      findings.push_back(fail(check, "expired on " + day(*until), setUpFix));
    } else {
      findings.push_back(fail(check, "its private key is missing", setUpFix));
    }
    return findings;
  }
  const std::optional<Moment> until = LocalCertificate::notAfter(current->certificate);
  // Without a readable end date the finding says only "valid".
  const std::string validity = until ? "valid until " + day(*until) : "valid";
  if (LocalCertificate::needsRenewal(current->certificate, now)) {
    findings.push_back(warn(check, validity + ", due for renewal", setUpFix));
  } else {
    findings.push_back(ok(check, validity));
  }
  const QByteArray der = current->certificate.toDer();
  addTrust(findings, trust, LocalCertificate::Bytes(der.begin(), der.end()));
  return findings;
}

Finding Doctor::bridge(bool isBridge, const ListenerProbe::Answer& answer,
                       const std::string& currentFingerprint, std::uint16_t port) {
  const std::string check = "bridge";
  if (answer.kind == ListenerProbe::Answer::Kind::bridge) {
    const std::string version = answer.detail.empty() ? "" : " " + answer.detail;
    if (!currentFingerprint.empty() && answer.fingerprint != currentFingerprint) {
      return warn(check, "running" + version + ", listening with an older certificate",
                  "quit the bridge from its panel and start it again");
    }
    return ok(check, "running" + version + ", listening on " + listenerAddress(port));
  }
  if (!isBridge) {
    return fail(check, "not running",
                "start Kelm™ Vodod Idizor from the applications menu, or run kelm-vodod-idizor");
  }
  const std::string finding = "running, not listening on " + listenerAddress(port);
  if (currentFingerprint.empty()) return fail(check, finding, setUpFix);
  if (answer.kind == ListenerProbe::Answer::Kind::other) {
    return fail(check, finding, "free port " + std::to_string(port) + " (see the port check)");
  }
  return fail(check, finding, "wait a few seconds and check again: the bridge keeps trying");
}

Finding Doctor::port(const ListenerProbe::Answer& answer, const PortHolder& holder,
                     std::uint16_t port) {
  const std::string check = "port " + std::to_string(port);
  // When the bridge answered, the holder is not consulted at all; run leaves it default in that
  // case.
  if (answer.kind == ListenerProbe::Answer::Kind::bridge) return ok(check, "held by the bridge");
  if (!holder.inUse) return ok(check, "free");
  std::string who = "another program";
  // A program name is shown only together with a pid; without a pid the holder is reported as
  // another user's program, whether or not a name was found.
  if (holder.program && holder.pid) {
    who += ": " + *holder.program + " (pid " + std::to_string(*holder.pid) + ")";
  } else if (holder.pid) {
    who += " (pid " + std::to_string(*holder.pid) + ")";
  } else {
    who = "another user's program";
  }
  return fail(check, "held by " + who,
              "stop that program: the bridge needs 127.0.0.1:" + std::to_string(port));
}

Finding Doctor::bluetooth(
    const std::optional<std::vector<PrinterKit::BluetoothStack::Adapter>>& adapters) {
  const std::string check = "bluetooth";
  if (!adapters) return fail(check, "bluetoothd does not answer", "sudo systemctl start bluetooth");
  if (adapters->empty()) {
    return fail(check, "no Bluetooth adapter",
                "connect an adapter, or unblock it: rfkill unblock bluetooth");
  }
  // The first powered adapter is the one reported; when none is powered, the first adapter is
  // named in the "off" finding. The name falls back to the adapter's id, with the address appended
  // when known.
  const auto powered = std::find_if(adapters->begin(), adapters->end(),
                                    [](const auto& adapter) { return adapter.powered; });
  const auto& shown = powered == adapters->end() ? adapters->front() : *powered;
  std::string name = shown.name.value_or(shown.id);
  if (shown.address) name += " (" + *shown.address + ")";
  if (powered == adapters->end()) {
    return fail(check, "adapter " + name + " is off",
                "turn Bluetooth on in the system settings, or run \"bluetoothctl power on\"");
  }
  return ok(check, "adapter " + name + " is on");
}

Finding Doctor::printer(const std::vector<PairedPrinter>& paired,
                        const std::optional<std::string>& chosen) {
  const std::string check = "printer";
  if (paired.empty()) {
    return fail(check, "no printer paired",
                "turn the printer on and pair it in the Bluetooth settings");
  }
  if (!chosen) {
    return fail(check, "none chosen", "run \"kelm-vodod-idizor printers choose auto\"");
  }
  // Addresses are compared folded, so a choice saved as "aa-bb-…" still matches a paired
  // "AA:BB:…".
  const auto found = std::find_if(paired.begin(), paired.end(), [&](const PairedPrinter& p) {
    return folded(p.address) == folded(*chosen);
  });
  if (found == paired.end()) {
    return fail(check, "the chosen printer " + *chosen + " is not paired",
                "pair it again, or run \"kelm-vodod-idizor printers choose auto\"");
  }
  return ok(check, found->name + " (" + found->address + "), chosen");
}

Finding Doctor::answer(const std::string& printer,
                       const std::optional<PrinterKit::PrinterStatus>& status,
                       const std::optional<std::string>& error) {
  const std::string check = "printer answers";
  // No status means no answer; the error text, when given, replaces the generic message.
  if (!status) {
    return fail(check, printer + ": " + error.value_or("The printer did not answer"),
                "turn the printer on and bring it near this computer");
  }
  const std::string described = printer + ": " + BridgeCommands::describe(*status);
  // A reported problem outranks a missing tape width; both are warnings, not failures, so passed()
  // still holds.
  if (status->problem) return warn(check, described, fixFor(*status->problem));
  if (!status->tapeMm) return warn(check, described, "insert a tape cassette");
  return ok(check, described);
}

QCoro::Task<Doctor::Findings> Doctor::run(BridgeModel& model, Machine machine,
                                          PrinterDirectory* lister) {
  // The certificate store and certutil block: off the main thread.
  auto readCertificate = [keyStore = machine.keyStore, trust = machine.trust, now = machine.now] {
    // The shared pointers are captured by value, so the detached work keeps the stores alive while
    // it runs.
    return certificateFacts(*keyStore, *trust, now());
  };
  CertificateFacts facts = co_await Async::runDetached(std::move(readCertificate));
  Findings findings = std::move(facts.findings);

  // The probe's task is kept in a named variable before being awaited.
  auto probing = machine.probe(machine.port);
  const ListenerProbe::Answer listener = co_await probing;
  PortHolder holder;
  // Who holds the port is looked up only when the bridge did not answer; port() never needs it
  // otherwise.
  if (listener.kind != ListenerProbe::Answer::Kind::bridge) {
    auto lookUp = [portHolder = machine.portHolder, port = machine.port] {
      return portHolder(port);
    };
    holder = co_await Async::runDetached(std::move(lookUp));
  }
  findings.push_back(bridge(machine.isBridge, listener, facts.fingerprint, machine.port));
  findings.push_back(port(listener, holder, machine.port));

  if (machine.bluetooth) {
    auto askAdapters = [stack = machine.bluetooth]()
        -> std::optional<std::vector<PrinterKit::BluetoothStack::Adapter>> {
      // An SPPPrinterFailure from the stack becomes nullopt, which bluetooth() reports as
      // bluetoothd not answering.
      try {
        return stack->adapters();
      } catch (const PrinterKit::SPPPrinterFailure&) {
        return std::nullopt;
      }
    };
    const auto adapters = co_await Async::runDetached(std::move(askAdapters));
    findings.push_back(bluetooth(adapters));
    // Without a working adapter no printer can be listed or asked, so the run ends here with what
    // it has.
    if (findings.back().verdict == Verdict::fail) co_return findings;
  } else {
    // A null Bluetooth stack is how Machine marks a simulated printer; the check is then reported
    // ok without asking anything.
    findings.push_back(ok("bluetooth", "not used: the printer is simulated"));
  }

  std::vector<PairedPrinter> paired;
  // A given lister is asked directly; otherwise the model lists the printers through
  // BridgeCommands and the result is read back from it.
  if (lister) {
    paired = co_await lister->pairedPrinters();
  } else {
    auto listing = BridgeCommands::listed(model);
    co_await listing;
    paired = model.printers();
  }
  findings.push_back(printer(paired, model.selected()));
  // With no paired, chosen or matching printer there is nothing to ask for its state.
  if (findings.back().verdict == Verdict::fail) co_return findings;

  auto settling = BridgeCommands::settled(model);
  co_await settling;
  co_await model.refreshStatus();
  const std::string address = model.selected().value_or("");
  const auto named = std::find_if(paired.begin(), paired.end(), [&](const PairedPrinter& p) {
    return folded(p.address) == folded(address);
  });
  // Falls back to the bare address when the chosen printer is not among those listed.
  const std::string name = named == paired.end() ? address : named->name;
  findings.push_back(answer(name, model.status(), model.statusError()));
  co_return findings;
}

// Lower-case "fail" is the JSON spelling; text() writes "FAIL". Values outside the enumerators
// also give "fail".
const char* Doctor::verdictName(Finding::Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
      return "ok";
    case Verdict::warn:
      return "warn";
    case Verdict::fail:
      break;
  }
  return "fail";
}

std::string Doctor::text(const Findings& findings) {
  std::string text;
  for (const Finding& finding : findings) {
    switch (finding.verdict) {
      case Verdict::ok:
        // Every verdict is padded to six characters so the check names line up: "ok    port 52719:
        // free".
        text += "ok    ";
        break;
      case Verdict::warn:
        text += "warn  ";
        break;
      case Verdict::fail:
        text += "FAIL  ";
        break;
    }
    text += finding.check + ": " + finding.finding;
    if (!finding.fix.empty()) text += " -- fix: " + finding.fix;
    text += "\n";
  }
  return text;
}

std::string Doctor::json(const Findings& findings) {
  Json::Array array;
  for (const Finding& finding : findings) {
    array.push_back(Json::Object{{"check", finding.check},
                                 {"verdict", verdictName(finding.verdict)},
                                 {"finding", finding.finding},
                                 {"fix", finding.fix}});
  }
  // When writing fails, an empty array is printed rather than nothing.
  return Json::write(array).value_or("[]") + "\n";
}

// Only fail counts: warnings pass, and an empty list passes too.
bool Doctor::passed(const Findings& findings) {
  return std::none_of(findings.begin(), findings.end(),
                      [](const Finding& f) { return f.verdict == Verdict::fail; });
}

Doctor::Machine Doctor::Machine::standard(const std::string& webHost, bool usesBluetooth) {
  Machine machine;
  const BridgeKit::LocalCertificate::Stores stores =
      BridgeKit::LocalCertificate::Stores::standard();
  machine.keyStore = stores.keyStore;
  machine.trust = std::make_shared<BridgeKit::NSSBrowserTrust>(QDir::homePath().toStdString());
  machine.now = [] { return std::chrono::system_clock::now(); };
  const std::string origin = "https://" + webHost;
  machine.probe = [origin](std::uint16_t port) { return ListenerProbe::ask(port, origin); };
  machine.portHolder = &PortHolder::of;
  // Without Bluetooth the stack stays null, which run reads as a simulated printer.
  machine.bluetooth = usesBluetooth ? &PrinterKit::BluetoothStack::standard() : nullptr;
  return machine;
}

}  // namespace KelmVododIdizor
