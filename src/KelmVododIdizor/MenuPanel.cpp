/*
 * Builds the bridge's panel from the model. Each rebuild computes a PanelState and replaces the
 * whole contents widget with fresh sections: header, optional update link and disk-image warning,
 * then either the notice or the attention box, printer section, divider and footer, and an
 * optional bottom line. Model changes only schedule a rebuild through a zero-interval single-shot
 * timer, so several changes in one event-loop pass cost one rebuild. User actions go through
 * start() or startNow(), which run the model's operation as a coroutine and schedule a rebuild
 * when it ends.
 */
#include "KelmVododIdizor/MenuPanel.h"

#include <array>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtGlobal>

#include "Async/Async.h"

namespace KelmVododIdizor {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The platform's text styles, relative to the panel's font.
enum class TextStyle { headline, subheadline, callout, caption, smallestCaption };

// Scales the base font's point size when it has one. A font sized in pixels reports a negative
// point size, so its pixel size is scaled instead and kept at 1 or more. Example: a 12 pt base
// gives a 10.2 pt caption; a 14 px base gives smallestCaption 14 × 0.75 = 10.5, which qRound makes
// 11 px.
QFont fontFor(const QFont& base, TextStyle style) {
  QFont font = base;
  double scale = 1.0;
  switch (style) {
    case TextStyle::headline:
      font.setWeight(QFont::Bold);
      break;
    case TextStyle::subheadline:
      scale = 0.92;
      font.setWeight(QFont::DemiBold);
      break;
    case TextStyle::callout:
      scale = 0.95;
      break;
    case TextStyle::caption:
      scale = 0.85;
      break;
    case TextStyle::smallestCaption:
      scale = 0.75;
      font.setWeight(QFont::DemiBold);
      break;
  }
  if (base.pointSizeF() > 0) {
    font.setPointSizeF(base.pointSizeF() * scale);
  } else {
    font.setPixelSize(qMax(1, qRound(base.pixelSize() * scale)));
  }
  return font;
}

// A window colour with lightness below 128 of 255 counts as a dark theme; colorFor then picks the
// brighter orange and green.
bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor colorFor(PanelState::Color color, const QPalette& palette) {
  switch (color) {
    case PanelState::Color::orange:
      return isDark(palette) ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case PanelState::Color::green:
      return isDark(palette) ? QColor(48, 209, 88) : QColor(52, 199, 89);
    case PanelState::Color::secondary:
      break;
  }
  // secondary falls through to the palette's placeholder-text colour, which is the muted colour
  // used for version, listening and explanation texts.
  return palette.color(QPalette::PlaceholderText);
}

// Both WindowText and ButtonText are set, so the same call colours labels and push buttons such as
// the update link.
void setTextColor(QWidget* widget, const QColor& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

QLabel* makeLabel(QWidget* parent, const std::string& text, TextStyle style,
                  std::optional<PanelState::Color> color = std::nullopt, bool wrap = false) {
  auto* label = new QLabel(qs(text), parent);
  // Plain text, so strings from the state are never read as rich text markup.
  label->setTextFormat(Qt::PlainText);
  label->setFont(fontFor(parent->font(), style));
  label->setWordWrap(wrap);
  // Without a colour the label keeps the colour it inherits; with one, the colour is resolved
  // against the parent's palette.
  if (color) setTextColor(label, colorFor(*color, parent->palette()));
  return label;
}

QPushButton* makeButton(QWidget* parent, const std::string& text, const char* name,
                        bool enabled = true) {
  auto* button = new QPushButton(qs(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setEnabled(enabled);
  return button;
}

QIcon themeIcon(const char* name, QStyle::StandardPixmap fallback, const QWidget* widget) {
  return QIcon::fromTheme(QString::fromLatin1(name), widget->style()->standardIcon(fallback));
}

// A label with a leading icon, as one row.
QWidget* iconRow(QWidget* parent, const QIcon& icon, QLabel* label) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(MenuPanel::innerSpacing);
  // makeLabel created the label under the caller's widget; it is moved into the row here so the
  // row's layout can hold it.
  label->setParent(row);
  if (!icon.isNull()) {
    auto* image = new QLabel(row);
    // The icon is as tall as one line of the label's text, and AlignTop keeps it beside the first
    // line when the label wraps.
    const int side = label->fontMetrics().height();
    image->setPixmap(icon.pixmap(side, side));
    layout->addWidget(image, 0, Qt::AlignTop);
  }
  layout->addWidget(label, 1);
  return row;
}

QVBoxLayout* column(QWidget* widget, int spacing, int margin = 0) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(margin, margin, margin, margin);
  layout->setSpacing(spacing);
  return layout;
}

QHBoxLayout* row(QWidget* widget) {
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(MenuPanel::innerSpacing);
  return layout;
}

class Dot : public QWidget {
 public:
  Dot(QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
    // Fixed square size, so paintEvent's ellipse over rect() is always a circle.
    setFixedSize(MenuPanel::dotSize, MenuPanel::dotSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(rect());
  }

 private:
  QColor color_;
};

// Its contents on a rounded rectangle filled with orange, faintly.
class AttentionBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = colorFor(PanelState::Color::orange, palette());
    // The orange is drawn at attentionOpacity so the box's texts stay readable over it.
    fill.setAlphaF(static_cast<float>(MenuPanel::attentionOpacity));
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), MenuPanel::attentionRadius, MenuPanel::attentionRadius);
  }
};

