#include "talvex/dictation/app/dictation_page.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "talvex/core/dictation.h"
#include "talvex/dictation/app/app_controls.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {
namespace {

constexpr const char* kChooseLanguage = "Choose a language\u2026";

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text, const QFont& font, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setFont(font);
  label->setWordWrap(true);
  TextStyles::secondary(label);
  return label;
}

QLabel* selectableText(const QString& text, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return label;
}

// An icon of a system symbol at `size`, with the symbol's name kept on the
// label so that what is shown can be told without comparing pixels.
QLabel* symbolLabel(const char* symbol, int size, QWidget* parent) {
  auto* label = plainLabel(parent);
  showSymbol(label, symbol, size);
  return label;
}

// A row of a symbol and its text.
QWidget* symbolRow(const char* symbol, const QString& text, const QFont& font, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(symbolLabel(symbol, QFontMetrics(font).height(), row));
  layout->addWidget(secondaryLabel(text, font, row), 1);
  return row;
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

// The text without translation, or nothing when even that cannot be formed.
std::string untranslatedText(const Recording& recording) {
  try {
    return DictationOutput::text(recording, std::nullopt);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

bool isTranslation(const Recording& recording) {
  return recording.dictationTarget && *recording.dictationTarget != "original";
}

std::optional<Recording> latestResult(const std::vector<Recording>& history, bool translation,
                                      const std::optional<kestrelvox::Uuid>& processedLast) {
  const auto ofKind = [&](const Recording& recording) { return isTranslation(recording) == translation; };
  if (processedLast) {
    const auto processed = std::find_if(history.begin(), history.end(),
                                        [&](const Recording& recording) { return recording.id == *processedLast; });
    if (processed != history.end() && ofKind(*processed)) return *processed;
  }
  const auto found = std::find_if(history.begin(), history.end(), ofKind);
  if (found == history.end()) return std::nullopt;
  return *found;
}

std::string recordedSecondsText(double seconds) {
  // Rounded to the nearest, ties to even, as "%.0f" does; bounded so that
  // the conversion cannot overflow.
  const double rounded = std::nearbyint(std::clamp(std::isnan(seconds) ? 0.0 : seconds, -1e15, 1e15));
  return std::to_string(static_cast<long long>(rounded)) + " s";
}

std::string shortcutHint(const DictationModel& model, bool translation) {
  if (translation) {
    if (model.translationShortcutEnabled().get()) return std::string(TranslationShortcut::displayText);
  } else if (model.shortcutEnabled().get()) {
    return std::string(displayText(model.shortcutPreset().get()));
  }
  return "Set up your shortcut in Settings";
}

QHBoxLayout* outputPickerRow(DictationModel& model, QWidget* parent) {
  QComboBox* picker = outputPicker(model, parent);
  auto* row = new QHBoxLayout;
  auto* title = plainLabel("Translate to", parent);
  title->setBuddy(picker);
  row->addWidget(title);
  row->addWidget(picker);
  row->addStretch(1);
  return row;
}

QComboBox* outputPicker(DictationModel& model, QWidget* parent) {
  auto* picker = new QComboBox(parent);
  picker->setAccessibleName("Translate to");
  picker->setToolTip("Translate to");
  decorateControl(picker);
  leaveWheelToPage(picker);

  const auto showTarget = [&model, picker] {
    const QSignalBlocker blocker(picker);
    picker->setCurrentIndex(picker->findData(qs(model.target().get())));
  };
  bindPublished(model.languages(), picker, [picker, showTarget](const std::vector<LanguageOption>& languages) {
    {
      const QSignalBlocker blocker(picker);
      picker->clear();
      picker->addItem(kChooseLanguage, QStringLiteral("original"));
      for (const LanguageOption& language : languages) picker->addItem(qs(language.name), qs(language.id));
    }
    showTarget();
  });
  bindPublished(model.target(), picker, [showTarget](const std::string&) { showTarget(); });
  const auto enable = [&model, picker] { picker->setEnabled(model.idle()); };
  bindPublished(model.lifecycle(), picker, [enable](const DictationLifecycle&) { enable(); });
  bindPublished(model.loadingHistory(), picker, [enable](bool) { enable(); });

  QObject::connect(picker, &QComboBox::currentIndexChanged, picker, [&model, picker](int index) {
    if (index >= 0) model.setTarget(picker->itemData(index).toString().toStdString());
  });
  return picker;
}

std::optional<std::string> failureReason(const Recording& recording) {
  if (!recording.failure || recording.failure->empty()) return std::nullopt;
  return recording.failure->substr(0, recording.failure->find('\n'));
}

std::string failureDetail(const Recording& recording) {
  if (!recording.failure) return {};
  const std::size_t end = recording.failure->find('\n');
  return end == std::string::npos ? std::string() : recording.failure->substr(end + 1);
}

bool addResult(QBoxLayout* rows, DictationModel& model, const Recording& recording) {
  QWidget* parent = rows->parentWidget();
  std::optional<std::string> target;
  if (isTranslation(recording)) target = recording.dictationTarget;
  const bool hasSegments = !recording.segments.empty();

  std::optional<std::string> text;
  try {
    text = DictationOutput::text(recording, target);
  } catch (const std::exception&) {
  }

  // Without a text, the recording's own account of why, rather than a guess
  // from its state.
  const std::optional<std::string> reason = text ? std::nullopt : failureReason(recording);
  if (text) {
    QLabel* label = selectableText(qs(*text), parent);
    label->setFont(TextStyles::system(16));
    rows->addWidget(label);
    QPushButton* copy = decoratedButton("Copy text", parent);
    QObject::connect(copy, &QPushButton::clicked, copy, [&model, recording] { model.copyResult(recording, false); });
    rows->addWidget(copy, 0, Qt::AlignLeft);
  } else if (hasSegments) {
    auto* heading = plainLabel("Original preserved", parent);
    heading->setFont(TextStyles::headline());
    rows->addWidget(heading);
    if (reason) rows->addWidget(secondaryLabel(qs(*reason), TextStyles::body(), parent));
    rows->addWidget(selectableText(qs(untranslatedText(recording)), parent));
    QPushButton* copy = decoratedButton("Copy original", parent);
    QObject::connect(copy, &QPushButton::clicked, copy, [&model, recording] { model.copyResult(recording, true); });
    rows->addWidget(copy, 0, Qt::AlignLeft);
  } else {
    // A recording cut off (by a crash, say) will not be processed on its own.
    const QString notice = reason ? qs(*reason)
                           : recording.state == "interrupted"
                               ? "Audio saved. Processing did not finish: you can transcribe it again from History."
                               : "Audio saved. Your text will appear after processing.";
    QLabel* label = secondaryLabel(notice, TextStyles::body(), parent);
    label->setObjectName("resultNotice");
    rows->addWidget(label);
  }

  if (target && hasSegments) {
    // A disclosure group, closed at first.
    auto* group = new QWidget(parent);
    group->setObjectName("originalTextGroup");
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* toggle = new QToolButton(group);
    toggle->setText("Original text");
    toggle->setCheckable(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setAutoRaise(true);
    decorateControl(toggle);
    QLabel* original = selectableText(qs(untranslatedText(recording)), group);
    original->setContentsMargins(0, 8, 0, 0);
    original->setVisible(false);
    QObject::connect(toggle, &QToolButton::toggled, original, [toggle, original](bool open) {
      toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      original->setVisible(open);
    });
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    layout->addWidget(original);
    rows->addWidget(group);
  }
  return reason.has_value();
}

DictationPage::DictationPage(DictationModel& model, std::function<void(const LanguagePair&)> openLanguagePreparation,
                             QWidget* parent)
    : QWidget(parent), model_(model), openLanguagePreparation_(std::move(openLanguagePreparation)) {
  // The content, at most 650 wide, centred in the page's width.
  frame_ = new QHBoxLayout(this);
  frame_->setContentsMargins(0, 0, 0, 0);

  // Binding calls each observer once at once; the content is built after.
  const auto onChange = [this](const auto&) {
    if (content_) rebuild();
  };
  bindPublished(model.section(), this, onChange);
  bindPublished(model.lifecycle(), this, onChange);
  bindPublished(model.loadingHistory(), this, onChange);
  bindPublished(model.shortcutEnabled(), this, onChange);
  bindPublished(model.shortcutPreset(), this, onChange);
  bindPublished(model.translationShortcutEnabled(), this, onChange);
  bindPublished(model.engine(), this, onChange);
  bindPublished(model.preparingParakeet(), this, onChange);
  bindPublished(model.preparationError(), this, onChange);
  bindPublished(model.parakeetPrepared(), this, onChange);
  bindPublished(model.preparationCanceled(), this, onChange);
  bindPublished(model.pageStatus(false), this, onChange);
  bindPublished(model.pageStatus(true), this, onChange);
  bindPublished(model.modelReady(), this, onChange);
  bindPublished(model.languageDownload(), this, onChange);
  bindPublished(model.history(), this, onChange);
  bindPublished(model.languages(), this, onChange);
  rebuild();
  // A repair's download changes many times a second: shown in place.
  bindPublished(model.repairDownload(), this, [this](const std::optional<ModelDownloadProgress>& download) {
    if (!preparationBar_) return;
    showModelDownload(*preparationBar_, *preparationFigures_, download);
    preparationText_->setText(preparationNote(download));
  });
  bindPublished(model.seconds(), this, [this](double seconds) {
    if (hintLabel_ && model_.phase() == DictationPhase::recording) hintLabel_->setText(qs(recordedSecondsText(seconds)));
  });
}

// While the set is downloaded again a dictation cannot be transcribed: it
// waits for the download, which may take long. Loading alone is quick.
QString DictationPage::preparationNote(const std::optional<ModelDownloadProgress>& download) {
  return download ? kRepairDownloading : kPreparing;
}

bool DictationPage::translationForm() const { return model_.section().get() == "Translate"; }

std::optional<Recording> DictationPage::latestResult() const {
  const bool translation = translationForm();
  return talvex::latestResult(model_.history().get(), translation, model_.lastProcessed(translation));
}

void DictationPage::rebuild() {
  if (content_) {
    // A button of the old content may be running the change that led here.
    content_->hide();
    frame_->removeWidget(content_);
    content_->deleteLater();
  }
  while (frame_->count() > 0) delete frame_->takeAt(0);
  mainButton_ = nullptr;
  hintLabel_ = nullptr;
  preparationBar_ = nullptr;
  preparationFigures_ = nullptr;
  preparationText_ = nullptr;
  preparationCancel_ = prepareAgain_ = nullptr;

  content_ = new QWidget(this);
  content_->setMaximumWidth(650);
  auto* rows = new QVBoxLayout(content_);
  rows->setSpacing(24);
  rows->setContentsMargins(30, 30, 30, 30);

  addHeading(rows);
  if (translationForm()) rows->addLayout(outputPickerRow(model_, content_));
  addActionRow(rows);
  // Without a translation engine no language can be offered: say why rather
  // than send the user to an empty picker.
  if (translationForm() && model_.languages().get().empty() && !model_.loadingHistory().get()) {
    QLabel* none = secondaryLabel(
        "No translation language is available because no translation engine is installed. Install Apertium and a "
        "language pair package (for example apertium-eng-spa), then start Talvex Dictation again.",
        TextStyles::callout(), content_);
    none->setObjectName("noTranslationLanguages");
    rows->addWidget(none);
    if (model_.phase() != DictationPhase::recording) mainButton_->setEnabled(false);
  }
  if (model_.engine().get() == EngineChoice::parakeet) addParakeetState(rows);

  QLabel* status = secondaryLabel(qs(model_.pageStatus(translationForm()).get()), TextStyles::callout(), content_);
  status->setObjectName("statusLine");
  status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  rows->addWidget(status);

  if (!model_.modelReady().get() && model_.engine().get() == EngineChoice::parakeet) {
    QPushButton* setup = decoratedButton("Set up local Parakeet", content_);
    setup->setEnabled(model_.idle());
    connect(setup, &QPushButton::clicked, this, [this] { model_.setupModel(); });
    rows->addWidget(setup, 0, Qt::AlignLeft);
  }
  if (const auto pair = model_.languageDownload().get()) {
    QPushButton* languages = decoratedButton("Set up translation languages", content_);
    connect(languages, &QPushButton::clicked, this, [this, pair = *pair] {
      if (openLanguagePreparation_) openLanguagePreparation_(pair);
    });
    rows->addWidget(languages, 0, Qt::AlignLeft);
  }
  addBottomBlock(rows);
  keepToTop(rows);

  frame_->addStretch(1);
  frame_->addWidget(content_, 100);
  frame_->addStretch(1);
  // Qt would show the new content only at the next round of events, after
  // the page was laid out without it: that frame shows the page squeezed.
  content_->show();
}

void DictationPage::addHeading(QVBoxLayout* rows) {
  const bool translation = translationForm();
  auto* heading = new QHBoxLayout;
  heading->setSpacing(20);
  heading->setContentsMargins(0, 14, 0, 0);
  QLabel* icon =
      symbolLabel(model_.phase() == DictationPhase::recording ? "mic.fill" : "mic", 42, content_);
  icon->setObjectName("headingSymbol");
  heading->addWidget(icon, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(10);
  auto* title = plainLabel(translation ? "Speak freely. Cross languages." : "Speak freely. Keep your words.", content_);
  title->setObjectName("title");
  QFont titleFont = TextStyles::system(26);
  titleFont.setWeight(QFont::Medium);
  titleFont.setStyleHint(QFont::Serif);
  titleFont.setFamilies({"serif"});
  title->setFont(titleFont);
  title->setWordWrap(true);
  QLabel* subtitle = secondaryLabel(
      translation ? "Choose a target language, then speak. Your speech is transcribed and translated on this computer."
                  : "Dictate in English, Portuguese, or both with Parakeet. Your text stays in the language you speak.",
      TextStyles::body(), content_);
  subtitle->setObjectName("subtitle");
  texts->addWidget(title);
  texts->addWidget(subtitle);
  heading->addLayout(texts, 1);
  rows->addLayout(heading);
}

void DictationPage::addActionRow(QVBoxLayout* rows) {
  const bool translation = translationForm();
  const bool recording = model_.phase() == DictationPhase::recording;
  auto* row = new QHBoxLayout;
  row->setSpacing(16);

  const char* symbol = recording ? "stop.fill" : "mic.fill";
  mainButton_ = decoratedButton(recording      ? "Stop recording"
                           : translation ? "Start translation"
                                         : "Start dictation",
                           content_);
  mainButton_->setIcon(symbolIcon(symbol));
  mainButton_->setProperty("symbol", symbol);
  mainButton_->setDefault(true);
  mainButton_->setMinimumHeight(32);
  mainButton_->setEnabled(model_.idle() || recording);
  connect(mainButton_, &QPushButton::clicked, this, [this, translation] { model_.button(translation, true); });
  row->addWidget(mainButton_, 0, Qt::AlignVCenter);

  if (recording) {
    hintLabel_ = plainLabel(qs(recordedSecondsText(model_.seconds().get())), content_);
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    hintLabel_->setFont(digits);
  } else {
    hintLabel_ = secondaryLabel(qs(shortcutHint(model_, translation)), TextStyles::callout(), content_);
    hintLabel_->setWordWrap(false);
  }
  row->addWidget(hintLabel_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  rows->addLayout(row);
}

void DictationPage::addParakeetState(QVBoxLayout* rows) {
  const auto offerAgain = [this](QHBoxLayout* row) {
    prepareAgain_ = decoratedButton("Prepare Parakeet again", content_);
    connect(prepareAgain_, &QPushButton::clicked, this, [this] { model_.prepareParakeet(); });
    row->addWidget(prepareAgain_);
  };
  if (model_.preparingParakeet().get()) {
    auto* row = new QHBoxLayout;
    preparationBar_ = new QProgressBar(content_);
    preparationBar_->setTextVisible(false);
    preparationBar_->setMaximumSize(60, 12);
    row->addWidget(preparationBar_);
    preparationText_ =
        secondaryLabel(preparationNote(model_.repairDownload().get()), TextStyles::callout(), content_);
    row->addWidget(preparationText_, 1);
    preparationFigures_ = secondaryLabel({}, TextStyles::caption(), content_);
    preparationFigures_->setObjectName("downloadFigures");
    preparationFigures_->setWordWrap(false);
    row->addWidget(preparationFigures_);
    showModelDownload(*preparationBar_, *preparationFigures_, model_.repairDownload().get());
    // A repair downloads the set again, which may take long.
    if (model_.parakeetDamaged().get()) {
      preparationCancel_ = decoratedButton("Cancel", content_);
      connect(preparationCancel_, &QPushButton::clicked, this, [this] { model_.cancelPreparation(); });
      row->addWidget(preparationCancel_);
    }
    rows->addLayout(row);
  } else if (const auto failure = model_.preparationError().get()) {
    auto* row = new QHBoxLayout;
    auto* text = plainLabel(qs(*failure), content_);
    text->setFont(TextStyles::callout());
    text->setWordWrap(true);
    QPalette palette = text->palette();
    palette.setColor(QPalette::WindowText, AppTheme::warning().resolve(text));
    text->setPalette(palette);
    row->addWidget(text, 1);
    offerAgain(row);
    rows->addLayout(row);
  } else if (model_.parakeetPrepared().get()) {
    rows->addWidget(symbolRow("checkmark.circle", "Parakeet is ready", TextStyles::caption(), content_));
  } else if (model_.preparationCanceled().get()) {
    // The user's choice: said in the neutral colour, with the way on.
    auto* row = new QHBoxLayout;
    QLabel* note = secondaryLabel(DictationModel::kDownloadCanceled, TextStyles::callout(), content_);
    note->setObjectName("preparationCanceled");
    row->addWidget(note, 1);
    offerAgain(row);
    rows->addLayout(row);
  }
}

void DictationPage::addBottomBlock(QVBoxLayout* rows) {
  const bool translation = translationForm();
  rows->addWidget(divider(content_));
  const std::optional<Recording> latest = latestResult();
  if (!latest) {
    auto* list = new QVBoxLayout;
    list->setSpacing(14);
    list->setContentsMargins(0, 6, 0, 6);
    QLabel* heading = secondaryLabel(translation ? "Ready for your first translation" : "Ready for your first dictation",
                                     TextStyles::headline(), content_);
    list->addWidget(heading);
    const QFont font = TextStyles::callout();
    list->addWidget(symbolRow("textformat",
                              translation ? "Choose the language you want to write in."
                                          : "Your spoken language is preserved automatically.",
                              font, content_));
    list->addWidget(symbolRow("command", "Use your shortcut in the app where you want to write.", font, content_));
    list->addWidget(symbolRow("clock", "Review and recover past dictations in History.", font, content_));
    const bool keyOn =
        translation ? model_.translationShortcutEnabled().get() : model_.shortcutEnabled().get();
    if (!keyOn) {
      QPushButton* setup = decoratedButton("Set up your shortcut", content_);
      connect(setup, &QPushButton::clicked, this, [this] { model_.setSection("Settings"); });
      list->addWidget(setup, 0, Qt::AlignLeft);
    }
    rows->addLayout(list);
    return;
  }

  auto* header = new QHBoxLayout;
  auto* title = plainLabel("Latest result", content_);
  title->setFont(TextStyles::headline());
  header->addWidget(title);
  header->addStretch(1);
  QPushButton* history = decoratedButton("View history", content_);
  connect(history, &QPushButton::clicked, this, [this] { model_.setSection("History"); });
  header->addWidget(history);
  rows->addLayout(header);
  addResult(rows, model_, *latest);
}

}  // namespace talvex
