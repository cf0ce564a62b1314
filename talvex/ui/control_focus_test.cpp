#include "talvex/ui/control_focus.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest/QTest>
#include <functional>
#include <memory>

namespace talvex {
namespace {

// Renders a control with and without keyboard focus.
class ControlFocusTest : public ::testing::Test {
 protected:
  ControlFocusTest() {
    auto* layout = new QVBoxLayout(&window);
    elsewhere = new QLineEdit(&window);
    layout->addWidget(elsewhere);
    window.show();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    // Focus shows once the user moves it from the keyboard.
    window.setAttribute(Qt::WA_KeyboardFocusChange);
  }

  QWidget* add(QWidget* control) {
    window.layout()->addWidget(control);
    control->setFocusPolicy(Qt::StrongFocus);
    return control;
  }

  QImage render(QWidget* control, bool focused) {
    (focused ? control : elsewhere)->setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(control->hasFocus(), focused);
    return control->grab().toImage();
  }

  QWidget window;
  QLineEdit* elsewhere;
};

TEST_F(ControlFocusTest, MarkedControlsDrawNoFocusWhateverColourOrRadius) {
  const std::function<QWidget*()> kinds[] = {
      [] { return new QPushButton("Check for updates"); },
      [] { return new QCheckBox("Share usage statistics"); },
      [] {
        auto* combo = new QComboBox;
        combo->addItems({"System", "Light", "Dark"});
        return combo;
      },
  };
  for (const auto& make : kinds) {
    QWidget* plain = add(make());
    QWidget* marked = add(make());
    talvexControlFocus(marked);
    QWidget* tinted = add(make());
    talvexControlFocus(tinted, true, QColor(255, 0, 0), 12);
    window.adjustSize();
    QApplication::processEvents();
    SCOPED_TRACE(plain->metaObject()->className());

    // The platform style shows focus on an unmarked control...
    EXPECT_NE(render(plain, true), render(plain, false));
    // ...and on a marked one nothing changes, with any colour or radius.
    const QImage unfocused = render(marked, false);
    EXPECT_EQ(render(marked, true), unfocused);
    EXPECT_EQ(render(tinted, true), unfocused);
    EXPECT_TRUE(marked->focusPolicy() & Qt::TabFocus);  // still reachable from the keyboard
    EXPECT_TRUE(hasTalvexControlFocus(marked));
    EXPECT_FALSE(hasTalvexControlFocus(plain));
  }
}

}  // namespace
}  // namespace talvex
