#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "BridgeKit/KeyStore.h"
#include "BridgeKit/LocalCertificate.h"
#include "BridgeKit/linux/NSSBrowserTrust.h"
#include "KelmVododIdizor/BridgeModel.h"
#include "KelmVododIdizor/ListenerProbe.h"
#include "KelmVododIdizor/PrinterDirectory.h"
#include "KelmVododIdizor/linux/PortHolder.h"
#include "PrinterKit/BluetoothStack.h"
#include "PrinterKit/PrinterStatus.h"

namespace KelmVododIdizor {

// What stands between the web page and the printer, one check at a time: the certificate and
// its trust in each browser database, the bridge and its port, Bluetooth, the chosen printer and
// its answer. Each check is a small function of what it looked at, so the verdicts can be tested
// on their own; run() gathers the facts from the machine and the model and applies them in order.
class Doctor {
 public:
  // One check's outcome. `fix` says what to run or change; empty when there is nothing to fix.
  struct Finding {
    enum class Verdict { ok, warn, fail };
    std::string check;
    Verdict verdict = Verdict::ok;
    std::string finding;
    std::string fix;
    bool operator==(const Finding&) const = default;
  };
  using Findings = std::vector<Finding>;

  // What run() looks at besides the model. standard() gives this user's machine.
  struct Machine {
    std::shared_ptr<BridgeKit::KeyStore> keyStore;
    std::shared_ptr<BridgeKit::NSSBrowserTrust> trust;
    std::function<BridgeKit::LocalCertificate::Moment()> now;
    std::uint16_t port = BridgeKit::Router::port;
    // Asks whoever listens on the port for the bridge's status.
    std::function<QCoro::Task<ListenerProbe::Answer>(std::uint16_t port)> probe;
    // Whether the port is taken, and by whom. May block briefly; runs off the main thread.
    std::function<PortHolder(std::uint16_t port)> portHolder;
    // The Bluetooth stack the printers are reached through; null when the printer does not use
    // Bluetooth (the simulated one). Its adapters() runs off the main thread.
    PrinterKit::BluetoothStack* bluetooth = nullptr;
    // This process is the running bridge (the panel, or a command handed to it).
    bool isBridge = false;

    // REQUIRES: main thread (the standard Bluetooth stack is made there).
    static Machine standard(const std::string& webHost, bool usesBluetooth);
  };

  // The checks, in the order run() applies them. Each is a pure function of its inputs except
  // where it says otherwise.
  //
  // The stored certificate: present, with its key, valid at `now` and not due for renewal; then,
  // when there is one, its trust in each browser database `trust` finds (certutil, blocking).
  static Findings certificate(BridgeKit::KeyStore& keyStore, BridgeKit::NSSBrowserTrust& trust,
                              BridgeKit::LocalCertificate::Moment now);
  // The bridge: running and answering on the port with the current certificate.
  // `currentFingerprint` is empty when there is no current certificate.
  static Finding bridge(bool isBridge, const ListenerProbe::Answer& answer,
                        const std::string& currentFingerprint, std::uint16_t port);
  // The port: free or held by the bridge.
  static Finding port(const ListenerProbe::Answer& answer, const PortHolder& holder,
                      std::uint16_t port);
  // Bluetooth: bluetoothd reachable (`adapters` is none when it is not) and an adapter powered.
  static Finding bluetooth(
      const std::optional<std::vector<PrinterKit::BluetoothStack::Adapter>>& adapters);
  // A printer paired and chosen.
  static Finding printer(const std::vector<PairedPrinter>& paired,
                         const std::optional<std::string>& chosen);
  // The chosen printer's answer to a status query: its status, or the error text.
  static Finding answer(const std::string& printer,
                        const std::optional<PrinterKit::PrinterStatus>& status,
                        const std::optional<std::string>& error);

  // Every check. Printer checks follow only when Bluetooth works and a printer is chosen. With
  // `lister` the paired printers come from it and the model lists nothing (a command run by a
  // process that is not the bridge); without it the model lists them again.
  // REQUIRES: main thread; the model outlives the task.
  static QCoro::Task<Findings> run(BridgeModel& model, Machine machine,
                                   PrinterDirectory* lister = nullptr);

  // One line per finding: "ok   ", "warn " or "FAIL " then "<check>: <finding>", and
  // " -- fix: <fix>" when there is a fix.
  static std::string text(const Findings& findings);
  // The same as a JSON array of {"check", "verdict" ("ok", "warn", "fail"), "finding", "fix"}.
  static std::string json(const Findings& findings);
  // No finding fails.
  static bool passed(const Findings& findings);
  static const char* verdictName(Finding::Verdict verdict);
};

}  // namespace KelmVododIdizor
