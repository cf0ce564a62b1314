#include "talvex/ui/pending_update_notices.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "talvex/distribution/app_updates.h"
#include "talvex/ui/control_focus.h"
#include "talvex/ui/plain_label.h"
#include "talvex/ui/published_binding.h"
#include "talvex/ui/symbol_icon.h"
#include "talvex/ui/text_styles.h"
#include "talvex/ui/theme_colors.h"

namespace talvex {

PendingUpdateNotice::PendingUpdateNotice(Kind kind, AppUpdates& updates, QWidget* parent)
    : QWidget(parent), kind_(kind), updates_(updates.weak_from_this()), state_(updates) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  bar_ = new QWidget(this);
  bar_->setAutoFillBackground(true);  // the window's bar colour
  bar_->setBackgroundRole(QPalette::Window);
  auto* stack = new QVBoxLayout(bar_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  if (kind == Kind::work) {
    row->setContentsMargins(12, 12, 12, 12);
  } else {
    row->setContentsMargins(16, 10, 16, 10);
  }
  auto* icon = new QLabel(bar_);
  showSymbol(icon, "arrow.down.circle", 16);
  row->addWidget(icon, 0, Qt::AlignVCenter);
  message_ = plainLabel(bar_);
  message_->setWordWrap(true);
  message_->setFont(TextStyles::callout());
  message_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  row->addWidget(message_, 1, Qt::AlignVCenter);
  button_ = new QPushButton(bar_);
  talvexControlFocus(button_, AppTheme::controlAccent().resolve(this), 5);
  row->addWidget(button_, 0, Qt::AlignVCenter);
  stack->addLayout(row);
  auto* divider = new QFrame(bar_);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  stack->addWidget(divider);
  outer->addWidget(bar_);

  connect(button_, &QPushButton::clicked, this, [this] {
    const auto updates = updates_.lock();
    if (!updates) return;
    if (kind_ == Kind::work) {
      updates->resolvePendingWork();
    } else {
      updates->closeSessionsAndInstallUpdate();
    }
  });
  const auto redraw = [this](const auto&) { apply(); };
  bindPublished(updates.message(), this, redraw);
  bindPublished(updates.hasPendingInstallation(), this, redraw);
  bindPublished(updates.hooksRevision(), this, redraw);
}

void PendingUpdateNotice::apply() {
  const AppUpdates& updates = state_;
  message_->setText(QString::fromStdString(updates.message().get()));
  if (kind_ == Kind::work) {
    const auto title = updates.pendingWorkActionTitle();
    button_->setText(title ? QString::fromStdString(*title) : QString());
    bar_->setVisible(title.has_value());
  } else {
    button_->setText(QStringLiteral("Close Sessions and Update\u2026"));
    bar_->setVisible(updates.canCloseSessionsForUpdate());
  }
}

}  // namespace talvex
