#include "talvex/dictation/app/settings_page.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardItemModel>
#include <QSignalBlocker>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/desktop/accessibility.h"
#include "talvex/core/dictation.h"
#include "talvex/dictation/app/app_controls.h"
#include "talvex/dictation/app/dictation_main.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/dictation/dictation_shortcut_preset.h"
#include "talvex/ui/appearance.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

// In a namespace of their own: the pages of this folder share one unit in a
// unity build, and their file-local helpers have the same names.
namespace settings_page_parts {
namespace {

QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QCheckBox* toggle(const QString& title, QWidget* parent) {
  auto* box = new QCheckBox(title, parent);
  decorateControl(box);
  return box;
}

// A picker as a titled pop-up: the title, the menu, then free space. The
// menu is returned; the row goes into `rows`.
QComboBox* picker(const QString& title, QVBoxLayout* rows, QWidget* parent) {
  auto* row = new QHBoxLayout;
  auto* label = plainLabel(title, parent);
  auto* menu = new QComboBox(parent);
  menu->setAccessibleName(title);
  menu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  decorateControl(menu);
  leaveWheelToPage(menu);
  label->setBuddy(menu);
  row->addWidget(label);
  row->addWidget(menu);
  row->addStretch(1);
  rows->addLayout(row);
  return menu;
}

// Shows the item carrying `value` without telling the page's own handlers.
void showValue(QComboBox* menu, const QString& value) {
  const QSignalBlocker blocker(menu);
  menu->setCurrentIndex(menu->findData(value));
}

QLabel* note(const QString& body, const QFont& font, QWidget* parent) {
  auto* label = plainLabel(body, parent);
  label->setFont(font);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  TextStyles::secondary(label);
  return label;
}

// A line that shows a hot-key failure while there is one. A hidden label
// takes no room in the stack, spacing included.
QLabel* errorLine(const char* name, QWidget* parent) {
  auto* label = plainLabel(parent);
  label->setObjectName(name);
  label->setFont(TextStyles::callout());
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, AppTheme::warning().resolve(label));
  label->setPalette(palette);
  return label;
}

void bindErrorLine(QLabel* line, const Published<std::optional<std::string>>& error) {
  bindPublished(error, line, [line](const std::optional<std::string>& message) {
    line->setText(message ? QString::fromStdString(*message) : QString());
    line->setVisible(message.has_value());
  });
}

QFrame* divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

std::string_view engineNote(EngineChoice engine) {
  if (engine == EngineChoice::apple) {
    return "Apple Speech uses Brazilian Portuguese locally in this version. Choose Parakeet to mix languages.";
  }
  return "Parakeet TDT v3 \u00B7 English and Portuguese in the same dictation. Shares the model installed for Talvex "
         "Calls.";
}

}  // namespace
}  // namespace settings_page_parts

SettingsPage::SettingsPage(DictationModel& model, std::function<void()> requestAccessibility, QWidget* parent)
    : QWidget(parent), model_(model), requestAccessibility_(std::move(requestAccessibility)) {
  namespace parts = settings_page_parts;
  // The column keeps to the leading edge, at most 760 wide.
  auto* frame = new QHBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  content_ = new QWidget(this);
  content_->setObjectName("settingsColumn");
  content_->setMaximumWidth(760);
  frame->addWidget(content_, 1, Qt::AlignTop);
  frame->addStretch(0);

  auto* rows = new QVBoxLayout(content_);
  rows->setSpacing(22);
  rows->setContentsMargins(30, 30, 30, 30);

  auto* appearance = new AppearancePicker(content_);
  leaveWheelToPage(appearance->menu());
  rows->addWidget(appearance);

  auto* title = plainLabel("Make dictation work your way.", content_);
  title->setObjectName("title");
  QFont titleFont = TextStyles::system(25);
  titleFont.setWeight(QFont::Medium);
  titleFont.setStyleHint(QFont::Serif);
  titleFont.setFamilies({"serif"});
  title->setFont(titleFont);
  title->setWordWrap(true);
  rows->addWidget(title);

  addShortcutSection();
  rows->addWidget(parts::divider(content_));
  addInsertionSection();
  rows->addWidget(parts::divider(content_));
  addEngineSection();
  keepToTop(rows);

  bindPublished(model_.lifecycle(), this, [this](const DictationLifecycle&) { updateEnabled(); });
  bindPublished(model_.loadingHistory(), this, [this](bool) { updateEnabled(); });
}

void SettingsPage::setInsertionAllowed(bool allowed) {
  insertionAllowed_ = allowed;
  showInsertionStatus();
}

void SettingsPage::updateEnabled() { content_->setEnabled(model_.idle()); }

