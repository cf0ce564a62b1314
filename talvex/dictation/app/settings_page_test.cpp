#include "talvex/dictation/app/settings_page.h"

#include <gtest/gtest.h>

#include <QStandardItemModel>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QAccessible>
#include <QLineEdit>
#include <QComboBox>
#include <QLabel>
#include <QFrame>
#include <QLayout>
#include <algorithm>
#include <QPushButton>
#include <semaphore>

#include "talvex/dictation/app/dictation_main.h"
#include "talvex/dictation/dictation_model.h"
#include "talvex/ui/control_focus.h"
#include "test_support/base/wait_until.h"
#include "test_support/dictation/dictation_model_fixture.h"

namespace talvex::settings_page_testing {
namespace {

using namespace talvex::dictation_testing;

template <class Control>
Control* controlNamed(const QWidget* root, const QString& text) {
  for (Control* control : root->findChildren<Control*>()) {
    if (control->text() == text) return control;
  }
  return nullptr;
}

// The pop-up whose title is `title`.
QComboBox* pickerNamed(const QWidget* root, const QString& title) {
  for (QComboBox* picker : root->findChildren<QComboBox*>()) {
    if (picker->accessibleName() == title) return picker;
  }
  return nullptr;
}

QStringList itemTexts(const QComboBox* picker) {
  QStringList texts;
  for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
  return texts;
}

// Every toggle, picker and button of the page.
QList<QWidget*> controls(const QWidget* root) {
  QList<QWidget*> found;
  for (QWidget* widget : root->findChildren<QWidget*>()) {
    if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QComboBox*>(widget)) found << widget;
  }
  return found;
}

class SettingsPageTest : public DictationModelFixture {
 protected:
  void makePage() {
    page = std::make_unique<SettingsPage>(*model, [this] { ++accessibilityRequests; });
  }
  QWidget* content() const { return page->content(); }
  QPushButton* button(const QString& text) const { return controlNamed<QPushButton>(content(), text); }
  QCheckBox* toggle(const QString& text) const { return controlNamed<QCheckBox>(content(), text); }
  QComboBox* picker(const QString& title) const { return pickerNamed(content(), title); }
  QLabel* line(const char* name) const { return content()->findChild<QLabel*>(name); }
  // Where `widget` sits in the column once the layout has settled.
  int top(const QWidget* widget) const {
    page->layout()->activate();
    content()->layout()->activate();
    return widget->mapTo(content(), QPoint(0, 0)).y();
  }
  int bottom(const QWidget* widget) const { return top(widget) + widget->height(); }
  void expectEverythingEnabled(bool enabled, const char* when) const {
    const QList<QWidget*> found = controls(content());
    ASSERT_GE(found.size(), 10);
    for (const QWidget* control : found) {
      EXPECT_EQ(control->isEnabled(), enabled) << when << ": " << control->metaObject()->className() << " "
                                                << control->accessibleName().toStdString();
    }
  }

