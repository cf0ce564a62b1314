#include "talvex/dictation/app/dictation_tray.h"

#include <QAction>
#include <QEvent>
#include <QSystemTrayIcon>

#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/models/microphone_controller.h"

namespace talvex {

DictationMenu::DictationMenu(DictationModel& model, std::function<void()> showMainWindow,
                             std::function<void()> requestQuit, QWidget* parent)
    : QMenu(parent), model_(model), showMainWindow_(std::move(showMainWindow)) {
  status_ = addAction(QString());
  status_->setEnabled(false);
  dictate_ = addAction(QStringLiteral("Dictate"), [this] { model_.button(false); });
  translate_ = addAction(QStringLiteral("Translate"), [this] { translate(); });
  cancel_ = addAction(QStringLiteral("Cancel"), [this] { model_.cancel(); });
  addSeparator();
  copy_ = addAction(QStringLiteral("Copy latest saved text"), [this] {
    if (const auto latest = model_.latestCopyableResult()) model_.copyResult(*latest, false);
  });
  recover_ = addAction(QStringLiteral("Recover saved result\u2026"), [this] {
    model_.showLatestSavedResult();
    showMainWindow_();
  });
  addSeparator();
  open_ = addAction(QStringLiteral("Open Talvex Dictation"), [this] { showMainWindow_(); });
  quit_ = addAction(QStringLiteral("Quit\u2026"), [quit = std::move(requestQuit)] { quit(); });

  const auto changed = [this](const auto&) { refresh(); };
  subscriptions_.push_back(model_.lifecycle().observe(changed));
  subscriptions_.push_back(model_.loadingHistory().observe(changed));
  subscriptions_.push_back(model_.history().observe([this](const auto&) {
    findCopyable();
    refresh();
  }));
  subscriptions_.push_back(model_.status().observe(changed));
  subscriptions_.push_back(model_.target().observe(changed));
  findCopyable();
  refresh();
  paintColours();
}

// The status line is an item that cannot be chosen, and unavailable commands
// still say what the menu offers: both are drawn in the secondary text colour,
// which stays readable, rather than the faint disabled one.
void DictationMenu::paintColours() {
  QPalette palette = this->palette();
  const QColor secondary = palette.color(QPalette::Active, QPalette::PlaceholderText);
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    palette.setColor(QPalette::Disabled, role, secondary);
  }
  setPalette(palette);
}

void DictationMenu::changeEvent(QEvent* event) {
  QMenu::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) paintColours();
}

void DictationMenu::findCopyable() {
  // Each translation checked costs a digest of its transcript: done when the
  // history changes, not at every status line.
  hasCopyable_ = model_.latestCopyableResult().has_value();
  ++copyableLookups_;
}

void DictationMenu::refresh() {
  const bool idle = model_.idle();
  const bool recording = model_.phase() == DictationPhase::recording;
  const bool loading = model_.loadingHistory().get();
  status_->setText(QString::fromStdString(model_.status().get()));
  dictate_->setText(recording ? QStringLiteral("Stop recording") : QStringLiteral("Dictate"));
  dictate_->setEnabled(idle || recording);
  translate_->setEnabled(idle);
  cancel_->setVisible(!idle);
  copy_->setEnabled(!loading && hasCopyable_);
  recover_->setEnabled(!loading && !model_.history().get().empty());
}

void DictationMenu::translate() {
  if (model_.target().get() != "original") {
    model_.button(true);
    return;
  }
  // No target yet: the user picks one on the Translate page first.
  model_.setSection("Translate");
  showMainWindow_();
}

AudioMenuBarLabel dictationTrayLabel(const DictationModel& model) {
  return AudioMenuBarLabel(AudioMenuBarLabel::Product::dictation, model.phase() != DictationPhase::idle,
                           model.microphoneState().isMuted().get().value_or(false));
}

DictationTray::DictationTray(DictationModel& model, std::function<void()> showMainWindow,
                             std::function<void()> requestQuit, QObject* parent)
    : QObject(parent),
      model_(model),
      menu_(std::make_unique<DictationMenu>(model, std::move(showMainWindow), std::move(requestQuit))),
      icon_(std::make_unique<QSystemTrayIcon>()) {
  icon_->setContextMenu(menu_.get());
  const auto changed = [this](const auto&) { redraw(); };
  subscriptions_.push_back(model_.lifecycle().observe(changed));
  subscriptions_.push_back(model_.microphoneState().isMuted().observe(changed));
  label_ = dictationTrayLabel(model_);
  label_.applyTo(*icon_);
}

DictationTray::~DictationTray() {
  subscriptions_.clear();
  icon_.reset();
}

void DictationTray::redraw() {
  const AudioMenuBarLabel label = dictationTrayLabel(model_);
  if (label == label_) return;
  label_ = label;
  label_.applyTo(*icon_);
}

}  // namespace talvex
