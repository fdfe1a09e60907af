/*
 * Builds the window that runs the doctor's checks on demand and shows their result. check() starts
 * Doctor::run as a coroutine, and showFindings() takes its findings, clears the busy flag, picks
 * one of three summaries and fills the read-only text with Doctor::text. The checking_ flag and
 * the disabled "Check again" button keep a second run from starting while one is pending.
 * checked() is emitted only once the lines are on screen.
 */
#include "KelmVododIdizor/DoctorWindow.h"

#include <algorithm>

#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

#include "Async/Async.h"

namespace KelmVododIdizor {

DoctorWindow::DoctorWindow(BridgeModel& model, Doctor::Machine machine, QWidget* parent)
    : QWidget(parent), model_(model), machine_(std::move(machine)) {
  setWindowTitle(QStringLiteral("Check the set-up — Kelm™ Vodod Idizor"));
  auto* layout = new QVBoxLayout(this);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("doctorSummary"));
  summary_->setWordWrap(true);
  layout->addWidget(summary_);
  lines_ = new QPlainTextEdit(this);
  lines_->setObjectName(QStringLiteral("doctorLines"));
  lines_->setReadOnly(true);
  lines_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  lines_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(lines_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* copy = new QPushButton(QStringLiteral("Copy"), this);
  copy->setObjectName(QStringLiteral("copyButton"));
  connect(copy, &QPushButton::clicked, this,
          [this] { QGuiApplication::clipboard()->setText(lines_->toPlainText()); });
  buttons->addWidget(copy);
  again_ = new QPushButton(QStringLiteral("Check again"), this);
  again_->setObjectName(QStringLiteral("checkAgainButton"));
  connect(again_, &QPushButton::clicked, this, [this] { check(); });
  buttons->addWidget(again_);
  layout->addLayout(buttons);
  resize(640, 300);
}

void DoctorWindow::check() {
  // A run ends only in showFindings(), so while one is pending a further call returns here rather
  // than starting a second run.
  if (checking_) return;
  checking_ = true;
  again_->setEnabled(false);
  summary_->setText(QStringLiteral("Checking…"));
  lines_->clear();
  Async::start(this, [this]() -> QCoro::Task<> {
    // Tested after the await, so showFindings is not called on a window destroyed while the checks
    // were running.
    const QPointer<DoctorWindow> self(this);
    // run() takes the Machine by value, so each run works on its own copy and the stored machine_
    // stays as it was built.
    auto checks = Doctor::run(model_, machine_);
    const Doctor::Findings findings = co_await checks;
    if (self) self->showFindings(findings);
  });
}

void DoctorWindow::showFindings(const Doctor::Findings& findings) {
  findings_ = findings;
  checking_ = false;
  again_->setEnabled(true);
  const bool warned = std::any_of(findings.begin(), findings.end(), [](const auto& finding) {
    return finding.verdict == Doctor::Finding::Verdict::warn;
  });
  // A failure outranks a warning: a list holding both a fail and a warn gets the first summary,
  // not the second.
  if (!Doctor::passed(findings)) {
    summary_->setText(
        QStringLiteral("Something stands between Kelm™ and the printer: the lines "
                       "marked FAIL say what, and how to fix it."));
  } else if (warned) {
    summary_->setText(QStringLiteral("Kelm™ can print; the lines marked warn need attention."));
  } else {
    summary_->setText(QStringLiteral("Nothing stands between Kelm™ and the printer."));
  }
  lines_->setPlainText(QString::fromStdString(Doctor::text(findings)));
  emit checked();
}

}  // namespace KelmVododIdizor
