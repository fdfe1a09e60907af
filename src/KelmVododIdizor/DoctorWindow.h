#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "KelmVododIdizor/BridgeModel.h"
#include "KelmVododIdizor/Doctor.h"

namespace KelmVododIdizor {

// The small window of "Check the set-up…": the doctor's lines for the running bridge, as
// "kelm-vodod-idizor doctor" prints them, with a button to check again and one to copy them for
// a support request. Its widgets carry object names ("doctorSummary", "doctorLines",
// "checkAgainButton", "copyButton").
//
// Threads: the main thread only. REQUIRES: the model outlives the window.
class DoctorWindow : public QWidget {
  Q_OBJECT

 public:
  DoctorWindow(BridgeModel& model, Doctor::Machine machine, QWidget* parent = nullptr);

  // Runs the checks unless they run already; the lines show once all have been made.
  void check();
  bool checking() const { return checking_; }
  const Doctor::Findings& findings() const { return findings_; }

 signals:
  // The checks ended and their lines show.
  void checked();

 private:
  void showFindings(const Doctor::Findings& findings);

  BridgeModel& model_;
  const Doctor::Machine machine_;
  Doctor::Findings findings_;
  bool checking_ = false;
  QLabel* summary_;
  QPlainTextEdit* lines_;
  QPushButton* again_;
};

}  // namespace KelmVododIdizor