// "beta" on a capsule filled with the accent colour, faintly.
class Badge : public QLabel {
 public:
  Badge(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setContentsMargins(6, 2, 6, 2);
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    {
      QPainter painter(this);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setPen(Qt::NoPen);
      QColor fill = palette().color(QPalette::Highlight);
      fill.setAlphaF(0.18f);
      painter.setBrush(fill);
      // A radius of half the height rounds the short ends fully, making a capsule.
      const double radius = height() / 2.0;
      painter.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    QLabel::paintEvent(event);
  }
};

// An indeterminate progress indicator: twelve spokes, the bright one turning.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      // One step every 80 ms, so the bright spoke goes round once in 12 × 80 = 960 ms.
      step_ = (step_ + 1) % spokes;
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double outer = width() / 2.0;
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < spokes; ++i) {
      // The alpha of spoke i grows with its distance ahead of step_. With step_ = 3, spoke 3 gets
      // 0.15 and spoke 2 gets 0.15 + 0.85 × 11/12 ≈ 0.93, so the brightest spoke is the one just
      // behind step_. Adding spokes keeps the left operand of % non-negative, since % of a
      // negative int is negative in C++.
      color.setAlphaF(
          static_cast<float>(0.15 + 0.85 * ((i - step_ + spokes) % spokes) / double{spokes}));
      painter.setPen(QPen(color, 1.5, Qt::SolidLine, Qt::RoundCap));
      // Each spoke runs from 45% to 95% of the radius; the 30° rotation after it places the next
      // one.
      painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer * 0.95));
      painter.rotate(360.0 / spokes);
    }
  }

 private:
  static constexpr int spokes = 12;
  QTimer timer_;
  int step_ = 0;
};

}  // namespace

