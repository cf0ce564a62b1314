#include "talvex/ui/control_focus.h"

#include <QApplication>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

namespace talvex {

namespace {

constexpr char markProperty[] = "talvexControlFocus";

// Draws marked widgets as if they had no focus. Options are copied, never
// changed in place: the caller owns them.
class ControlFocusStyle final : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    if (!hasTalvexControlFocus(widget)) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element == PE_FrameFocusRect) return;
    withoutFocus(option, [&](const QStyleOption* o) { QProxyStyle::drawPrimitive(element, o, painter, widget); });
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    if (!hasTalvexControlFocus(widget)) return QProxyStyle::drawControl(element, option, painter, widget);
    withoutFocus(option, [&](const QStyleOption* o) { QProxyStyle::drawControl(element, o, painter, widget); });
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override {
    if (!hasTalvexControlFocus(widget)) return QProxyStyle::drawComplexControl(control, option, painter, widget);
    withoutFocus(option, [&](const QStyleOption* o) {
      QProxyStyle::drawComplexControl(control, static_cast<const QStyleOptionComplex*>(o), painter, widget);
    });
  }

 private:
  template <class Option, class Draw>
  static bool drawCopy(const QStyleOption* option, const Draw& draw) {
    const auto* typed = qstyleoption_cast<const Option*>(option);
    if (typed == nullptr) return false;
    Option copy(*typed);
    copy.state &= ~State_HasFocus;
    draw(&copy);
    return true;
  }

  // The option kinds of focusable controls; any other kind is drawn as given.
  template <class Draw>
  static void withoutFocus(const QStyleOption* option, const Draw& draw) {
    if (option == nullptr || !(option->state & State_HasFocus)) return draw(option);
    if (drawCopy<QStyleOptionButton>(option, draw) || drawCopy<QStyleOptionComboBox>(option, draw) ||
        drawCopy<QStyleOptionSpinBox>(option, draw) || drawCopy<QStyleOptionSlider>(option, draw) ||
        drawCopy<QStyleOptionToolButton>(option, draw) || drawCopy<QStyleOptionFrame>(option, draw) ||
        drawCopy<QStyleOptionFocusRect>(option, draw)) {
      return;
    }
    if (option->type == QStyleOption::SO_Default) {
      drawCopy<QStyleOption>(option, draw);
      return;
    }
    draw(option);
  }
};

QStyle* controlFocusStyle() {
  static QPointer<QStyle> style;
  if (style.isNull()) {
    // Over the application's own style, owned by the application.
    QStyle* base = QStyleFactory::create(QApplication::style()->name());
    style = new ControlFocusStyle(base);
    style->setParent(QCoreApplication::instance());
  }
  return style;
}

}  // namespace

void talvexControlFocus(QWidget* widget, const QColor& /*color*/, double /*cornerRadius*/) {
  if (widget == nullptr) return;
  widget->setProperty(markProperty, true);
  widget->setAttribute(Qt::WA_MacShowFocusRect, false);
  widget->setStyle(controlFocusStyle());
}

void talvexControlFocus(QWidget* widget, bool /*isFocused*/, const QColor& color, double cornerRadius) {
  talvexControlFocus(widget, color, cornerRadius);
}

bool hasTalvexControlFocus(const QWidget* widget) {
  return widget != nullptr && widget->property(markProperty).toBool();
}

}  // namespace talvex