void SettingsPage::addShortcutSection() {
  namespace parts = settings_page_parts;
  auto* rows = static_cast<QVBoxLayout*>(content_->layout());

  auto* heading = plainLabel("Dictation shortcut", content_);
  heading->setFont(TextStyles::headline());
  rows->addWidget(heading);
  if (model_.shortcutsByCommand()) return addShortcutCommands();

  QCheckBox* enabled = parts::toggle("Enable global shortcut", content_);
  bindPublished(model_.shortcutEnabled(), enabled, [enabled](bool on) {
    const QSignalBlocker blocker(enabled);
    enabled->setChecked(on);
  });
  connect(enabled, &QCheckBox::toggled, this, [this](bool on) { model_.setShortcutEnabled(on); });
  rows->addWidget(enabled, 0, Qt::AlignLeft);

  // The rows name the keys as this desktop does; the values are the presets.
  QComboBox* combination = parts::picker("Combination", rows, content_);
  for (const DictationShortcutPreset preset : DictationShortcutPresets::allCases) {
    combination->addItem(parts::text(displayText(preset)), parts::text(rawValue(preset)));
  }
  bindPublished(model_.shortcutPreset(), combination, [combination](DictationShortcutPreset preset) {
    parts::showValue(combination, parts::text(rawValue(preset)));
  });
  connect(combination, &QComboBox::currentIndexChanged, this, [this, combination](int index) {
    if (index < 0) return;
    const auto preset = dictationShortcutPresetFromRawValue(combination->itemData(index).toString().toStdString());
    if (preset) model_.setShortcutPreset(*preset);
  });

  QCheckBox* translation = parts::toggle(
      QStringLiteral("Enable translation shortcut \u00B7 ") + parts::text(TranslationShortcut::displayText), content_);
  bindPublished(model_.translationShortcutEnabled(), translation, [translation](bool on) {
    const QSignalBlocker blocker(translation);
    translation->setChecked(on);
  });
  connect(translation, &QCheckBox::toggled, this, [this](bool on) { model_.setTranslationShortcutEnabled(on); });
  rows->addWidget(translation, 0, Qt::AlignLeft);

  rows->addWidget(parts::note("Dictation keeps the spoken language. The translation shortcut uses the target language "
                              "chosen in Translate. Both use the behavior below.",
                              TextStyles::caption(), content_));

  QLabel* translationError = parts::errorLine("translationShortcutError", content_);
  rows->addWidget(translationError);
  parts::bindErrorLine(translationError, model_.translationShortcutError());

  QComboBox* behavior = parts::picker("Behavior", rows, content_);
  for (const DictationMode mode : DictationModes::allCases) {
    behavior->addItem(parts::text(toString(mode)), parts::text(toString(mode)));
  }
  bindPublished(model_.mode(), behavior,
                [behavior](DictationMode mode) { parts::showValue(behavior, parts::text(toString(mode))); });
  connect(behavior, &QComboBox::currentIndexChanged, this, [this, behavior](int index) {
    if (index < 0) return;
    if (const auto mode = dictationModeFromRawValue(behavior->itemData(index).toString().toStdString())) {
      model_.setMode(*mode);
    }
  });

  QLabel* shortcutError = parts::errorLine("shortcutError", content_);
  rows->addWidget(shortcutError);
  parts::bindErrorLine(shortcutError, model_.shortcutError());
}

void SettingsPage::addShortcutCommands() {
  namespace parts = settings_page_parts;
  auto* rows = static_cast<QVBoxLayout*>(content_->layout());
  rows->addWidget(parts::note("This desktop lets no application set global shortcuts. Add these commands as custom "
                              "shortcuts in its keyboard settings: each starts a dictation and stops it the next "
                              "time. The translation command uses the target language chosen in Translate.",
                              TextStyles::callout(), content_));
  const std::filesystem::path executable = QCoreApplication::applicationFilePath().toStdString();
  for (const bool translation : {false, true}) {
    const QString name = translation ? QStringLiteral("Translation") : QStringLiteral("Dictation");
    auto* row = new QHBoxLayout;
    auto* label = plainLabel(name, content_);
    auto* command = new QLineEdit(QString::fromStdString(toggleCommand(executable, translation)), content_);
    command->setObjectName(translation ? "translationCommand" : "dictationCommand");
    command->setAccessibleName(name + QStringLiteral(" command"));
    command->setReadOnly(true);
    command->setCursorPosition(0);
    label->setBuddy(command);
    QPushButton* copy = decoratedButton("Copy", content_);
    copy->setAccessibleName(QStringLiteral("Copy the ") + name.toLower() + QStringLiteral(" command"));
    // Qt's clipboard takes nothing on Wayland without an input event to
    // attach it to (a press through the accessibility bus has none).
    connect(copy, &QPushButton::clicked, command,
            [this, command] { model_.pasteboard().setString(command->text().toStdString()); });
    row->addWidget(label);
    row->addWidget(command, 1);
    row->addWidget(copy);
    rows->addLayout(row);
  }
}

