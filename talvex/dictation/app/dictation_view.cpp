#include "talvex/dictation/app/dictation_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <array>
#include <cmath>

#include "platform/lang/translation_service.h"
#include "platform/sys/defaults_store.h"
#include "talvex/core/local_transcriber.h"
#include "talvex/dictation/app/app_controls.h"
#include "talvex/dictation/app/dictation_page.h"
#include "talvex/dictation/app/history_page.h"
#include "talvex/dictation/app/language_preparation_sheet.h"
#include "talvex/dictation/app/settings_page.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/parakeet_onboarding.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {
namespace dictation_view_detail {

struct PageEntry {
  const char* title;
  const char* symbol;
};
constexpr std::array<PageEntry, 4> kPages{{
    {"Dictation", "mic"},
    {"Translate", "character.bubble"},
    {"History", "clock"},
    {"Settings", "slider.horizontal.3"},
}};

QString text(const std::string& utf8) { return QString::fromStdString(utf8); }

QString rgba(const QColor& color, double opacity) {
  return QStringLiteral("rgba(%1, %2, %3, %4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(static_cast<int>(opacity * 255));
}

QLabel* symbolImage(const char* symbol, int size, QWidget* parent) {
  auto* label = plainLabel(parent);
  showSymbol(label, symbol, size);
  return label;
}

// A symbol and a text side by side in one font.
QWidget* symbolLabel(const char* symbol, const QString& caption, const QFont& font, QWidget* parent,
                     QLabel** captionOut = nullptr) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  layout->addWidget(symbolImage(symbol, QFontMetrics(font).height(), row));
  auto* label = plainLabel(caption, row);
  label->setFont(font);
  layout->addWidget(label);
  layout->addStretch(1);
  if (captionOut) *captionOut = label;
  return row;
}

// A scroll area around a page that fills the space there is and scrolls
// where the page needs more: a tiling compositor gives the window the size of
// its tile, whatever size the window asks for.
QScrollArea* scrolled(QWidget* page, QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidget(page);
  return scroll;
}

// A widget leaving the screen from inside one of its own signals: hidden
// now, deleted once the signal has returned.
void retire(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);
  widget->deleteLater();
}

}  // namespace dictation_view_detail

using namespace dictation_view_detail;

DictationView::DictationView(DictationModel& model, DictationViewServices services, QWidget* parent)
    : QWidget(parent),
      model_(model),
      services_(std::move(services)),
      defaults_(services_.defaults ? *services_.defaults : platform::sys::DefaultsStore::standard()) {
  if (!services_.modelFilesInstalled) services_.modelFilesInstalled = [] { return LocalTranscriber::isInstalled(); };
  if (!services_.accessibilityTrusted) services_.accessibilityTrusted = [] { return false; };
  if (!services_.openFolder) services_.openFolder = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  if (!services_.makeLanguagePreparation) {
    services_.makeLanguagePreparation = [this](const LanguagePair& pair, QWidget* parent) -> QDialog* {
      return new DictationLanguagePreparation(pair, platform::lang::systemTranslationService(), services_.executor,
                                              parent);
    };
  }
  setObjectName("dictationView");
  insertionAllowed_ = services_.accessibilityTrusted();

  frame_ = new QVBoxLayout(this);
  frame_->setContentsMargins(0, 0, 0, 0);
  frame_->setSpacing(0);

  // Binding calls each observer once at once; the content is built after.
  const auto modelState = [this](const auto&) {
    if (onboarding_) {
      buildOnboarding();
    } else if (workspace_) {
      refreshHeader();
    }
  };
  bindPublished(model.modelReady(), this, modelState);
  bindPublished(model.lifecycle(), this, modelState);
  bindPublished(model.loadingHistory(), this, modelState);
  bindPublished(model.status(), this, modelState);
  bindPublished(model.modelDownload(), this, [this](const std::optional<ModelDownloadProgress>&) {
    showModelDownload();
  });
  bindPublished(model.error(), this, [this](const std::optional<std::string>&) {
    if (onboarding_) {
      buildOnboarding();
    } else if (workspace_) {
      refreshErrorBar();
    }
  });
  bindPublished(model.section(), this, [this](const std::string&) {
    if (!workspace_) return;
    refreshSidebar();
    refreshHeader();
    showPage();
  });
  const auto sidebar = [this](const auto&) {
    if (workspace_) refreshSidebar();
  };
  bindPublished(model.shortcutEnabled(), this, sidebar);
  bindPublished(model.shortcutPreset(), this, sidebar);
  bindPublished(model.autoInsert(), this, [this](bool) {
    if (workspace_) refreshBanner();
  });
  // Playback of one recording never continues under the detail of another.
  selectionWatch_ = model.selected().observe([this](const std::optional<kestrelvox::Uuid>&) { model_.stopPlayback(); });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) applicationBecameActive();
  });

  showContent();
}

