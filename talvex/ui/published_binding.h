#pragma once

#include <QObject>
#include <utility>

#include "talvex/core/published.h"

// Binds a view-model's value to a widget: `apply` runs now with the current
// value and again on each change, for as long as `receiver` lives (or the
// value, whichever goes first). Main thread only.
namespace talvex {

namespace detail {

// Ends the observation when its receiver is destroyed.
class SubscriptionHolder final : public QObject {
 public:
  SubscriptionHolder(QObject* receiver, Subscription subscription)
      : QObject(receiver), subscription_(std::move(subscription)) {}

 private:
  Subscription subscription_;
};

}  // namespace detail

template <class T, class Apply>
void bindPublished(const Published<T>& published, QObject* receiver, Apply apply) {
  apply(published.get());
  new detail::SubscriptionHolder(receiver, published.observe([apply = std::move(apply)](const T& value) { apply(value); }));
}

}  // namespace talvex