MenuPanel::MenuPanel(BridgeModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedWidth(panelWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Single-shot with interval 0, so a scheduled rebuild runs on the next pass of the event loop,
  // after the current signal handling ends.
  rebuildTimer_.setSingleShot(true);
  rebuildTimer_.setInterval(0);
  connect(&rebuildTimer_, &QTimer::timeout, this, &MenuPanel::rebuild);
  connect(&model_, &BridgeModel::changed, this, &MenuPanel::scheduleRebuild);
  // Called directly so the panel has contents and a size as soon as it is constructed.
  rebuild();
}

void MenuPanel::scheduleRebuild() {
  // While a rebuild is pending, further changes join it instead of restarting the timer.
  if (!rebuildTimer_.isActive()) rebuildTimer_.start();
}

void MenuPanel::start(std::function<QCoro::Task<>()> operation) {
  // The coroutine is started with the model as its context, not the panel, so the panel may be
  // destroyed before the operation ends; the QPointer then skips the rebuild.
  QPointer<MenuPanel> self(this);
  Async::start(&model_, [self, operation = std::move(operation)]() -> QCoro::Task<> {
    QCoro::Task<> running = operation();
    co_await running;
    if (self) self->scheduleRebuild();
  });
}

// Wraps a synchronous model call in a coroutine so it gets the same rebuild afterwards as the
// asynchronous operations.
void MenuPanel::startNow(std::function<void(BridgeModel&)> operation) {
  BridgeModel* model = &model_;
  start([model, operation = std::move(operation)]() -> QCoro::Task<> {
    operation(*model);
    co_return;
  });
}

void MenuPanel::rebuild() {
  // Stopped so that a rebuild already scheduled does not run again right after this one.
  rebuildTimer_.stop();
  state_ = PanelState::compute(PanelState::Inputs::from(model_));
  if (contents_ != nullptr) {
    // Deleted later: the old contents may be inside one of their own signals.
    layout()->removeWidget(contents_);
    // Hiding and unparenting take the old contents off screen and out of the panel's children at
    // once, so only the new contents are laid out.
    contents_->hide();
    contents_->setParent(nullptr);
    contents_->deleteLater();
  }
  contents_ = new QWidget(this);
  contents_->setObjectName(QStringLiteral("contents"));
  // The padding becomes the margin on all four sides of the contents.
  QVBoxLayout* parts = column(contents_, partSpacing, padding);

  parts->addWidget(buildHeader());
  if (state_.updateText) {
    QPushButton* update = makeButton(contents_, *state_.updateText, "updateButton");
    update->setFlat(true);
    update->setCursor(Qt::PointingHandCursor);
    update->setIcon(themeIcon("download", QStyle::SP_ArrowDown, this));
    setTextColor(update, palette().color(QPalette::Link));
    // The URL is copied into the handler, so the button does not depend on state_, which the next
    // rebuild replaces.
    const QUrl url = state_.updateURL;
    connect(update, &QPushButton::clicked, this, [url] { QDesktopServices::openUrl(url); });
    parts->addWidget(update, 0, Qt::AlignLeft);
  }
  if (state_.showsDiskImageWarning) {
    QLabel* warning = makeLabel(contents_, PanelState::diskImageWarning, TextStyle::caption,
                                PanelState::Color::orange, true);
    parts->addWidget(iconRow(
        contents_, themeIcon("drive-harddisk", QStyle::SP_MessageBoxWarning, this), warning));
  }
  // While the notice shows, the attention box, printer section and footer are left out; the
  // header, warnings and bottom line still appear.
  if (state_.showsNotice) {
    parts->addWidget(buildNotice());
  } else {
    if (state_.attention != PanelState::Attention::none) parts->addWidget(buildAttention());
    parts->addWidget(buildPrinterSection());
    auto* divider = new QFrame(contents_);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    parts->addWidget(divider);
    parts->addWidget(buildFooter());
  }
  if (QWidget* bottom = buildBottomLine()) parts->addWidget(bottom);
  // Height the wrapped texts leave over goes below the parts, not between them.
  parts->addStretch(1);

  layout()->addWidget(contents_);
  contents_->show();
  // Resized after the new contents are in the layout, since their wrapped texts decide the panel's
  // height.
  fitContents();
}

void MenuPanel::fitContents() {
  // The wrapped texts decide the height at the panel's fixed width; a plain size hint would
  // wrap them narrower and leave the panel taller than its parts.
  if (layout()->hasHeightForWidth()) {
    resize(panelWidth, layout()->totalHeightForWidth(panelWidth));
  } else {
    adjustSize();
  }
}

QWidget* MenuPanel::buildHeader() {
  auto* header = new QWidget(contents_);
  QHBoxLayout* layout = row(header);
  layout->addWidget(makeLabel(header, PanelState::title, TextStyle::headline), 0, Qt::AlignVCenter);
  auto* badge = new Badge(QStringLiteral("beta"), header);
  badge->setFont(fontFor(header->font(), TextStyle::smallestCaption));
  layout->addWidget(badge, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  QLabel* version =
      makeLabel(header, state_.versionText, TextStyle::caption, PanelState::Color::secondary);
  version->setObjectName(QStringLiteral("versionLabel"));
  layout->addWidget(version, 0, Qt::AlignVCenter);
  return header;
}

QWidget* MenuPanel::buildNotice() {
  auto* notice = new QWidget(contents_);
  notice->setObjectName(QStringLiteral("notice"));
  QVBoxLayout* layout = column(notice, sectionSpacing);
  layout->addWidget(makeLabel(notice, PanelState::noticeLead, TextStyle::callout, {}, true));
  layout->addWidget(makeLabel(notice, PanelState::noticeText, TextStyle::caption,
                              PanelState::Color::secondary, true));
  QPushButton* accept = makeButton(notice, "Continue", "continueButton");
  accept->setDefault(true);
  const auto proceed = [this] {
    // Goes through startNow, so the model change is followed by a rebuild that shows the state
    // after acceptance.
    startNow([](BridgeModel& model) { model.setNoticeAccepted(true); });
  };
  connect(accept, &QPushButton::clicked, this, proceed);
  // The default button answers the Return key outside dialogs too.
  for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
    // Both the main Return key and the keypad Enter key click Continue; the shortcuts are children
    // of the notice, so they disappear with it on the next rebuild.
    auto* shortcut = new QShortcut(QKeySequence(key), notice);
    connect(shortcut, &QShortcut::activated, accept, &QPushButton::click);
  }
  layout->addWidget(accept, 0, Qt::AlignLeft);
  return notice;
}

QWidget* MenuPanel::buildAttention() {
  // Any attention other than renewal gets the set-up look: its icon and the "setUpButton" object
  // name.
  const bool renewal = state_.attention == PanelState::Attention::renewal;
  auto* box = new AttentionBox(contents_);
  box->setObjectName(QStringLiteral("attentionBox"));
  QVBoxLayout* layout = column(box, innerSpacing, attentionPadding);

  auto* text = new QWidget(box);
  QVBoxLayout* textLayout = column(text, innerSpacing);
  const QIcon icon = renewal ? themeIcon("appointment-soon", QStyle::SP_MessageBoxWarning, this)
                             : themeIcon("security-high", QStyle::SP_MessageBoxInformation, this);
  textLayout->addWidget(
      iconRow(text, icon, makeLabel(text, state_.attentionTitle, TextStyle::subheadline)));
  QLabel* explanation =
      makeLabel(text, state_.attentionText, TextStyle::caption, PanelState::Color::secondary, true);
  explanation->setObjectName(QStringLiteral("attentionText"));
  textLayout->addWidget(explanation);
  layout->addWidget(text);

  QPushButton* setUp =
      makeButton(box, state_.attentionButton.text, renewal ? "renewButton" : "setUpButton",
                 state_.attentionButton.enabled);
  connect(setUp, &QPushButton::clicked, this, [this] {
    BridgeModel* model = &model_;
    // Renewal and first set-up both run setUpCertificate; only the texts, icon and object name
    // differ.
    start([model] { return model->setUpCertificate(); });
  });
  layout->addWidget(setUp, 0, Qt::AlignLeft);
  return box;
}

QWidget* MenuPanel::buildPrinterSection() {
  auto* section = new QWidget(contents_);
  section->setObjectName(QStringLiteral("printerSection"));
  QVBoxLayout* layout = column(section, sectionSpacing);
  BridgeModel* model = &model_;

  // While looking, the section is only the text; it returns before any picker or button is built.
  if (state_.printerForm == PanelState::PrinterForm::looking) {
    layout->addWidget(makeLabel(section, PanelState::lookingText, TextStyle::callout,
                                PanelState::Color::secondary, true));
    return section;
  }

  if (state_.printerForm == PanelState::PrinterForm::nonePaired) {
    layout->addWidget(makeLabel(section, PanelState::nonePairedText, TextStyle::callout, {}, true));
    auto* buttons = new QWidget(section);
    QPushButton* settings = makeButton(buttons, "Open Bluetooth Settings", "openBluetoothButton");
    QPushButton* again = makeButton(buttons, "Look again", "lookAgainButton");
    connect(settings, &QPushButton::clicked, this, &MenuPanel::openBluetoothSettings);
    connect(again, &QPushButton::clicked, this,
            [this] { startNow([](BridgeModel& m) { m.reloadPrinters(); }); });
    // Both buttons share a row only when their size hints plus innerSpacing fit the panel's width
    // less the padding on both sides. For example, hints of 170 and 100 px need 270 px plus the
    // spacing; wider than the space left, they are stacked instead.
    const int available = panelWidth - 2 * padding;
    const bool sideBySide =
        settings->sizeHint().width() + innerSpacing + again->sizeHint().width() <= available;
    // The layout is chosen after the buttons exist, because their size hints decide it; row() and
    // column() install the layout on the widget.
    QBoxLayout* buttonLayout = sideBySide ? static_cast<QBoxLayout*>(row(buttons))
                                          : static_cast<QBoxLayout*>(column(buttons, innerSpacing));
    buttonLayout->addWidget(settings, 0, Qt::AlignLeft);
    buttonLayout->addWidget(again, 0, Qt::AlignLeft);
    if (sideBySide) buttonLayout->addStretch(1);
    layout->addWidget(buttons);
    return section;
  }

  auto* pickerRow = new QWidget(section);
  QHBoxLayout* pickerLayout = row(pickerRow);
  QLabel* pickerLabel = makeLabel(pickerRow, "Printer", TextStyle::callout);
  auto* picker = new QComboBox(pickerRow);
  picker->setObjectName(QStringLiteral("printerPicker"));
  pickerLabel->setBuddy(picker);
  for (const PairedPrinter& printer : state_.pickerOptions) {
    // The name is shown and the address is kept as item data, so a choice is passed to the model
    // by address.
    picker->addItem(qs(printer.name), qs(printer.address));
  }
  // Set before the handler is connected; activated does not fire for this programmatic change
  // either.
  picker->setCurrentIndex(state_.pickerIndex);
  picker->setEnabled(state_.pickerEnabled);
  // activated: the user's choices only, not the index set above.
  connect(picker, &QComboBox::activated, this, [this, model, picker](int index) {
    // Guards against a negative index, which would have no item data to read.
    if (index < 0) return;
    const std::string address = picker->itemData(index).toString().toStdString();
    start([model, address] { return model->choosePrinter(address); });
  });
  pickerLayout->addWidget(pickerLabel);
  pickerLayout->addWidget(picker, 1);
  layout->addWidget(pickerRow);

  auto* statusRow = new QWidget(section);
  QHBoxLayout* statusLayout = row(statusRow);
  // The dot is painted in the state's status colour, resolved against the panel's palette.
  statusLayout->addWidget(new Dot(colorFor(state_.statusColor, palette()), statusRow), 0,
                          Qt::AlignVCenter);
  QLabel* statusLabel = makeLabel(statusRow, state_.statusText, TextStyle::callout);
  statusLabel->setObjectName(QStringLiteral("statusLabel"));
  statusLayout->addWidget(statusLabel, 0, Qt::AlignVCenter);
  statusLayout->addStretch(1);
  auto* refresh = new QToolButton(statusRow);
  refresh->setObjectName(QStringLiteral("refreshButton"));
  refresh->setAutoRaise(true);
  refresh->setIcon(themeIcon("view-refresh", QStyle::SP_BrowserReload, this));
  refresh->setToolTip(QStringLiteral("Check the printer"));
  refresh->setEnabled(state_.refreshEnabled);
  connect(refresh, &QToolButton::clicked, this,
          [this, model] { start([model] { return model->refreshStatus(); }); });
  statusLayout->addWidget(refresh, 0, Qt::AlignVCenter);
  layout->addWidget(statusRow);

  QPushButton* testPrint =
      makeButton(section, "Print a test label", "testPrintButton", state_.testPrintEnabled);
  connect(testPrint, &QPushButton::clicked, this,
          [this, model] { start([model] { return model->testPrint(); }); });
  layout->addWidget(testPrint, 0, Qt::AlignLeft);
  return section;
}

QWidget* MenuPanel::buildFooter() {
  auto* footer = new QWidget(contents_);
  footer->setObjectName(QStringLiteral("footer"));
  QVBoxLayout* layout = column(footer, innerSpacing);
  BridgeModel* model = &model_;

  auto* listening = new QWidget(footer);
  QHBoxLayout* listeningLayout = row(listening);
  listeningLayout->addWidget(new Dot(colorFor(state_.listeningColor, palette()), listening), 0,
                             Qt::AlignVCenter);
  // The listening text gets the muted secondary colour and the caption style, below the printer
  // section.
  QLabel* listeningLabel =
      makeLabel(listening, state_.listeningText, TextStyle::caption, PanelState::Color::secondary);
  listeningLabel->setObjectName(QStringLiteral("listeningLabel"));
  listeningLayout->addWidget(listeningLabel, 0, Qt::AlignVCenter);
  listeningLayout->addStretch(1);
  layout->addWidget(listening);

  auto* atLogin = new QCheckBox(QStringLiteral("Open at login"), footer);
  atLogin->setObjectName(QStringLiteral("openAtLoginSwitch"));
  atLogin->setFont(fontFor(footer->font(), TextStyle::callout));
  atLogin->setChecked(state_.openAtLoginOn);
  atLogin->setEnabled(state_.openAtLoginEnabled);
  // clicked: the user's flips only, not the position set above.
  connect(atLogin, &QCheckBox::clicked, this,
          [this](bool on) { startNow([on](BridgeModel& m) { m.setLaunchAtLogin(on); }); });
  layout->addWidget(atLogin, 0, Qt::AlignLeft);

  auto* actions = new QWidget(footer);
  QHBoxLayout* actionsLayout = row(actions);
  QPushButton* openKelm = makeButton(actions, "Open Kelm™", "openKelmButton");
  // Copied into the handler, like the update URL, so it outlives state_.
  const QUrl home = state_.homeURL;
  connect(openKelm, &QPushButton::clicked, this, [home] { QDesktopServices::openUrl(home); });
  actionsLayout->addWidget(openKelm);
  actionsLayout->addStretch(1);
  auto* more = new QToolButton(actions);
  more->setObjectName(QStringLiteral("moreButton"));
  more->setText(QStringLiteral("More"));
  more->setPopupMode(QToolButton::InstantPopup);
  more->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The menu is a child of the button, so it is deleted along with the old contents on rebuild.
  auto* menu = new QMenu(more);
  menu->setObjectName(QStringLiteral("moreMenu"));
  connect(menu->addAction(QStringLiteral("Check the set-up…")), &QAction::triggered, this,
          [this] { emit checkSetUpRequested(); });
  connect(menu->addAction(QStringLiteral("Remove the certificate")), &QAction::triggered, this,
          [this, model] { start([model] { return model->removeCertificate(); }); });
  connect(menu->addAction(QStringLiteral("Quit")), &QAction::triggered, this,
          [] { QCoreApplication::quit(); });
  more->setMenu(menu);
  actionsLayout->addWidget(more);
  layout->addWidget(actions);
  return footer;
}

QWidget* MenuPanel::buildBottomLine() {
  // No bottom line gives nullptr, which rebuild() skips.
  if (state_.bottomLine == PanelState::BottomLine::none) return nullptr;
  auto* bottom = new QWidget(contents_);
  bottom->setObjectName(QStringLiteral("bottomLine"));
  QHBoxLayout* layout = row(bottom);
  const bool busy = state_.bottomLine == PanelState::BottomLine::busy;
  // Only the busy line gets a spinner; its text keeps the default colour and does not wrap, while
  // other bottom lines are muted and wrap.
  if (busy) layout->addWidget(new Spinner(bottom), 0, Qt::AlignVCenter);
  QLabel* text =
      makeLabel(bottom, state_.bottomText, TextStyle::callout,
                busy ? std::nullopt : std::optional(PanelState::Color::secondary), !busy);
  text->setObjectName(QStringLiteral("bottomLabel"));
  layout->addWidget(text, 1, Qt::AlignVCenter);
  return bottom;
}

void MenuPanel::openBluetoothSettings() {
  // XDG_CURRENT_DESKTOP may name several desktops; a tool counts as present when QStandardPaths
  // finds its program on PATH. With no tool found, the button does nothing.
  const std::optional<QStringList> command = bluetoothSettingsCommand(
      qEnvironmentVariable("XDG_CURRENT_DESKTOP"),
      [](const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); });
  if (!command) return;
  // The first element is the program and the rest are its arguments; startDetached lets the
  // settings tool run on its own, independent of the panel.
  QProcess::startDetached(command->first(), command->mid(1));
}