DictationView::~DictationView() {
  stopWatches();
  selectionWatch_.cancel();
  if (sheet_) sheet_->disconnect(this);
}

bool DictationView::onboardingComplete() const {
  return defaults_.boolean(kOnboardingCompleteKey).value_or(false);
}

void DictationView::removeContent() {
  retire(content_);
  content_ = onboarding_ = workspace_ = nullptr;
  pageButtons_.clear();
  hint_ = title_ = errorText_ = wordmarkText_ = productName_ = nullptr;
  detailColumn_ = nullptr;
  busy_ = nullptr;
  downloadFigures_ = nullptr;
  cancel_ = dismiss_ = nullptr;
  banner_ = errorBar_ = page_ = nullptr;
  pageSlot_ = nullptr;
  pageKind_ = PageKind::none;
}

void DictationView::showContent() {
  if (onboardingComplete()) {
    buildWorkspace();
  } else {
    buildOnboarding();
  }
}

void DictationView::buildOnboarding() {
  removeContent();
  const std::optional<std::string>& error = model_.error().get();
  auto* screen = new ParakeetOnboarding(
      "Dictation", model_.modelReady().get(), !model_.idle(), text(model_.status().get()),
      error ? std::optional<QString>(text(*error)) : std::nullopt, [this] { model_.setupModel(); },
      [this] {
        defaults_.setBool(kOnboardingCompleteKey, true);
        buildWorkspace();
      },
      this);
  // The model missing once on this screen and there now: it was just
  // downloaded, not found.
  if (!model_.modelReady().get()) {
    onboardingSawNoModel_ = true;
  } else if (onboardingSawNoModel_) {
    screen->showDownloaded();
  }
  // A cancelled or unfinished download is no error, yet the screen says what
  // happened and that the next download goes on from it.
  const std::string& status = model_.status().get();
  if (model_.idle() && !error &&
      (status == DictationModel::kDownloadCanceled || status == DictationModel::kDownloadUnfinished)) {
    screen->showNote(text(model_.status().get()));
  }
  // Work that can be stopped: on this screen, the installation.
  if (model_.phase() == DictationPhase::processing && !model_.loadingHistory().get()) {
    screen->offerCancel([this] { model_.cancel(); });
  }
  onboarding_ = screen;
  content_ = scrolled(screen, this);
  frame_->addWidget(content_);
  content_->show();
  showModelDownload();
}

void DictationView::showModelDownload() {
  const std::optional<ModelDownloadProgress>& download = model_.modelDownload().get();
  if (auto* screen = dynamic_cast<ParakeetOnboarding*>(onboarding_)) {
    if (download) screen->showDownloadProgress(download->fraction, download->bytes, download->totalBytes);
    return;
  }
  if (!busy_) return;
  talvex::showModelDownload(*busy_, *downloadFigures_, download);
  downloadFigures_->setVisible(download.has_value() && busy_->isVisibleTo(workspace_));
}

