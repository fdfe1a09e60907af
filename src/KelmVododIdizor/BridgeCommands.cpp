/*
 * Carries out each command-line action as a coroutine that works on the model and then builds a
 * Reply from the model's fields. run() dispatches on the action; every action without a case of
 * its own goes to certificate(). Commands that need a quiet model first await settled(), which
 * loops until no listing, choice or status query runs. Addresses are compared in folded form, so
 * an address typed in lower case or with dashes matches the paired list. A failure writes to err
 * and sets exit code 1.
 */
#include "KelmVododIdizor/BridgeCommands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <memory>

#include <QObject>

#include "Base/Require.h"
#include "PrinterKit/Once.h"

namespace KelmVododIdizor {

namespace {

using Action = CommandLine::Action;
using Reply = BridgeCommands::Reply;

// Shared by "printers list" and "printers choose".
constexpr const char* noPrinterPaired =
    "No printer paired. Turn the printer on and pair it in your Bluetooth settings.";
constexpr const char* noPrinterChosen =
    "No printer is chosen: \"printers choose <address>\" or \"printers choose auto\" picks one.";

// Example: "aa-bb" becomes "AA:BB". The cast to unsigned char keeps bytes above 127 inside
// toupper's domain.
std::string folded(const std::string& address) {
  std::string key = address;
  for (char& c : key) {
    c = c == '-' ? ':' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return key;
}

// The result points into the model's printer list, so it is read before the next suspension.
const BridgeModel::PairedPrinter* findPrinter(const BridgeModel& model,
                                              const std::string& address) {
  const auto& printers = model.printers();
  const auto found = std::find_if(printers.begin(), printers.end(), [&](const auto& p) {
    return folded(p.address) == folded(address);
  });
  return found == printers.end() ? nullptr : &*found;
}

// An address that is not paired names itself.
std::string nameOf(const BridgeModel& model, const std::string& address) {
  const BridgeModel::PairedPrinter* printer = findPrinter(model, address);
  return printer ? printer->name : address;
}

std::string line(const std::string& text) { return text + "\n"; }

// A certificate that is due for renewal still counts as a success.
bool trusted(const BridgeModel::CertState& state) {
  return state.kind == BridgeModel::CertState::Kind::trusted ||
         state.kind == BridgeModel::CertState::Kind::renewSoon;
}

QCoro::Task<Reply> certificate(BridgeModel& model, Action action) {
  Reply reply;
  switch (action) {
    case Action::certificateSetup:
      co_await model.setUpCertificate();
      // The model's message goes to stderr even when the set-up succeeds.
      if (model.lastMessage()) reply.err += line(*model.lastMessage());
      reply.out += line("certificate: " + CommandLine::describe(model.cert()));
      if (!trusted(model.cert())) {
        reply.exitCode = 1;
      } else {
        reply.out += line(
            "Restart Chrome, Chromium or Firefox if one is open, so that it reads the new trust.");
      }
      break;
    case Action::certificateRemove:
      co_await model.removeCertificate();
      reply.out += line("certificate: " + CommandLine::describe(model.cert()));
      // Removal succeeds only when nothing is left afterwards.
      if (model.cert().kind != BridgeModel::CertState::Kind::missing) reply.exitCode = 1;
      break;
    default:
      // Any other certificate action is the state query, which reads the stores again.
      model.refreshCertificate();
      reply.out += line("certificate: " + CommandLine::describe(model.cert()));
      break;
  }
  co_return reply;
}

QCoro::Task<Reply> choose(BridgeModel& model, std::string wanted) {
  Reply reply;
  // Lists again first, so the choice is made from the current pairings.
  co_await BridgeCommands::listed(model);
  if (model.printers().empty()) {
    reply.err = line(noPrinterPaired);
    reply.exitCode = 1;
    co_return reply;
  }
  if (wanted == "auto") {
    co_await model.autoChoose();
    // No selection after the automatic choice means it found nothing to choose.
    if (!model.selected()) {
      reply.err = line("No printer could be chosen.");
      reply.exitCode = 1;
      co_return reply;
    }
  } else {
    const BridgeModel::PairedPrinter* printer = findPrinter(model, wanted);
    if (!printer) {
      reply.err = line(wanted + " is not a paired printer: \"printers list\" shows them.");
      reply.exitCode = 1;
      co_return reply;
    }
    // Copied so that choosePrinter's argument does not depend on the model's list across the
    // suspension.
    const std::string address = printer->address;
    co_await model.choosePrinter(address);
  }
  const std::string address = *model.selected();
  reply.out = line("chose " + nameOf(model, address) + " (" + address + ")" +
                   (model.autoChosen() ? " automatically" : ""));
  co_return reply;
}

QCoro::Task<Reply> status(BridgeModel& model, PrinterDirectory* lister) {
  Reply reply;
  co_await BridgeCommands::settled(model);
  std::vector<BridgeModel::PairedPrinter> known = model.printers();
  // A program that is not the running bridge may have an empty list; the lister then supplies the
  // printers' names.
  if (known.empty() && lister) known = co_await lister->pairedPrinters();
  if (!model.selected()) {
    reply.err = line(noPrinterChosen);
    reply.exitCode = 1;
    co_return reply;
  }
  co_await model.refreshStatus();
  const std::string address = *model.selected();
  const auto named = std::find_if(known.begin(), known.end(), [&](const auto& p) {
    return folded(p.address) == folded(address);
  });
  // Falls back to the bare address when the printer is not in the list.
  const std::string name = named == known.end() ? address : named->name;
  if (model.status()) {
    reply.out = line(name + " (" + address + "): " + BridgeCommands::describe(*model.status()));
  } else {
    reply.err = line(name + " (" + address +
                     "): " + model.statusError().value_or("The printer did not answer"));
    reply.exitCode = 1;
  }
  co_return reply;
}

QCoro::Task<Reply> testLabel(BridgeModel& model) {
  Reply reply;
  co_await BridgeCommands::settled(model);
  if (!model.selected()) {
    reply.err = line(noPrinterChosen);
    reply.exitCode = 1;
    co_return reply;
  }
  co_await model.testPrint();
  const std::string message = model.lastMessage().value_or("The test label was not printed");
  // Success is judged only by this exact message; any other message, or none, exits with 1.
  if (message == "Test label printed") {
    reply.out = line(message);
  } else {
    reply.err = line(message);
    reply.exitCode = 1;
  }
  co_return reply;
}

QCoro::Task<Reply> doctor(BridgeModel& model, bool json, PrinterDirectory* lister,
                          const Doctor::Machine* machine) {
  Reply reply;
  if (!machine) {
    reply.err = line("The checks cannot be made here.");
    reply.exitCode = 1;
    co_return reply;
  }
  auto checks = Doctor::run(model, *machine, lister);
  // Named before it is awaited, as in run().
  const Doctor::Findings findings = co_await checks;
  reply.out = json ? Doctor::json(findings) : Doctor::text(findings);
  reply.exitCode = Doctor::passed(findings) ? 0 : 1;
  co_return reply;
}

}  // namespace

QCoro::Task<> BridgeCommands::settled(BridgeModel& model) {
  // The three flags are tested again after every wake, so one change that starts new work keeps
  // the loop waiting.
  while (model.loadingPrinters() || model.choosingPrinter() || model.checking()) {
    // Woken by the model's next change, or after a while to look again.
    auto nextChange = [&model](const std::shared_ptr<PrinterKit::Once<bool>>& once) {
      // Shared because the handler needs the connection to disconnect itself, and the connection
      // is only filled in after connect() returns.
      auto connection = std::make_shared<QMetaObject::Connection>();
      *connection = QObject::connect(&model, &BridgeModel::changed, [once, connection] {
        QObject::disconnect(*connection);
        once->resume(true);
      });
    };
    // The awaited value is not used: whatever woke the task, the loop tests the flags again.
    co_await PrinterKit::Once<bool>::wait(1.0, false, std::move(nextChange));
  }
}

QCoro::Task<> BridgeCommands::listed(BridgeModel& model) {
  // Settled first because reloadPrinters() does nothing while a listing runs. Settled again
  // afterwards, so the automatic choice the listing may start has ended.
  co_await BridgeCommands::settled(model);
  model.reloadPrinters();
  co_await BridgeCommands::settled(model);
}

QCoro::Task<Reply> BridgeCommands::run(BridgeModel& model, CommandLine command,
                                       PrinterDirectory* lister, const Doctor::Machine* machine) {
  KELM_REQUIRE(command.isCommand());
  switch (command.action) {
    case Action::printersList: {
      Reply reply;
      std::vector<BridgeModel::PairedPrinter> printers;
      if (lister) {
        // The lister's list leaves the model alone: nothing is probed or chosen.
        printers = co_await lister->pairedPrinters();
      } else {
        co_await BridgeCommands::listed(model);
        printers = model.printers();
      }
      for (const BridgeModel::PairedPrinter& printer : printers) {
        // Compared in folded form, so the chosen printer is marked however its address was stored.
        const bool chosen =
            model.selected() && folded(*model.selected()) == folded(printer.address);
        reply.out += line(printer.address + "  " + printer.name + (chosen ? "  (chosen)" : ""));
      }
      // An empty list prints the hint on stderr but keeps exit code 0.
      if (printers.empty()) reply.err = line(noPrinterPaired);
      co_return reply;
    }
    case Action::printersChoose: {
      // Named before they are awaited (g++ 12 destroys temporaries of a co_await twice).
      auto task = choose(model, command.printer);
      co_return co_await task;
    }
    case Action::printersStatus: {
      auto task = status(model, lister);
      co_return co_await task;
    }
    case Action::printersTestLabel: {
      auto task = testLabel(model);
      co_return co_await task;
    }
    case Action::doctor: {
      auto task = doctor(model, command.json, lister, machine);
      co_return co_await task;
    }
    // Every remaining action, including the certificate's state, is handled here.
    default: {
      auto task = certificate(model, command.action);
      co_return co_await task;
    }
  }
}

std::string BridgeCommands::describe(const PrinterKit::PrinterStatus& status) {
  std::string text;
  switch (status.state) {
    case PrinterKit::PrinterStatus::State::ready:
      text = "ready";
      break;
    case PrinterKit::PrinterStatus::State::printing:
      text = "printing";
      break;
    case PrinterKit::PrinterStatus::State::unknown: {
      char code[48];
      // Example: "in an unknown state (7)". The buffer holds this text with any unsigned value,
      // and snprintf would cut the text rather than overrun the buffer.
      std::snprintf(code, sizeof code, "in an unknown state (%u)", unsigned{status.stateCode});
      text = code;
      break;
    }
  }
  // Example: "ready, 12 mm tape".
  text += status.tapeMm ? ", " + std::to_string(*status.tapeMm) + " mm tape"
                        : std::string(", tape width unknown");
  // A reported problem is appended in the user's words.
  if (status.problem) text += ", " + BridgeModel::problemText(*status.problem);
  return text;
}

}  // namespace KelmVododIdizor