void SettingsPage::addInsertionSection() {
  namespace parts = settings_page_parts;
  auto* rows = static_cast<QVBoxLayout*>(content_->layout());

  QCheckBox* autoInsert = parts::toggle("Insert into the field where dictation started", content_);
  bindPublished(model_.autoInsert(), autoInsert, [autoInsert](bool on) {
    const QSignalBlocker blocker(autoInsert);
    autoInsert->setChecked(on);
  });
  connect(autoInsert, &QCheckBox::toggled, this, [this](bool on) { model_.setAutoInsert(on); });
  rows->addWidget(autoInsert, 0, Qt::AlignLeft);

  rows->addWidget(parts::note("Insertion requires Accessibility access. If the field changes or insertion is "
                              "unavailable, your text is copied. Messages are never sent automatically.",
                              TextStyles::callout(), content_));

  auto* status = new QWidget(content_);
  status->setObjectName("insertionStatus");
  auto* statusRow = new QHBoxLayout(status);
  statusRow->setContentsMargins(0, 0, 0, 0);
  insertionSymbol_ = plainLabel(status);
  insertionText_ = plainLabel(status);
  statusRow->addWidget(insertionSymbol_);
  statusRow->addWidget(insertionText_);
  statusRow->addStretch(1);
  rows->addWidget(status);
  showInsertionStatus();

  QPushButton* open = decoratedButton("Open Accessibility settings", content_);
  connect(open, &QPushButton::clicked, this, [this] {
    if (requestAccessibility_) requestAccessibility_();
  });
  rows->addWidget(open, 0, Qt::AlignLeft);
}

void SettingsPage::showInsertionStatus() {
  const char* symbol = insertionAllowed_ ? "checkmark.circle" : "exclamationmark.circle";
  const int size = QFontMetrics(insertionText_->font()).height();
  showSymbol(insertionSymbol_, symbol, size);
  insertionText_->setText(insertionAllowed_ ? "Text insertion access is enabled"
                                            : "Text insertion access is disabled");
}

void SettingsPage::addEngineSection() {
  namespace parts = settings_page_parts;
  auto* rows = static_cast<QVBoxLayout*>(content_->layout());

  QComboBox* engine = parts::picker("Local engine", rows, content_);
  for (const EngineChoice choice : EngineChoice::allCases()) {
    engine->addItem(parts::text(choice.rawValue()), parts::text(choice.rawValue()));
  }
  // Apple Speech is part of macOS: a stored choice of it is still shown, but
  // it cannot be chosen here.
  auto* engineItems = qobject_cast<QStandardItemModel*>(engine->model());
  const int appleRow = engine->findData(parts::text(EngineChoice::apple.rawValue()));
  if (engineItems != nullptr && appleRow >= 0) {
    QStandardItem* apple = engineItems->item(appleRow);
    apple->setText(apple->text() + QStringLiteral(" (unavailable on this computer)"));
    apple->setToolTip(QStringLiteral("Apple Speech is part of macOS and does not exist on Linux. Choose Parakeet."));
    apple->setEnabled(false);
  }
  bindPublished(model_.engine(), engine,
                [engine](EngineChoice choice) { parts::showValue(engine, parts::text(choice.rawValue())); });
  connect(engine, &QComboBox::currentIndexChanged, this, [this, engine, engineItems](int index) {
    if (index < 0) return;
    if (engineItems != nullptr && !engineItems->item(index)->isEnabled()) {
      parts::showValue(engine, parts::text(model_.engine().get().rawValue()));
      return;
    }
    if (const auto choice = EngineChoice::fromRawValue(engine->itemData(index).toString().toStdString())) {
      model_.setEngine(*choice);
    }
  });

  QLabel* note = parts::note({}, TextStyles::callout(), content_);
  note->setObjectName("engineNote");
  bindPublished(model_.engine(), note, [note](EngineChoice choice) { note->setText(parts::text(parts::engineNote(choice))); });
  rows->addWidget(note);

  QPushButton* setup = decoratedButton("Set up Parakeet", content_);
  connect(setup, &QPushButton::clicked, this, [this] { model_.setupModel(); });
  // Also for a damaged set: setting it up downloads it once more.
  const auto showSetup = [this, setup](bool) {
    setup->setVisible(!model_.modelReady().get() || model_.parakeetDamaged().get());
  };
  bindPublished(model_.modelReady(), setup, showSetup);
  bindPublished(model_.parakeetDamaged(), setup, showSetup);
  rows->addWidget(setup, 0, Qt::AlignLeft);

  sourcePicker_ = parts::picker("Translation source", rows, content_);
  bindPublished(model_.languages(), sourcePicker_, [this](const std::vector<LanguageOption>&) { showLanguages(); });
  bindPublished(model_.source(), sourcePicker_,
                [this](const std::string& source) { parts::showValue(sourcePicker_, QString::fromStdString(source)); });
  connect(sourcePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= 0) model_.setSource(sourcePicker_->itemData(index).toString().toStdString());
  });

  rows->addWidget(parts::note("Local translation uses Apertium and its installed language pairs (Debian packages "
                              "such as apertium-eng-spa). Audio and history stay in the separate Dictation library.",
                              TextStyles::caption(), content_));
}

void SettingsPage::showLanguages() {
  {
    const QSignalBlocker blocker(sourcePicker_);
    sourcePicker_->clear();
    sourcePicker_->addItem("Detect per sentence", QStringLiteral("auto"));
    for (const LanguageOption& language : model_.languages().get()) {
      sourcePicker_->addItem(QString::fromStdString(language.name), QString::fromStdString(language.id));
    }
  }
  settings_page_parts::showValue(sourcePicker_, QString::fromStdString(model_.source().get()));
}

}  // namespace talvex