void DictationView::buildWorkspace() {
  removeContent();
  workspace_ = content_ = new QWidget(this);
  workspace_->setObjectName("workspace");
  auto* row = new QHBoxLayout(workspace_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(buildSidebar());
  auto* divider = new QFrame(workspace_);
  divider->setFrameShape(QFrame::VLine);
  divider->setFrameShadow(QFrame::Sunken);
  row->addWidget(divider);
  row->addWidget(buildDetailColumn(), 1);
  frame_->addWidget(workspace_);
  workspace_->show();

  paintColours();
  refreshSidebar();
  refreshHeader();
  refreshBanner();
  refreshErrorBar();
  showPage();
  if (isVisible()) startWatches();
}

QWidget* DictationView::buildSidebar() {
  auto* sidebar = new QFrame(workspace_);
  sidebar->setObjectName("sidebar");
  sidebar->setFixedWidth(200);
  sidebar->setAutoFillBackground(true);
  auto* stack = new QVBoxLayout(sidebar);
  stack->setContentsMargins(22, 22, 22, 22);
  stack->setSpacing(8);

  QFont wordmarkFont = TextStyles::system(25);
  wordmarkFont.setWeight(QFont::DemiBold);
  QWidget* wordmark = symbolLabel("mic.circle.fill", "talvex", wordmarkFont, sidebar, &wordmarkText_);
  wordmark->setObjectName("wordmark");
  wordmark->setContentsMargins(0, 0, 0, 4);
  stack->addWidget(wordmark);
  auto* product = productName_ = plainLabel("Dictation", sidebar);
  product->setObjectName("productName");
  product->setFont(wordmarkFont);
  product->setContentsMargins(0, 0, 0, 32);
  stack->addWidget(product);

  QFont pageFont = TextStyles::system(13);
  pageFont.setWeight(QFont::Medium);
  for (const PageEntry& entry : kPages) {
    auto* button = new QPushButton(symbolIcon(entry.symbol), entry.title, sidebar);
    button->setProperty("symbol", entry.symbol);
    button->setFont(pageFont);
    button->setFlat(true);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    decorateControl(button);
    const std::string title = entry.title;
    connect(button, &QPushButton::clicked, this, [this, title] { model_.setSection(title); });
    pageButtons_.push_back(button);
    stack->addWidget(button);
  }
  stack->addStretch(1);

  QFont captionFont = TextStyles::caption();
  captionFont.setWeight(QFont::Medium);
  QWidget* local = symbolLabel("lock.shield", "Only on this computer", captionFont, sidebar);
  local->setObjectName("onlyOnThisComputer");
  stack->addWidget(local);
  hint_ = plainLabel(sidebar);
  hint_->setObjectName("hotKeyHint");
  hint_->setFont(TextStyles::caption());
  hint_->setWordWrap(true);
  TextStyles::secondary(hint_);
  stack->addWidget(hint_);
  return sidebar;
}

QWidget* DictationView::buildDetailColumn() {
  auto* column = detailColumn_ = new QWidget(workspace_);
  column->setObjectName("detailColumn");
  column->setAutoFillBackground(true);
  auto* stack = new QVBoxLayout(column);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  // The page header.
  auto* header = new QWidget(column);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(26, 26, 26, 26);
  title_ = plainLabel(header);
  title_->setObjectName("pageTitle");
  QFont titleFont = TextStyles::system(24);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  headerRow->addWidget(title_);
  headerRow->addStretch(1);
  busy_ = new QProgressBar(header);
  busy_->setRange(0, 0);
  busy_->setTextVisible(false);
  busy_->setMaximumSize(60, 12);
  headerRow->addWidget(busy_);
  downloadFigures_ = plainLabel(header);
  downloadFigures_->setObjectName("downloadFigures");
  downloadFigures_->setFont(TextStyles::caption());
  TextStyles::secondary(downloadFigures_);
  headerRow->addWidget(downloadFigures_);
  cancel_ = new QPushButton("Cancel", header);
  decorateControl(cancel_);
  connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancel(); });
  headerRow->addWidget(cancel_);
  stack->addWidget(header);
  auto* line = new QFrame(column);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  stack->addWidget(line);

  // The accessibility banner.
  banner_ = new QWidget(column);
  banner_->setObjectName("accessibilityBanner");
  banner_->setAccessibleName("Allow text insertion");
  banner_->setAutoFillBackground(true);
  auto* bannerStack = new QVBoxLayout(banner_);
  bannerStack->setContentsMargins(16, 16, 16, 16);
  bannerStack->setSpacing(8);
  bannerStack->addWidget(symbolLabel("accessibility", "Allow text insertion", TextStyles::headline(), banner_));
  auto* explanation = plainLabel(
      "Turn on desktop accessibility (AT-SPI) to let Talvex Dictation insert text. Until then, results are copied "
      "instead of inserted at your cursor.",
      banner_);
  explanation->setFont(TextStyles::callout());
  explanation->setWordWrap(true);
  TextStyles::secondary(explanation);
  bannerStack->addWidget(explanation);
  auto* open = new QPushButton("Open Accessibility settings", banner_);
  decorateControl(open);
  connect(open, &QPushButton::clicked, this, [this] {
    if (services_.requestAccessibility) services_.requestAccessibility();
  });
  bannerStack->addWidget(open, 0, Qt::AlignLeft);
  stack->addWidget(banner_);

  // The page.
  pageSlot_ = new QVBoxLayout;
  pageSlot_->setContentsMargins(0, 0, 0, 0);
  stack->addLayout(pageSlot_, 1);

  // The error bar.
  errorBar_ = new QWidget(column);
  errorBar_->setObjectName("errorBar");
  errorBar_->setAutoFillBackground(true);
  auto* errorRow = new QHBoxLayout(errorBar_);
  errorRow->setContentsMargins(18, 18, 18, 18);
  errorRow->addWidget(symbolImage("exclamationmark.triangle", 16, errorBar_), 0, Qt::AlignTop);
  errorText_ = plainLabel(errorBar_);
  errorText_->setFont(TextStyles::callout());
  errorText_->setWordWrap(true);
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  errorRow->addWidget(errorText_, 1, Qt::AlignTop);
  dismiss_ = new QPushButton(errorBar_);
  dismiss_->setIcon(symbolIcon("xmark"));
  dismiss_->setProperty("symbol", "xmark");
  dismiss_->setFlat(true);
  dismiss_->setAccessibleName("Dismiss message");
  dismiss_->setToolTip("Dismiss message");
  decorateControl(dismiss_);
  connect(dismiss_, &QPushButton::clicked, this, [this] { model_.setError(std::nullopt); });
  errorRow->addWidget(dismiss_, 0, Qt::AlignTop);
  stack->addWidget(errorBar_);
  return column;
}

