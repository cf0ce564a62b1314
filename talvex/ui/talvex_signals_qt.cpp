#include "talvex/ui/talvex_signals_qt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>

#include "talvex/ui/ruvi_support.h"

namespace talvex {

TalvexSignalsQt::TalvexSignalsQt(TalvexSignals& telemetry, QObject* parent) : QObject(parent), telemetry_(telemetry) {
  telemetry_.setSupportPresenter(this);
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
          [this] { telemetry_.applicationWillTerminate(); });
}

TalvexSignalsQt::~TalvexSignalsQt() { telemetry_.setSupportPresenter(nullptr); }

int TalvexSignalsQt::contentHeight(std::optional<int> availableHeight) {
  const int available = availableHeight ? std::max(*availableHeight - 100, 360) : 800;
  return std::min(available, 520);
}

void TalvexSignalsQt::presentSupport(const std::string& appName) {
  if (!window_) {
    std::optional<int> available;
    if (const QScreen* screen = QGuiApplication::primaryScreen()) available = screen->availableGeometry().height();
    const int height = contentHeight(available);

    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                         Qt::WindowCloseButtonHint);
    window->setWindowTitle(QStringLiteral("Feedback"));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(window.get());
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view_ = new RuviSupportView(telemetry_, QString::fromStdString(appName));
    scroll->setWidget(view_);
    layout->addWidget(scroll);
    window->setFixedSize(windowWidth, height);  // not resizable
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      window->move(screen->availableGeometry().center() - window->rect().center());
    }
    window_ = std::move(window);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace talvex