std::optional<QStringList> MenuPanel::bluetoothSettingsCommand(
    const QString& currentDesktops, const std::function<bool(const QString&)>& exists) {
  struct Tool {
    QStringList desktops;
    QStringList command;
  };
  const std::array<Tool, 3> tools = {{
      {{"GNOME", "Unity", "Budgie"}, {"gnome-control-center", "bluetooth"}},
      {{"KDE"}, {"systemsettings", "kcm_bluetooth"}},
      {{"XFCE", "MATE", "LXDE", "LXQt", "X-Cinnamon"}, {"blueman-manager"}},
  }};
  // The user's desktops are tried in their listed order, and each against the table in order. For
  // "ubuntu:GNOME", "ubuntu" matches nothing and "GNOME" gives gnome-control-center if it is
  // installed. Matching ignores case, so "kde" matches KDE.
  for (const QString& desktop : currentDesktops.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
    for (const Tool& tool : tools) {
      if (tool.desktops.contains(desktop, Qt::CaseInsensitive) && exists(tool.command.first())) {
        return tool.command;
      }
    }
  }
  // When no listed desktop has an installed tool, the first installed tool in table order is used.
  // For example, an unlisted desktop with only blueman-manager installed gets blueman-manager.
  for (const Tool& tool : tools) {
    if (exists(tool.command.first())) return tool.command;
  }
  return std::nullopt;
}

}  // namespace KelmVododIdizor