// The workspace's own colours are fixed when set, so they are set again from
// the palette of the moment whenever the appearance changes.
void DictationView::paintColours() {
  if (!workspace_) return;
  const bool dark = AppTheme::isDark(this);
  const auto withWindow = [](QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
  };
  QPalette tinted = workspace_->palette();
  tinted.setColor(QPalette::Highlight, AppTheme::controlAccent().resolve(dark));
  workspace_->setPalette(tinted);
  const QString accent = QStringLiteral("color: %1;").arg(AppTheme::accent().resolve(dark).name());
  wordmarkText_->setStyleSheet(accent);
  productName_->setStyleSheet(accent);
  withWindow(detailColumn_, AppTheme::canvas().resolve(dark));
  const auto tint = [dark](const AppTheme::DynamicColor& colour, float alpha) {
    QColor tinted = colour.resolve(dark);
    tinted.setAlphaF(alpha);
    return tinted;
  };
  withWindow(banner_, tint(AppTheme::accent(), 0.08f));
  // The warning colour is made for text on the canvas: as the bar's whole
  // background it would hide the bar's own text, so it only tints it.
  withWindow(errorBar_, tint(AppTheme::warning(), 0.16f));
  if (auto* scroll = qobject_cast<QScrollArea*>(page_)) {
    paintScrollBar(scroll->verticalScrollBar(), AppTheme::canvas().resolve(dark),
                   palette().color(QPalette::PlaceholderText));
  }
}

void DictationView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
    paintColours();
    refreshSidebar();
  }
}

void DictationView::refreshSidebar() {
  const std::string& section = model_.section().get();
  const QString highlight = rgba(AppTheme::accent().resolve(AppTheme::isDark(this)), 0.12);
  for (QPushButton* button : pageButtons_) {
    const bool chosen = button->text().toStdString() == section;
    button->setProperty("highlighted", chosen);
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 12px; border: none; "
                                         "border-radius: 9px; background-color: %1; }")
                              .arg(chosen ? highlight : QStringLiteral("transparent")));
  }
  if (hint_) {
    hint_->setText(model_.shortcutEnabled().get() ? text(std::string(displayText(model_.shortcutPreset().get())))
                                                  : QStringLiteral("Enable your shortcut in Settings"));
  }
}