  std::unique_ptr<SettingsPage> page;
  int accessibilityRequests = 0;
};

TEST_F(SettingsPageTest, ControlsShowAndWriteTheModelSettings) {
  makeModel();
  makePage();

  EXPECT_NE(controlNamed<QLabel>(content(), "Make dictation work your way."), nullptr);
  EXPECT_NE(controlNamed<QLabel>(content(), "Dictation shortcut"), nullptr);
  EXPECT_NE(controlNamed<QLabel>(
                content(), "Local translation uses Apertium and its installed language pairs (Debian packages "
                           "such as apertium-eng-spa). Audio and history stay in the separate Dictation library."),
            nullptr);
  for (QWidget* control : controls(content())) {
    EXPECT_TRUE(hasTalvexControlFocus(control)) << control->metaObject()->className();
  }

  // The combinations read as this desktop names the keys; picking one stores
  // the preset.
  QComboBox* combination = picker("Combination");
  ASSERT_NE(combination, nullptr);
  EXPECT_EQ(itemTexts(combination), (QStringList{"Alt+Super+D", "Ctrl+Alt+Space", "Ctrl+Alt+Super+Space"}));
  EXPECT_EQ(combination->currentText(), "Alt+Super+D");
  combination->setCurrentIndex(2);
  EXPECT_EQ(model->shortcutPreset().get(), DictationShortcutPreset::controlOptionCommandSpace);
  EXPECT_EQ(defaults.string("dictationShortcutPreset"), "\u2303 \u2325 \u2318 Space");
  model->setShortcutPreset(DictationShortcutPreset::controlOptionSpace);
  EXPECT_EQ(combination->currentText(), "Ctrl+Alt+Space");

  QComboBox* behavior = picker("Behavior");
  EXPECT_EQ(itemTexts(behavior), (QStringList{"Press to start and stop", "Hold while speaking"}));
  behavior->setCurrentIndex(1);
  EXPECT_EQ(model->mode().get(), DictationMode::hold);

  // The translation key's combination is fixed and named in its toggle.
  QCheckBox* translation = toggle("Enable translation shortcut \u00B7 Alt+Super+T");
  ASSERT_NE(translation, nullptr);
  translation->click();
  EXPECT_TRUE(model->translationShortcutEnabled().get());
  EXPECT_EQ(hotKeys->byID().at(kTranslationHotKeyID), (FakeHotKeys::Registration{17, 0x900, 3}));

  QCheckBox* autoInsert = toggle("Insert into the field where dictation started");
  EXPECT_TRUE(autoInsert->isChecked());
  autoInsert->click();
  EXPECT_FALSE(model->autoInsert().get());
  model->setAutoInsert(true);
  EXPECT_TRUE(autoInsert->isChecked());

  // The engine note follows the engine, whichever side changes it.
  QComboBox* engine = picker("Local engine");
  EXPECT_EQ(itemTexts(engine), (QStringList{"Parakeet", "Apple Speech (unavailable on this computer)"}));
  EXPECT_EQ(line("engineNote")->text(), "Parakeet TDT v3 \u00B7 English and Portuguese in the same dictation. Shares "
                                        "the model installed for Talvex Calls.");
  // Apple Speech cannot be chosen here; a stored choice of it still shows.
  EXPECT_FALSE(qobject_cast<QStandardItemModel*>(engine->model())->item(1)->isEnabled());
  engine->setCurrentIndex(1);
  EXPECT_EQ(model->engine().get(), EngineChoice::parakeet);
  EXPECT_EQ(engine->currentText(), "Parakeet");
  model->setEngine(EngineChoice::apple);
  EXPECT_EQ(engine->currentIndex(), 1);
  EXPECT_EQ(line("engineNote")->text(),
            "Apple Speech uses Brazilian Portuguese locally in this version. Choose Parakeet to mix languages.");
  model->setEngine(EngineChoice::parakeet);
  EXPECT_EQ(engine->currentText(), "Parakeet");
  EXPECT_TRUE(line("engineNote")->text().startsWith("Parakeet TDT v3"));
}

// A desktop that lets no application have global hot keys: the page gives
// the exact commands to bind in its own keyboard settings, each with a copy
// button, in place of the hot-key controls.
TEST_F(SettingsPageTest, ADesktopWithoutHotKeysShowsTheCommandsToBindWithCopyButtons) {
  hotKeys->unavailable = true;
  makeModel();
  makePage();
  EXPECT_FALSE(toggle("Enable global shortcut"));
  EXPECT_FALSE(picker("Combination"));
  EXPECT_FALSE(picker("Behavior")) << "a command always toggles";
  const std::string executable = QCoreApplication::applicationFilePath().toStdString();
  for (const auto& [name, command] : {std::pair{"dictation", executable + " --toggle-dictation"},
                                      std::pair{"translation", executable + " --toggle-translation"}}) {
    SCOPED_TRACE(name);
    const auto* field = content()->findChild<QLineEdit*>(QString(name) + "Command");
    ASSERT_TRUE(field);
    EXPECT_EQ(field->text().toStdString(), command);
    EXPECT_TRUE(field->isReadOnly());
    QPushButton* copy = nullptr;
    for (QPushButton* button : content()->findChildren<QPushButton*>()) {
      if (button->accessibleName() == QString("Copy the ") + name + " command") copy = button;
    }
    ASSERT_TRUE(copy);
    // Pressed through the accessibility interface, with no input event: the
    // command goes on the application's own clipboard, which on Wayland is
    // the one that takes it without one.
    pasteboard.contents.reset();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(copy);
    ASSERT_TRUE(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    // The press releases the button a moment later.
    EXPECT_TRUE(test_support::waitUntil([&] {
      QApplication::processEvents();
      return pasteboard.contents.has_value();
    }));
    EXPECT_EQ(pasteboard.contents, command);
  }
}

TEST(ToggleCommand, ThePathIsQuotedAsAShellReadsItWhereItMustBe) {
  EXPECT_EQ(toggleCommand("/usr/bin/talvex-dictation", false), "/usr/bin/talvex-dictation --toggle-dictation");
  EXPECT_EQ(toggleCommand("/opt/My App/it's/talvex-dictation", true),
            "'/opt/My App/it'\\''s/talvex-dictation' --toggle-translation");
}

TEST_F(SettingsPageTest, SetUpParakeetShowsExactlyWhileTheModelIsMissing) {
  makeModel();
  makePage();
  const struct {
    bool ready;
    EngineChoice engine;
  } cases[] = {{false, EngineChoice::parakeet}, {false, EngineChoice::apple},
               {true, EngineChoice::apple}, {true, EngineChoice::parakeet}};
  for (const auto& [ready, engine] : cases) {
    model->setEngine(engine);
    model->setModelReady(ready);
    ASSERT_NE(button("Set up Parakeet"), nullptr);
    EXPECT_EQ(button("Set up Parakeet")->isVisibleTo(page.get()), !ready) << ready << " " << engine.rawValue();
  }
}

TEST_F(SettingsPageTest, TranslationSourceOffersDetectionThenTheModelsLanguages) {
  makeModel();
  makePage();
  QComboBox* source = picker("Translation source");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(itemTexts(source), QStringList{"Detect per sentence"});
  EXPECT_EQ(source->itemData(0).toString(), "auto");
  EXPECT_EQ(source->currentIndex(), 0);

  page.reset();
  model.reset();
  fakeTextProcessor().offered = {{"pt", "Portuguese"}, {"es", "Spanish"}};
  makeModel();
  makePage();
  source = picker("Translation source");
  ASSERT_TRUE(runUntil([&] { return source->count() == 3; }));
  EXPECT_EQ(itemTexts(source), (QStringList{"Detect per sentence", "Portuguese", "Spanish"}));
  EXPECT_EQ(source->currentText(), "Detect per sentence");
  source->setCurrentIndex(2);
  EXPECT_EQ(model->source().get(), "es");
  model->setSource("auto");
  EXPECT_EQ(source->currentIndex(), 0);
}

TEST_F(SettingsPageTest, HotKeyFailuresShowTogetherAndLeaveNoGapWhenCleared) {
  makeModel();
  makePage();
  page->resize(900, 1400);
  page->show();
  QCheckBox* insertToggle = toggle("Insert into the field where dictation started");
  QComboBox* behavior = picker("Behavior");
  const int behaviorTop = top(behavior);
  const int insertTop = top(insertToggle);
  EXPECT_FALSE(line("translationShortcutError")->isVisibleTo(page.get()));
  EXPECT_FALSE(line("shortcutError")->isVisibleTo(page.get()));

  // Another application holds both combinations.
  hotKeys->taken.insert({2, 0x900});
  hotKeys->taken.insert({17, 0x900});
  toggle("Enable global shortcut")->click();
  toggle("Enable translation shortcut \u00B7 Alt+Super+T")->click();
  ASSERT_TRUE(model->shortcutError().get());
  ASSERT_TRUE(model->translationShortcutError().get());
  QLabel* translationError = line("translationShortcutError");
  QLabel* shortcutError = line("shortcutError");
  EXPECT_TRUE(translationError->isVisibleTo(page.get()));
  EXPECT_TRUE(shortcutError->isVisibleTo(page.get()));
  EXPECT_TRUE(shortcutError->text().startsWith("Shortcut unavailable or in use."));
  EXPECT_EQ(translationError->text().toStdString(), *model->translationShortcutError().get());
  EXPECT_TRUE(toggle("Enable global shortcut")->isChecked()) << "the toggle stays on";
  EXPECT_TRUE(toggle("Enable translation shortcut \u00B7 Alt+Super+T")->isChecked());
  // The translation line stands above "Behavior", the dictation line under it.
  EXPECT_LT(top(translationError), top(behavior));
  EXPECT_GT(top(shortcutError), top(behavior));
  EXPECT_LT(top(shortcutError), top(insertToggle));

  // A combination that registers clears its line; turning the other key off
  // clears the other. The column closes up again: "Behavior" sits one
  // spacing under the note above it and one above the divider below it.
  picker("Combination")->setCurrentIndex(1);
  EXPECT_FALSE(shortcutError->isVisibleTo(page.get()));
  EXPECT_TRUE(toggle("Enable global shortcut")->isChecked());
  toggle("Enable translation shortcut \u00B7 Alt+Super+T")->click();
  EXPECT_FALSE(translationError->isVisibleTo(page.get()));
  EXPECT_EQ(top(behavior), behaviorTop);
  EXPECT_EQ(top(insertToggle), insertTop);
  const QLabel* title = controlNamed<QLabel>(content(), "Behavior");
  const QLabel* note = controlNamed<QLabel>(
      content(), "Dictation keeps the spoken language. The translation shortcut uses the target language chosen in "
                 "Translate. Both use the behavior below.");
  const QFrame* divider = nullptr;
  for (const QFrame* frame : content()->findChildren<QFrame*>()) {
    if (frame->frameShape() == QFrame::HLine && !divider) divider = frame;
  }
  ASSERT_TRUE(title && note && divider);
  const int spacing = content()->layout()->spacing();
  EXPECT_EQ(std::min(top(title), top(behavior)) - bottom(note), spacing);
  EXPECT_EQ(top(divider) - std::max(bottom(title), bottom(behavior)), spacing);
}

TEST_F(SettingsPageTest, EveryControlIsDisabledWhileTheModelIsBusy) {
  // Loading the history: the loader's answer has not been run yet.
  makeModel(false);
  makePage();
  ASSERT_TRUE(model->loadingHistory().get());
  expectEverythingEnabled(false, "loading");
  ASSERT_TRUE(runUntil([&] { return !model->loadingHistory().get(); }));
  expectEverythingEnabled(true, "idle");

  // Recording, then processing until the transcriber answers.
  std::binary_semaphore proceed(0);
  fakeTranscriber().onTranscribe = [&](const fs::path&, std::stop_token) {
    proceed.acquire();
    return std::vector<TranscriptSegment>{};
  };
  model->button(false);
  executor.runUntilIdle();
  ASSERT_EQ(model->phase(), DictationPhase::recording);
  expectEverythingEnabled(false, "recording");
  model->button(false);
  ASSERT_EQ(model->phase(), DictationPhase::processing);
  expectEverythingEnabled(false, "processing");
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  expectEverythingEnabled(true, "after the dictation");

  // Installing Parakeet from the page's own button.
  fakeTranscriber().onInstall = [&](const std::function<void()>&, std::stop_token) { proceed.acquire(); };
  button("Set up Parakeet")->click();
  expectEverythingEnabled(false, "installing");
  proceed.release();
  ASSERT_TRUE(runUntil([&] { return model->idle(); }));
  EXPECT_EQ(fakeTranscriber().installs.load(), 1);
  expectEverythingEnabled(true, "after the installation");
  EXPECT_FALSE(button("Set up Parakeet")->isVisibleTo(page.get())) << "the model is ready now";
}

TEST_F(SettingsPageTest, InsertionStatusFollowsTheTrustAnswerAndTheButtonAsksForIt) {
  makeModel();
  makePage();
  const QWidget* status = content()->findChild<QWidget*>("insertionStatus");
  ASSERT_NE(status, nullptr);
  const auto shown = [status] {
    const auto labels = status->findChildren<QLabel*>();
    QString text, symbol;
    for (const QLabel* label : labels) {
      if (!label->text().isEmpty()) text = label->text();
      if (label->property("symbol").isValid()) symbol = label->property("symbol").toString();
    }
    return std::pair{text, symbol};
  };
  EXPECT_EQ(shown(), std::pair(QString("Text insertion access is disabled"), QString("exclamationmark.circle")))
      << "untrusted until the window tells";

  page->setInsertionAllowed(true);
  EXPECT_EQ(shown(), std::pair(QString("Text insertion access is enabled"), QString("checkmark.circle")));
  page->setInsertionAllowed(false);
  EXPECT_EQ(shown().first, "Text insertion access is disabled");

  button("Open Accessibility settings")->click();
  EXPECT_EQ(accessibilityRequests, 1);
}

}  // namespace
}  // namespace talvex::settings_page_testing