void DictationView::refreshHeader() {
  if (!title_) return;
  title_->setText(text(model_.section().get()));
  const bool busy = !model_.idle();
  busy_->setVisible(busy);
  // While the history loads there is nothing to cancel.
  cancel_->setVisible(busy && !model_.loadingHistory().get());
  showModelDownload();
}

void DictationView::refreshBanner() {
  if (banner_) banner_->setVisible(model_.autoInsert().get() && !insertionAllowed_);
}

void DictationView::refreshErrorBar() {
  if (!errorBar_) return;
  const std::optional<std::string>& error = model_.error().get();
  errorText_->setText(error ? text(*error) : QString());
  errorBar_->setVisible(error.has_value());
}

void DictationView::showPage() {
  if (!pageSlot_) return;
  const std::string& section = model_.section().get();
  const PageKind kind = section == "Dictation" || section == "Translate" ? PageKind::dictation
                        : section == "History"                           ? PageKind::history
                                                                         : PageKind::settings;
  // The dictation page follows the section between its two forms itself.
  if (kind == pageKind_) return;
  if (page_) {
    pageSlot_->removeWidget(page_);
    retire(page_);
    page_ = nullptr;
  }
  pageKind_ = kind;
  QWidget* parent = pageSlot_->parentWidget();
  const auto openSheet = [this](const LanguagePair& pair) { setPair(pair); };
  switch (kind) {
    case PageKind::dictation:
      page_ = scrolled(new DictationPage(model_, openSheet), parent);
      break;
    case PageKind::history:
      // Its panes scroll their own content; the page scrolls only where
      // the panes do not fit side by side.
      page_ = scrolled(
          new HistoryPage(model_, HistoryPageEnvironment{search_, openSheet, services_.openFolder}, parent), parent);
      break;
    case PageKind::settings:
    case PageKind::none: {
      QWidget* settings = services_.makeSettingsPage ? services_.makeSettingsPage(parent) : nullptr;
      if (!settings) {
        auto* page = new SettingsPage(model_, services_.requestAccessibility);
        page->setObjectName("settingsPage");
        page->setInsertionAllowed(insertionAllowed_);
        connect(this, &DictationView::insertionAllowedChanged, page, &SettingsPage::setInsertionAllowed);
        settings = page;
      }
      page_ = scrolled(settings, parent);
      break;
    }
  }
  pageSlot_->addWidget(page_);
  paintColours();
  page_->show();
}

void DictationView::setPair(const std::optional<LanguagePair>& pair) {
  if (pair == pair_) return;
  pair_ = pair;
  if (sheet_) {
    QDialog* old = std::exchange(sheet_, nullptr);
    old->disconnect(this);
    retire(old);
  }
  if (!pair_) return;
  sheet_ = services_.makeLanguagePreparation(*pair_, this);
  if (!sheet_) return;
  connect(sheet_, &QDialog::finished, this, [this] { setPair(std::nullopt); });
  sheet_->open();
}

void DictationView::applicationBecameActive() { readTrust(); }

void DictationView::readTrust() {
  const bool allowed = services_.accessibilityTrusted();
  if (allowed == insertionAllowed_) return;
  insertionAllowed_ = allowed;
  refreshBanner();
  emit insertionAllowedChanged(allowed);
}

void DictationView::checkModelFiles() {
  const bool installed = services_.modelFilesInstalled();
  if (installed == model_.modelReady().get()) return;
  model_.setModelReady(installed);
  if (installed) model_.prepareParakeet();
}

void DictationView::startWatches() {
  if (!modelWatch_.active()) {
    checkModelFiles();
    modelWatch_ = services_.executor.scheduleRepeating(kModelWatchInterval, [this] { checkModelFiles(); });
  }
  if (workspace_ && !trustWatch_.active()) {
    readTrust();
    trustWatch_ = services_.executor.scheduleRepeating(kTrustWatchInterval, [this] { readTrust(); });
  }
}

void DictationView::stopWatches() {
  modelWatch_.cancel();
  trustWatch_.cancel();
}

void DictationView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startWatches();
}

void DictationView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stopWatches();
}

}  // namespace talvex
